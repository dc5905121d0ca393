// Our enrolment client against our server on 127.0.0.1 over a SQLite CA store: enrolment with
// the PKI user's ID and issue password, the password-encrypted path of a CA key that only
// signs, the refusals a client hears as signed failure CertReps or HTTP errors, and renewal by
// a certificate the store issued to the same user. What comes out is checked by openssl.
#include "tests/sessions/scep_server_support.h"

namespace {

using sceptest::Bytes;

class ScepLib : public sceptest::ScepServerFixture {
 protected:
  // A private key carrying the certificate of a session's response, as a keyset read gives it.
  int keyWithResponse(const std::string& keyName, int session) {
    const Bytes der = response(session);
    EXPECT_FALSE(der.empty());
    const int key = rsaKey(pki_.key(keyName), false);
    attachEncoded(key, der, QUIL_CERTTYPE_CERTIFICATE);
    return key;
  }
  // A renewal by the holder of signerKey (carrying its certificate) for newKeyName's key.
  int renewalSession(const std::string& user, int signerKey, const std::string& newKeyName,
                     const char* cn) {
    const int session = newScepSession(user);
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_OPT_NET_READTIMEOUT, 15), 0);
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_REQUESTTYPE, 2), 0);
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_PRIVATEKEY, signerKey), 0);
    const int request = p10Request(newKeyName, cn);
    EXPECT_EQ(quilSignCert(request, rsaKey(pki_.key(newKeyName), false)), 0);
    EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_SESS_REQUEST, request), 0);
    return session;
  }
};

// The CA key decrypts, or only signs: then the client encrypts its request under the
// challenge password and the server opens it with the user's issue password.
TEST_F(ScepLib, EnrolsAndTheChainVerifies) {
  for (const bool signOnly : {false, true}) {
    SCOPED_TRACE(signOnly ? "sign-only CA key, password encryption" : "CA key decrypts");
    const std::string cn = signOnly ? "Password Path" : "Key Path";
    const sceptest::PkiUser user = addScepUser(cn);
    ASSERT_EQ(user.id.size(), 17u);
    const int client = clientSession(user.id, user.password,
                                     signOnly ? "scep-client2" : "scep-client", cn.c_str());
    int server = -1;
    const auto [clientStatus, serverStatus] = exchange(client, caKey(signOnly), &server);
    ASSERT_EQ(clientStatus, 0) << errorText(client) << " | " << errorText(server);
    EXPECT_EQ(serverStatus, 0) << errorText(server);
    const std::string pem = responsePem(client, signOnly ? "password" : "key");
    ASSERT_FALSE(pem.empty());
    int status = -1;
    const std::string verified = cmptest::run(
        std::string(cmptest::kOpenssl) + " verify -CAfile " + (signOnly ? ca_ : caPem_) + " " + pem,
        &status);
    EXPECT_EQ(status, 0) << verified;
    const std::string subject = cmptest::run(
        std::string(cmptest::kOpenssl) + " x509 -noout -subject -nameopt compat -in " + pem,
        &status);
    EXPECT_NE(subject.find("CN=" + cn), std::string::npos) << subject;
    EXPECT_NE(storedCert(cn), -1) << "the store keeps what it issued";
    int requestType = 0;
    EXPECT_EQ(quilGetAttribute(server, QUIL_ATTR_SESS_REQUESTTYPE, &requestType), 0);
    EXPECT_EQ(requestType, 1);
  }
}

