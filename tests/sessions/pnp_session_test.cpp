// Plug-and-play enrolment against our own CMP server on a SQLite CA store: PKIBoot, the
// signature key's ir and the encryption key's cr on one connection; what lands in a PKCS #15
// keyset (checked with openssl), and what a failed run leaves behind (nothing).
#include "sessions/pnp.h"
#include "tests/sessions/pnp_test_support.h"

namespace {

using pnptest::PnpFixture;

constexpr char kSignatureLabel[] = "Signature key";
constexpr char kEncryptionLabel[] = "Encryption key";

class PnpSession : public PnpFixture {
 protected:
  // Reopens the keyset file and fetches the private key with the label, 0 or its status.
  int storedKey(const std::string& file, const char* label, int* key) {
    int keyset = -1;
    int status = quilKeysetOpen(&keyset, QUIL_UNUSED, QUIL_KEYSET_FILE, path(file).c_str(),
                                QUIL_KEYOPT_READONLY);
    if (status != 0) return status;
    status = quilGetPrivateKey(keyset, key, QUIL_KEYID_NAME, label, password_.c_str());
    if (status == 0) contexts_.push_back(*key);
    (void)quilKeysetClose(keyset);
    return status;
  }
  // Neither label is left in the keyset file.
  void expectEmpty(const std::string& file) {
    for (const char* label : {kSignatureLabel, kEncryptionLabel}) {
      int key = -1;
      EXPECT_NE(storedKey(file, label, &key), 0) << label << " remains";
    }
  }
  // The CA certificate's SHA-1 fingerprint, from openssl.
  std::string caFingerprint() {
    const std::string line = cmptest::run(std::string(cmptest::kOpenssl) +
                                          " x509 -noout -fingerprint -sha1 -in " + ca_);
    std::string bytes;
    for (size_t i = line.find('=') + 1; i + 1 < line.size(); i += 3) {
      bytes += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
    }
    return bytes;
  }
  std::string keyUsageOf(const std::string& pem) {
    return cmptest::run(std::string(cmptest::kOpenssl) + " x509 -noout -ext keyUsage -in " + pem);
  }
};

// A full run into a PKCS #15 keyset: both keys under their labels with certificates that
// openssl verifies against the CA, the CA certificate beside them, and a second run refused
// because the signature key is already there.
TEST_F(PnpSession, EnrolsBothKeysIntoAKeyset) {
  ASSERT_TRUE(startServer());
  const int keyset = newKeyset("keys.p15");
  const int client = pnpSession(keyset);
  // The CA is picked by its fingerprint, as a user who got it out of band would.
  const std::string fingerprint = caFingerprint();
  ASSERT_EQ(fingerprint.size(), 20u);
  setString(client, QUIL_ATTR_SESS_SERVER_FINGERPRINT, fingerprint);
  const int status = activate(client);
  const std::string clientText = errorText(client);
  const std::vector<int> statuses = serverStatuses();
  ASSERT_EQ(status, 0) << clientText << " / server " << testing::PrintToString(statuses) << " "
                       << errorText(server_.session);
  EXPECT_EQ(statuses, (std::vector<int>{0, 0, 0})) << errorText(server_.session);
  dropSession(client);
  closeKeysets();

  const struct {
    const char* label;
    const char* usage;
  } keys[] = {{kSignatureLabel, "Digital Signature"}, {kEncryptionLabel, "Key Encipherment"}};
  for (const auto& k : keys) {
    SCOPED_TRACE(k.label);
    int key = -1;
    ASSERT_EQ(storedKey("keys.p15", k.label, &key), 0);
    const std::string pem = savePem(key, k.label[0] == 'S' ? "signature" : "encryption");
    ASSERT_FALSE(pem.empty());
    EXPECT_EQ(opensslVerify(pem), "");
    EXPECT_NE(keyUsageOf(pem).find(k.usage), std::string::npos) << keyUsageOf(pem);
    const std::string subject = cmptest::run(std::string(cmptest::kOpenssl) +
                                             " x509 -noout -subject -in " + pem);
    EXPECT_NE(subject.find(cn_), std::string::npos) << subject;
  }
  // The trusted issuer is stored too: openssl finds the CA's name as the issuer of the two
  // certificates and as issuer and subject of its own.
  const std::string dump = cmptest::run(std::string(cmptest::kOpenssl) +
                                        " asn1parse -inform DER -in " + path("keys.p15"));
  int names = 0;
  for (size_t at = dump.find(":Test CMP CA"); at != std::string::npos;
       at = dump.find(":Test CMP CA", at + 1)) {
    names++;
  }
  EXPECT_EQ(names, 4) << dump;

  resetServer();
  ASSERT_TRUE(startServer());
  const int again = newKeyset("keys.p15", true);
  const int second = pnpSession(again);
  EXPECT_EQ(activate(second), QUIL_ERROR_DUPLICATE);
  EXPECT_NE(errorText(second).find("Signature key is already present in keyset"),
            std::string::npos)
      << errorText(second);
  // Our leaving the connection ends the server's wait.
  (void)serverStatuses();
}

// The owner's default algorithm decides the keys: RSA gives both, DSA a signature key with no
// encryption key beside it (QUIL_STATUS_SPECIAL); a signature key of an algorithm that can't sign is unavailable.
TEST_F(PnpSession, DefaultAlgorithmChoosesTheKeys) {
  const struct {
    int algo, keyKind, status, keyAlgo;
  } cases[] = {
      {QUIL_ALGO_RSA, qv::PNP_KEY_SIGNATURE, 0, QUIL_ALGO_RSA},
      {QUIL_ALGO_RSA, qv::PNP_KEY_ENCRYPTION, 0, QUIL_ALGO_RSA},
      {QUIL_ALGO_DSA, qv::PNP_KEY_SIGNATURE, 0, QUIL_ALGO_DSA},
      {QUIL_ALGO_DSA, qv::PNP_KEY_ENCRYPTION, qv::QUIL_STATUS_SPECIAL, 0},
      {QUIL_ALGO_ELGAMAL, qv::PNP_KEY_SIGNATURE, QUIL_ERROR_NOTAVAIL, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.algo) + " kind " + std::to_string(c.keyKind));
    ASSERT_EQ(quilSetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_PKC_ALGO, c.algo), 0);
    ASSERT_EQ(quilSetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_PKC_KEYSIZE, 128), 0);
    int32_t key = -1;
    EXPECT_EQ(qv::generateKey(&key, qv::DEFAULT_USER_HANDLE, -1, c.keyKind), c.status);
    if (c.status != 0) {
      EXPECT_EQ(key, -1);
      continue;
    }
    ASSERT_NE(key, -1);
    int32_t algo = 0;
    EXPECT_EQ(qv::krnlSendMessage(key, qv::internalMessage(qv::MSG_GET_ATTRIBUTE), &algo,
                                  QUIL_ATTR_CTX_ALGO),
              0);
    EXPECT_EQ(algo, c.keyAlgo);
    // Each key does only what it is for.
    const bool signs = c.keyKind == qv::PNP_KEY_SIGNATURE;
    EXPECT_EQ(qv::krnlSendMessage(key, qv::internalMessage(qv::MSG_CHECK), nullptr,
                                  qv::MSG_CHECK_PKC_SIGN) == 0,
              signs);
    EXPECT_EQ(qv::krnlSendMessage(key, qv::internalMessage(qv::MSG_CHECK), nullptr,
                                  qv::MSG_CHECK_PKC_DECRYPT) == 0,
              !signs);
    (void)qv::krnlSendNotifier(key, qv::internalMessage(qv::MSG_DEC_REFCOUNT));
  }
}

