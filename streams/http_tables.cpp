// The HTTP layer's fixed tables: methods, header names, "Server:" kinds, status rows and the
// segment rules for URIs and content types.
#include <cstring>
#include <iterator>

#include "streams/http_internal.h"

namespace qv {

namespace {

// Holds the HTTP layer's fixed tables and the lookups over them. Text lookups go through
// hasTokenPrefix, which ignores ASCII case and works on text with an explicit length, so lines
// need no terminator. Lookups of request, header and status rows lead to constant data, so callers
// neither free nor change it. Where code depends on the position or order of rows, a static_assert
// checks it at compile time, and a table edit that breaks the rule does not build.
constexpr HttpRequestInfo kRequestTable[] = {
    {"GET", 3, HTTP_REQTYPE_GET, HTTP_FLAG_GET},
    {"POST", 4, HTTP_REQTYPE_POST, HTTP_FLAG_POST},
};

// name includes the colon, so a longer header that merely starts with the same word does not
// match, and nameLength leads straight to what follows the colon.
struct HeaderRow {
  const char* name;
  int32_t nameLength;
  HttpHeaderKind kind;
};
// No name is a prefix of another, so the order of the rows does not affect the result. A new kind
// also needs a case in processHeader, or its header fails the read.
constexpr HeaderRow kHeaderTable[] = {
    {"Host:", 5, HTTP_HEADER_HOST},
    {"Content-Length:", 15, HTTP_HEADER_CONTENT_LENGTH},
    {"Content-Type:", 13, HTTP_HEADER_CONTENT_TYPE},
    {"Transfer-Encoding:", 18, HTTP_HEADER_TRANSFER_ENCODING},
    {"Content-Encoding:", 17, HTTP_HEADER_CONTENT_ENCODING},
    {"Content-Transfer-Encoding:", 26, HTTP_HEADER_CONTENT_TRANSFER_ENCODING},
    {"Server:", 7, HTTP_HEADER_SERVER},
    {"Trailer:", 8, HTTP_HEADER_TRAILER},
    {"Connection:", 11, HTTP_HEADER_CONNECTION},
    {"NnCoection:", 11, HTTP_HEADER_CONNECTION},  // what some proxies send
    {"Cneonction:", 11, HTTP_HEADER_CONNECTION},
    {"Warning:", 8, HTTP_HEADER_WARNING},
    {"Location:", 9, HTTP_HEADER_LOCATION},
    {"Expect:", 7, HTTP_HEADER_EXPECT},
};
static_assert(std::size(kHeaderTable) == 14);

// The prefix is compared with the start of the "Server:" value, so whatever follows it there is
// ignored.
struct ServerRow {
  const char* prefix;
  int32_t type;
};
// The first match wins. The third prefix is also the start of the first two, so it has to stay
// behind them, or values meant for 3 and 2 would get 1.
constexpr ServerRow kServerTable[] = {
    {"Microsoft-IIS/8", 3}, {"Microsoft-IIS/7", 2}, {"Microsoft-IIS/", 1},
    {"Microsoft-HTTPAPI", 1},
};

// The length comes from sizeof without the terminator, so "OK" gives 2. This works for string
// literals only; a pointer would yield the size of the pointer.
#define STATUS_ROW(code, text, reason, status) \
  {code, text, reason, static_cast<int32_t>(sizeof(reason) - 1), status}
// Marks codes that readFirstHeaderLine hands back to its caller without recording an error text.
constexpr int32_t kSpecial = QUIL_STATUS_SPECIAL;
// The last column is the status that readFirstHeaderLine returns for the code. Rows ascend by
// code, except for the closing row with code 0, which the lookup loop leaves out.
constexpr HttpStatusInfo kStatusTable[] = {
    STATUS_ROW(100, "100", "Continue", kSpecial),
    STATUS_ROW(101, "101", "Switching Protocols", QUIL_ERROR_READ),
    STATUS_ROW(110, "110", "Warning: Response is stale", QUIL_OK),
    STATUS_ROW(111, "111", "Warning: Revalidation failed", QUIL_OK),
    STATUS_ROW(112, "112", "Warning: Disconnected operation", QUIL_OK),
    STATUS_ROW(113, "113", "Warning: Heuristic expiration", QUIL_OK),
    STATUS_ROW(199, "199", "Warning: Miscellaneous warning", QUIL_OK),
    STATUS_ROW(200, "200", "OK", QUIL_OK),
    STATUS_ROW(201, "201", "Created", QUIL_ERROR_READ),
    STATUS_ROW(202, "202", "Accepted", QUIL_ERROR_READ),
    STATUS_ROW(203, "203", "Non-Authoritative Information", QUIL_OK),
    STATUS_ROW(204, "204", "No Content", QUIL_ERROR_READ),
    STATUS_ROW(205, "205", "Reset Content", QUIL_ERROR_READ),
    STATUS_ROW(206, "206", "Partial Content", QUIL_ERROR_READ),
    STATUS_ROW(214, "214", "Warning: Transformation applied", QUIL_OK),
    STATUS_ROW(250, "250", "RTSP: Low on Storage Space", QUIL_OK),
    STATUS_ROW(299, "299", "Warning: Miscellaneous persistent warning", QUIL_OK),
    STATUS_ROW(300, "300", "Multiple Choices", QUIL_ERROR_READ),
    STATUS_ROW(301, "301", "Moved Permanently", kSpecial),
    STATUS_ROW(302, "302", "Moved Temporarily/Found", kSpecial),
    STATUS_ROW(303, "303", "See Other", QUIL_ERROR_READ),
    STATUS_ROW(304, "304", "Not Modified", QUIL_ERROR_READ),
    STATUS_ROW(305, "305", "Use Proxy", QUIL_ERROR_READ),
    STATUS_ROW(306, "306", "Unused/obsolete", QUIL_ERROR_READ),
    STATUS_ROW(307, "307", "Temporary Redirect", kSpecial),
    STATUS_ROW(400, "400", "Bad Request", QUIL_ERROR_READ),
    STATUS_ROW(401, "401", "Unauthorized", QUIL_ERROR_PERMISSION),
    STATUS_ROW(402, "402", "Payment Required", QUIL_ERROR_READ),
    STATUS_ROW(403, "403", "Forbidden", QUIL_ERROR_PERMISSION),
    STATUS_ROW(404, "404", "Not Found", QUIL_ERROR_NOTFOUND),
    STATUS_ROW(405, "405", "Method Not Allowed", QUIL_ERROR_NOTAVAIL),
    STATUS_ROW(406, "406", "Not Acceptable", QUIL_ERROR_PERMISSION),
    STATUS_ROW(407, "407", "Proxy Authentication Required", QUIL_ERROR_PERMISSION),
    STATUS_ROW(408, "408", "Request Time-out", QUIL_ERROR_READ),
    STATUS_ROW(409, "409", "Conflict", QUIL_ERROR_READ),
    STATUS_ROW(410, "410", "Gone", QUIL_ERROR_NOTFOUND),
    STATUS_ROW(411, "411", "Length Required", QUIL_ERROR_READ),
    STATUS_ROW(412, "412", "Precondition Failed", QUIL_ERROR_READ),
    STATUS_ROW(413, "413", "Request Entity too Large", QUIL_ERROR_OVERFLOW),
    STATUS_ROW(414, "414", "Request-URI too Large", QUIL_ERROR_OVERFLOW),
    STATUS_ROW(415, "415", "Unsupported Media Type", QUIL_ERROR_READ),
    STATUS_ROW(416, "416", "Requested range not satisfiable", QUIL_ERROR_READ),
    STATUS_ROW(417, "417", "Expectation Failed", QUIL_ERROR_READ),
    STATUS_ROW(418, "418", "I'm a teapot", QUIL_ERROR_READ),
    STATUS_ROW(421, "421", "Misdirected Request", QUIL_ERROR_READ),
    STATUS_ROW(422, "422", "Unprocessable Entity", QUIL_ERROR_READ),
    STATUS_ROW(423, "423", "Locked", QUIL_ERROR_READ),
    STATUS_ROW(424, "424", "Failed Dependency", QUIL_ERROR_READ),
    STATUS_ROW(426, "426", "Upgrade Required", QUIL_ERROR_READ),
    STATUS_ROW(428, "428", "Precondition Required", QUIL_ERROR_READ),
    STATUS_ROW(429, "429", "Too Many Requests", QUIL_ERROR_OVERFLOW),
    STATUS_ROW(431, "431", "Request Header Fields Too Large", QUIL_ERROR_OVERFLOW),
    STATUS_ROW(444, "444", "Connection Closed Without Response", QUIL_ERROR_READ),
    STATUS_ROW(451, "451", "RTSP: Parameter not Understood", QUIL_ERROR_BADDATA),
    STATUS_ROW(452, "452", "RTSP: Conference not Found", QUIL_ERROR_NOTFOUND),
    STATUS_ROW(453, "453", "RTSP: Not enough Bandwidth", QUIL_ERROR_NOTAVAIL),
    STATUS_ROW(454, "454", "RTSP: Session not Found", QUIL_ERROR_NOTFOUND),
    STATUS_ROW(455, "455", "RTSP: Method not Valid in this State", QUIL_ERROR_NOTAVAIL),
    STATUS_ROW(456, "456", "RTSP: Header Field not Valid for Resource", QUIL_ERROR_NOTAVAIL),
    STATUS_ROW(457, "457", "RTSP: Invalid Range", QUIL_ERROR_READ),
    STATUS_ROW(458, "458", "RTSP: Parameter is Read-Only", QUIL_ERROR_PERMISSION),
    STATUS_ROW(459, "459", "RTSP: Aggregate Operation not Allowed", QUIL_ERROR_PERMISSION),
    STATUS_ROW(460, "460", "RTSP: Only Aggregate Operation Allowed", QUIL_ERROR_PERMISSION),
    STATUS_ROW(461, "461", "RTSP: Unsupported Transport", QUIL_ERROR_NOTAVAIL),
    STATUS_ROW(462, "462", "RTSP: Destination Unreachable", QUIL_ERROR_OPEN),
    STATUS_ROW(499, "499", "Client Closed Request", QUIL_ERROR_READ),
    STATUS_ROW(500, "500", "Internal Server Error", QUIL_ERROR_READ),
    STATUS_ROW(501, "501", "Not Implemented", QUIL_ERROR_NOTAVAIL),
    STATUS_ROW(502, "502", "Bad Gateway", QUIL_ERROR_READ),
    STATUS_ROW(503, "503", "Service Unavailable", QUIL_ERROR_NOTAVAIL),
    STATUS_ROW(504, "504", "Gateway Time-out", QUIL_ERROR_TIMEOUT),
    STATUS_ROW(505, "505", "HTTP Version not supported", QUIL_ERROR_READ),
    STATUS_ROW(510, "510", "HTTP-Ext: Not Extended", QUIL_ERROR_READ),
    STATUS_ROW(551, "551", "RTSP: Option not supported", QUIL_ERROR_READ),
    {0, "0", "Unrecognised HTTP status condition", 34, QUIL_ERROR_READ},
};
#undef STATUS_ROW
// 74 codes and the closing row; adding a code means changing this number too.
static_assert(std::size(kStatusTable) == 74 + 1);

// The loop stops before the closing row, whose 0 would break the order. Comparing with <= also
// rejects a code that is listed twice.
consteval bool statusTableSorted() {
  for (size_t i = 1; i + 1 < std::size(kStatusTable); i++) {
    if (kStatusTable[i].httpStatus <= kStatusTable[i - 1].httpStatus) return false;
  }
  return true;
}
static_assert(statusTableSorted());

// Index of the fallback row that getHTTPStatusInfo returns. A row inserted before 400 shifts it,
// and the assertion below then fails until the index is adjusted.
constexpr size_t kBadRequestRow = 25;
static_assert(kStatusTable[kBadRequestRow].httpStatus == 400);

// Says where a segment ends and how much text must surround it. Both delimiters are held as
// int32_t so that -1 lies outside the range of a byte and matches no character.
struct SegmentRule {
  UriSegment segment;
  int32_t separator;  // -1: the end of the text
  int32_t stop;       // -1: none
  // rest counts from the delimiter to the end, the delimiter included, so 2 asks for at least one
  // character after it.
  int32_t minLength, rest;
};
// The content type row needs a '/', at least two characters before it and one behind: "text/html"
// passes, "a/b" and "text/" do not. The subtype may run to the end of the text, so its rest is 0.
constexpr SegmentRule kSegmentRules[] = {
    {URI_SEGMENT_LOCATION, '?', -1, 1, 2},   {URI_SEGMENT_ATTRIBUTE, '=', -1, 3, 2},
    {URI_SEGMENT_VALUE, ' ', '&', 3, 2},     {URI_SEGMENT_EXTRADATA, ' ', -1, 1, 2},
    {URI_SEGMENT_CONTENTTYPE, '/', -1, 2, 2}, {URI_SEGMENT_CONTENTSUBTYPE, -1, ';', 2, 0},
};
static_assert(std::size(kSegmentRules) == URI_SEGMENT_COUNT);
// getUriSegmentLength uses the enumerator as an index, so each row must sit at the position of its
// own segment.
consteval bool segmentRowsInOrder() {
  for (size_t i = 0; i < std::size(kSegmentRules); i++) {
    if (kSegmentRules[i].segment != static_cast<UriSegment>(i)) return false;
  }
  return true;
}
static_assert(segmentRowsInOrder());

// Changes only the ASCII letters A to Z, so the result does not depend on the locale, as tolower's
// would.
[[nodiscard]] constexpr int32_t lowerCase(int32_t ch) noexcept {
  return (ch >= 'A' && ch <= 'Z') ? ch + ('a' - 'A') : ch;
}

}  // namespace

// True when text starts with token; what follows is not looked at, so "chunkedx" also matches
// "chunked". A caller that needs an exact match has to check the length as well.
bool hasTokenPrefix(const char* text, int32_t textLength, const char* token) noexcept {
  const auto tokenLength = static_cast<int32_t>(strlen(token));
  // The length test comes before the loop, so text is not read past textLength. Null text is
  // refused here, but token must be a valid string because strlen reads it first.
  if (text == nullptr || textLength < tokenLength) return false;
  for (int32_t i = 0; i < tokenLength; i++) {
    if (lowerCase(static_cast<unsigned char>(text[i])) !=
        lowerCase(static_cast<unsigned char>(token[i]))) {
      return false;
    }
  }
  return true;
}

// Hands out the table itself together with its row count, so a caller loops up to count and not to
// an end marker.
const HttpRequestInfo* getHttpRequestTable(int32_t* count) noexcept {
  *count = static_cast<int32_t>(std::size(kRequestTable));
  return kRequestTable;
}

// nameLength is 0 when nothing matches, and otherwise the index just behind the colon. The blanks
// before the value are left for the caller to skip.
HttpHeaderKind findHttpHeader(const char* line, int32_t lineLength, int32_t* nameLength) noexcept {
  *nameLength = 0;
  if (line == nullptr || lineLength < 1) return HTTP_HEADER_NONE;
  const int32_t first = lowerCase(static_cast<unsigned char>(line[0]));
  for (const HeaderRow& row : kHeaderTable) {
    // Comparing the first letter is a cheap filter before the full comparison. Several names share
    // a letter, such as those starting with "Content-", so a miss moves on to the next row.
    if (lowerCase(row.name[0]) != first) continue;
    if (hasTokenPrefix(line, lineLength, row.name)) {
      *nameLength = row.nameLength;
      return row.kind;
    }
  }
  return HTTP_HEADER_NONE;
}

// Returns 0 for a server that is not in the table; processHeader stores the result in
// peerServerType.
int32_t getServerType(const char* value, int32_t valueLength) noexcept {
  for (const ServerRow& row : kServerTable) {
    if (hasTokenPrefix(value, valueLength, row.prefix)) return row.type;
  }
  return 0;
}

// Null comes back only for codes outside 0 to 599. An unlisted code within that range, such as
// 207, gets the row for 400, so the row's httpStatus can differ from the code asked for.
const HttpStatusInfo* getHTTPStatusInfo(int32_t httpStatus) noexcept {
  if (httpStatus < 0 || httpStatus >= 600) return nullptr;
  // The bound leaves out the closing row, so asking for 0 gives the row for 400 as well.
  for (size_t i = 0; i + 1 < std::size(kStatusTable); i++) {
    if (kStatusTable[i].httpStatus == httpStatus) return &kStatusTable[i];
  }
  return &kStatusTable[kBadRequestRow];
}

// Returns the number of characters before the delimiter, or a negative error. For
// URI_SEGMENT_VALUE, "alice&x=1" gives 5 with stopFound true, which tells the caller that the '&'
// ended it and not the blank.
int32_t getUriSegmentLength(const char* data, int32_t dataLength, UriSegment segment,
                            bool* stopFound) noexcept {
  *stopFound = false;
  // segment is tested at both ends because it indexes kSegmentRules below.
  if (data == nullptr || dataLength < 1 || dataLength > MAX_INTLENGTH_SHORT || segment < 0 ||
      segment >= URI_SEGMENT_COUNT) {
    return QUIL_ERROR_INTERNAL;
  }
  const SegmentRule& rule = kSegmentRules[segment];
  int32_t length = -1;
  for (int32_t i = 0; i < dataLength; i++) {
    // The cast keeps bytes above 127 positive; as a signed char, the byte 255 would equal -1 and
    // match a delimiter that the rule does not have.
    const int32_t ch = static_cast<unsigned char>(data[i]);
    if (ch == rule.separator) {
      length = i;
      break;
    }
    if (ch == rule.stop) {
      length = i;
      *stopFound = true;
      break;
    }
  }
  if (length < 0) {
    // Reaching the end is allowed only for a rule without a separator, where the whole text is the
    // segment. Elsewhere the delimiter is missing and the text is malformed.
    if (rule.separator != -1) return QUIL_ERROR_BADDATA;
    length = dataLength;
  }
  // The upper limit leaves room for a terminator in a buffer of HTTP_URI_TEXT_SIZE characters.
  // stopFound is cleared again, so it is true only together with a valid length.
  if (length < rule.minLength || length >= HTTP_URI_TEXT_SIZE || dataLength - length < rule.rest) {
    *stopFound = false;
    return QUIL_ERROR_BADDATA;
  }
  return length;
}

}  // namespace qv
