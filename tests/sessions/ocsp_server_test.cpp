// The OCSP responder answering from a SQLite database keyset: openssl's client verifies what it
// signs, our client gets good and revoked, and requests it can't use get the canned answer or,
// when they aren't shaped like a request at all, nothing. Run inside a network namespace, since
// a listening session binds every interface.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "certificates/certificates.h"

#include "tests/sessions/ocsp_test_support.h"
#include "tests/sessions/session_test_support.h"
#include "tests/sessions/tls_test_support.h"

namespace ocsptest {
namespace {

constexpr const char* kSqliteDriver = "/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so";
constexpr int kServerPort = 18081;

// A private ODBC configuration with one SQLite data source, set before the library connects.
void setUpOdbc(const std::string& dir) {
  std::filesystem::create_directories(dir + "/home");
  std::ofstream(dir + "/odbcinst.ini") << "[SQLite3]\nDriver=" << kSqliteDriver << "\n";
  std::ofstream(dir + "/odbc.ini") << "[qvocsp]\nDriver=SQLite3\nDatabase=" << dir
                                   << "/certs.db\nTimeout=100000\n";
  setenv("ODBCSYSINI", dir.c_str(), 1);
  setenv("HOME", (dir + "/home").c_str(), 1);
  // unixODBC keeps allocations until exit: its frames stay named for the leak report.
  (void)dlopen("libodbc.so.2", RTLD_NOW | RTLD_NODELETE);
  (void)dlopen("libodbcinst.so.2", RTLD_NOW | RTLD_NODELETE);
  (void)dlopen(kSqliteDriver, RTLD_NOW | RTLD_NODELETE);
}

Bytes der(const Bytes& content, uint8_t tag) {
  Bytes out = {tag};
  if (content.size() < 128) {
    out.push_back(static_cast<uint8_t>(content.size()));
  } else {
    out.push_back(0x81);
    out.push_back(static_cast<uint8_t>(content.size()));
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class OcspServer : public sesstest::SessionTest {
 protected:
  void SetUp() override {
    if (std::getenv("QV_NET_NAMESPACE") != nullptr) {
      odbcDir_ = sesstest::makeTempDir();
      setUpOdbc(odbcDir_);
    }
    SessionTest::SetUp();
    sesstest::install(QUIL_SESSION_OCSP, sesstest::Protocol::LIBRARY);
    sesstest::install(QUIL_SESSION_OCSP_SERVER, sesstest::Protocol::LIBRARY);
    for (const char* peer : {"/usr/bin/openssl", "/usr/bin/curl"}) {
      if (!sesstest::peerAvailable(peer, peer)) GTEST_SKIP() << peer;
    }
    if (::access(kSqliteDriver, R_OK) != 0) {
      const char* ci = std::getenv("CI");
      if (ci != nullptr && std::string(ci) == "true") FAIL() << "no SQLite ODBC driver";
      GTEST_SKIP() << "no SQLite ODBC driver";
    }
    ASSERT_TRUE(pki().ready);
  }
  void TearDown() override {
    SessionTest::TearDown();
    if (!odbcDir_.empty()) std::filesystem::remove_all(odbcDir_);
  }

  // The store: the CA, good, and the CA's CRL revoking the other one.
  int makeStore() {
    const std::string crl =
        "cd " + pki().dir +
        " && printf '[ca]\\ndefault_ca=own\\n[own]\\ndatabase=index.txt\\ndefault_md=sha256\\n"
        "default_crl_days=30\\n' > crl.cnf"
        " && openssl ca -config crl.cnf -gencrl -keyfile ca.key -cert ca.pem -out crl.pem"
        " && openssl crl -in crl.pem -outform DER -out crl.der";
    EXPECT_EQ(std::system(("(" + crl + ") >/dev/null 2>&1").c_str()), 0);
    int keyset = -1;
    EXPECT_EQ(quilKeysetOpen(&keyset, QUIL_UNUSED, QUIL_KEYSET_ODBC, "qvocsp", QUIL_KEYOPT_CREATE),
              0);
    keep(keyset);
    for (const char* name : {"ca", "good", "crl"}) {
      const int object = importCert(name);
      EXPECT_EQ(quilAddPublicKey(keyset, object), 0) << name;
      (void)quilDestroyCert(object);
    }
    return keyset;
  }
  int makeServer(int keyset) {
    const int server = create(QUIL_SESSION_OCSP_SERVER);
    EXPECT_EQ(quilSetAttribute(server, QUIL_ATTR_SESS_SERVER_PORT, kServerPort), 0);
    const int key = keep(keyWithCert("responder"));
    EXPECT_EQ(quilSetAttribute(server, QUIL_ATTR_SESS_PRIVATEKEY, key), 0);
    EXPECT_EQ(quilSetAttribute(server, QUIL_ATTR_SESS_KEYSET, keyset), 0);
    return server;
  }
  // Posts the file with curl while the server answers one request.
  std::pair<int, std::string> post(int server, const std::string& file, const std::string& out) {
    const int status = postWithCurl(kServerPort, "application/ocsp-request", file, out, [&] {
      return quilSetAttribute(server, QUIL_ATTR_SESS_ACTIVE, 1);
    });
    return {status, sessionErrorText(server)};
  }
  std::string odbcDir_;
};

TEST_F(OcspServer, OpensslClientVerifiesTheAnswer) {
  QV_IN_NET_NAMESPACE();
  const int server = makeServer(makeStore());
  const std::string dir = pki().dir;
  const std::string command =
      "cd " + dir + " && timeout 20 openssl ocsp -issuer ca.pem -cert good.pem -url http://127.0.0.1:" +
      std::to_string(kServerPort) + "/ -VAfile responder.pem -resp_text > client.out 2>&1";
  std::thread client([&] {
    if (waitForListener(kServerPort)) (void)std::system(command.c_str());
  });
  const int status = quilSetAttribute(server, QUIL_ATTR_SESS_ACTIVE, 1);
  client.join();
  EXPECT_EQ(status, 0) << sessionErrorText(server);
  const std::string out = sesstest::readFile(dir + "/client.out");
  EXPECT_NE(out.find("Response verify OK"), std::string::npos) << out;
  // A standard CertID names no certificate the store can look up by its hash.
  EXPECT_NE(out.find("good.pem: unknown"), std::string::npos) << out;
  EXPECT_NE(out.find("OCSP Nonce"), std::string::npos) << out;
  EXPECT_EQ(out.find("WARNING: no nonce"), std::string::npos) << out;
}

TEST_F(OcspServer, OurClientGetsTheStoresAnswer) {
  QV_IN_NET_NAMESPACE();
  const int keyset = makeStore();
  const int ca = keep(importCert("ca"));
  const int responderCert = keep(importCert("responder"));
  // Our answers carry no certificates: the client knows the responder.
  setTrusted(responderCert, true);
  const struct {
    const char* cert;
    int revocation;
    const char* text;
  } cases[] = {{"good", QUIL_OCSPSTATUS_NOTREVOKED, "Cert Status: good"},
               // A plain certificate database files CRL entries by issuer and serial only: a
               // certificate it doesn't hold is one it can't vouch for.
               {"revoked", QUIL_OCSPSTATUS_UNKNOWN, "Cert Status: unknown"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert);
    const int server = makeServer(keyset);
    const int leaf = keep(importCert(c.cert));
    const int request = keep(makeRequest(ca, leaf));
    const int client = create(QUIL_SESSION_OCSP);
    const std::string name = "127.0.0.1";
    ASSERT_EQ(quilSetAttributeString(client, QUIL_ATTR_SESS_SERVER_NAME, name.c_str(),
                                     static_cast<int>(name.size())),
              0);
    ASSERT_EQ(quilSetAttribute(client, QUIL_ATTR_SESS_SERVER_PORT, kServerPort), 0);
    ASSERT_EQ(quilSetAttribute(client, QUIL_ATTR_SESS_REQUEST, request), 0);
    int serverStatus = -1;
    std::thread serverThread([&] { serverStatus = quilSetAttribute(server, QUIL_ATTR_SESS_ACTIVE, 1); });
    EXPECT_TRUE(waitForListener(kServerPort));
    const int clientStatus = quilSetAttribute(client, QUIL_ATTR_SESS_ACTIVE, 1);
    serverThread.join();
    EXPECT_EQ(serverStatus, 0) << sessionErrorText(server);
    ASSERT_EQ(clientStatus, 0) << sessionErrorText(client);
    int response = -1;
    ASSERT_EQ(quilGetAttribute(client, QUIL_ATTR_SESS_RESPONSE, &response), 0);
    keep(response);
    int revocation = -1;
    EXPECT_EQ(quilGetAttribute(response, QUIL_ATTR_CERT_REVOCATIONSTATUS, &revocation), 0);
    EXPECT_EQ(revocation, c.revocation);

    // The same request posted by curl: openssl reads the answer.
    const std::string file = pki().path(std::string(c.cert) + "_ours_req.der");
    Bytes encoded(4096);
    MessageData msgData{encoded.data(), static_cast<int32_t>(encoded.size())};
    ASSERT_EQ(krnlSendMessage(request, internalMessage(MSG_CERT_EXPORT), &msgData,
                              QUIL_ICERTFORMAT_DATA),
              0);
    encoded.resize(static_cast<size_t>(msgData.length));
    rsatest::writeFile(file, encoded);
    const int again = makeServer(keyset);
    const auto [status, text] = post(again, file, pki().path("r.der"));
    EXPECT_EQ(status, 0) << text;
    for (const int session : {server, again}) {
      EXPECT_EQ(quilDestroySession(session), 0);
      forget(session);
    }
    int exitStatus = -1;
    const std::string shown = rsatest::run("openssl ocsp -respin " + pki().path("r.der") +
                                               " -resp_text -noverify",
                                           &exitStatus);
    EXPECT_EQ(exitStatus, 0);
    EXPECT_NE(shown.find(c.text), std::string::npos) << shown;
  }
  setTrusted(responderCert, false);
}

TEST_F(OcspServer, UnusableRequests) {
  QV_IN_NET_NAMESPACE();
  const int keyset = makeStore();
  // OCSPRequest { TBSRequest { requestList { Request { CertID of 7 bytes } },
  //   requestExtensions [2] { ... padding } } }: the right shape, but no CertID it can import.
  const Bytes certId = {0x30, 0x05, 0x04, 0x03, 0x01, 0x02, 0x03};
  const Bytes padding = der(concat({0x06, 0x03, 0x2A, 0x03, 0x04}, der(Bytes(40, 0x00), 0x04)), 0x30);
  const Bytes shaped =
      der(der(concat(der(der(certId, 0x30), 0x30), der(der(padding, 0x30), 0xA2)), 0x30), 0x30);
  ASSERT_GE(shaped.size(), 64u);
  Bytes garbage(80, 0x5A);
  // A SEQUENCE whose first element isn't the TBSRequest SEQUENCE.
  const Bytes badShape = der(der(Bytes(70, 0x00), 0x04), 0x30);
  const Bytes short63 = der(der(Bytes(59, 0x00), 0x04), 0x30);
  ASSERT_EQ(short63.size(), 63u);
  const struct {
    const char* name;
    Bytes body;
    int status;
    std::string text;
    Bytes answer;
  } cases[] = {
      {"7-byte CertID", shaped, QUIL_ERROR_UNDERFLOW, "Invalid OCSP request data",
       {0x30, 0x03, 0x0A, 0x01, 0x01}},
      {"garbage", garbage, QUIL_ERROR_BADDATA, "", {}},
      {"bad shape", badShape, QUIL_ERROR_BADDATA, "Invalid OCSP request header", {}},
      {"63 bytes", short63, QUIL_ERROR_UNDERFLOW, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = pki().path("bad.der");
    rsatest::writeFile(file, c.body);
    const int server = makeServer(keyset);
    const auto [status, text] = post(server, file, pki().path("bad_answer.der"));
    // Its listener goes with it, for the next case's server.
    EXPECT_EQ(quilDestroySession(server), 0);
    forget(server);
    EXPECT_EQ(status, c.status) << text;
    if (!c.text.empty()) {
      EXPECT_EQ(text, c.text);
    }
    EXPECT_EQ(rsatest::readFile(pki().path("bad_answer.der")), c.answer);
  }
}

}  // namespace
}  // namespace ocsptest
