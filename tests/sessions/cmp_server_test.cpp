// Our CMP server with the openssl cmp client on 127.0.0.1, on a CA store over SQLite: the client
// authenticated by its PKI user's ID and issue password, and the store's answer - a certificate
// that verifies against the CA, or a signed error message that openssl reads and checks.
#include <dlfcn.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "encodings/encodings.h"
#include "tests/keysets/dbms_test_support.h"
#include "tests/sessions/cmp_test_support.h"

namespace {

using checkspeer::Bytes;

class CmpServer : public cmptest::CmpFixture {
 protected:
  void SetUp() override {
    qv::dbtest::OdbcHome::get().setUp();
    CmpFixture::SetUp();
    if (IsSkipped()) return;
    if (!qv::dbtest::haveSqliteDriver()) {
      if (std::getenv("CI") != nullptr && std::string(std::getenv("CI")) == "true") {
        FAIL() << "the SQLite ODBC driver is missing";
      }
      GTEST_SKIP() << "needs the SQLite ODBC driver";
    }
    // One ODBC configuration serves the whole program (unixODBC keeps what it read first), so
    // the store takes a fresh data source of the shared one.
    const int source = qv::dbtest::OdbcHome::get().take();
    std::filesystem::remove(qv::dbtest::OdbcHome::get().database(source));
    const std::string dsn = qv::dbtest::OdbcHome::name(source);
    ASSERT_EQ(quilKeysetOpen(&store_, QUIL_UNUSED, QUIL_KEYSET_ODBC_STORE, dsn.c_str(),
                             QUIL_KEYOPT_CREATE),
              0);
  }
  void TearDown() override {
    if (store_ != -1) (void)quilKeysetClose(store_);
    CmpFixture::TearDown();
  }
  static std::string decoded(int user, int attribute) {
    char text[64] = {};
    int length = 0;
    if (quilGetAttributeString(user, attribute, text, &length) != 0) return "";
    uint8_t value[32];
    int32_t valueLength = 0;
    if (qv::decodePKIUserValue(value, sizeof(value), &valueLength, text, length) != 0) return "";
    return std::string(reinterpret_cast<char*>(value), static_cast<size_t>(valueLength));
  }
  // A PKI user in the store whose decoded ID and password pass through argv unchanged; 1 when
  // the store can't take PKI users yet.
  int addPkiUser(std::string* id, std::string* password, std::string* cn) {
    for (int attempt = 0; attempt < 20; attempt++) {
      int user = -1;
      if (quilCreateCert(&user, QUIL_UNUSED, QUIL_CERTTYPE_PKIUSER) != 0) return -1;
      certs_.push_back(user);
      *cn = "Issued " + std::to_string(nextUser_++);
      // An issued certificate's name needs a country as well as a common name.
      (void)quilSetAttributeString(user, QUIL_ATTR_DN_COUNTRYNAME, "US", 2);
      (void)quilSetAttributeString(user, QUIL_ATTR_DN_ORGANIZATIONNAME, "Test", 4);
      (void)quilSetAttributeString(user, QUIL_ATTR_DN_COMMONNAME, cn->data(),
                                   static_cast<int>(cn->size()));
      const int added = quilCAAddItem(store_, user);
      if (added == QUIL_ERROR_NOTAVAIL) return 1;
      if (added != 0) {
        ADD_FAILURE() << "add " << added << " " << errorText(store_) << " " << errorText(user);
        return -1;
      }
      *id = decoded(user, QUIL_ATTR_CERT_PKIUSER_ID);
      *password = decoded(user, QUIL_ATTR_CERT_PKIUSER_ISSUEPASSWORD);
      if (id->size() == 9 && password->size() == 12 && id->find('\0') == std::string::npos &&
          password->find('\0') == std::string::npos) {
        return 0;
      }
    }
    return -1;
  }
  int serverSession(int port) {
    int session = -1;
    EXPECT_EQ(quilCreateSession(&session, QUIL_UNUSED, QUIL_SESSION_CMP_SERVER), 0);
    sessions_.push_back(session);
    EXPECT_EQ(quilSetAttributeString(session, QUIL_ATTR_SESS_SERVER_NAME, "127.0.0.1", 9), 0);
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_SERVER_PORT, port), 0);
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_OPT_NET_READTIMEOUT, 15), 0);
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_KEYSET, store_), 0);
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_PRIVATEKEY, signingKey("cmp-ca", ca_)), 0);
    return session;
  }
  // A server session answering one client in its own thread; joined at the latest when it goes
  // (the session's read timeout bounds the wait).
  struct Running {
    int port = 0, session = -1, status = 1;
    std::thread thread;
    int finish() {
      if (thread.joinable()) thread.join();
      return status;
    }
    ~Running() { (void)finish(); }
  };
  // False when the server never listens.
  bool startServer(Running* run) {
    run->port = sesstest::freePort();
    run->session = serverSession(run->port);
    run->thread =
        std::thread([run] { run->status = quilSetAttribute(run->session, QUIL_ATTR_SESS_ACTIVE, 1); });
    return waitForListener(run->port);
  }
  // Runs the openssl client to the end (at most 60 s) and gives its output.
  std::string runClient(const std::vector<std::string>& options, int* exitCode) {
    std::vector<std::string> argv = {"/usr/bin/timeout", "60", cmptest::kOpenssl, "cmp"};
    argv.insert(argv.end(), options.begin(), options.end());
    const pid_t pid = sesstest::spawn(argv, path("client.log"));
    int status = -1;
    (void)::waitpid(pid, &status, 0);
    *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return sesstest::readFile(path("client.log"));
  }
  // The server takes the first connection as its client, so no probe may connect: the
  // listener shows in the kernel's socket table instead.
  static bool waitForListener(int port) {
    char wanted[48];
    std::snprintf(wanted, sizeof(wanted), ":%04X 00000000:0000 0A", port);
    for (int i = 0; i < 500; i++) {
      if (sesstest::readFile("/proc/net/tcp").find(wanted) != std::string::npos) return true;
      ::usleep(10000);
    }
    return false;
  }
  int store_ = -1;
  int nextUser_ = 0;
};

