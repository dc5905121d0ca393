// RTCS library to library over loopback: the responder answers from a SQLite database keyset,
// the client takes the answer only from a trusted signer; openssl reads the request and verifies
// the signed response. Run inside a network namespace, since a listening session binds every
// interface.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "certificates/certificates.h"
#include "core/services/services_internal.h"
#include "envelopes/env_helpers.h"
#include "sessions/rtcs.h"

#include "tests/keysets/dbms_test_support.h"
#include "tests/sessions/canned_responder.h"
#include "tests/sessions/ocsp_test_support.h"
#include "tests/sessions/session_test_support.h"

namespace ocsptest {
namespace {

// Drives the RTCS client and responder sessions through whole exchanges on loopback, with curl or
// a canned responder taking one side where a test needs exact bytes. The fixture builds the
// keyset, the request and a configured session; setting QUIL_ATTR_SESS_ACTIVE then runs the
// exchange and yields the status the tests compare. The server has to be listening while its peer
// talks to it, so it is activated on a second thread or in a callback handed to postWithCurl().
// The wrapping and signing helpers turn one captured answer into altered ones whose defect is
// known. HeaderTypes needs no session: it calls the header parser directly.
constexpr int kRtcsPort = 18082;

class RtcsSession : public sesstest::SessionTest {
 protected:
  void SetUp() override {
    // Without the variable no ODBC home is set up here, and makeStore() takes its database name
    // from that home. The setup comes before the base class's SetUp().
    if (std::getenv("QV_NET_NAMESPACE") != nullptr) qv::dbtest::OdbcHome::get().setUp();
    SessionTest::SetUp();
    sesstest::install(QUIL_SESSION_RTCS, sesstest::Protocol::LIBRARY);
    sesstest::install(QUIL_SESSION_RTCS_SERVER, sesstest::Protocol::LIBRARY);
    // A missing tool skips the test instead of failing it. GTEST_SKIP() returns from SetUp(), and
    // googletest then doesn't run the test body.
    for (const char* peer : {"/usr/bin/openssl", "/usr/bin/curl"}) {
      if (!sesstest::peerAvailable(peer, peer)) GTEST_SKIP() << peer;
    }
    if (!qv::dbtest::haveSqliteDriver()) {
      // A CI run must not lose these tests silently, so there a missing driver is a failure. The
      // variable has to be exactly "true"; any other value gives the skip.
      const char* ci = std::getenv("CI");
      if (ci != nullptr && std::string(ci) == "true") FAIL() << "no SQLite ODBC driver";
      GTEST_SKIP() << "no SQLite ODBC driver";
    }
    ASSERT_TRUE(pki().ready);
  }

