// Time stamping against openssl ts: our authority answers openssl's queries (posted by curl)
// with tokens openssl verifies, and our client takes tokens openssl ts -reply made, behind a
// small HTTP wrapper. The authority runs inside a network namespace, since it binds every
// interface.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "tests/sessions/ocsp_test_support.h"
#include "tests/sessions/session_test_support.h"

namespace ocsptest {
namespace {

// Runs a time stamping authority session inside the test process and lets openssl judge its
// answers. openssl writes each query into the PKI directory, curl posts it while a new server
// session is active, and the saved reply is then verified, printed or compared byte for byte. The
// certificate fixture is built once and shared, and the servers share one port, so each is
// destroyed before the next is made. The last test needs no network and checks only that an
// unsuitable key is turned away.
constexpr int kTsaPort = 18082;

// A TSA certificate whose extended key usage is timeStamping alone and critical, and a
// configuration for openssl ts -reply that signs with it.
struct TsaPki {
  // Stays false unless the whole script succeeds. SetUp asserts it, so a failed setup shows up as
  // such and not as a puzzling verification error later.
  bool ready = false;
  TsaPki() {
    // The commands are chained with &&, so the first failure ends the script and its exit status
    // reaches ready. The doubled backslashes leave \n in the command, which the shell's printf
    // turns into line breaks.
    const std::string script =
        "cd " + pki().dir +
        " && printf 'basicConstraints=CA:FALSE\\nkeyUsage=critical,digitalSignature\\n"
        "extendedKeyUsage=critical,timeStamping\\n' > tsa.ext"
        " && openssl req -newkey rsa:2048 -nodes -keyout tsa.key -subj /CN=tsa -out tsa.csr"
        " && openssl x509 -req -in tsa.csr -CA ca.pem -CAkey ca.key -set_serial 0x3001 -days 30"
        " -extfile tsa.ext -out tsa.pem && openssl x509 -in tsa.pem -outform DER -out tsa.der"
        " && printf '[tsa]\\ndefault_tsa=own\\n[own]\\nserial=tsaserial\\nsigner_cert=tsa.pem\\n"
        "signer_key=tsa.key\\nsigner_digest=sha256\\ndefault_policy=1.2.3.4.1\\n"
        "digests=sha1,sha256,sha384,sha512\\ness_cert_id_alg=sha256\\n' > tsa.cnf"
        " && echo 01 > tsaserial && echo 'the data to be stamped' > data.txt";
    // pki().ready is tested first, so nothing runs without the CA files that the script signs
    // with. The parentheses make one redirection cover the whole chain.
    ready = pki().ready && std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
  }
};
const TsaPki& tsaPki() {
  // A function-local static is built on the first call, so the RSA key is generated once per
  // process, and only after SetUp has found openssl.
  static const TsaPki instance;
  return instance;
}

std::string shell(const std::string& command, int* exitStatus = nullptr) {
  // Running inside the PKI directory lets the tests use bare file names. Error output is folded
  // into the result so that a failing command's reason appears in the assertion message.
  return rsatest::run("cd " + pki().dir + " && " + command + " 2>&1", exitStatus);
}

class TspSession : public sesstest::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    sesstest::install(QUIL_SESSION_TSP, sesstest::Protocol::LIBRARY);
    sesstest::install(QUIL_SESSION_TSP_SERVER, sesstest::Protocol::LIBRARY);
    for (const char* peer : {"/usr/bin/openssl", "/usr/bin/curl", "/usr/bin/python3"}) {
      // This has to come before tsaPki(), whose script needs openssl: a machine without the tools
      // skips the test and doesn't fail it.
      if (!sesstest::peerAvailable(peer, peer)) GTEST_SKIP() << peer;
    }
    ASSERT_TRUE(tsaPki().ready);
  }
  int makeServer() {
    const int server = create(QUIL_SESSION_TSP_SERVER);
    // EXPECT is used throughout this method because a fatal ASSERT is only allowed in a function
    // that returns void.
    EXPECT_EQ(quilSetAttribute(server, QUIL_ATTR_SESS_SERVER_PORT, kTsaPort), 0);
    const int key = keep(keyWithCert("tsa"));
    EXPECT_EQ(quilSetAttribute(server, QUIL_ATTR_SESS_PRIVATEKEY, key), 0)
        << sessionErrorText(server);
    return server;
  }
  // Posts the file with curl while a new server answers once; its status and text.
  std::pair<int, std::string> post(const std::string& file, const std::string& out) {
    const int server = makeServer();
    const int status = postWithCurl(kTsaPort, "application/timestamp-query", pki().path(file),
                                    pki().path(out), [&] {
                                      return quilSetAttribute(server, QUIL_ATTR_SESS_ACTIVE, 1);
                                    });
    // The text is copied out while the session still exists, since the next line destroys it.
    const std::string text = sessionErrorText(server);
    EXPECT_EQ(quilDestroySession(server), 0);
    forget(server);
    return {status, text};
  }
};

