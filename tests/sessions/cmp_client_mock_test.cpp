// Our CMP client against the openssl cmp mock server over HTTP: MAC and signature protection,
// certificate confirmation, revocation, PKIBoot, and the mock's failure answers.
#include "tests/sessions/cmp_test_support.h"
#include "tests/sessions/session_test_support.h"

namespace {

using checkspeer::Bytes;
using cmptest::CmpFixture;
using cmptest::MockServer;

// Runs CMP client sessions against an openssl mock server started with the options each case
// needs, then compares the activation status, the error text and the returned certificate. The
// option helpers decide how the mock protects its answers and what it checks; macSession() and
// signedSession() return sessions that are configured but not yet active. activate() runs the
// whole exchange and returns its status. The order is fixed: the certificate to hand out is issued
// first, since its path is a start option, and the mock must be up before the activation.
class CmpClientMock : public CmpFixture {
 protected:
  // The mock signs its answers with the CA key; our MAC'd requests pass unchecked.
  std::vector<std::string> signedAnswers(const std::string& rspCert) {
    return {"-srv_cert", ca_, "-srv_key", caKey_, "-rsp_cert", rspCert, "-accept_unprotected"};
  }
  // ... and checks our signed requests against the client certificate it is given.
  std::vector<std::string> signedBothWays(const std::string& rspCert,
                                          const std::string& clientCert) {
    return {"-srv_cert", ca_, "-srv_key", caKey_, "-rsp_cert", rspCert,
            "-srv_trusted", ca_, "-srv_untrusted", clientCert};
  }
  // The user name and password protect the request, while the CA certificate lets the client check
  // the mock's signed answers. A request of -1 means none is set, as PKIBoot needs.
  int macSession(int requestType, int request) {
    const int session = newSession();
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_REQUESTTYPE, requestType), 0);
    setString(session, QUIL_ATTR_SESS_USERNAME, "user0001");
    setString(session, QUIL_ATTR_SESS_PASSWORD, "test1234");
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_CACERTIFICATE, importCert(ca_)), 0);
    if (request != -1) {
      EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_REQUEST, request), 0);
    }
    return session;
  }
  // The private key takes the place of user name and password. The key handle stays usable
  // afterwards, so one key can serve several sessions.
  int signedSession(int requestType, int request, int signingKey) {
    const int session = newSession();
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_REQUESTTYPE, requestType), 0);
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_PRIVATEKEY, signingKey), 0);
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_CACERTIFICATE, importCert(ca_)), 0);
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_REQUEST, request), 0);
    return session;
  }
  int activate(int session) { return quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1); }
};

TEST_F(CmpClientMock, MacProtectedIrIsConfirmed) {
  CMP_ENTER_NAMESPACE("CmpClientMock.MacProtectedIrIsConfirmed");
  // The mock hands out this certificate whatever is asked, so it must be made for "cmp-ir", the
  // same key as the request below, or the client would reject it.
  const std::string rspCert = issue("rsp", "cmp-ir", "Issued");
  MockServer mock;
  ASSERT_TRUE(mock.start(signedAnswers(rspCert), dir_)) << mock.log();
  const int session = macSession(1, crmfRequest("cmp-ir", "Issued"));
  ASSERT_EQ(activate(session), 0) << errorText(session) << "\n" << mock.log();
  EXPECT_EQ(response(session), pemToDer(rspCert));
}

// The mock checks our PBM; it answers with owf SHA-256, which we don't take.
TEST_F(CmpClientMock, OurPbmIsAcceptedAndTheSha256AnswerRefused) {
  CMP_ENTER_NAMESPACE("CmpClientMock.OurPbmIsAcceptedAndTheSha256AnswerRefused");
  const std::string rspCert = issue("rsp", "cmp-ir", "Issued");
  MockServer mock;
  // The secret has to equal the password that macSession() sets, or the mock would refuse the
  // request and the test would fail for another reason.
  ASSERT_TRUE(mock.start({"-srv_secret", "pass:test1234", "-srv_ref", "mockserver", "-rsp_cert", rspCert}, dir_));
  const int session = macSession(1, crmfRequest("cmp-ir", "Issued"));
  EXPECT_EQ(activate(session), QUIL_ERROR_NOTAVAIL) << errorText(session);
  EXPECT_NE(errorText(session).find("passwod-based MAC algorithm"), std::string::npos)
      << errorText(session);
  const std::string log = mock.log();
  // The activation fails either way, so the log must show that the mock didn't turn down our MAC;
  // the refusal then comes from the client's side.
  EXPECT_EQ(log.find("invalid protection"), std::string::npos) << log;
}

TEST_F(CmpClientMock, SignedCrAndRr) {
  CMP_ENTER_NAMESPACE("CmpClientMock.SignedCrAndRr");
  const std::string clientCert = issue("client", "cmp-client", "Test Client");
  const std::string rspCert = issue("rsp", "cmp-cr", "Issued");
  MockServer mock;
  ASSERT_TRUE(mock.start(signedBothWays(rspCert, clientCert), dir_)) << mock.log();
  const int clientKey = signingKey("cmp-client", clientCert);
  // Both sessions talk to the same mock and sign with the same key; the second starts after the
  // first has its certificate.
  const int cr = signedSession(2, crmfRequest("cmp-cr", "Issued"), clientKey);
  ASSERT_EQ(activate(cr), 0) << errorText(cr) << "\n" << mock.log();
  EXPECT_EQ(response(cr), pemToDer(rspCert));

  // A revocation request carries no key of its own: it names the certificate just issued, and goes
  // into the session through the same attribute as a CRMF request.
  int revocation = -1;
  ASSERT_EQ(quilCreateCert(&revocation, QUIL_UNUSED, QUIL_CERTTYPE_REVOCATION_REQUEST), 0);
  certs_.push_back(revocation);
  ASSERT_EQ(quilSetAttribute(revocation, QUIL_ATTR_CERT_CERTIFICATE, importCert(rspCert)), 0);
  const int rr = signedSession(4, revocation, clientKey);
  EXPECT_EQ(activate(rr), 0) << errorText(rr) << "\n" << mock.log();
}