  // A store holding the CA and the good certificate.
  int makeStore() {
    int keyset = -1;
    const std::string name = qv::dbtest::OdbcHome::name(qv::dbtest::OdbcHome::get().take());
    // The helpers return values, so they use EXPECT_ macros: the ASSERT_ ones need a void
    // function. After a failure the helper goes on and the caller may get -1 as the handle.
    EXPECT_EQ(quilKeysetOpen(&keyset, QUIL_UNUSED, QUIL_KEYSET_ODBC, name.c_str(),
                             QUIL_KEYOPT_CREATE),
              0);
    keep(keyset);
    for (const char* cert : {"ca", "good"}) {
      // The certificate object is destroyed as soon as it has been added, so later lookups depend
      // on what the keyset stored and not on this handle.
      const int object = importCert(cert);
      EXPECT_EQ(quilAddPublicKey(keyset, object), 0) << cert;
      (void)quilDestroyCert(object);
    }
    return keyset;
  }
  // The session comes back configured but not active, and the caller activates it. Each exchange
  // gets a new one, all on the same port.
  int makeServer(int keyset) {
    const int server = create(QUIL_SESSION_RTCS_SERVER);
    EXPECT_EQ(quilSetAttribute(server, QUIL_ATTR_SESS_SERVER_PORT, kRtcsPort), 0);
    // resigned() and signedByOpenssl() sign with this same responder identity, so their answers
    // differ from a real one in the attributes and not in who signed.
    const int key = keep(keyWithCert("responder"));
    EXPECT_EQ(quilSetAttribute(server, QUIL_ATTR_SESS_PRIVATEKEY, key), 0);
    EXPECT_EQ(quilSetAttribute(server, QUIL_ATTR_SESS_KEYSET, keyset), 0);
    return server;
  }
  // Two requests for the same certificate still carry different nonces. ClientRefusesBadAnswers
  // relies on this to make a real answer belong to some other request.
  int makeRequest(const char* cert) {
    int request = -1;
    EXPECT_EQ(quilCreateCert(&request, QUIL_UNUSED, QUIL_CERTTYPE_RTCS_REQUEST), 0);
    keep(request);
    EXPECT_EQ(quilSetAttribute(request, QUIL_ATTR_CERT_CERTIFICATE, keep(importCert(cert))), 0);
    return request;
  }
  // One exchange: our client against our responder.
  std::pair<int, int> exchange(int server, int client) {
    // The server thread writes this variable and it is read only after join(), so it needs no
    // lock.
    int serverStatus = -1;
    std::thread serverThread(
        [&] { serverStatus = quilSetAttribute(server, QUIL_ATTR_SESS_ACTIVE, 1); });
    // The client would be refused if it connected before the server listens. This is an EXPECT_
    // because leaving here would destroy a joinable std::thread, which terminates the process.
    EXPECT_TRUE(waitForListener(kRtcsPort));
    const int clientStatus = quilSetAttribute(client, QUIL_ATTR_SESS_ACTIVE, 1);
    serverThread.join();
    return {serverStatus, clientStatus};
  }
  // The default port reaches the library's own responder; ClientRefusesBadAnswers passes the
  // canned responder's port instead.
  int makeClient(int request, int port = kRtcsPort) {
    const int client = create(QUIL_SESSION_RTCS);
    const std::string name = "127.0.0.1";
    EXPECT_EQ(quilSetAttributeString(client, QUIL_ATTR_SESS_SERVER_NAME, name.c_str(),
                                     static_cast<int>(name.size())),
              0);
    EXPECT_EQ(quilSetAttribute(client, QUIL_ATTR_SESS_SERVER_PORT, port), 0);
    EXPECT_EQ(quilSetAttribute(client, QUIL_ATTR_SESS_REQUEST, request), 0);
    return client;
  }
  // The handle is dead after the destroy, so it is also taken off the fixture's list. Loops call
  // this at the end of each round because the next server listens on the same port.
  void dropSession(int session) {
    EXPECT_EQ(quilDestroySession(session), 0);
    forget(session);
  }
  // The request's own encoding, before the client wraps it.
  static Bytes encodedRequest(int request) {
    Bytes encoded(8192);
    // The length goes in as the buffer's capacity and comes out as the size of the encoding, which
    // the resize below uses.
    MessageData msgData{encoded.data(), static_cast<int32_t>(encoded.size())};
    EXPECT_EQ(krnlSendMessage(request, internalMessage(MSG_CERT_EXPORT), &msgData,
                              QUIL_ICERTFORMAT_DATA),
              0);
    encoded.resize(static_cast<size_t>(msgData.length));
    return encoded;
  }
  // The content in a ContentInfo of the type: plain, or enveloped for the key.
  static Bytes wrapped(const Bytes& content, int contentType, int key = QUIL_UNUSED) {
    // The wrap works in place: the content sits at the start of the buffer that also receives the
    // result. The extra 4096 bytes are room for the headers and, with a key, for the recipient
    // data.
    Bytes buffer(content.size() + 4096);
    std::copy(content.begin(), content.end(), buffer.begin());
    int32_t length = 0;
    ErrorInfo errorInfo{};
    EXPECT_EQ(envelopeWrap(buffer.data(), static_cast<int32_t>(content.size()), buffer.data(),
                           static_cast<int32_t>(buffer.size()), &length, QUIL_FORMAT_CMS,
                           contentType, key, nullptr, 0, &errorInfo),
              0);
    buffer.resize(static_cast<size_t>(length));
    return buffer;
  }
  // What our responder answers to the request file, as curl received it.
  Bytes answerFromServer(int keyset, const std::string& requestFile) {
    const int server = makeServer(keyset);
    const std::string responseFile = pki().path("rtcs_answer.der");
    // The callback activates the server while curl posts to it. The status returned is the server
    // session's, which is why its error text is printed on a mismatch.
    const int status =
        postWithCurl(kRtcsPort, "application/rtcs-request", requestFile, responseFile,
                     [&] { return quilSetAttribute(server, QUIL_ATTR_SESS_ACTIVE, 1); });
    EXPECT_EQ(status, 0) << sessionErrorText(server);
    dropSession(server);
    return rsatest::readFile(responseFile);
  }
  // The RTCS response inside a signed answer.
  static Bytes signedContent(const Bytes& answer) {
    // The content is embedded in the answer, so a buffer of the answer's size is large enough.
    Bytes content(answer.size());
    int32_t length = 0, result = -1;
    ErrorInfo errorInfo{};
    // Two results matter here: the return value says whether the message could be processed, and
    // result says whether the signature verified. Both must be 0 before the content is used.
    EXPECT_EQ(envelopeSigCheck(answer.data(), static_cast<int32_t>(answer.size()), content.data(),
                               static_cast<int32_t>(content.size()), &length, QUIL_UNUSED,
                               &result, nullptr, nullptr, &errorInfo),
              0);
    EXPECT_EQ(result, 0);
    content.resize(static_cast<size_t>(length));
    return content;
  }
  // The signed answer's content, re-signed by the responder's key with these signed attributes.
  Bytes resigned(const Bytes& answer, int attributes) {
    const Bytes content = signedContent(answer);
    Bytes out(content.size() + 8192);
    int32_t signedLength = 0;
    ErrorInfo errorInfo{};
    // Signing again with the responder's key keeps the signature valid, so a client that refuses
    // the result does so because of the attributes. Type 13 marks the content as an RTCS response,
    // as in the original answer.
    const int key = keep(keyWithCert("responder"));
    EXPECT_EQ(envelopeSign(content.data(), static_cast<int32_t>(content.size()), out.data(),
                           static_cast<int32_t>(out.size()), &signedLength, 13, key, attributes,
                           &errorInfo),
              0);
    out.resize(static_cast<size_t>(signedLength));
    return out;
  }
  // The same content signed by openssl with the responder's key: no randomNonce attribute.
  static Bytes signedByOpenssl(const Bytes& answer) {
    // The content is written under the PKI directory because the command changes into it and uses
    // bare file names. -nodetach keeps the content inside the message, -binary stops text
    // conversion of the DER, and -econtent_type gives it the RTCS response type.
    rsatest::writeFile(pki().path("rtcs_content.der"), signedContent(answer));
    int exitStatus = -1;
    (void)rsatest::run("cd " + pki().dir +
                           " && openssl cms -sign -binary -nodetach -outform DER -econtent_type "
                           "1.3.6.1.4.1.32473.4.1.5 -in rtcs_content.der -signer responder.pem "
                           "-inkey responder.key -out rtcs_foreign.der",
                       &exitStatus);
    EXPECT_EQ(exitStatus, 0);
    return rsatest::readFile(pki().path("rtcs_foreign.der"));
  }
};

TEST_F(RtcsSession, ValidityFromTheStore) {
  QV_IN_NET_NAMESPACE();
  const int keyset = makeStore();
  const int ca = keep(importCert("ca"));
  // Trusting the CA is what makes the responder's signature acceptable. UntrustedSignerRefused
  // runs the same exchange for "good" without this step and gets QUIL_ERROR_SIGNATURE.
  setTrusted(ca, true);
  const struct {
    const char* cert;
    int certStatus;
  } cases[] = {{"good", QUIL_CERTSTATUS_VALID}, {"revoked", QUIL_CERTSTATUS_NOTVALID}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert);
    const int server = makeServer(keyset);
    const int client = makeClient(makeRequest(c.cert));
    const auto [serverStatus, clientStatus] = exchange(server, client);
    EXPECT_EQ(serverStatus, 0) << sessionErrorText(server);
    ASSERT_EQ(clientStatus, 0) << sessionErrorText(client);
    int response = -1;
    ASSERT_EQ(quilGetAttribute(client, QUIL_ATTR_SESS_RESPONSE, &response), 0);
    keep(response);
    int certStatus = -1;
    EXPECT_EQ(quilGetAttribute(response, QUIL_ATTR_CERT_CERTSTATUS, &certStatus), 0);
    EXPECT_EQ(certStatus, c.certStatus);
    dropSession(server);
    dropSession(client);
  }
  setTrusted(ca, false);
}

TEST_F(RtcsSession, UntrustedSignerRefused) {
  QV_IN_NET_NAMESPACE();
  const int server = makeServer(makeStore());
  const int client = makeClient(makeRequest("good"));
  const auto [serverStatus, clientStatus] = exchange(server, client);
  // The server has done its part once the answer is sent, so it reports success even though the
  // client then rejects the signer.
  EXPECT_EQ(serverStatus, 0) << sessionErrorText(server);
  EXPECT_EQ(clientStatus, QUIL_ERROR_SIGNATURE);
  EXPECT_EQ(sessionErrorText(client), "RTCS response signer isn't trusted");
  // A refused answer must not be readable from the session, or a caller that ignored the status
  // could still use it.
  int response = -1;
  EXPECT_NE(quilGetAttribute(client, QUIL_ATTR_SESS_RESPONSE, &response), 0);
}

TEST_F(RtcsSession, OpensslReadsRequestAndResponse) {
  QV_IN_NET_NAMESPACE();
  const int request = makeRequest("good");
  // Curl posts the bytes as they are, so the test adds the ContentInfo that the client session
  // would otherwise add. Type 12 is the request type and shows up below as the object identifier
  // ending in 4.1.4.
  const Bytes encoded = wrapped(encodedRequest(request), 12);
  const auto wrappedLength = static_cast<int32_t>(encoded.size());
  int type = 0;
  ASSERT_EQ(checkRtcsHeader(encoded.data(), wrappedLength, &type), 0);
  EXPECT_EQ(type, RTCS_ENCAPS_PLAIN);
  const std::string requestFile = pki().path("rtcs_req.der");
  rsatest::writeFile(requestFile, encoded);
  int exitStatus = -1;
  const std::string parsed = rsatest::run("openssl asn1parse -inform DER -in " + requestFile, &exitStatus);
  EXPECT_EQ(exitStatus, 0);
  EXPECT_NE(parsed.find("1.3.6.1.4.1.32473.4.1.4"), std::string::npos) << parsed;

  const int server = makeServer(makeStore());
  const std::string responseFile = pki().path("rtcs_resp.der");
  const int status = postWithCurl(kRtcsPort, "application/rtcs-request", requestFile, responseFile,
                                  [&] { return quilSetAttribute(server, QUIL_ATTR_SESS_ACTIVE, 1); });
  ASSERT_EQ(status, 0) << sessionErrorText(server);
  // By default openssl checks the signer's certificate for S/MIME signing; -purpose any lifts
  // that. The verdict goes to standard error, so 2>&1 is needed to find it in the output.
  const std::string verified = rsatest::run(
      "(openssl cms -verify -inform DER -binary -in " + responseFile + " -CAfile " +
          pki().path("ca.pem") + " -out /dev/null -purpose any 2>&1)",
      &exitStatus);
  EXPECT_EQ(exitStatus, 0) << verified;
  EXPECT_NE(verified.find("Verification successful"), std::string::npos) << verified;
  const std::string printed = rsatest::run(
      "openssl cms -cmsout -print -inform DER -in " + responseFile, &exitStatus);
  EXPECT_EQ(exitStatus, 0);
  // The signed content is an RTCS response, and the request's nonce is a signed randomNonce
  // attribute.
  EXPECT_NE(printed.find("eContentType: undefined (1.3.6.1.4.1.32473.4.1.5)"), std::string::npos)
      << printed;
  EXPECT_NE(printed.find("object: undefined (1.2.840.113549.1.9.25.3)"), std::string::npos)
      << printed;
  // 64 bytes is the capacity offered for the nonce. It also keeps the lengths in the attribute
  // below under 128, where DER uses a single length byte.
  Bytes nonce(64);
  MessageData nonceData{nonce.data(), static_cast<int32_t>(nonce.size())};
  ASSERT_EQ(krnlSendMessage(request, internalMessage(MSG_GET_ATTRIBUTE_STRING), &nonceData,
                            QUIL_ATTR_CMS_RANDOMNONCE),
            0);
  nonce.resize(static_cast<size_t>(nonceData.length));
  // This is the DER of the whole attribute: the object identifier printed by openssl above, then a
  // SET holding one OCTET STRING. For a 16-byte nonce the SET length is 18 and the string length
  // 16. Searching for all of it proves that the nonce stands under that attribute and not merely
  // somewhere in the answer.
  Bytes attribute = {0x06, 0x0A, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x19, 0x03,
                     0x31, static_cast<uint8_t>(nonce.size() + 2), 0x04,
                     static_cast<uint8_t>(nonce.size())};
  attribute.insert(attribute.end(), nonce.begin(), nonce.end());
  const Bytes response = rsatest::readFile(responseFile);
  EXPECT_NE(std::search(response.begin(), response.end(), attribute.begin(), attribute.end()),
            response.end());
}

// Answers the client must refuse, served as they are by a canned responder: the one real
// answer was made for another request.
TEST_F(RtcsSession, ClientRefusesBadAnswers) {
  QV_IN_NET_NAMESPACE();
  const std::string requestFile = pki().path("rtcs_other_req.der");
  rsatest::writeFile(requestFile, wrapped(encodedRequest(makeRequest("good")), 12));
  const Bytes answer = answerFromServer(makeStore(), requestFile);
  // Guards the index size() - 20 used below to damage the signature.
  ASSERT_GT(answer.size(), 64u);
  const int ca = keep(importCert("ca"));
  setTrusted(ca, true);
  // Signed attributes with a 5-byte nonce.
  int shortNonce = -1;
  ASSERT_EQ(quilCreateCert(&shortNonce, QUIL_UNUSED, QUIL_CERTTYPE_CMS_ATTRIBUTES), 0);
  keep(shortNonce);
  ASSERT_EQ(quilSetAttributeString(shortNonce, QUIL_ATTR_CMS_RANDOMNONCE, "12345", 5), 0);
  // A SEQUENCE of 49 NULLs.
  Bytes notContentInfo = {0x30, 98};
  // 49 NULLs of two bytes make the 98 given as the SEQUENCE length. The message is thus
  // well-formed DER of 100 bytes, and what it lacks is the object identifier a ContentInfo starts
  // with.
  for (int i = 0; i < 49; i++) notContentInfo.insert(notContentInfo.end(), {0x05, 0x00});
  // This copy also holds another request's nonce, yet the expected text is about the signature.
  // The case therefore pins the order of the checks too: signature first, nonce after it.
  Bytes badSignature = answer;
  badSignature[badSignature.size() - 20] ^= 0x01;  // inside the signature value
  const struct {
    const char* name;
    Bytes answer;
    int status;
    const char* text;
  } cases[] = {
      // Long enough to be read: a response about one certificate would be too short.
      {"plain response content", wrapped(Bytes(100, 0x30), 13), QUIL_ERROR_BADDATA,
       "Unexpected RTCS encapsulation type 1"},
      {"another request's answer", answer, QUIL_ERROR_SIGNATURE,
       "RTCS response nonce doesn't match the one in the request"},
      {"signed by openssl, without a nonce", signedByOpenssl(answer), QUIL_ERROR_NOTFOUND,
       "RTCS response doesn't contain a nonce"},
      {"nonce of another length", resigned(answer, shortNonce), QUIL_ERROR_SIGNATURE,
       "RTCS response nonce doesn't match the one in the request"},
      {"bad signature", badSignature, 0, "RTCS response signature couldn't be verified"},
      {"not a ContentInfo", notContentInfo, QUIL_ERROR_BADDATA, "Invalid RTCS response header"},
  };
  CannedResponder responder;
  ASSERT_TRUE(responder.start());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer has to be in place before the client is activated, since the responder sends
    // these bytes whatever the request says.
    responder.serve(c.answer, "TestResponder/1.0");
    const int client = makeClient(makeRequest("good"), responder.port());
    const int status = quilSetAttribute(client, QUIL_ATTR_SESS_ACTIVE, 1);
    // A status of 0 in the table doesn't mean success: it marks the case where either of two
    // errors is accepted.
    if (c.status != 0) {
      EXPECT_EQ(status, c.status) << sessionErrorText(client);
    } else {
      // The envelope's own result: a damaged RSA value may already fail its padding check.
      EXPECT_TRUE(status == QUIL_ERROR_SIGNATURE || status == QUIL_ERROR_BADDATA) << status;
    }
    EXPECT_EQ(sessionErrorText(client), c.text);
    int response = -1;
    EXPECT_NE(quilGetAttribute(client, QUIL_ATTR_SESS_RESPONSE, &response), 0);
    dropSession(client);
  }
  setTrusted(ca, false);
}