TEST_F(TspSession, OpensslVerifiesOurTokens) {
  QV_IN_NET_NAMESPACE();
  int exitStatus = -1;
  // With certReq: the token carries the TSA's certificate.
  shell("openssl ts -query -data data.txt -sha256 -cert -out q1.tsq", &exitStatus);
  ASSERT_EQ(exitStatus, 0);
  auto [status, text] = post("q1.tsq", "r1.tsr");
  EXPECT_EQ(status, 0) << text;
  std::string out = shell("openssl ts -verify -queryfile q1.tsq -in r1.tsr -CAfile ca.pem");
  EXPECT_NE(out.find("Verification: OK"), std::string::npos) << out;
  // Without it none: the verifier has to be given the TSA's certificate.
  shell("openssl ts -query -data data.txt -sha256 -out q2.tsq", &exitStatus);
  std::tie(status, text) = post("q2.tsq", "r2.tsr");
  EXPECT_EQ(status, 0) << text;
  out = shell("openssl ts -verify -queryfile q2.tsq -in r2.tsr -CAfile ca.pem");
  // This failure is wanted: it shows that the reply carries no certificate. The next command
  // differs only by -untrusted and succeeds, so the token itself is good.
  EXPECT_EQ(out.find("Verification: OK"), std::string::npos) << out;
  out = shell("openssl ts -verify -queryfile q2.tsq -in r2.tsr -CAfile ca.pem -untrusted tsa.pem");
  EXPECT_NE(out.find("Verification: OK"), std::string::npos) << out;
  out = shell("openssl ts -reply -in r2.tsr -text");
  EXPECT_NE(out.find("Policy OID: 1.3.6.1.4.1.32473.54.11940.54"), std::string::npos) << out;
  const std::string nonce = shell("openssl ts -query -in q2.tsq -text | grep Nonce");
  ASSERT_NE(nonce.find("0x"), std::string::npos) << nonce;
  // The 18 characters are 0x and up to 16 hex digits, enough for openssl's 8-byte nonce. Finding
  // them in the printed reply shows that the query's nonce was sent back.
  EXPECT_NE(out.find(nonce.substr(nonce.find("0x"), 18)), std::string::npos) << out << nonce;
  // The serial is a positive INTEGER of the 16 random bytes (17 with a leading zero).
  const size_t at = out.find("Serial number: 0x");
  ASSERT_NE(at, std::string::npos) << out;
  // The label including 0x is 17 characters long, so the digits start at at + 17 and run to the
  // line's end. Sixteen bytes print as 32 digits; the lower bound of 30 allows for one leading
  // zero byte that isn't printed.
  const std::string serial = out.substr(at + 17, out.find('\n', at) - at - 17);
  EXPECT_GE(serial.size(), 30u) << serial;
  EXPECT_LE(serial.size(), 32u) << serial;
}

