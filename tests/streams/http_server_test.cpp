// The server read over the virtual transport: request lines, the replies sent for refused
// requests, bodies, URIs and the request types.
#include <string>

#include "tests/streams/http_fixture.h"

namespace qv::httptest {
namespace {

// Feeds scripted client bytes to the server-side request reader and checks its status, its error
// text and the exact bytes it sends back. Each reading test calls reset, which loads the peer's
// bytes and returns the stream to a known state, and then read, which prepares an HttpDataInfo and
// runs the reader. Refusals are listed in tables of ServerCase that reuse one stream, so whatever
// a case leaves behind has to be cleared before the next. Accepted requests are judged by their
// body, URI parts and connection flags instead.
const std::string kNotImplemented =
    "HTTP/1.1 501 Not Implemented\r\nContent-Length: 139\r\nConnection: close\r\n\r\n"
    "<html><head><title>Invalid PKI Server Request</title></head><body>This is a PKI messaging "
    "service, not a standard web server.</body></html>";

// Builds the bodyless form of a refusal: "411 Length Required" becomes that status line followed
// by Content-Length: 0, Connection: close and the empty line.
std::string refusal(const char* statusLine) {
  return std::string("HTTP/1.1 ") + statusLine + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

class HttpServerRead : public HttpTest {
 protected:
  void SetUp() override { open("http://localhost/", true); }
  // Has to undo all that an earlier case left on the shared stream. Replacing the channel also
  // drops what was written, and zeroing bufPos and bufEnd keeps unread bytes of the old peer from
  // being parsed as the new request.
  void reset(const std::string& peer, int32_t flags) {
    channel_ = Channel{};
    channel_.incoming = peer;
    stream_.bufPos = stream_.bufEnd = 0;
    // A refusal leaves NSTREAM_FLAG_LASTMSG set, and with it the next case would end before its
    // request was read.
    netStream()->nFlags &= ~(NSTREAM_FLAG_CONNCLOSED | NSTREAM_FLAG_LASTMSG);
    // nFlagsCheck is kept as the bitwise complement of nFlags, so it must be recomputed after
    // nFlags has been changed directly.
    netStream()->nFlagsCheck = ~netStream()->nFlags;
    setHttpFlags(flags);
    clearErrorText();
    clearStreamError();
  }
  // Tests that accept GET pass an HttpUriInfo to receive the URI parts; POST-only tests pass null.
  int32_t read(HttpDataInfo* info, HttpUriInfo* uriInfo) {
    EXPECT_EQ(initHttpInfo(info, body_.data(), body_.size(), 0, nullptr, uriInfo), QUIL_OK);
    return readMessage(info);
  }
};

struct ServerCase {
  const char* name;
  std::string peer;
  int32_t status;
  // Only a fragment: it is searched for inside the full error text, while reply must match
  // completely.
  const char* text;
  std::string reply;  // what the server sent back, byte for byte
};

TEST_F(HttpServerRead, RefusedRequests) {
  // 32 is the smallest accepted body, so the "no Host" case can fail only for its missing header
  // and not for its length.
  const std::string body32(32, 'p');
  const ServerCase cases[] = {
      {"POST of 20", "POST /pki HTTP/1.1\r\nHost: a\r\nContent-Length: 20\r\n\r\n" + std::string(20, 'p'),
       QUIL_ERROR_UNDERFLOW, "Invalid HTTP content length 20 bytes, expected 32...1024 bytes",
       refusal("400 Bad Request")},
      {"POST without length", "POST /pki HTTP/1.1\r\nHost: a\r\n\r\n", QUIL_ERROR_BADDATA,
       "Missing HTTP length", refusal("411 Length Required")},
      {"PUT", "PUT /pki HTTP/1.1\r\nHost: a\r\n\r\n", QUIL_ERROR_BADDATA, "Invalid HTTP request 'PUT'",
       kNotImplemented},
      {"GET on POST-only", "GET /pki?a=b HTTP/1.1\r\n\r\n", QUIL_ERROR_BADDATA,
       "Invalid HTTP request 'GET'", kNotImplemented},
      {"empty line", "\r\n", QUIL_ERROR_BADDATA, "Invalid empty HTTP request", kNotImplemented},
      {"no URI", "POST \r\n", QUIL_ERROR_BADDATA, "Invalid HTTP request 'POST'", kNotImplemented},
      {"no version", "POST /pki\r\n", QUIL_ERROR_BADDATA, "Missing HTTP request ID/version",
       refusal("400 Bad Request")},
      {"HTTP/2.0", "POST /pki HTTP/2.0\r\n\r\n", QUIL_ERROR_BADDATA, "Invalid HTTP request ID/version",
       refusal("505 HTTP Version not supported")},
      {"no Host", "POST /pki HTTP/1.1\r\nContent-Length: 32\r\n\r\n" + body32, QUIL_ERROR_BADDATA,
       "Missing HTTP 1.1 'Host:' header", refusal("400 Bad Request")},
      {"4097 characters", "POST /" + std::string(4097, 'a') + " HTTP/1.1\r\n", QUIL_ERROR_OVERFLOW,
       "Invalid HTTP request header line 1: Text line too long", refusal("414 Request-URI too Large")},
      {"gzip body", "POST /pki HTTP/1.1\r\nHost: a\r\nContent-Encoding: gzip\r\n\r\n", QUIL_ERROR_BADDATA,
       "expected 'Identity', line 3", refusal("415 Unsupported Media Type")},
  };
  for (const ServerCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Only POST is enabled, which is why the well-formed GET in the table gets the 501 page.
    reset(c.peer, HTTP_FLAG_POST);
    HttpDataInfo info;
    EXPECT_EQ(read(&info, nullptr), c.status);
    EXPECT_NE(errorText().find(c.text), std::string::npos) << errorText();
    EXPECT_EQ(channel_.written(), c.reply);
    // The refused request's body was never read: the next read ends at once.
    EXPECT_TRUE(hasNetFlag(NSTREAM_FLAG_LASTMSG));
    // Without this the second read could report the first one's error, and its QUIL_ERROR_READ
    // would say nothing about the closed connection.
    clearStreamError();
    EXPECT_EQ(read(&info, nullptr), QUIL_ERROR_READ);
  }
}

TEST_F(HttpServerRead, PostBodyAndKeptAliveNext) {
  const std::string body(32, 'q');
  const std::string post = "POST /pki HTTP/1.1\r\nHost: ca\r\nContent-Length: 32\r\n\r\n" + body;
  // Both requests arrive back to back. The second parses only if the first read consumes exactly
  // its header and 32 body bytes.
  reset(post + post, HTTP_FLAG_POST);
  for (int i = 0; i < 2; i++) {
    HttpDataInfo info;
    ASSERT_EQ(read(&info, nullptr), QUIL_OK);
    EXPECT_EQ(info.reqType, HTTP_REQTYPE_POST);
    EXPECT_EQ(std::string(static_cast<char*>(info.buffer), 32), body);
  }
  // An accepted request without an Expect header must cause no output from the reader.
  EXPECT_TRUE(channel_.written().empty());
}

TEST_F(HttpServerRead, ExpectContinueAnsweredBeforeTheBody) {
  reset("POST /pki HTTP/1.1\r\nHost: ca\r\nExpect: 100-continue\r\nContent-Length: 32\r\n\r\n" +
            std::string(32, 'z'),
        HTTP_FLAG_POST);
  HttpDataInfo info;
  EXPECT_EQ(read(&info, nullptr), QUIL_OK);
  // An exact match, so the interim reply is all that the reader sends; the real response is left
  // to the writer.
  EXPECT_EQ(channel_.written(), "HTTP/1.1 100 Continue\r\n\r\n");
}

TEST_F(HttpServerRead, Http10PeerWithoutHost) {
  // Host is mandatory only from HTTP/1.1 on; the same omission in an HTTP/1.1 request is answered
  // with 400 in RefusedRequests.
  reset("POST /ocsp HTTP/1.0\r\nContent-Length: 32\r\n\r\n" + std::string(32, 'o'), HTTP_FLAG_POST);
  HttpDataInfo info;
  EXPECT_EQ(read(&info, nullptr), QUIL_OK);
  EXPECT_NE(netStream()->nhFlags & HTTP_FLAG_HTTP10, 0);
  // Without keep-alive the answer is the connection's last.
  EXPECT_NE(netStream()->nFlags & NSTREAM_FLAG_LASTMSG, 0);
}

TEST_F(HttpServerRead, Http10PeerAskingForKeepAlive) {
  reset("POST /pki HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 32\r\n\r\n" +
            std::string(32, 'o'),
        HTTP_FLAG_POST);
  HttpDataInfo info;
  EXPECT_EQ(read(&info, nullptr), QUIL_OK);
  // reset cleared this bit before the read, so finding it clear means the keep-alive header
  // stopped the reader from setting it.
  EXPECT_EQ(netStream()->nFlags & NSTREAM_FLAG_LASTMSG, 0);
}

TEST_F(HttpServerRead, ScepGetUriSplit) {
  // The location ends at '?', the attribute at '=', and the value at '&'. The rest goes to
  // extraData unsplit, with its own '=' still inside.
  reset("GET /pkiclient.exe?operation=GetCACert&message=CAIdentity HTTP/1.1\r\nHost: ca\r\n\r\n",
        HTTP_FLAG_GET | HTTP_FLAG_POST);
  HttpDataInfo info;
  HttpUriInfo uri;
  ASSERT_EQ(read(&info, &uri), QUIL_OK);
  EXPECT_EQ(info.reqType, HTTP_REQTYPE_GET);
  EXPECT_EQ(std::string(uri.location, uri.locationLength), "/pkiclient.exe");
  EXPECT_EQ(std::string(uri.attribute, uri.attributeLength), "operation");
  EXPECT_EQ(std::string(uri.value, uri.valueLength), "GetCACert");
  EXPECT_EQ(std::string(uri.extraData, uri.extraDataLength), "message=CAIdentity");
}

// The request line is split before decoding: an escaped blank stays in the value, and the
// escapes of every part are decoded.
TEST_F(HttpServerRead, GetValueWithEscapedBlank) {
  // %2D decodes to '-', %20 to a blank and %3D to '='. Decoding first would put a second blank
  // before the version and break the split of the request line.
  reset("GET /search%2Dcerts?name=John%20Smith&x%3Dy HTTP/1.1\r\nHost: ca\r\n\r\n",
        HTTP_FLAG_GET);
  HttpDataInfo info;
  HttpUriInfo uri;
  ASSERT_EQ(read(&info, &uri), QUIL_OK) << errorText();
  EXPECT_EQ(std::string(uri.location, uri.locationLength), "/search-certs");
  EXPECT_EQ(std::string(uri.attribute, uri.attributeLength), "name");
  EXPECT_EQ(std::string(uri.value, uri.valueLength), "John Smith");
  EXPECT_EQ(std::string(uri.extraData, uri.extraDataLength), "x=y");
}

TEST_F(HttpServerRead, GetRefusals) {
  // %0A is a legal escape but decodes to a line feed, so the check has to see the decoded value.
  // The second URI has no '?' and thus no attribute or value.
  const ServerCase cases[] = {
      {"encoded LF", "GET /x?name=a%0Ab HTTP/1.1\r\nHost: a\r\n\r\n", QUIL_ERROR_BADDATA,
       "Invalid HTTP GET request URI", refusal("400 Bad Request")},
      {"no query", "GET /index.html HTTP/1.1\r\nHost: a\r\n\r\n", QUIL_ERROR_BADDATA,
       "Invalid HTTP GET request URI", refusal("400 Bad Request")},
      {"GET with body", "GET /x?name=abc HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nabcde",
       QUIL_ERROR_BADDATA, "Unexpected 5 bytes HTTP body content received in idempotent read",
       refusal("400 Bad Request")},
  };
  for (const ServerCase& c : cases) {
    SCOPED_TRACE(c.name);
    reset(c.peer, HTTP_FLAG_GET);
    HttpDataInfo info;
    HttpUriInfo uri;
    EXPECT_EQ(read(&info, &uri), c.status);
    EXPECT_NE(errorText().find(c.text), std::string::npos) << errorText();
    EXPECT_EQ(channel_.written(), c.reply);
  }
}

TEST_F(HttpServerRead, RequestTypesSetTheMethodBits) {
  const std::pair<int32_t, int32_t> types[] = {
      {1, HTTP_FLAG_GET}, {2, HTTP_FLAG_POST}, {3, HTTP_FLAG_POST | HTTP_FLAG_GET_QUERY},
      {4, HTTP_FLAG_GET | HTTP_FLAG_POST}, {5, HTTP_FLAG_GET | HTTP_FLAG_UPGRADE}};
  for (const auto& [type, bits] : types) {
    // The version bit is planted first so that the comparison also shows it surviving: type 3 must
    // end as HTTP10, POST and GET_QUERY together.
    setHttpFlags(HTTP_FLAG_HTTP10);
    EXPECT_EQ(sioctlSet(&stream_, STREAM_IOCTL_HTTPREQTYPE, type), QUIL_OK);
    EXPECT_EQ(netStream()->nhFlags, HTTP_FLAG_HTTP10 | bits) << type;
  }
}

}  // namespace
}  // namespace qv::httptest
