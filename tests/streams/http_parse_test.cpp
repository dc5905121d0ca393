// The HTTP layer's tables and its two stand-alone parsers.
#include <string>

#include "tests/streams/http_fixture.h"

namespace qv::httptest {
namespace {

// Tables of inputs and expected results pin down the HTTP layer's status lookup, header name
// lookup, chunk length parser and URI parser. No stream is opened, so each case stands by itself
// and a failure message shows the input concerned. The rejected inputs matter as much as the
// accepted ones, because they mark where each parser's limits lie.
TEST(HttpTables, StatusRows) {
  const struct {
    int32_t httpStatus;
    int32_t row;
    const char* reason;
    int32_t status;
  } cases[] = {{100, 100, "Continue", QUIL_STATUS_SPECIAL},
               {200, 200, "OK", QUIL_OK},
               {302, 302, "Moved Temporarily/Found", QUIL_STATUS_SPECIAL},
               {404, 404, "Not Found", QUIL_ERROR_NOTFOUND},
               {407, 407, "Proxy Authentication Required", QUIL_ERROR_PERMISSION},
               {462, 462, "RTSP: Destination Unreachable", QUIL_ERROR_OPEN},
               {504, 504, "Gateway Time-out", QUIL_ERROR_TIMEOUT},
               {551, 551, "RTSP: Option not supported", QUIL_ERROR_READ},
               {477, 400, "Bad Request", QUIL_ERROR_READ},  // unlisted: the default row
               {599, 400, "Bad Request", QUIL_ERROR_READ}};
  for (const auto& c : cases) {
    const HttpStatusInfo* row = getHTTPStatusInfo(c.httpStatus);
    ASSERT_NE(row, nullptr) << c.httpStatus;
    EXPECT_EQ(row->httpStatus, c.row);
    EXPECT_STREQ(row->httpErrorString, c.reason);
    EXPECT_EQ(row->httpErrorStringLength, static_cast<int32_t>(strlen(c.reason)));
    EXPECT_EQ(row->status, c.status);
    // The row also holds its code as text, which must agree with the number; for 477 that is
    // "400", from the default row.
    EXPECT_EQ(std::string(row->httpStatusString), std::to_string(c.row));
  }
  // 599 still gets the default row, while 600 gets no row, so a caller must be ready for null.
  EXPECT_EQ(getHTTPStatusInfo(600), nullptr);
}

// Names match in any letter case but only as a whole: "Content-Lengthy" begins with a known name
// and is still unknown. The two scrambled spellings count as Connection.
TEST(HttpTables, HeaderNames) {
  const std::pair<const char*, HttpHeaderKind> cases[] = {
      {"host: a", HTTP_HEADER_HOST},
      {"CONTENT-LENGTH: 5", HTTP_HEADER_CONTENT_LENGTH},
      {"Content-Transfer-Encoding: binary", HTTP_HEADER_CONTENT_TRANSFER_ENCODING},
      {"Cneonction: close", HTTP_HEADER_CONNECTION},
      {"nncoection: close", HTTP_HEADER_CONNECTION},
      {"Content-Lengthy: 5", HTTP_HEADER_NONE},
      {"Hostname: a", HTTP_HEADER_NONE}};
  for (const auto& [line, kind] : cases) {
    int32_t nameLength = 0;
    EXPECT_EQ(findHttpHeader(line, static_cast<int32_t>(strlen(line)), &nameLength), kind) << line;
  }
}

// Lengths are hexadecimal and end at 0xFFFF: "ffff" gives 65535, while "10000" would be 65536 and
// is refused. An extension after the semicolon is ignored, but digits must come before it.
TEST(HttpParse, ChunkLengths) {
  const std::pair<const char*, int32_t> cases[] = {
      {"5", 5},        {"5;ext=1", 5}, {"5 ;ext=1", 5}, {"ffff", 0xFFFF}, {"0", 0},
      {"10000", QUIL_ERROR_BADDATA}, {";ext", QUIL_ERROR_BADDATA}, {"x", QUIL_ERROR_BADDATA},
      {"-1", QUIL_ERROR_BADDATA}};
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(getChunkLength(text, static_cast<int32_t>(strlen(text))), expected) << text;
  }
}

TEST(HttpParse, UriDecodingAndSplit) {
  struct Case {
    const char* uri;
    int32_t status;  // characters consumed, or the error
    const char* value;
  } cases[] = {
      // The request line is split first, so escaped separators are data in the value.
      {"/search?email=abc%2Bd HTTP/1.1", 21, "abc+d"},
      {"/search?name=John%20Smith HTTP/1.1", 25, "John Smith"},
      {"/search?name=a%26b%3Dc%3Fd HTTP/1.1", 26, "a&b=c?d"},
      {"/search?name=a+b&extra HTTP/1.1", 22, "a+b"},
      // Repeated decoding: "%2527" becomes "%27" and then "'".
      {"/search?email=a%2527b HTTP/1.1", 21, "a'b"},
      {"/x?name=a%0Ab HTTP/1.1", QUIL_ERROR_BADDATA, ""},
      {"/x?a=b", QUIL_ERROR_BADDATA, ""},            // shorter than 9 characters
      {"/x?ab=cde HTTP/1.1", QUIL_ERROR_BADDATA, ""},  // attribute below 3 characters
      {"/x?abc=de HTTP/1.1", QUIL_ERROR_BADDATA, ""},  // value below 3 characters
  };
  for (const Case& c : cases) {
    // Decoding works in the caller's buffer, so each literal is copied into a string first.
    std::string uri = c.uri;
    HttpUriInfo info;
    int32_t decoded = 0;
    const int32_t consumed =
        parseUriInfo(uri.data(), static_cast<int32_t>(uri.size()), &decoded, &info);
    // The count is in characters as sent, up to the space before HTTP/1.1. The first case consumes
    // 21 although its value shrinks from the 7 characters "abc%2Bd" to the 5 of "abc+d".
    EXPECT_EQ(consumed, c.status) << c.uri;
    if (consumed > 0) {
      EXPECT_EQ(std::string(info.value, info.valueLength), c.value);
    }
  }
}

}  // namespace
}  // namespace qv::httptest