// Requests the responder refuses without answering.
TEST_F(RtcsSession, ServerRefusesRequests) {
  QV_IN_NET_NAMESPACE();
  const int keyset = makeStore();
  const Bytes request = encodedRequest(makeRequest("good"));
  const int recipient = keep(keyWithCert("good"));
  Bytes notARequest(200, 0x30);
  // The bytes run from 0 to 199, replacing the fill value. The first is 0 and not the SEQUENCE tag
  // 0x30, so the wrapping is valid and the failure comes from the contents.
  for (size_t i = 0; i < notARequest.size(); i++) notARequest[i] = static_cast<uint8_t>(i);
  // Request content type, then an INTEGER where the content's OCTET STRING belongs.
  Bytes notContent = {0x30, 0x4D, 0x06, 0x0B, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0xFD,
                      0x59, 0x04, 0x01, 0x04, 0xA0, 0x3E, 0x02, 0x3C};
  // The 60 value bytes make the nested lengths agree: 0x3C is 60, 0x3E is 62 with the INTEGER's
  // header, and 0x4D is 77, from 13 for the object identifier, 2 for the outer tag and 62. The
  // header check passes and only the wrong tag is left to fail.
  notContent.resize(notContent.size() + 60, 0x01);
  const struct {
    const char* name;
    Bytes message;
    int status;
    const char* text;
    bool cryptoFailure;  // counted for the library's failure throttling
    bool hasResponse;    // the (empty) response is made once the request is unwrapped
  } cases[] = {
      {"enveloped request", wrapped(request, 12, recipient), QUIL_ERROR_BADDATA,
       "Unexpected RTCS encapsulation type 2", false, false},
      {"plain data", wrapped(request, 0), QUIL_ERROR_BADDATA, "Invalid RTCS request header",
       false, false},
      {"content that doesn't unwrap", notContent, QUIL_ERROR_BADDATA,
       "Invalid CMS-enveloped RTCS request data: Invalid CMS envelope header", true, false},
      {"not a request", wrapped(notARequest, 12), QUIL_ERROR_BADDATA,
       "Invalid RTCS request contents", false, true},
  };
  const std::string requestFile = pki().path("rtcs_bad_req.der");
  const std::string responseFile = pki().path("rtcs_bad_resp.der");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rsatest::writeFile(requestFile, c.message);
    // The count belongs to the library and not to the session, so the test compares the change
    // over one exchange instead of the total.
    const int32_t failuresBefore = services_detail::readCryptoFailureState().failures;
    const int server = makeServer(keyset);
    const int status =
        postWithCurl(kRtcsPort, "application/rtcs-request", requestFile, responseFile,
                     [&] { return quilSetAttribute(server, QUIL_ATTR_SESS_ACTIVE, 1); });
    EXPECT_EQ(status, c.status) << sessionErrorText(server);
    EXPECT_EQ(sessionErrorText(server), c.text);
    // The peer gets no body at all, so a refused request tells it nothing about the reason.
    EXPECT_TRUE(rsatest::readFile(responseFile).empty());
    EXPECT_EQ(services_detail::readCryptoFailureState().failures - failuresBefore,
              c.cryptoFailure ? 1 : 0);
    // The record belongs to the session, so it must be looked at before dropSession().
    const SessionInfo* record = sesstest::sessionRecord(server);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->responseObject != -1, c.hasResponse);
    dropSession(server);
  }
}