TEST_F(TspSession, HashOfTheImprintWhenStronger) {
  QV_IN_NET_NAMESPACE();
  // The stronger of the configured hash and the query's hash must sign. SHA-1 configured with a
  // SHA-256 query gives sha256, and so does SHA-2 configured with a SHA-1 query.
  const struct {
    int ownerHash;
    const char* queryHash;
    const char* signedWith;
  } cases[] = {{QUIL_ALGO_SHA1, "-sha256", "sha256"}, {QUIL_ALGO_SHA2, "-sha1", "sha256"}};
  int original = 0;
  ASSERT_EQ(quilGetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_HASH_ALGO, &original), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.queryHash);
    // The option belongs to the library and not to a session, so it is set before post() makes its
    // server, and the first value is put back after the loop.
    ASSERT_EQ(quilSetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_HASH_ALGO, c.ownerHash), 0);
    int exitStatus = -1;
    shell(std::string("openssl ts -query -data data.txt ") + c.queryHash + " -cert -out qh.tsq",
          &exitStatus);
    const auto [status, text] = post("qh.tsq", "rh.tsr");
    EXPECT_EQ(status, 0) << text;
    // The reply wraps the token together with a status, which openssl cms can't parse, so the bare
    // token is taken out first.
    shell("openssl ts -reply -in rh.tsr -token_out -out th.der", &exitStatus);
    const std::string out = shell("openssl cms -cmsout -print -inform DER -in th.der");
    const size_t at = out.find("digestAlgorithms:");
    ASSERT_NE(at, std::string::npos) << out;
    // The search stops 80 characters after the heading because the signer and certificate further
    // down name hashes too and could match by accident.
    EXPECT_NE(out.substr(at, 80).find(c.signedWith), std::string::npos) << out.substr(at, 80);
  }
  ASSERT_EQ(quilSetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_HASH_ALGO, original), 0);
}

TEST_F(TspSession, RefusalsOfRequestsItCantUse) {
  QV_IN_NET_NAMESPACE();
  int exitStatus = -1;
  shell("openssl ts -query -data data.txt -sha256 -out good.tsq", &exitStatus);
  Bytes version2 = rsatest::readFile(pki().path("good.tsq"));
  ASSERT_GT(version2.size(), 8u);
  // The SEQUENCE tag and its one-byte length take offsets 0 and 1, the INTEGER tag and length 2
  // and 3, so the value lies at 4.
  version2[4] = 0x02;  // SEQUENCE { INTEGER 1 ... }: the version byte
  rsatest::writeFile(pki().path("v2.tsq"), version2);
  // The imprint with a byte after its OCTET STRING inside the SEQUENCE.
  const Bytes trailing = {0x30, 0x2B, 0x02, 0x01, 0x01, 0x30, 0x23, 0x30, 0x09, 0x06, 0x05, 0x2B,
                          0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14, 1, 2, 3, 4, 5, 6,
                          7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 0x05, 0x00, 0x01,
                          0x01, 0xFF};
  rsatest::writeFile(pki().path("trailing.tsq"), trailing);
  rsatest::writeFile(pki().path("short.tsq"), Bytes(31, 0x30));
  const Bytes badRequest = {0x30, 0x09, 0x30, 0x07, 0x02, 0x01, 0x02, 0x03, 0x02, 0x05, 0x20};
  const struct {
    const char* file;
    int status;
    Bytes answer;
  } cases[] = {{"v2.tsq", QUIL_ERROR_BADDATA, badRequest},
               {"trailing.tsq", QUIL_ERROR_BADDATA, badRequest},
               // The HTTP layer refuses a body this short before the request reaches us.
               {"short.tsq", QUIL_ERROR_UNDERFLOW, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto [status, text] = post(c.file, "refusal.tsr");
    EXPECT_EQ(status, c.status) << text;
    // The whole body is compared, so both malformed queries must get the same fixed refusal while
    // the server's own status reports BADDATA.
    EXPECT_EQ(rsatest::readFile(pki().path("refusal.tsr")), c.answer);
  }
}

TEST_F(TspSession, AKeyWithoutTimeStampingIsRefused) {
  const int server = create(QUIL_SESSION_TSP_SERVER);
  const int key = keep(keyWithCert("responder"));
  // The key is refused as soon as it is set, before the session is activated, so this test needs
  // neither a port nor a network namespace.
  EXPECT_EQ(quilSetAttribute(server, QUIL_ATTR_SESS_PRIVATEKEY, key), QUIL_ERROR_PARAM3);
  int locus = 0, type = 0;
  EXPECT_EQ(quilGetAttribute(server, QUIL_ATTR_GEN_ERRORLOCUS, &locus), 0);
  EXPECT_EQ(quilGetAttribute(server, QUIL_ATTR_GEN_ERRORTYPE, &type), 0);
  // Locus and type together tell the caller the cause: the time stamping usage is absent from the
  // certificate.
  EXPECT_EQ(locus, QUIL_ATTR_EXT_EXTKEYUSAGE_TIMESTAMPING);
  EXPECT_EQ(type, QUIL_ERRTYPE_ATTR_ABSENT);
}

}  // namespace
}  // namespace ocsptest
