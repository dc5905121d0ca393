// The CMP tests' fixture: the library started, a small openssl PKI in a temporary folder (a CA
// with keyCertSign, cRLSign and digitalSignature, and certificates with SKI for keys of ours),
// RSA contexts from openssl key files, CRMF requests, client sessions, and the openssl cmp mock
// server over HTTP inside a network namespace of its own (it binds every interface).
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/services/services.h"
#include "sessions/cmp.h"
#include "tests/certificates/checks_sign_support.h"
#include "tests/sessions/session_peers.h"

namespace cmptest {

using checkspeer::Bytes;
using rsatest::run;

// Gives CMP tests a throwaway CA, certificates and keys under it, and client sessions aimed at
// loopback. SetUp makes the folder and the CA; issue() then signs leaf certificates with that CA,
// and signingKey() and crmfRequest() turn key names into library handles. Sessions are recorded in
// sessions_ as they are made, and TearDown destroys them before the folder and the base fixture
// go. A test needing a live peer enters the network namespace first and then starts MockServer,
// while CmpMessageFixture works directly on a session's record with no connection.
inline constexpr const char* kOpenssl = "/usr/bin/openssl";
// The port can be fixed because each test that enters its own network namespace has a loopback to
// itself.
inline constexpr int kMockPort = 18290;

// Re-runs this one test inside `unshare --net` with the loopback up; the parent only waits.
enum class Namespace { kInside, kRanChild, kUnavailable };
// The environment variable marks the child: the command below sets it, so the re-run test gets
// kInside instead of spawning again. testName goes into --gtest_filter, so it has to be the full
// Suite.Test name.
inline Namespace enterNetworkNamespace(const char* testName) {
  if (std::getenv("QV_CMP_NAMESPACE") != nullptr) return Namespace::kInside;
  if (::geteuid() != 0 || std::system("command -v unshare >/dev/null 2>&1") != 0) {
    return Namespace::kUnavailable;
  }
  char self[4096] = {};
  // The path is resolved here because inside the shell /proc/self/exe would name the shell.
  // readlink adds no terminator; the zeroed array and the spared last byte supply it.
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (length <= 0) return Namespace::kUnavailable;
  // A new network namespace starts with its loopback down, so the test runs only once ip has
  // raised it. exec replaces the shell with the test, so the 240-second timeout signals the test
  // itself.
  const std::string command = std::string("timeout 240 unshare --net sh -c 'ip link set lo up && ") +
                              "QV_CMP_NAMESPACE=1 exec " + self + " --gtest_brief=1 " +
                              "--gtest_filter=" + testName + "'";
  // system() returns 0 only for a clean exit, so a failed test, a failed ip command and a timeout
  // all show up here in the parent.
  EXPECT_EQ(std::system(command.c_str()), 0) << "the test failed inside the namespace";
  return Namespace::kRanChild;
}

// A macro because return, FAIL and GTEST_SKIP must leave the test body itself. With CI set, a
// missing namespace is a failure, so these tests can't be skipped there unnoticed. Only kInside
// goes on to the rest of the body.
#define CMP_ENTER_NAMESPACE(name)                                  \
  switch (::cmptest::enterNetworkNamespace(name)) {                \
    case ::cmptest::Namespace::kUnavailable:                       \
      if (std::getenv("CI") != nullptr) FAIL() << "no namespace";  \
      GTEST_SKIP() << "needs a network namespace (root and unshare)"; \
    case ::cmptest::Namespace::kRanChild:                          \
      return;                                                      \
    case ::cmptest::Namespace::kInside:                            \
      break;                                                       \
  }

// The openssl cmp mock server on kMockPort, stopped by pid.
class MockServer {
 public:
  bool start(const std::vector<std::string>& options, const std::string& dir) {
    // timeout ends the server after 120 seconds even if the test process dies before the
    // destructor runs.
    std::vector<std::string> argv = {"/usr/bin/timeout", "120", kOpenssl, "cmp", "-port",
                                     std::to_string(kMockPort), "-keep_alive", "2"};
    argv.insert(argv.end(), options.begin(), options.end());
    log_ = dir + "/mock.log";
    pid_ = sesstest::spawn(argv, log_);
    return pid_ > 0 && sesstest::waitForPort(kMockPort);
  }
  ~MockServer() { sesstest::stopChild(pid_); }
  std::string log() const { return sesstest::readFile(log_); }