// Once the transaction ID names a user, refusals come back signed: failInfo 2 makes the client
// report PERMISSION. A transaction ID that isn't a PKI user ID gets a bare HTTP error.
TEST_F(ScepLib, RefusalsLeaveTheStoreUnchanged) {
  const sceptest::PkiUser user = addScepUser("Refused Client");
  const sceptest::PkiUser other = addScepUser("Other Client");
  // A well-formed user ID that the store doesn't hold.
  char unknown[32] = {};
  int32_t unknownLength = 0;
  ASSERT_EQ(qv::encodePKIUserValue(unknown, sizeof(unknown), &unknownLength, "NoSuchOne", 9, 3), 0);
  const std::string unknownID(unknown, static_cast<size_t>(unknownLength));
  const struct {
    const char* what;
    std::string userName, password;
    int clientStatus;  // 0: any failure
    const char* clientText;
    int serverStatus;
    const char* serverText;
  } cases[] = {
      {"another user's password", user.id, other.password, QUIL_ERROR_PERMISSION,
       "Transaction not permitted or supported", QUIL_ERROR_WRONGKEY,
       "Password in PKCS #10 request doesn't match PKI user password"},
      {"user not in the store", unknownID, user.password, QUIL_ERROR_PERMISSION, "error code 2", 0,
       "Couldn't find PKI user information for "},
      {"not a PKI user ID", "test-user", user.password, 0, nullptr, QUIL_ERROR_BADDATA,
       "Request has an invalid transaction ID 'test-user'"},
      {"an autodetected name", "[Autodetect]", user.password, 0, nullptr, QUIL_ERROR_BADDATA,
       "Request has an invalid transaction ID '"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int client = clientSession(c.userName, c.password, "scep-client", user.cn.c_str());
    int server = -1;
    const auto [clientStatus, serverStatus] = exchange(client, -1, &server);
    if (c.clientStatus != 0) {
      EXPECT_EQ(clientStatus, c.clientStatus) << errorText(client);
    } else {
      EXPECT_LT(clientStatus, 0);
    }
    if (c.clientText != nullptr) {
      EXPECT_NE(errorText(client).find(c.clientText), std::string::npos) << errorText(client);
    }
    if (c.serverStatus != 0) {
      EXPECT_EQ(serverStatus, c.serverStatus);
    }
    EXPECT_LT(serverStatus, 0);
    EXPECT_NE(errorText(server).find(c.serverText), std::string::npos) << errorText(server);
    int chain = -1;
    EXPECT_NE(quilGetAttribute(client, QUIL_ATTR_SESS_RESPONSE, &chain), 0);
  }
  EXPECT_EQ(storedCert(user.cn), -1);
}

// A renewal signed by the user's own issued certificate is served without a password; one that
// names this user but is signed by another user's certificate, or by a certificate the store
// never issued, is refused.
TEST_F(ScepLib, RenewalOnlyByTheUsersOwnCertificate) {
  const sceptest::PkiUser alice = addScepUser("Renewing Alice");
  const sceptest::PkiUser bob = addScepUser("Other Bob");
  const int aliceFirst = clientSession(alice.id, alice.password, "scep-client", "Renewing Alice");
  ASSERT_EQ(exchange(aliceFirst).first, 0) << errorText(aliceFirst);
  const int bobFirst = clientSession(bob.id, bob.password, "scep-other", "Other Bob");
  ASSERT_EQ(exchange(bobFirst).first, 0) << errorText(bobFirst);
  const int aliceKey = keyWithResponse("scep-client", aliceFirst);
  const int bobKey = keyWithResponse("scep-other", bobFirst);

  const int renewal = renewalSession(alice.id, aliceKey, "scep-renew", "Renewing Alice");
  int server = -1;
  const auto [renewStatus, renewServer] = exchange(renewal, -1, &server);
  ASSERT_EQ(renewStatus, 0) << errorText(renewal) << " | " << errorText(server);
  EXPECT_EQ(renewServer, 0) << errorText(server);
  int requestType = 0;
  EXPECT_EQ(quilGetAttribute(server, QUIL_ATTR_SESS_REQUESTTYPE, &requestType), 0);
  EXPECT_EQ(requestType, 2);
  const std::string pem = responsePem(renewal, "renewed");
  ASSERT_FALSE(pem.empty());
  EXPECT_EQ(verify(pem), "OK");
  // The renewed certificate is for the new key.
  int status = -1;
  const std::string certKey =
      cmptest::run(std::string(cmptest::kOpenssl) + " x509 -noout -pubkey -in " + pem, &status);
  const std::string newKey = cmptest::run(
      std::string(cmptest::kOpenssl) + " pkey -pubout -in " + pki_.key("scep-renew"), &status);
  EXPECT_EQ(certKey, newKey);

  // A self-made certificate for Alice's key that the store never saw.
  const int stranger = rsaKey(pki_.key("scep-client"), false);
  const int selfCert = newCert(QUIL_CERTTYPE_CERTIFICATE, rsaKey(pki_.key("scep-client"), true),
                               "Renewing Alice", false, true);
  ASSERT_EQ(quilSetAttribute(selfCert, QUIL_ATTR_EXT_KEYUSAGE, 5), 0);
  ASSERT_EQ(quilSignCert(selfCert, stranger), 0);
  attachEncoded(stranger, exportDer(selfCert), QUIL_CERTTYPE_CERTIFICATE);
  const struct {
    const char* what;
    int signer;
    const char* serverText;
  } refused[] = {
      {"another user's certificate", bobKey,
       "Certificate used to sign client renewal request wasn't issued to PKI user"},
      {"a certificate the store never issued", stranger, "Unrecognised certificate with ID '"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    const int session = renewalSession(alice.id, c.signer, "scep-renew2", "Renewing Alice");
    const auto [clientStatus, serverStatus] = exchange(session, -1, &server);
    EXPECT_EQ(clientStatus, QUIL_ERROR_PERMISSION) << errorText(session);
    EXPECT_EQ(serverStatus, QUIL_ERROR_INVALID);
    EXPECT_NE(errorText(server).find(c.serverText), std::string::npos) << errorText(server);
  }
}

}  // namespace
