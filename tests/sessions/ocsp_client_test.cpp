// The OCSP client against openssl ocsp as the responder, inside a network namespace: statuses
// from its index with the nonce echoed, the responder URL from the certificate, and which
// signers are accepted (the CA, a delegated responder, a trusted one) and which refused.
#include <gtest/gtest.h>

#include "tests/sessions/ocsp_test_support.h"
#include "tests/sessions/session_test_support.h"

namespace ocsptest {
namespace {

// Runs the OCSP client session through single exchanges with an openssl responder and checks the
// status, the error text and the revocation result. ask() is the common path: it starts the
// responder, builds a request from freshly imported certificates, activates a session and gathers
// an Outcome. Which signers pass depends on trust entries that the tests add around their
// exchanges and delete again, since those entries sit with the default user and not with a
// session. The server name test stops short of activation, so it needs neither a responder nor the
// network namespace.
class OcspClient : public sesstest::SessionTest {
 protected:
  // The skip leaves SetUp at once, so without openssl pki() isn't asked for and no certificates
  // are made. The first call to pki() in the process generates them, and later tests reuse the
  // result.
  void SetUp() override {
    SessionTest::SetUp();
    sesstest::install(QUIL_SESSION_OCSP, sesstest::Protocol::LIBRARY);
    if (!sesstest::peerAvailable("/usr/bin/openssl", "openssl")) GTEST_SKIP() << "no openssl";
    ASSERT_TRUE(pki().ready) << "openssl could not make the certificates";
  }

  // Both codes start at -1, which is neither success nor an expected result. revocation keeps it
  // when activation fails, because there is then no response to read.
  struct Outcome {
    int status = -1;
    int revocation = -1;
    std::string text;
  };
  // One exchange for `cert` with openssl answering as `responderArgs` say.
  Outcome ask(const std::string& cert, const std::vector<std::string>& responderArgs,
              const char* serverName = nullptr) {
    Outcome outcome;
    const int port = kResponderPort;
    // Lives until ask() returns, when its destructor stops the process. That frees the fixed port
    // for the next case, which starts a responder of its own.
    OpensslResponder responder;
    // Returns only once openssl has logged that it is waiting, so the activation below can't
    // arrive before the port is open.
    EXPECT_TRUE(responder.start(port, responderArgs));
    const int ca = keep(importCert("ca"));
    const int leaf = keep(importCert(cert));
    const int request = keep(makeRequest(ca, leaf));
    const int session = create(QUIL_SESSION_OCSP);
    // Has to come before the request: setting the request takes the name from the certificate's
    // URL only if none is set yet.
    if (serverName != nullptr) {
      EXPECT_EQ(quilSetAttributeString(session, QUIL_ATTR_SESS_SERVER_NAME, serverName,
                                       static_cast<int>(strlen(serverName))),
                0);
    }
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_REQUEST, request), 0);
    // Activation performs the whole exchange before it returns, including verification of the
    // signer, so a refused signature shows up as this status.
    outcome.status = quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1);
    outcome.text = sessionErrorText(session);
    int response = -1;
    if (outcome.status == 0 &&
        quilGetAttribute(session, QUIL_ATTR_SESS_RESPONSE, &response) == 0) {
      keep(response);
      EXPECT_EQ(quilGetAttribute(response, QUIL_ATTR_CERT_REVOCATIONSTATUS, &outcome.revocation),
                0);
    }
    return outcome;
  }
};

TEST_F(OcspClient, StatusesFromTheIndex) {
  QV_IN_NET_NAMESPACE();
  const int ca = keep(importCert("ca"));
  // The response is signed with the CA's own key, and this entry is what lets the client accept
  // that signature.
  setTrusted(ca, true);
  const struct {
    const char* cert;
    int revocation;
  } cases[] = {{"good", QUIL_OCSPSTATUS_NOTREVOKED},
               {"revoked", QUIL_OCSPSTATUS_REVOKED},
               {"unknown", QUIL_OCSPSTATUS_UNKNOWN}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert);
    // The request carries a nonce, which the answer had to echo to be taken.
    const Outcome outcome = ask(c.cert, signer("ca", "ca"));
    EXPECT_EQ(outcome.status, 0) << outcome.text;
    EXPECT_EQ(outcome.revocation, c.revocation);
  }
  // Reached even when a case fails, since EXPECT doesn't leave the test and the entry would
  // otherwise outlast it.
  setTrusted(ca, false);
}