 private:
  pid_t pid_ = -1;
  std::string log_;
};

class CmpFixture : public checkstest::SignFixture {
 protected:
  void SetUp() override {
    checkstest::SignFixture::SetUp();
    // GTEST_SKIP returns from here with dir_ still empty. A skip inside the base SetUp only leaves
    // that function, so available_ has to be checked again.
    if (!available_ || !sesstest::peerAvailable(kOpenssl, "openssl")) {
      GTEST_SKIP() << "needs certificates and openssl";
    }
    dir_ = sesstest::makeTempDir();
    ca_ = path("ca.pem");
    caKey_ = pki_.key("cmp-ca");
    // The ca and ee sections are picked by name on the openssl command lines.
    // authorityKeyIdentifier=keyid copies the issuer's key identifier, so the ca section must keep
    // its subjectKeyIdentifier.
    writeText("ca.cnf",
              "[req]\ndistinguished_name=dn\nprompt=no\n[dn]\nCN=Test CMP CA\nO=Quilvane Test\n"
              "[ca]\nbasicConstraints=critical,CA:TRUE\n"
              "keyUsage=critical,keyCertSign,cRLSign,digitalSignature\n"
              "subjectKeyIdentifier=hash\n"
              "[ee]\nbasicConstraints=CA:FALSE\n"
              "keyUsage=critical,digitalSignature,keyEncipherment\n"
              "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n");
    run(std::string(kOpenssl) + " req -x509 -new -sha256 -days 365 -key " + caKey_ + " -config " +
        path("ca.cnf") + " -extensions ca -out " + ca_);
  }
  // gtest calls this after a skipped SetUp too, hence the check for an empty dir_.
  void TearDown() override {
    for (int session : sessions_) (void)quilDestroySession(session);
    if (!dir_.empty()) (void)std::system(("rm -rf " + dir_).c_str());
    checkstest::SignFixture::TearDown();
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  void writeText(const std::string& name, const std::string& text) {
    checkspeer::writeFile(path(name), Bytes(text.begin(), text.end()));
  }
  // <name>.pem for keyName's key under the CA, signed with hash (sha256, sha384, ...).
  std::string issue(const std::string& name, const std::string& keyName, const std::string& cn,
                    const std::string& hash = "sha256") {
    // cn stands inside single quotes and a slash-separated subject, so it must hold neither a
    // quote nor a slash.
    run(std::string(kOpenssl) + " req -new -key " + pki_.key(keyName) + " -subj '/CN=" + cn +
        "/O=Quilvane Test' -out " + path(name + ".csr"));
    // The decimal digits are read as hex: serial_ 0 gives 0x1000, 9 gives 0x1009 and 10 gives
    // 0x1010, so serials under one CA stay distinct.
    run(std::string(kOpenssl) + " x509 -req -" + hash + " -days 30 -set_serial 0x" +
        std::to_string(1000 + serial_++) + " -in " + path(name + ".csr") + " -CA " + ca_ +
        " -CAkey " + caKey_ + " -extfile " + path("ca.cnf") + " -extensions ee -out " +
        path(name + ".pem"));
    return path(name + ".pem");
  }
  Bytes pemToDer(const std::string& pem) {
    run(std::string(kOpenssl) + " x509 -in " + pem + " -outform DER -out " + pem + ".der");
    return checkspeer::readFile(pem + ".der");
  }
  int importCert(const std::string& pem) {
    const Bytes der = pemToDer(pem);
    int cert = -1;
    EXPECT_EQ(quilImportCert(der.data(), static_cast<int>(der.size()), QUIL_UNUSED, &cert), 0);
    certs_.push_back(cert);
    return cert;
  }
  // A signed CRMF request for keyName's key.
  int crmfRequest(const std::string& keyName, const char* cn) {
    // The same key file is loaded twice, as the key the request asks a certificate for and as the
    // private key that signs it, so the signature proves possession.
    const int request = newCert(QUIL_CERTTYPE_CRMF_REQUEST, rsaKey(pki_.key(keyName), true), cn,
                                false, false);
    EXPECT_EQ(quilSignCert(request, rsaKey(pki_.key(keyName), false)), 0);
    return request;
  }
  // A private key carrying its openssl-issued certificate, as a keyset read gives it.
  int signingKey(const std::string& keyName, const std::string& certPem) {
    const int key = rsaKey(pki_.key(keyName), false);
    attachEncoded(key, pemToDer(certPem), QUIL_CERTTYPE_CERTIFICATE);
    return key;
  }
  // The session is only configured, not activated; the caller adds its own attributes first. It is
  // recorded before the attributes are set, so TearDown destroys it even if one of them fails.
  int newSession(int port = kMockPort) {
    int session = -1;
    EXPECT_EQ(quilCreateSession(&session, QUIL_UNUSED, QUIL_SESSION_CMP), 0);
    sessions_.push_back(session);
    EXPECT_EQ(quilSetAttributeString(session, QUIL_ATTR_SESS_SERVER_NAME, "127.0.0.1", 9), 0);
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_SERVER_PORT, port), 0);
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_OPT_NET_READTIMEOUT, 15), 0);
    return session;
  }
  // The session's record, given a receive buffer for single messages without a network.
  qv::SessionInfo* messageRecord(int session) {
    qv::SessionInfo* record = sesstest::sessionRecord(session);
    EXPECT_NE(record, nullptr);
    // Allocated only when absent, so calling this again for a session keeps the buffer and
    // whatever it holds.
    if (record != nullptr && record->receiveBuffer == nullptr) {
      record->receiveBuffer = static_cast<uint8_t*>(qv::safeBufferAlloc(record->receiveBufSize));
    }
    return record;
  }
  void setString(int session, int attribute, const std::string& value) {
    EXPECT_EQ(quilSetAttributeString(session, attribute, value.data(),
                                     static_cast<int>(value.size())),
              0);
  }
  static std::string errorText(int object) {
    char text[600] = {};
    int length = 0;
    (void)quilGetAttributeString(object, QUIL_ATTR_GEN_ERRORMESSAGE, text, &length);
    // If the attribute can't be read, length stays 0 and the result is an empty string.
    return std::string(text, static_cast<size_t>(length > 0 ? length : 0));
  }
  // The session's response exported as DER, or empty.
  Bytes response(int session) {
    int cert = -1;
    // A session without a response is no test failure here: callers see empty Bytes.
    if (quilGetAttribute(session, QUIL_ATTR_SESS_RESPONSE, &cert) != 0) return {};
    certs_.push_back(cert);
    return exportDer(cert);
  }

  checkspeer::Pki pki_;
  std::string dir_, ca_, caKey_;
  int serial_ = 0;
  std::vector<int> sessions_;
};

// A client session whose record takes single messages, and a transaction record for them.
class CmpMessageFixture : public CmpFixture {
 protected:
  void SetUp() override {
    CmpFixture::SetUp();
    // The skip in the base SetUp doesn't stop this one, and without the check a session would be
    // made in a test already skipped.
    if (IsSkipped()) return;
    session_ = newSession();
    record_ = messageRecord(session_);
    ASSERT_NE(record_, nullptr);
    qv::initCMPprotocolInfo(&info_, false, false);
  }
  void TearDown() override {
    // Released while the session still exists, since the base TearDown destroys the sessions.
    qv::destroyCMPprotocolInfo(&info_);
    CmpFixture::TearDown();
  }
  int session_ = -1;
  // Belongs to the session behind session_, so it must not be used once that session is destroyed.
  qv::SessionInfo* record_ = nullptr;
  qv::CmpProtocolInfo info_{};
};

}  // namespace cmptest