// With DSA as the default algorithm the run certifies one key: no encryption key, no cr.
TEST_F(PnpSession, DsaDefaultGivesOneKey) {
  ASSERT_EQ(quilSetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_PKC_ALGO, QUIL_ALGO_DSA), 0);
  ASSERT_EQ(quilSetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_PKC_KEYSIZE, 128), 0);
  ASSERT_TRUE(startServer());
  const int keyset = newKeyset("dsa.p15");
  const int client = pnpSession(keyset);
  const int status = activate(client);
  const std::string clientText = errorText(client);
  dropSession(client);
  const std::vector<int> statuses = serverStatuses();
  ASSERT_EQ(status, 0) << clientText << " / " << errorText(server_.session);
  // PKIBoot and the ir; the server then waits for a cr that never comes.
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ(statuses[0], 0);
  EXPECT_EQ(statuses[1], 0);
  EXPECT_LE(statuses.size(), 3u);
  closeKeysets();
  int key = -1;
  ASSERT_EQ(storedKey("dsa.p15", kSignatureLabel, &key), 0);
  const std::string pem = savePem(key, "dsa");
  EXPECT_EQ(opensslVerify(pem), "");
  EXPECT_NE(cmptest::run(std::string(cmptest::kOpenssl) + " x509 -noout -text -in " + pem)
                .find("dsaEncryption"),
            std::string::npos);
  EXPECT_NE(storedKey("dsa.p15", kEncryptionLabel, &key), 0);
}