TEST_F(RtcsSession, HeaderTypes) {
  // Builds a small ContentInfo around the given object identifier with a two-byte OCTET STRING as
  // content. The length fits in one byte: an RTCS identifier takes 13 bytes, and with the 6 inner
  // bytes the SEQUENCE length is 19.
  const auto content = [](const Bytes& oid) {
    Bytes body = oid;
    const Bytes inner = {0xA0, 0x04, 0x04, 0x02, 0x01, 0x02};
    body.insert(body.end(), inner.begin(), inner.end());
    Bytes out = {0x30, static_cast<uint8_t>(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  // Incomplete on purpose: the length byte says 11 but only 10 value bytes follow. rtcsType()
  // appends the last one, which selects request, response or extended response.
  const Bytes rtcs = {0x06, 0x0B, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0xFD, 0x59, 0x04, 0x01};
  const auto rtcsType = [&](uint8_t last) {
    Bytes oid = rtcs;
    oid.push_back(last);
    return oid;
  };
  const Bytes signedData = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
  const Bytes enveloped = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x03};
  const Bytes data = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
  const struct {
    const char* name;
    Bytes message;
    int status;
    int type;
  } cases[] = {
      {"request", content(rtcsType(4)), 0, RTCS_ENCAPS_PLAIN},
      {"response", content(rtcsType(5)), 0, RTCS_ENCAPS_PLAIN},
      {"extended response", content(rtcsType(6)), 0, RTCS_ENCAPS_PLAIN},
      {"signed", content(signedData), 0, RTCS_ENCAPS_SIGNED},
      {"enveloped", content(enveloped), 0, RTCS_ENCAPS_ENVELOPED},
      {"plain data", content(data), QUIL_ERROR_BADDATA, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts at a value that isn't expected in any case, so a parser that returned 0 without
    // setting the type would be noticed.
    int type = -1;
    const int status =
        checkRtcsHeader(c.message.data(), static_cast<int32_t>(c.message.size()), &type);
    if (c.status == 0) {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(type, c.type);
    } else {
      EXPECT_LT(status, 0);
    }
  }
  int type = 0;
  const Bytes one(16384, 0x30);
  // Lengths of 16384 and 0 are out of range for the parser. It reports them as an internal error,
  // separate from the QUIL_ERROR_BADDATA used for a malformed message from a peer.
  EXPECT_EQ(checkRtcsHeader(one.data(), 16384, &type), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(checkRtcsHeader(one.data(), 0, &type), QUIL_ERROR_INTERNAL);
}

}  // namespace
}  // namespace ocsptest
