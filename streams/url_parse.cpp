// URL parsing: schema, user information, host, port and location of a name that may come from
// options, session attributes or a peer. Every scan is bounded by the text's length.
#include <cstring>
#include <iterator>

#include "core/services/services.h"
#include "streams/net_internal.h"

namespace qv {

namespace {

// Splits a URL into schema, user information, host, port and location, storing pointers into the
// text rather than copies, so that text must outlive the UrlInfo. parseURL checks the characters,
// trims blanks, then works from left to right, moving its start forward after each part it
// recognises. parseHost reports where the host ends and parsePortAndLocation takes over from
// there. sanityCheckURL tests the finished record before success is reported.
struct UrlSchemaInfo {
  const char* schema;
  int32_t schemaLength;
  int32_t type;
};

constexpr UrlSchemaInfo kUrlSchemaInfo[] = {
    {"http://", 7, URL_TYPE_HTTP},  {"https://", 8, URL_TYPE_HTTPS}, {"wss://", 6, URL_TYPE_WEBSOCKET},
    {"ssh://", 6, URL_TYPE_SSH},    {"scp://", 6, URL_TYPE_SSH},     {"sftp://", 7, URL_TYPE_SSH},
    {"cmp://", 6, URL_TYPE_CMP},    {"tsp://", 6, URL_TYPE_TSP},     {"ldap://", 7, URL_TYPE_LDAP},
};

constexpr int32_t kMaxUserInfo = 64;
constexpr int32_t kMaxScanLength = 100000;
constexpr char kAutodetect[] = "[Autodetect]";
constexpr int32_t kAutodetectLength = 12;

// Case-insensitive equality of two texts of the same length 1..16383.
[[nodiscard]] bool equalsNoCase(const char* text, const char* literal, int32_t length) noexcept {
  // With both lengths equal, a match at position 0 can only be a match of the whole text.
  return length >= 1 && strFindStr(text, length, literal, length) == 0;
}

// The first position of ch in text[0..length), or -1.
[[nodiscard]] int32_t findChar(const char* text, int32_t length, char ch) noexcept {
  const void* found = memchr(text, ch, static_cast<size_t>(length));
  return found == nullptr ? -1 : static_cast<int32_t>(static_cast<const char*>(found) - text);
}

[[nodiscard]] int32_t findSchema(const char* url, int32_t urlLength) noexcept {
  // The bound leaves room for all three characters, so a text of fewer than 3 never enters the
  // loop.
  for (int32_t i = 0; i + 3 <= urlLength; i++) {
    if (url[i] == ':' && url[i + 1] == '/' && url[i + 2] == '/') return i;
  }
  return -1;
}

[[nodiscard]] bool schemaTypeAccepted(int32_t type, int32_t urlTypeHint) noexcept {
  if (urlTypeHint == URL_TYPE_NONE) return true;
  // A hint of HTTPS also lets plain HTTP and WebSocket through; any other hint except
  // URL_TYPE_NONE needs an exact match. A URL without a schema never gets as far as this test.
  if (urlTypeHint == URL_TYPE_HTTPS) {
    return type == URL_TYPE_HTTP || type == URL_TYPE_HTTPS || type == URL_TYPE_WEBSOCKET;
  }
  return type == urlTypeHint;
}

// What follows the host: nothing, a lone "/", a port, a location, or a port and a location.
[[nodiscard]] int32_t parsePortAndLocation(UrlInfo* urlInfo, const char* rest,
                                           int32_t restLength) noexcept {
  if (restLength <= 0) return QUIL_OK;
  if (restLength == 1 && rest[0] == '/') return QUIL_OK;
  // Three characters are the least that can hold a port, as in ":80"; the lone slash was dealt
  // with above.
  if (restLength < 3 || restLength > MAX_URL_SIZE) return QUIL_ERROR_BADDATA;
  if (rest[0] == ':') {
    const int32_t slash = findChar(rest + 1, restLength - 1, '/');
    // The search starts after the colon, so the slash's position is also the digit count:
    // ":8080/ab" gives 4, and without a slash everything after the colon counts.
    const int32_t digits = slash < 0 ? restLength - 1 : slash;
    if (digits < 2 || digits > 6) return QUIL_ERROR_BADDATA;
    int32_t port = 0;
    const int32_t status = strGetNumeric(rest + 1, digits, &port, MIN_PORT_NUMBER, MAX_PORT_NUMBER);
    if (statusError(status)) return status;
    urlInfo->port = port;
    // Steps over the colon and the digits. ":8080/ab" goes from 8 characters to the 3 of "/ab",
    // which then passes through the location checks below.
    rest += 1 + digits;
    restLength -= 1 + digits;
    if (restLength == 0 || (restLength == 1 && rest[0] == '/')) return QUIL_OK;
  }
  if (rest[0] != '/') return QUIL_ERROR_BADDATA;
  if (restLength < MIN_LOCATION_SIZE || restLength > MAX_LOCATION_SIZE) return QUIL_ERROR_BADDATA;
  // The location keeps its leading slash.
  urlInfo->location = rest;
  urlInfo->locationLength = restLength;
  return QUIL_OK;
}

// The host of the remainder after the schema and user information; *hostEnd := where the text
// after the host starts.
[[nodiscard]] int32_t parseHost(UrlInfo* urlInfo, const char* text, int32_t length,
                                bool preserveBrackets, int32_t* hostEnd) noexcept {
  // "[Autodetect]" starts like an IPv6 literal but is a host in its own right, brackets included.
  // It has to be the entire remainder: with ":80" after it, the bracket branch takes it.
  const bool isAutodetect = length == kAutodetectLength && equalsNoCase(text, kAutodetect, length);
  if (text[0] == '[' && !isAutodetect) {
    // "[" IPv6 literal "]": at least two characters between the brackets.
    const int32_t close = findChar(text, length < 65 ? length : 65, ']');
    if (close < 3 || close > 64) return QUIL_ERROR_BADDATA;
    urlInfo->host = preserveBrackets ? text : text + 1;
    // For "[::1]" close is 4, so the host is "::1" with length 3, or the full 5 characters when
    // brackets are kept. Either way *hostEnd is 5, just past the bracket.
    urlInfo->hostLength = preserveBrackets ? close + 1 : close - 1;
    *hostEnd = close + 1;
    return QUIL_OK;
  }
  const int32_t slash = findChar(text, length, '/');
  // Only the part before the slash is searched, so a colon inside the location isn't taken for the
  // start of a port.
  const int32_t colon = findChar(text, slash < 0 ? length : slash, ':');
  int32_t end = colon >= 0 ? colon : slash;
  if (end <= 0) end = length;  // no separator, or the text starts with one
  if (end > MAX_HOST_SIZE) return QUIL_ERROR_BADDATA;
  urlInfo->host = text;
  urlInfo->hostLength = end;
  *hostEnd = end;
  return QUIL_OK;
}

}  // namespace

bool sanityCheckURL(const UrlInfo* urlInfo) noexcept {
  if (urlInfo->type < URL_TYPE_NONE || urlInfo->type >= URL_TYPE_LAST) return false;
  const auto optionalOK = [](const char* text, int32_t length, int32_t min, int32_t max) {
    return (text == nullptr && length == 0) || (text != nullptr && length >= min && length <= max);
  };
  // The limits follow from parseURL, which accepts "://" at positions 3 to 8 and adds 3.
  if (!optionalOK(urlInfo->schema, urlInfo->schemaLength, 6, 11)) return false;
  if (!optionalOK(urlInfo->userInfo, urlInfo->userInfoLength, 1, kMaxUserInfo)) return false;
  if (!optionalOK(urlInfo->location, urlInfo->locationLength, MIN_LOCATION_SIZE,
                  MAX_LOCATION_SIZE)) {
    return false;
  }
  // The host is the one text that can't be absent.
  return urlInfo->host != nullptr && urlInfo->hostLength >= 1 &&
         urlInfo->hostLength <= MAX_HOST_SIZE;
}

int32_t parseURL(UrlInfo* urlInfo, const char* url, int32_t urlLength, int32_t defaultPort,
                 int32_t urlTypeHint, bool preserveSpecialChars) noexcept {
  if (urlInfo == nullptr || url == nullptr || urlLength < 1 || urlLength > MAX_INTLENGTH_SHORT ||
      urlTypeHint < URL_TYPE_NONE || urlTypeHint >= URL_TYPE_LAST ||
      (defaultPort != QUIL_UNUSED &&
       (defaultPort < MIN_PORT_NUMBER || defaultPort > MAX_PORT_NUMBER))) {
    return QUIL_ERROR_INTERNAL;
  }
  *urlInfo = UrlInfo{};
  // With QUIL_UNUSED the port keeps the value of a fresh UrlInfo unless the URL names one.
  if (defaultPort != QUIL_UNUSED) urlInfo->port = defaultPort;

  // Printable ASCII only (this also keeps tabs and NULs out of the trimming below).
  for (int32_t i = 0; i < urlLength && i < kMaxScanLength; i++) {
    const auto ch = static_cast<unsigned char>(url[i]);
    if (ch < 0x20 || ch > 0x7E) return QUIL_ERROR_BADDATA;
  }
  const char* text = nullptr;
  int32_t length = strStripWhitespace(&text, url, urlLength);
  if (length < 1 || length > MAX_URL_SIZE - 1 || text == nullptr) return QUIL_ERROR_BADDATA;

  // Schema: "xxx://" with "://" at position 3..8.
  const int32_t schemaPos = findSchema(text, length);
  if (schemaPos >= 0) {
    if (schemaPos < 3 || schemaPos > 8) return QUIL_ERROR_BADDATA;
    const int32_t schemaLength = schemaPos + 3;
    urlInfo->schema = text;
    urlInfo->schemaLength = schemaLength;
    for (const UrlSchemaInfo& row : kUrlSchemaInfo) {
      if (row.schemaLength == schemaLength && equalsNoCase(text, row.schema, schemaLength)) {
        urlInfo->type = row.type;
        break;
      }
    }
    // A schema missing from the table is no error in itself: the type stays as initialised and
    // this test decides.
    if (!schemaTypeAccepted(urlInfo->type, urlTypeHint)) return QUIL_ERROR_BADDATA;
    text += schemaLength;
    length -= schemaLength;
    if (length < 1) return QUIL_ERROR_BADDATA;
  }

  // User information: "user@".
  const int32_t at = findChar(text, length, '@');
  if (at >= 0) {
    if (at < 1 || at > kMaxUserInfo) return QUIL_ERROR_BADDATA;
    urlInfo->userInfo = text;
    urlInfo->userInfoLength = at;
    // Skips the name and the "@". "user@host:22" has at = 4, so 5 of its 12 characters go and
    // "host:22" remains.
    text += at + 1;
    length -= at + 1;
    if (length < 1) return QUIL_ERROR_BADDATA;
  }

  int32_t hostEnd = 0;
  int32_t status = parseHost(urlInfo, text, length, preserveSpecialChars, &hostEnd);
  if (statusError(status)) return status;
  status = parsePortAndLocation(urlInfo, text + hostEnd, length - hostEnd);
  if (statusError(status)) return status;
  // The steps above have applied their own limits already, so a failure here is reported as an
  // internal error and not as bad data.
  return sanityCheckURL(urlInfo) ? QUIL_OK : QUIL_ERROR_INTERNAL;
}

int32_t sNetParseURL(UrlInfo* urlInfo, const char* url, int32_t urlLength,
                     int32_t urlTypeHint) noexcept {
  // No default port, and the brackets stay around an IPv6 host.
  return parseURL(urlInfo, url, urlLength, QUIL_UNUSED, urlTypeHint, true);
}

}  // namespace qv
