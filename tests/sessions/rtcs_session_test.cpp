// RTCS library to library over loopback: the responder answers from a SQLite database keyset,
// the client takes the answer only from a trusted signer; openssl reads the request and verifies
// the signed response. Run inside a network namespace, since a listening session binds every
// interface.
#include <gtest/gtest.h>

#include <thread>

#include "certificates/certificates.h"
#include "envelopes/env_helpers.h"
#include "sessions/rtcs.h"

#include "tests/keysets/dbms_test_support.h"
#include "tests/sessions/ocsp_test_support.h"
#include "tests/sessions/session_test_support.h"

namespace ocsptest {
namespace {

constexpr int kRtcsPort = 18082;

class RtcsSession : public sesstest::SessionTest {
 protected:
  void SetUp() override {
    if (std::getenv("QV_NET_NAMESPACE") != nullptr) qv::dbtest::OdbcHome::get().setUp();
    SessionTest::SetUp();
    sesstest::install(QUIL_SESSION_RTCS, sesstest::Protocol::LIBRARY);
    sesstest::install(QUIL_SESSION_RTCS_SERVER, sesstest::Protocol::LIBRARY);
    for (const char* peer : {"/usr/bin/openssl", "/usr/bin/curl"}) {
      if (!sesstest::peerAvailable(peer, peer)) GTEST_SKIP() << peer;
    }
    if (!qv::dbtest::haveSqliteDriver()) {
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
    EXPECT_EQ(quilKeysetOpen(&keyset, QUIL_UNUSED, QUIL_KEYSET_ODBC, name.c_str(),
                             QUIL_KEYOPT_CREATE),
              0);
    keep(keyset);
    for (const char* cert : {"ca", "good"}) {
      const int object = importCert(cert);
      EXPECT_EQ(quilAddPublicKey(keyset, object), 0) << cert;
      (void)quilDestroyCert(object);
    }
    return keyset;
  }
  int makeServer(int keyset) {
    const int server = create(QUIL_SESSION_RTCS_SERVER);
    EXPECT_EQ(quilSetAttribute(server, QUIL_ATTR_SESS_SERVER_PORT, kRtcsPort), 0);
    const int key = keep(keyWithCert("responder"));
    EXPECT_EQ(quilSetAttribute(server, QUIL_ATTR_SESS_PRIVATEKEY, key), 0);
    EXPECT_EQ(quilSetAttribute(server, QUIL_ATTR_SESS_KEYSET, keyset), 0);
    return server;
  }
  int makeRequest(const char* cert) {
    int request = -1;
    EXPECT_EQ(quilCreateCert(&request, QUIL_UNUSED, QUIL_CERTTYPE_RTCS_REQUEST), 0);
    keep(request);
    EXPECT_EQ(quilSetAttribute(request, QUIL_ATTR_CERT_CERTIFICATE, keep(importCert(cert))), 0);
    return request;
  }
  // One exchange: our client against our responder.
  std::pair<int, int> exchange(int server, int client) {
    int serverStatus = -1;
    std::thread serverThread(
        [&] { serverStatus = quilSetAttribute(server, QUIL_ATTR_SESS_ACTIVE, 1); });
    EXPECT_TRUE(waitForListener(kRtcsPort));
    const int clientStatus = quilSetAttribute(client, QUIL_ATTR_SESS_ACTIVE, 1);
    serverThread.join();
    return {serverStatus, clientStatus};
  }
  int makeClient(int request) {
    const int client = create(QUIL_SESSION_RTCS);
    const std::string name = "127.0.0.1";
    EXPECT_EQ(quilSetAttributeString(client, QUIL_ATTR_SESS_SERVER_NAME, name.c_str(),
                                     static_cast<int>(name.size())),
              0);
    EXPECT_EQ(quilSetAttribute(client, QUIL_ATTR_SESS_SERVER_PORT, kRtcsPort), 0);
    EXPECT_EQ(quilSetAttribute(client, QUIL_ATTR_SESS_REQUEST, request), 0);
    return client;
  }
  void dropSession(int session) {
    EXPECT_EQ(quilDestroySession(session), 0);
    forget(session);
  }
};

// The exchanges wait for the de-envelope to read plain content of the library's own types.
TEST_F(RtcsSession, DISABLED_ValidityFromTheStore) {
  QV_IN_NET_NAMESPACE();
  const int keyset = makeStore();
  const int ca = keep(importCert("ca"));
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

TEST_F(RtcsSession, DISABLED_UntrustedSignerRefused) {
  QV_IN_NET_NAMESPACE();
  const int server = makeServer(makeStore());
  const int client = makeClient(makeRequest("good"));
  const auto [serverStatus, clientStatus] = exchange(server, client);
  EXPECT_EQ(serverStatus, 0) << sessionErrorText(server);
  EXPECT_EQ(clientStatus, QUIL_ERROR_SIGNATURE);
  EXPECT_EQ(sessionErrorText(client), "RTCS response signer isn't trusted");
  int response = -1;
  EXPECT_NE(quilGetAttribute(client, QUIL_ATTR_SESS_RESPONSE, &response), 0);
}

TEST_F(RtcsSession, DISABLED_OpensslReadsRequestAndResponse) {
  QV_IN_NET_NAMESPACE();
  const int request = makeRequest("good");
  Bytes encoded(8192);
  MessageData msgData{encoded.data(), static_cast<int32_t>(encoded.size())};
  ASSERT_EQ(krnlSendMessage(request, internalMessage(MSG_CERT_EXPORT), &msgData,
                            QUIL_ICERTFORMAT_DATA),
            0);
  int32_t wrappedLength = 0;
  ErrorInfo errorInfo{};
  ASSERT_EQ(envelopeWrap(encoded.data(), msgData.length, encoded.data(),
                         static_cast<int32_t>(encoded.size()), &wrappedLength, QUIL_FORMAT_CMS, 12,
                         QUIL_UNUSED, nullptr, 0, &errorInfo),
            0);
  encoded.resize(static_cast<size_t>(wrappedLength));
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
  const std::string verified = rsatest::run(
      "openssl cms -verify -inform DER -binary -in " + responseFile + " -CAfile " +
          pki().path("ca.pem") + " -out /dev/null -purpose any 2>&1",
      &exitStatus);
  EXPECT_EQ(exitStatus, 0) << verified;
  EXPECT_NE(verified.find("Verification successful"), std::string::npos) << verified;
  const std::string printed = rsatest::run(
      "openssl cms -cmsout -print -inform DER -in " + responseFile, &exitStatus);
  EXPECT_EQ(exitStatus, 0);
  // The nonce signed attribute, under the library's own attribute OID.
  EXPECT_NE(printed.find("1.3.6.1.4.1.32473.4.1.5"), std::string::npos) << printed;
}

TEST_F(RtcsSession, HeaderTypes) {
  const auto content = [](const Bytes& oid) {
    Bytes body = oid;
    const Bytes inner = {0xA0, 0x04, 0x04, 0x02, 0x01, 0x02};
    body.insert(body.end(), inner.begin(), inner.end());
    Bytes out = {0x30, static_cast<uint8_t>(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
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
  EXPECT_EQ(checkRtcsHeader(one.data(), 16384, &type), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(checkRtcsHeader(one.data(), 0, &type), QUIL_ERROR_INTERNAL);
}

}  // namespace
}  // namespace ocsptest
