// The CMP server tests' fixture: a CA store over SQLite, PKI users whose decoded ID and
// passwords pass through argv, server sessions answering one client each in a thread of their
// own, the openssl cmp client run to its end, and the store's rows read back with sqlite3.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "encodings/encodings.h"
#include "tests/keysets/dbms_test_support.h"
#include "tests/sessions/cmp_test_support.h"

namespace cmptest {

class CmpServer : public CmpFixture {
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
    source_ = qv::dbtest::OdbcHome::get().take();
    std::filesystem::remove(qv::dbtest::OdbcHome::get().database(source_));
    const std::string dsn = qv::dbtest::OdbcHome::name(source_);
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
  // A PKI user in the store whose decoded ID and passwords pass through argv and a file:
  // argument unchanged; 1 when the store can't take PKI users yet.
  int addPkiUser(std::string* id, std::string* password, std::string* cn,
                 std::string* revPassword = nullptr) {
    for (int attempt = 0; attempt < 20; attempt++) {
      int user = -1;
      if (quilCreateCert(&user, QUIL_UNUSED, QUIL_CERTTYPE_PKIUSER) != 0) return -1;
      certs_.push_back(user);
      lastUser_ = user;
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
      const std::string revocation = decoded(user, QUIL_ATTR_CERT_PKIUSER_REVPASSWORD);
      if (revPassword != nullptr) *revPassword = revocation;
      const auto passes = [](const std::string& value) {
        return value.find('\0') == std::string::npos && value.find('\n') == std::string::npos;
      };
      if (id->size() == 9 && password->size() == 12 && passes(*id) && passes(*password) &&
          (revPassword == nullptr || (revocation.size() == 12 && passes(revocation)))) {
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
  // The rows of a statement on the store, lines of "|"-separated columns.
  std::string sql(const std::string& statement) const {
    return qv::dbtest::sqlite(qv::dbtest::OdbcHome::get().database(source_), statement);
  }
  int count(const std::string& table, const std::string& where = "") const {
    return std::atoi(
        sql("SELECT count(*) FROM " + table + (where.empty() ? "" : " WHERE " + where)).c_str());
  }
  // A secret as openssl's file: form reads it (up to the first newline).
  std::string secretFile(const std::string& name, const std::string& secret) {
    writeText(name, secret + "\n");
    return "file:" + path(name);
  }
  std::string server(const Running& run) const {
    return "127.0.0.1:" + std::to_string(run.port) + "/";
  }
  bool verifies(const std::string& pem) const {
    int status = -1;
    (void)cmptest::run(std::string(kOpenssl) + " verify -CAfile " + ca_ + " " + pem, &status);
    return status == 0;
  }
  // "serial=..." of a certificate, the hex digits only.
  std::string serial(const std::string& pem) const {
    int status = -1;
    const std::string out =
        cmptest::run(std::string(kOpenssl) + " x509 -noout -serial -in " + pem, &status);
    const size_t at = out.find('=');
    return at == std::string::npos ? "" : out.substr(at + 1, out.find('\n') - at - 1);
  }
  // A CRL from the store, signed with the CA key, as openssl prints it.
  std::string storeCrl() {
    int crl = -1;
    const int status = quilCACertManagement(&crl, QUIL_CERTACTION_ISSUE_CRL, store_,
                                            signingKey("cmp-ca", ca_), QUIL_UNUSED);
    EXPECT_EQ(status, 0) << errorText(store_);
    if (status != 0) return "";
    certs_.push_back(crl);
    checkspeer::writeFile(path("store.crl"), exportDer(crl));
    int printed = -1;
    const std::string text =
        cmptest::run(std::string(kOpenssl) + " crl -inform DER -text -noout -CAfile " + ca_ +
                         " -in " + path("store.crl") + " 2>&1",
                     &printed);
    EXPECT_EQ(printed, 0) << text;
    return text;
  }
  static std::string text(int object, int attribute) {
    char value[128] = {};
    int length = 0;
    if (quilGetAttributeString(object, attribute, value, &length) != 0) return "";
    return std::string(value, static_cast<size_t>(length));
  }
  int store_ = -1;
  int source_ = -1;
  int lastUser_ = -1;
  int nextUser_ = 0;
};

}  // namespace cmptest