// The request names the user in full, or gives only the user's CN: either way the store issues
// under the user's whole name, and the certificate verifies against the CA.
TEST_F(CmpServer, OpensslIrIsAuthenticatedByItsPkiUser) {
  for (const bool fullName : {true, false}) {
    SCOPED_TRACE(fullName ? "full name" : "CN only");
    std::string id, password, cn;
    const int added = addPkiUser(&id, &password, &cn);
    if (added == 1) GTEST_SKIP() << "the CA store can't take PKI users yet";
    ASSERT_EQ(added, 0);
    Running run;
    ASSERT_TRUE(startServer(&run));
    const int port = run.port, server = run.session;
    int exitCode = -1;
    const std::string issued = path("issued.pem");
    std::filesystem::remove(issued);
    const std::string log = runClient(
        {"-cmd", "ir", "-server", "127.0.0.1:" + std::to_string(port) + "/", "-ref", id,
         "-secret", "pass:" + password, "-digest", "sha1", "-srvcert", ca_, "-newkey",
         pki_.key(fullName ? "cmp-ir" : "cmp-ir-cn"), "-subject",
         (fullName ? "/C=US/O=Test/CN=" : "/CN=") + cn,
         "-keep_alive", "2", "-msg_timeout", "20", "-certout", issued},
        &exitCode);
    EXPECT_EQ(run.finish(), 0) << errorText(server);
    EXPECT_EQ(exitCode, 0) << log;
    int status = -1;
    const std::string verified = cmptest::run(
        std::string(cmptest::kOpenssl) + " verify -CAfile " + ca_ + " " + issued, &status);
    EXPECT_EQ(status, 0) << verified;
    const std::string subject = cmptest::run(
        std::string(cmptest::kOpenssl) + " x509 -noout -subject -nameopt compat -in " + issued,
        &status);
    EXPECT_NE(subject.find("/C=US/O=Test/CN=" + cn), std::string::npos) << subject;
  }
}

// Requests the store can't place are answered with signed errors openssl verifies and reads:
// a user ID the store doesn't know, and a signed cr whose signer names no certificate ID.
TEST_F(CmpServer, UnknownClientsGetSignedErrors) {
  const std::string clientCert = issue("client", "cmp-client", "Test Client");
  const std::string url = "127.0.0.1:";
  const struct {
    const char* what;
    std::vector<std::string> options;
    const char* serverText;
    int status;
  } cases[] = {
      {"unknown PKI user",
       {"-cmd", "ir", "-ref", "ABCDEFGHI", "-secret", "pass:abcdefghijkl", "-digest", "sha1"},
       "Couldn't find PKI user information for", QUIL_ERROR_NOTFOUND},
      {"signed cr without certificate ID",
       {"-cmd", "cr", "-cert", clientCert, "-key", pki_.key("cmp-client")},
       "Missing certificate ID for signature authentication of PKI messages", QUIL_ERROR_WRONGKEY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Running run;
    ASSERT_TRUE(startServer(&run));
    const int port = run.port, server = run.session;
    std::vector<std::string> options = {"-server", url + std::to_string(port) + "/", "-srvcert",
                                        ca_, "-newkey", pki_.key("cmp-ir"), "-subject",
                                        "/CN=Issued", "-certout", path("issued.pem")};
    options.insert(options.end(), c.options.begin(), c.options.end());
    int exitCode = -1;
    const std::string log = runClient(options, &exitCode);
    EXPECT_EQ(run.finish(), c.status);
    EXPECT_NE(errorText(server).find(c.serverText), std::string::npos) << errorText(server);
    EXPECT_NE(exitCode, 0);
    EXPECT_NE(log.find("received ERROR"), std::string::npos) << log;
    EXPECT_NE(log.find("signerNotTrusted"), std::string::npos) << log;
  }
}

}  // namespace