// Confirmation hashes follow the certificate's signature hash, at its size.
TEST_F(CmpClientMock, Sha384AndSha512CertificatesAreConfirmed) {
  CMP_ENTER_NAMESPACE("CmpClientMock.Sha384AndSha512CertificatesAreConfirmed");
  // The hash is part of the file name, so the two certificates don't overwrite each other, and
  // each needs a new mock because the certificate is fixed at start. The confirmation hash is 48
  // bytes for SHA-384 and 64 for SHA-512, so a client that assumed SHA-256's 32 would fail here.
  for (const char* hash : {"sha384", "sha512"}) {
    SCOPED_TRACE(hash);
    const std::string rspCert = issue(std::string("rsp-") + hash, "cmp-ir", "Issued", hash);
    MockServer mock;
    ASSERT_TRUE(mock.start(signedAnswers(rspCert), dir_)) << mock.log();
    const int session = macSession(1, crmfRequest("cmp-ir", "Issued"));
    EXPECT_EQ(activate(session), 0) << errorText(session) << "\n" << mock.log();
    EXPECT_EQ(response(session), pemToDer(rspCert));
  }
}

// A certificate for a key we didn't ask for is confirmed as a rejection and not kept.
TEST_F(CmpClientMock, CertificateForAnotherKeyIsRejected) {
  CMP_ENTER_NAMESPACE("CmpClientMock.CertificateForAnotherKeyIsRejected");
  // The subject is the one requested and just the key differs, so the key comparison alone must
  // cause the rejection.
  const std::string rspCert = issue("rsp", "cmp-other", "Issued");
  MockServer mock;
  ASSERT_TRUE(mock.start(signedAnswers(rspCert), dir_)) << mock.log();
  const int session = macSession(1, crmfRequest("cmp-ir", "Issued"));
  EXPECT_EQ(activate(session), QUIL_ERROR_INVALID) << errorText(session);
  EXPECT_TRUE(response(session).empty());
  // Shows that the rejection reached the mock; the status above would be the same if the client
  // had merely given up locally.
  EXPECT_NE(mock.log().find("rejected"), std::string::npos) << mock.log();
}

TEST_F(CmpClientMock, PkiBootWithoutChainLeavesTrustUnchanged) {
  CMP_ENTER_NAMESPACE("CmpClientMock.PkiBootWithoutChainLeavesTrustUnchanged");
  const std::string rspCert = issue("rsp", "cmp-ir", "Issued");
  MockServer mock;
  ASSERT_TRUE(mock.start(signedAnswers(rspCert), dir_)) << mock.log();
  // Type 5 asks for the trusted certificates and has no request object, hence -1.
  const int session = macSession(5, -1);
  // Any error will do here, as the text below pins down the cause.
  EXPECT_LT(activate(session), 0);
  EXPECT_NE(errorText(session).find("Invalid PKIBoot response"), std::string::npos)
      << errorText(session) << "\n" << mock.log();
  // Asks the system object for a trusted certificate. Not found means that the failed PKIBoot
  // added none, and it relies on none being trusted beforehand.
  int trusted = -1;
  EXPECT_EQ(qv::krnlSendMessage(qv::DEFAULT_USER_HANDLE,
                                qv::internalMessage(qv::MSG_GET_ATTRIBUTE), &trusted,
                                qv::QUIL_IATTR_TRUSTEDCERT),
            QUIL_ERROR_NOTFOUND);
}

// The mock's refusals: status with failure bits 2 and 19, an error message, and polling.
TEST_F(CmpClientMock, FailureAnswersGiveTheirStatus) {
  CMP_ENTER_NAMESPACE("CmpClientMock.FailureAnswersGiveTheirStatus");
  const std::string rspCert = issue("rsp", "cmp-ir", "Issued");
  // 524292 is 524288 + 4, that is 2^19 + 2^2, so two failure bits are set and the expected text
  // names the lower one. In the second case the code 4 is again 2^2, reported as bit 2. The
  // polling case expects the general failure status.
  const struct {
    std::vector<std::string> options;
    int status;
    const char* text;
  } cases[] = {
      {{"-pkistatus", "2", "-failurebits", "524292"}, QUIL_ERROR_PERMISSION,
       "(bit 2): This transaction is not permitted or supported"},
      {{"-send_error"}, QUIL_ERROR_PERMISSION, "Server returned error code 4 (bit 2)"},
      {{"-poll_count", "1"}, QUIL_ERROR_FAILED, "Server returned"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options[0]);
    std::vector<std::string> options = signedAnswers(rspCert);
    // The options are added to those of the successful runs, so the refusal is the one difference.
    options.insert(options.end(), c.options.begin(), c.options.end());
    MockServer mock;
    ASSERT_TRUE(mock.start(options, dir_)) << mock.log();
    const int session = macSession(1, crmfRequest("cmp-ir", "Issued"));
    EXPECT_EQ(activate(session), c.status) << errorText(session);
    EXPECT_NE(errorText(session).find(c.text), std::string::npos) << errorText(session);
    // The mock was given a usable certificate in each case, so an empty response shows that the
    // client kept nothing from a refused exchange.
    EXPECT_TRUE(response(session).empty());
  }
}

}  // namespace
