// Server names and URLs: the schema each protocol expects, what becomes the server name, port and
// user name, and the refusals, which leave nothing behind.
#include "tests/sessions/session_test_support.h"

namespace sesstest {
namespace {

using namespace qv;

// Checks how setting the server name takes a URL apart and which strings it refuses. Tables of
// inputs run against a new session per row, which the fixture destroys at the end of the test.
// Results are read back through the public attributes, and from the session record where those
// can't show them, such as the transport flag or an empty attribute list.
class SessionUrl : public SessionTest {};

TEST_F(SessionUrl, AUrlSplitsIntoNamePortAndUser) {
  struct Case {
    int type;
    const char* url;
    const char* name;
    int port;          // 0: none set
    const char* user;  // nullptr: none set
  };
  // Whether the path survives depends on the type: the same /abc is dropped for SSL in the first
  // row and stays part of the name for CMP in the second. The port and user leave the name in
  // both.
  const Case cases[] = {
      {QUIL_SESSION_SSL, "https://u@www.example.com:8443/abc", "www.example.com", 8443, "u"},
      {QUIL_SESSION_CMP, "http://u@www.example.com:8443/abc", "www.example.com/abc", 8443, "u"},
      {QUIL_SESSION_OCSP, "http://ocsp.example.com/status", "ocsp.example.com/status", 0, nullptr},
      {QUIL_SESSION_SSL, "www.example.com", "www.example.com", 0, nullptr},
      {QUIL_SESSION_SSL, "http://www.example.com:4443", "www.example.com", 4443, nullptr},
      {QUIL_SESSION_SSH, "ssh://root@shell.example:2222", "shell.example", 2222, "root"},
      {QUIL_SESSION_SSH, "sftp://files.example", "files.example", 0, nullptr},
      {QUIL_SESSION_SSL, "127.0.0.1:4433", "127.0.0.1", 4433, nullptr},
      {QUIL_SESSION_OCSP, "[Autodetect]", "[Autodetect]", 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const int session = create(c.type);
    ASSERT_EQ(setString(session, QUIL_ATTR_SESS_SERVER_NAME, c.url), 0);
    EXPECT_EQ(getString(session, QUIL_ATTR_SESS_SERVER_NAME), c.name);
    int port = 0;
    // A URL without a port must leave the attribute unset, not filled with a default from the
    // protocol description.
    EXPECT_EQ(quilGetAttribute(session, QUIL_ATTR_SESS_SERVER_PORT, &port),
              c.port == 0 ? QUIL_ERROR_NOTINITED : 0);
    if (c.port != 0) { EXPECT_EQ(port, c.port); }
    const SessionAttributeItem* user =
        findSessionInfo(sessionRecord(session), QUIL_ATTR_SESS_USERNAME);
    if (c.user == nullptr) {
      EXPECT_EQ(user, nullptr);
    } else {
      ASSERT_NE(user, nullptr);
      // Built from pointer and length, so the test doesn't rely on a terminating null in the
      // stored value.
      EXPECT_EQ(std::string(static_cast<const char*>(user->value), user->valueLength), c.user);
    }
    // Relies on the numeric order of the type constants: in this table the types carried over HTTP
    // are those from QUIL_SESSION_RTCS up.
    EXPECT_EQ(hasSessionFlag(sessionRecord(session), SESSION_FLAG_HTTPTRANSPORT),
              c.type >= QUIL_SESSION_RTCS);
  }
}

// Port and user from the URL win over ones set before it. The server name itself behaves
// differently and must be deleted first, as the last test shows.
TEST_F(SessionUrl, AUrlPortAndUserReplaceEarlierOnes) {
  const int session = create(QUIL_SESSION_SSL);
  ASSERT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_SERVER_PORT, 4433), 0);
  ASSERT_EQ(setString(session, QUIL_ATTR_SESS_USERNAME, "old"), 0);
  ASSERT_EQ(setString(session, QUIL_ATTR_SESS_SERVER_NAME, "https://new@host.example:9443"), 0);
  int port = 0;
  ASSERT_EQ(quilGetAttribute(session, QUIL_ATTR_SESS_SERVER_PORT, &port), 0);
  EXPECT_EQ(port, 9443);
  EXPECT_EQ(getString(session, QUIL_ATTR_SESS_USERNAME), "new");
}

TEST_F(SessionUrl, RefusedUrlsNameTheServerNameAndLeaveNothing) {
  struct Case {
    int type;
    std::string url;
  };
  // Several rows are refused only for their session type: OCSP accepts "[Autodetect]" in the first
  // test, and SSL accepts an https URL. The rows of repeated characters exceed length limits, for
  // instance a user name of 65.
  const Case cases[] = {
      {QUIL_SESSION_SSL, "[Autodetect]"},
      {QUIL_SESSION_SSH, "[autodetect]"},
      {QUIL_SESSION_SSL, std::string(255, 'h')},
      {QUIL_SESSION_OCSP, "http://host.example/" + std::string(70, 'p')},  // location too long
      {QUIL_SESSION_SSH, "https://host.example"},
      {QUIL_SESSION_OCSP, "ssh://host.example"},
      {QUIL_SESSION_SSL, "https://"},
      {QUIL_SESSION_SSL, "host.example:99999"},
      {QUIL_SESSION_SSL, "host.example:10"},                // below the access row's port range
      {QUIL_SESSION_OCSP, "http://user@host.example/abc"},  // OCSP takes no user name
      {QUIL_SESSION_SSL, "https://" + std::string(65, 'u') + "@host.example"},
  };
  for (const Case& c : cases) {
    // Cut to 40 characters to keep the 255-character name out of the trace.
    SCOPED_TRACE(c.url.substr(0, 40));
    const int session = create(c.type);
    EXPECT_EQ(setString(session, QUIL_ATTR_SESS_SERVER_NAME, c.url), QUIL_ERROR_PARAM3);
    EXPECT_EQ(errorLocus(session), (Locus{QUIL_ATTR_SESS_SERVER_NAME, QUIL_ERRTYPE_ATTR_VALUE}));
    const SessionInfo* info = sessionRecord(session);
    // An empty list shows that no part was kept, for example the user name of a URL that was
    // refused as a whole.
    EXPECT_EQ(info->attributeList.get(), nullptr);
    // The name can still be set properly afterwards.
    EXPECT_EQ(setString(session, QUIL_ATTR_SESS_SERVER_NAME, "host.example"), 0);
  }
}

TEST_F(SessionUrl, ASecondNameIsRefused) {
  const int session = create(QUIL_SESSION_SSL);
  ASSERT_EQ(setString(session, QUIL_ATTR_SESS_SERVER_NAME, "one.example"), 0);
  EXPECT_EQ(setString(session, QUIL_ATTR_SESS_SERVER_NAME, "two.example"), QUIL_ERROR_INITED);
  // The error type tells this case from a malformed name: the attribute is already present, while
  // the refused URLs report a bad value.
  EXPECT_EQ(errorLocus(session), (Locus{QUIL_ATTR_SESS_SERVER_NAME, QUIL_ERRTYPE_ATTR_PRESENT}));
  ASSERT_EQ(quilDeleteAttribute(session, QUIL_ATTR_SESS_SERVER_NAME), 0);
  EXPECT_EQ(setString(session, QUIL_ATTR_SESS_SERVER_NAME, "two.example"), 0);
}

}  // namespace
}  // namespace sesstest
