// Our enrolment client against the scep package's server, each run inside a network namespace
// of its own since the server binds every interface.
#include <string>

#include "tests/sessions/scep_test_support.h"

namespace {

using sceptest::Bytes;
using sceptest::run;

class ScepPeer : public sceptest::ScepFixture {
 protected:
  bool startServer(const std::string& keyUsage) {
    if (!sesstest::peerAvailable(sceptest::kScepServer, "scepserver")) return false;
    depot_ = makeDepot(keyUsage);
    return server_.start(depot_, path("scepserver.log"));
  }
  std::string depot_;
  sceptest::ScepServer server_;
};

#define SCEP_PEER_START(name, usage)                                         \
  CMP_ENTER_NAMESPACE(name);                                                 \
  if (!startServer(usage)) {                                                 \
    if (std::getenv("CI") != nullptr) FAIL() << "scepserver didn't start";   \
    GTEST_SKIP() << "needs scepserver";                                      \
  }

inline constexpr const char* kFullUsage = "keyCertSign,cRLSign,digitalSignature,keyEncipherment";

// scepserver accepts our enveloped, signed request and issues; its answer is enveloped with
// single DES, which we don't decrypt, so the session reports that and keeps nothing.
TEST_F(ScepPeer, EnrolsByPostAndServerIssues) {
  SCEP_PEER_START("ScepPeer.EnrolsByPostAndServerIssues", kFullUsage);
  const int session = enrolSession("scep-client", "Enrolled Client", sceptest::kChallenge);
  const int status = quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1);
  const std::string log = sesstest::readFile(path("scepserver.log"));
  EXPECT_NE(log.find("method=PKIOperation err=null"), std::string::npos) << log;
  const std::string issued =
      run("find " + depot_ + " -type f ! -name ca.pem ! -name ca.key -exec sh -c 'openssl x509 "
          "-noout -subject -in \"$1\" && openssl verify -CAfile " + depot_ +
          "/ca.pem \"$1\"' _ {} \\; 2>&1; ls " + depot_);
  EXPECT_NE(issued.find("Enrolled Client"), std::string::npos) << issued;
  EXPECT_NE(issued.find(": OK"), std::string::npos) << issued;
  if (status == 0) {
    int chain = -1;
    ASSERT_EQ(quilGetAttribute(session, QUIL_ATTR_SESS_RESPONSE, &chain), 0);
    certs_.push_back(chain);
  } else {
    EXPECT_EQ(status, QUIL_ERROR_NOTAVAIL);
    EXPECT_NE(errorText(session).find("Couldn't decrypt CMS enveloped data in CA response"),
              std::string::npos)
        << errorText(session);
    int chain = -1;
    EXPECT_NE(quilGetAttribute(session, QUIL_ATTR_SESS_RESPONSE, &chain), 0);
  }
}

TEST_F(ScepPeer, WrongChallengeIsRefused) {
  SCEP_PEER_START("ScepPeer.WrongChallengeIsRefused", kFullUsage);
  const int session = enrolSession("scep-client", "Wrong Challenge", "not-the-challenge");
  // scepserver's failure answer doesn't pass our strict DER read, so only the refusal is certain.
  EXPECT_NE(quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1), 0);
  int chain = -1;
  EXPECT_NE(quilGetAttribute(session, QUIL_ATTR_SESS_RESPONSE, &chain), 0);
  const std::string issued = run("grep -rl 'Wrong Challenge' " + depot_ + " 2>/dev/null; true");
  EXPECT_TRUE(issued.empty()) << issued;
}

TEST_F(ScepPeer, DifferingFingerprintStopsBeforeTheRequest) {
  SCEP_PEER_START("ScepPeer.DifferingFingerprintStopsBeforeTheRequest", kFullUsage);
  const int session = enrolSession("scep-client", "Fingerprint", sceptest::kChallenge);
  const unsigned char wrong[20] = {0xAB};
  ASSERT_EQ(quilSetAttributeString(session, QUIL_ATTR_SESS_SERVER_FINGERPRINT, wrong, 20), 0);
  EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1), QUIL_ERROR_WRONGKEY);
  EXPECT_NE(errorText(session).find("doesn't match key fingerprint"), std::string::npos);
}

// A CA that may only sign certificates can't take part, unless compliance checks are off.
TEST_F(ScepPeer, SignOnlyCAByComplianceLevel) {
  SCEP_PEER_START("ScepPeer.SignOnlyCAByComplianceLevel", "keyCertSign,cRLSign");
  const int refused = enrolSession("scep-client", "Strict Client", sceptest::kChallenge);
  EXPECT_EQ(quilSetAttribute(refused, QUIL_ATTR_SESS_ACTIVE, 1), QUIL_ERROR_INVALID);
  EXPECT_NE(errorText(refused).find("usage restrictions prevent"), std::string::npos)
      << errorText(refused);
  int level = 0;
  ASSERT_EQ(quilGetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_CERT_COMPLIANCELEVEL, &level), 0);
  ASSERT_EQ(quilSetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_CERT_COMPLIANCELEVEL, 0), 0);
  const int relaxed = enrolSession("scep-client", "Relaxed Client", sceptest::kChallenge);
  const int status = quilSetAttribute(relaxed, QUIL_ATTR_SESS_ACTIVE, 1);
  ASSERT_EQ(quilSetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_CERT_COMPLIANCELEVEL, level), 0);
  // Past the usage check the server issues; its single-DES answer is then refused.
  EXPECT_TRUE(status == 0 || (status == QUIL_ERROR_NOTAVAIL &&
                              errorText(relaxed).find("Couldn't decrypt") != std::string::npos))
      << status << " " << errorText(relaxed);
}

}  // namespace