// A fingerprint that names none of the PKIBoot certificates stops the run before any key.
TEST_F(PnpSession, UnknownFingerprintIsNotFound) {
  ASSERT_TRUE(startServer());
  const int keyset = newKeyset("fp.p15");
  const int client = pnpSession(keyset);
  setString(client, QUIL_ATTR_SESS_SERVER_FINGERPRINT, std::string(20, '\x5A'));
  EXPECT_EQ(activate(client), QUIL_ERROR_NOTFOUND);
  EXPECT_NE(errorText(client).find(
                "Couldn't read CA/RA certificate from returned certificate trust list"),
            std::string::npos)
      << errorText(client);
  dropSession(client);
  closeKeysets();
  expectEmpty("fp.p15");
}

// A server that ends the connection after PKIBoot (its first answer), or right after the
// signature certificate's confirmation (its third): the run fails with a read error and no key
// stays behind.
TEST_F(PnpSession, ServerClosingEarlyLeavesNoKey) {
  const struct {
    int closeAfter;
    const char* text;
  } cases[] = {
      {1, "Server closed connection after PKIBoot phase before any certificates could be issued"},
      {3, "Server closed connection before second (encryption) certificate could be issued"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.closeAfter);
    ASSERT_TRUE(startServer());
    pnptest::ClosingRelay relay;
    const int relayPort = relay.start(server_.port, c.closeAfter);
    ASSERT_GT(relayPort, 0);
    const std::string file = "closed" + std::to_string(c.closeAfter) + ".p15";
    const int keyset = newKeyset(file);
    const int client = pnpSession(keyset, relayPort);
    EXPECT_EQ(activate(client), QUIL_ERROR_READ);
    EXPECT_NE(errorText(client).find(c.text), std::string::npos) << errorText(client);
    relay.stop();
    (void)serverStatuses();
    EXPECT_EQ(relay.answers(), c.closeAfter);
    dropSession(client);
    closeKeysets();
    expectEmpty(file);
    resetServer();
  }
}

// The signature certificate vanishes from the CA store after the ir, so the server can't place
// the signed cr: the stored signature key goes again, and the next run into the same keyset
// isn't blocked by it.
TEST_F(PnpSession, RefusedCrLeavesTheKeysetEmpty) {
  ASSERT_TRUE(startServer([this](int activation) {
    if (activation != 3) return;
    if (quilCADeleteItem(store_, QUIL_CERTTYPE_CERTIFICATE, QUIL_KEYID_NAME, cn_.c_str()) != 0) {
      (void)sql("DELETE FROM certificates WHERE CN='" + cn_ + "'");
    }
  }));
  const int keyset = newKeyset("refused.p15");
  const int client = pnpSession(keyset);
  // The server doesn't know the cr's signer any more, and says so.
  EXPECT_EQ(activate(client), QUIL_ERROR_WRONGKEY);
  EXPECT_NE(errorText(client).find("Signer of the message unknown or not trusted"),
            std::string::npos)
      << errorText(client);
  const std::vector<int> statuses = serverStatuses();
  ASSERT_EQ(statuses.size(), 3u);
  EXPECT_LT(statuses[2], 0);
  EXPECT_NE(errorText(server_.session).find("Couldn't find certificate for requested user"),
            std::string::npos)
      << errorText(server_.session);
  dropSession(client);
  closeKeysets();
  expectEmpty("refused.p15");

  // A second user enrols into the same keyset.
  resetServer();
  ASSERT_NO_FATAL_FAILURE(addUser());
  ASSERT_TRUE(startServer());
  const int again = newKeyset("refused.p15", true);
  const int second = pnpSession(again);
  EXPECT_EQ(activate(second), 0) << errorText(second);
  (void)serverStatuses();
  dropSession(second);
  closeKeysets();
  int key = -1;
  EXPECT_EQ(storedKey("refused.p15", kSignatureLabel, &key), 0);
  EXPECT_EQ(storedKey("refused.p15", kEncryptionLabel, &key), 0);
}

}  // namespace
