// The OCSP client against a responder that serves fixed answers: refusals by status (and by
// server), a success too short to hold a response, and answers whose nonce is wrong or absent.
#include <gtest/gtest.h>

#include "tests/sessions/canned_responder.h"
#include "tests/sessions/ocsp_test_support.h"
#include "tests/sessions/session_test_support.h"

namespace ocsptest {
namespace {

// Runs the OCSP client through whole exchanges with a local responder whose answer each case picks
// beforehand. SetUp checks the tools and starts the responder, a case calls serve() with the bytes
// and the server name, and exchange() then builds a request, activates a session and returns the
// activation status with the error text. serve() has to come first, because activation is what
// fetches the answer. Every answer here is meant to be refused, so exchange() itself checks that
// no response is left.
class OcspCanned : public sesstest::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    sesstest::install(QUIL_SESSION_OCSP, sesstest::Protocol::LIBRARY);
    if (!sesstest::peerAvailable("/usr/bin/openssl", "openssl") ||
        !sesstest::peerAvailable("/usr/bin/python3", "python3")) {
      GTEST_SKIP() << "no openssl or python3";
    }
    // A fatal failure in SetUp keeps gtest from running the test body, so no case runs without the
    // PKI and a started responder.
    ASSERT_TRUE(pki().ready);
    ASSERT_TRUE(responder_.start());
  }
  // One exchange; the status and the session's error text.
  std::pair<int, std::string> exchange() {
    // Certificates, request and session are made anew on each call, so one case's error state
    // can't reach the next.
    const int ca = keep(importCert("ca"));
    const int leaf = keep(importCert("good"));
    const int request = keep(makeRequest(ca, leaf));
    const int session = create(QUIL_SESSION_OCSP);
    const std::string server = "127.0.0.1";
    EXPECT_EQ(quilSetAttributeString(session, QUIL_ATTR_SESS_SERVER_NAME, server.c_str(),
                                     static_cast<int>(server.size())),
              0);
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_SERVER_PORT, responder_.port()), 0);
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_REQUEST, request), 0);
    // Activation carries out the exchange, so the server, port and request must be set before it,
    // and its status is the verdict on the answer.
    const int status = quilSetAttribute(session, QUIL_ATTR_SESS_ACTIVE, 1);
    int response = -1;
    EXPECT_NE(quilGetAttribute(session, QUIL_ATTR_SESS_RESPONSE, &response), 0)
        << "a refused answer leaves no response";
    // Read after the failed fetch of the response, so that fetch must leave the activation's error
    // text in place for the comparisons to hold.
    return {status, sessionErrorText(session)};
  }
  CannedResponder responder_;
};

TEST_F(OcspCanned, RefusalsAndShortAnswers) {
  const std::string iisText =
      "OCSP server returned status 6: Client isn't authorised to perform query.  This is "
      "probably due to a Windows Server configuration issue, the server administrator needs to "
      "enable 'Allow Nonce requests' for compliance with RFC 2560";
  // A success of 63 bytes: SEQUENCE { ENUMERATED 0, [0] { SEQUENCE { OID, OCTET STRING } } }.
  Bytes short63 = {0x30, 0x3D, 0x0A, 0x01, 0x00, 0xA0, 0x38, 0x30, 0x36, 0x06, 0x09, 0x2B,
                   0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01, 0x01, 0x04, 0x29};
  // The 22 bytes above are followed by 41 zeros, the 0x29 the OCTET STRING announces. The outer
  // length agrees: 0x3D is 61, plus 2 header bytes makes 63. The lengths nest exactly, so the size
  // is what gets refused, not broken encoding.
  short63.resize(63, 0x00);
  // The five-byte answers are a SEQUENCE holding one ENUMERATED, whose last byte is the status:
  // 0x03 gives tryLater. The one that isn't an OCSPResponse has an INTEGER tag, 0x02, in place of
  // 0x0A.
  const struct {
    const char* name;
    Bytes answer;
    const char* server;
    int status;
    std::string text;
  } cases[] = {
      {"tryLater", {0x30, 0x03, 0x0A, 0x01, 0x03}, "TestResponder/1.0", QUIL_ERROR_NOTAVAIL,
       "OCSP server returned status 3: Try again later"},
      {"sigRequired", {0x30, 0x03, 0x0A, 0x01, 0x05}, "TestResponder/1.0", QUIL_ERROR_SIGNATURE,
       "OCSP server returned status 5: Signed OCSP request required"},
      {"unauthorized from IIS", {0x30, 0x03, 0x0A, 0x01, 0x06}, "Microsoft-IIS/10.0",
       QUIL_ERROR_PERMISSION, iisText},
      {"unauthorized elsewhere", {0x30, 0x03, 0x0A, 0x01, 0x06}, "TestResponder/1.0",
       QUIL_ERROR_PERMISSION, "OCSP server returned status 6: Client isn't authorised to perform query"},
      {"malformedRequest", {0x30, 0x03, 0x0A, 0x01, 0x01}, "TestResponder/1.0", QUIL_ERROR_INVALID,
       "OCSP server returned status 1: Unknown error"},
      {"status 7", {0x30, 0x03, 0x0A, 0x01, 0x07}, "TestResponder/1.0", QUIL_ERROR_INVALID,
       "OCSP server returned status 7: Unknown error"},
      {"not an OCSPResponse", {0x30, 0x03, 0x02, 0x01, 0x00}, "TestResponder/1.0",
       QUIL_ERROR_BADDATA, "Invalid OCSP response status data"},
      {"63-byte success", short63, "TestResponder/1.0", QUIL_ERROR_UNDERFLOW,
       "Invalid PKI message length 63"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    responder_.serve(c.answer, c.server);
    const auto [status, text] = exchange();
    EXPECT_EQ(status, c.status) << text;
    // Compared whole, not searched: the plain status 6 text is the beginning of the IIS one, so a
    // search would miss the hint appearing for other servers.
    EXPECT_EQ(text, c.text);
  }
}

// openssl puts a nonce of its own in the first request and none in the second, and its responses
// follow suit. Both name the right certificate and CA, which leaves the nonce as the reason for
// refusal.
TEST_F(OcspCanned, NonceMustBeEchoed) {
  // Real responses from openssl, signed by the CA, for requests other than ours.
  const std::string make =
      "cd " + pki().dir +
      " && openssl ocsp -issuer ca.pem -cert good.pem -reqout other_req.der"
      " && openssl ocsp -issuer ca.pem -cert good.pem -no_nonce -reqout bare_req.der"
      " && for r in other bare; do openssl ocsp -index index.txt -rsigner ca.pem -rkey ca.key"
      " -CA ca.pem -reqin ${r}_req.der -respout ${r}_resp.der; done";
  // The parentheses let one redirection silence the whole chain of commands.
  ASSERT_EQ(std::system(("(" + make + ") >/dev/null 2>&1").c_str()), 0);
  const struct {
    const char* file;
    std::string text;
  } cases[] = {{"other_resp.der", "OCSP response nonce doesn't match the one in the request"},
               {"bare_resp.der", "OCSP response doesn't contain a nonce"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    responder_.serve(rsatest::readFile(pki().path(c.file)), "TestResponder/1.0");
    const auto [status, text] = exchange();
    EXPECT_EQ(status, QUIL_ERROR_SIGNATURE);
    // Both cases give the same status, so only the text tells a wrong nonce from an absent one.
    EXPECT_EQ(text, c.text);
  }
}

}  // namespace
}  // namespace ocsptest
