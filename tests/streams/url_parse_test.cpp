// URL parsing: one row per case, with the parts each valid URL must give.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "streams/net.h"

namespace qv {
namespace {

// One row of the table that Table walks. The fields from type onwards have defaults, so a refused
// URL's row stops after status; Table never looks at them for such a row.
struct UrlCase {
  const char* name;
  std::string url;
  int32_t hint;
  bool keepBrackets;
  // For an accepted URL this must be set: Table compares it with a std::string, and a null pointer
  // there is undefined behaviour.
  int32_t status;
  int32_t type = 0;
  const char* host = nullptr;
  // Also 80 for wss and ftp rows that name no port, because the default passed in applies whatever
  // the schema.
  int32_t port = 0;  // with default port 80
  // Null means the parser must report no location, except in the 64-char row, where Table checks
  // the length instead.
  const char* location = nullptr;
  const char* userInfo = nullptr;
};

std::string text(const char* pointer, int32_t length) {
  return pointer == nullptr ? "<none>" : std::string(pointer, static_cast<size_t>(length));
}

// Must stay above kUrlCases, which reads it during its own initialisation. The first 64
// characters, the slash and 63 letters, are the longest location accepted; the whole string is one
// over.
const std::string kLongLocation = "/" + std::string(64, 'p');  // 65 characters

// Limits are tested from both sides: ports 20 and 21, 49151 and 49152, locations of 64 and 65
// characters. The hint matters too, as the same ftp URL passes without one and fails under HTTP.
// In the byte escapes, the dot after \x7F ends the escape; a hex digit there would be read as part
// of it.
const UrlCase kUrlCases[] = {
    {"https host port path", "https://pki.example:443/pki", URL_TYPE_NONE, false, QUIL_OK,
     URL_TYPE_HTTPS, "pki.example", 443, "/pki", nullptr},
    {"bare host", "ca.example.com", URL_TYPE_HTTP, false, QUIL_OK, URL_TYPE_NONE,
     "ca.example.com", 80, nullptr, nullptr},
    {"ftp no hint", "ftp://files.example", URL_TYPE_NONE, false, QUIL_OK, URL_TYPE_NONE,
     "files.example", 80, nullptr, nullptr},
    {"ftp under http", "ftp://files.example", URL_TYPE_HTTP, false, QUIL_ERROR_BADDATA},
    {"wss under https", "wss://ws.example/chat", URL_TYPE_HTTPS, false, QUIL_OK,
     URL_TYPE_WEBSOCKET, "ws.example", 80, "/chat", nullptr},
    {"ssh under http", "ssh://shell.example", URL_TYPE_HTTP, false, QUIL_ERROR_BADDATA},
    {"two-char path", "host.example/a", URL_TYPE_NONE, false, QUIL_ERROR_BADDATA},
    {"lone slash", "host.example/", URL_TYPE_NONE, false, QUIL_OK, URL_TYPE_NONE,
     "host.example", 80, nullptr, nullptr},
    {"port 1", "host.example:1", URL_TYPE_NONE, false, QUIL_ERROR_BADDATA},
    {"port 20", "host.example:20", URL_TYPE_NONE, false, QUIL_ERROR_BADDATA},
    {"port 21", "host.example:21", URL_TYPE_NONE, false, QUIL_OK, URL_TYPE_NONE,
     "host.example", 21, nullptr, nullptr},
    {"port 49151", "host.example:49151", URL_TYPE_NONE, false, QUIL_OK, URL_TYPE_NONE,
     "host.example", 49151, nullptr, nullptr},
    {"port 49152", "host.example:49152", URL_TYPE_NONE, false, QUIL_ERROR_BADDATA},
    {"port then slash", "host.example:8080/", URL_TYPE_NONE, false, QUIL_OK, URL_TYPE_NONE,
     "host.example", 8080, nullptr, nullptr},
    {"port letters", "host.example:80a0", URL_TYPE_NONE, false, QUIL_ERROR_BADDATA},
    {"ipv6 kept", "[::1]:8080/pki", URL_TYPE_NONE, true, QUIL_OK, URL_TYPE_NONE, "[::1]", 8080,
     "/pki", nullptr},
    {"ipv6 bare", "[::1]:8080/pki", URL_TYPE_NONE, false, QUIL_OK, URL_TYPE_NONE, "::1", 8080,
     "/pki", nullptr},
    {"ipv6 one char", "[:]:8080", URL_TYPE_NONE, false, QUIL_ERROR_BADDATA},
    {"ipv6 unclosed", "[::1:8080", URL_TYPE_NONE, false, QUIL_ERROR_BADDATA},
    {"ipv6 unbracketed", "::1", URL_TYPE_NONE, false, QUIL_OK, URL_TYPE_NONE, "::1", 80,
     nullptr, nullptr},
    {"short name", "db", URL_TYPE_NONE, false, QUIL_OK, URL_TYPE_NONE, "db", 80, nullptr,
     nullptr},
    {"short name port", "db:8080", URL_TYPE_NONE, false, QUIL_OK, URL_TYPE_NONE, "db", 8080,
     nullptr, nullptr},
    {"one char", "x", URL_TYPE_NONE, false, QUIL_OK, URL_TYPE_NONE, "x", 80, nullptr, nullptr},
    {"user info", "user@host.example", URL_TYPE_NONE, false, QUIL_OK, URL_TYPE_NONE,
     "host.example", 80, nullptr, "user"},
    {"empty user info", "@host.example", URL_TYPE_NONE, false, QUIL_ERROR_BADDATA},
    {"user info only", "http://user@", URL_TYPE_NONE, false, QUIL_ERROR_BADDATA},
    {"schema only", "http://", URL_TYPE_NONE, false, QUIL_ERROR_BADDATA},
    {"schema too early", "a://host.example", URL_TYPE_NONE, false, QUIL_ERROR_BADDATA},
    {"tab", "host\t.example", URL_TYPE_NONE, false, QUIL_ERROR_BADDATA},
    {"DEL", "host\x7F.example", URL_TYPE_NONE, false, QUIL_ERROR_BADDATA},
    {"high byte", "host\xC3\xA9.example", URL_TYPE_NONE, false, QUIL_ERROR_BADDATA},
    {"blanks trimmed", "   http://host.example/pki  ", URL_TYPE_NONE, false, QUIL_OK,
     URL_TYPE_HTTP, "host.example", 80, "/pki", nullptr},
    {"blanks only", "    ", URL_TYPE_NONE, false, QUIL_ERROR_BADDATA},
    {"64-char location", "h.example" + kLongLocation.substr(0, 64), URL_TYPE_NONE, false, QUIL_OK,
     URL_TYPE_NONE, "h.example", 80, nullptr, nullptr},
    {"65-char location", "h.example" + kLongLocation, URL_TYPE_NONE, false, QUIL_ERROR_BADDATA},
    {"host too long", std::string(256, 'h'), URL_TYPE_NONE, false, QUIL_ERROR_BADDATA},
    {"url too long", "h.example:8080/" + std::string(250, 'p'), URL_TYPE_NONE, false,
     QUIL_ERROR_BADDATA},
};

TEST(UrlParse, Table) {
  for (const UrlCase& row : kUrlCases) {
    SCOPED_TRACE(row.name);
    UrlInfo info;
    const int32_t status = parseURL(&info, row.url.data(), static_cast<int32_t>(row.url.size()),
                                    80, row.hint, row.keepBrackets);
    // A wrong status ends the whole test, so later rows don't run; the EXPECT checks below let the
    // remaining rows continue.
    ASSERT_EQ(status, row.status);
    // Nothing in info is checked after a refusal.
    if (status != QUIL_OK) continue;
    EXPECT_EQ(info.type, row.type);
    EXPECT_EQ(text(info.host, info.hostLength), row.host);
    EXPECT_EQ(info.port, row.port);
    // The 64-char row is recognised by its name, so renaming it there alone would send it to the
    // branch that expects a null location.
    if (row.location != nullptr || std::string(row.name) == "64-char location") {
      if (row.location != nullptr) EXPECT_EQ(text(info.location, info.locationLength), row.location);
      else EXPECT_EQ(info.locationLength, 64);
    } else {
      // Reached both when the URL has no path and when it has only a lone slash, as in
      // "host.example/".
      EXPECT_EQ(info.location, nullptr);
    }
    EXPECT_EQ(text(info.userInfo, info.userInfoLength), row.userInfo ? row.userInfo : "<none>");
    EXPECT_TRUE(sanityCheckURL(&info));
  }
}

// sNetParseURL takes no default port, so a URL without one reports 0, and it keeps the IPv6
// brackets. The parseURL calls each break one argument and must give QUIL_ERROR_INTERNAL, distinct
// from the QUIL_ERROR_BADDATA of a malformed URL.
TEST(UrlParse, NoDefaultPortAndArguments) {
  UrlInfo info;
  ASSERT_EQ(sNetParseURL(&info, "[::1]/pki", 9, URL_TYPE_NONE), QUIL_OK);
  EXPECT_EQ(text(info.host, info.hostLength), "[::1]");
  EXPECT_EQ(info.port, 0);
  EXPECT_EQ(parseURL(&info, "host", 0, 80, URL_TYPE_NONE, false), QUIL_ERROR_INTERNAL);
  // The default port is held to the same lower limit as a port in the URL: 20 is just below it.
  EXPECT_EQ(parseURL(&info, "host", 4, 20, URL_TYPE_NONE, false), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(parseURL(&info, "host", 4, 80, URL_TYPE_LAST, false), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(parseURL(nullptr, "host", 4, 80, URL_TYPE_NONE, false), QUIL_ERROR_INTERNAL);
}

}  // namespace
}  // namespace qv