TEST_F(OcspClient, ServerNameFromTheCertificateUnlessSet) {
  const int ca = keep(importCert("ca"));
  const int leaf = keep(importCert("good"));
  const int request = keep(makeRequest(ca, leaf));
  const struct {
    const char* preset;
    const char* expected;
  } cases[] = {{nullptr, "127.0.0.1"}, {"responder.example", "responder.example"}};
  for (const auto& c : cases) {
    const int session = create(QUIL_SESSION_OCSP);
    if (c.preset != nullptr) {
      ASSERT_EQ(quilSetAttributeString(session, QUIL_ATTR_SESS_SERVER_NAME, c.preset,
                                       static_cast<int>(strlen(c.preset))),
                0);
    }
    ASSERT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_REQUEST, request), 0);
    char name[256] = {};
    int length = 0;
    ASSERT_EQ(quilGetAttributeString(session, QUIL_ATTR_SESS_SERVER_NAME, name, &length), 0);
    EXPECT_EQ(std::string(name, static_cast<size_t>(length)), c.expected);
    int port = 0;
    if (c.preset == nullptr) {
      ASSERT_EQ(quilGetAttribute(session, QUIL_ATTR_SESS_SERVER_PORT, &port), 0);
      EXPECT_EQ(port, kResponderPort);
    }
  }
  // An incomplete request is refused before anything is kept.
  int unsealed = -1;
  // Neither a CA certificate nor a certificate to ask about is set, which is what makes this
  // request incomplete.
  ASSERT_EQ(quilCreateCert(&unsealed, QUIL_UNUSED, QUIL_CERTTYPE_OCSP_REQUEST), 0);
  keep(unsealed);
  const int session = create(QUIL_SESSION_OCSP);
  // PARAM3 points at the third argument, the request handle, and not at the session or the
  // attribute.
  EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_REQUEST, unsealed), QUIL_ERROR_PARAM3);
}

TEST_F(OcspClient, OnlyAuthorisedSignersAreTaken) {
  QV_IN_NET_NAMESPACE();
  const int ca = keep(importCert("ca"));
  const int ca2 = keep(importCert("ca2"));
  const int responder = keep(importCert("responder"));
  setTrusted(ca, true);
  // The second CA is trusted too, so that its responder is refused for answering about a
  // certificate that the first CA issued, and not merely because its chain is unknown.
  setTrusted(ca2, true);
  // Makes openssl leave the signer's certificate out of the response, so the client can find the
  // key only among the certificates it already trusts.
  const std::vector<std::string> noCerts = {"-resp_no_certs"};
  // Takes base by value, so each case extends its own copy of the signer options.
  auto with = [](std::vector<std::string> base, const std::vector<std::string>& more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
  };
  const struct {
    const char* name;
    std::vector<std::string> args;
    bool trustResponder;
    int status;
  } cases[] = {
      {"signed by the CA", signer("ca", "ca"), false, 0},
      {"delegated with OCSPSigning", signer("responder", "responder"), false, 0},
      {"named by key hash", with(signer("responder", "responder"), {"-resp_key_id"}), false, 0},
      {"no certificates, trusted responder", with(signer("responder", "responder"), noCerts), true,
       0},
      {"no certificates, untrusted responder", with(signer("responder", "responder"), noCerts),
       false, QUIL_ERROR_SIGNATURE},
      {"bad signature", with(signer("responder", "responder"), {"-badsig"}), false,
       QUIL_ERROR_SIGNATURE},
      {"no OCSPSigning", signer("noeku", "noeku"), false, QUIL_ERROR_SIGNATURE},
      {"the other CA's responder", signer("responder2", "responder2"), false,
       QUIL_ERROR_SIGNATURE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.trustResponder) setTrusted(responder, true);
    const Outcome outcome = ask("good", c.args);
    // Withdrawn straight after the exchange: the next case sends the same kind of response and
    // expects a refusal, which a leftover entry would turn into success.
    if (c.trustResponder) setTrusted(responder, false);
    EXPECT_EQ(outcome.status, c.status) << outcome.text;
    // The refusals share one text whatever the cause, so the case name in the trace is what tells
    // them apart.
    if (c.status == QUIL_ERROR_SIGNATURE) {
      EXPECT_EQ(outcome.text, "OCSP response signature couldn't be verified");
    } else {
      EXPECT_EQ(outcome.revocation, QUIL_OCSPSTATUS_NOTREVOKED);
    }
  }
  setTrusted(ca, false);
  setTrusted(ca2, false);
}

}  // namespace
}  // namespace ocsptest
