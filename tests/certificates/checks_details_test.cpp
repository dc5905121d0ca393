// The signature check behind every certificate check, on records standing in for openssl's
// certificates: a checked signature isn't checked again, and a signature that fails under an
// issuer whose key identifier differs from the certificate's AKI names the wrong issuer.
#include "tests/certificates/checks_peer.h"
#include "tests/certificates/checks_record_support.h"

namespace checkstest {
namespace {

using checkspeer::Pki;

class ChecksDetails : public LevelTest {
 protected:
  void TearDown() override {
    for (int key : contexts_) (void)quilDestroyContext(key);
    LevelTest::TearDown();
  }
  int publicKey(const std::string& keyFile) {
    int handle = -1;
    EXPECT_EQ(quilCreateContext(&handle, QUIL_UNUSED, QUIL_ALGO_RSA), 0);
    contexts_.push_back(handle);
    EXPECT_EQ(quilSetAttributeString(handle, QUIL_ATTR_CTX_LABEL, "issuer", 6), 0);
    const RsaKeyComponents record = rsatest::makeRecord(rsatest::readKeyFile(keyFile), true);
    EXPECT_EQ(quilSetAttributeString(handle, QUIL_ATTR_CTX_KEY_COMPONENTS, &record,
                                     sizeof(record)),
              0);
    return handle;
  }
  std::vector<int> contexts_;
};

TEST_F(ChecksDetails, SignatureOnceAndWrongIssuer) {
  Pki pki;
  pki.root("r", "ca", "root", checkspeer::kRootExt);
  pki.issue("l", "leaf", "leaf", "r", "root", checkspeer::kLeafExt);
  const Bytes der = pki.der("l");
  ASSERT_FALSE(der.empty());
  const Bytes keyId(20, 0x11), otherKeyId(20, 0x22);

  TestRecord issuer(QUIL_CERTTYPE_CERTIFICATE, "ca", "ca", QUIL_ALGO_RSA);
  issuer.makeCa();
  issuer.addString(QUIL_ATTR_EXT_SUBJECTKEYIDENTIFIER, keyId);
  TestRecord subject(QUIL_CERTTYPE_CERTIFICATE, "leaf", "ca", QUIL_ALGO_RSA);
  subject.add(QUIL_ATTR_EXT_KEYUSAGE, 0x05, true);
  subject.addString(QUIL_ATTR_EXT_AUTHORITYKEYIDENTIFIER_KEYIDENTIFIER, keyId);
  subject.useEncoding(der);
  // The record's own names stand in for the encoding's: both say "ca".
  int32_t locus = 0, type = 0;
  EXPECT_EQ(qv::checkCertDetails(&subject.info, &issuer.info, publicKey(pki.key("root")),
                                 qv::SIGFORMAT_X509, false, false, false, &locus, &type),
            0);
  EXPECT_TRUE(qv::certHasFlag(&subject.info, qv::CERTFLAG_SIGNATURE_CHECKED));
  // Checked once: a later check doesn't look at the signature again.
  Bytes damaged = der;
  damaged.back() ^= 0x01;
  subject.useEncoding(damaged);
  EXPECT_EQ(qv::checkCertDetails(&subject.info, &issuer.info, publicKey(pki.key("root")),
                                 qv::SIGFORMAT_X509, false, false, false, &locus, &type),
            0);

  // Under another CA's key the signature fails; the key identifiers say why.
  pki.root("o", "ca", "other", checkspeer::kRootExt);
  struct Case {
    const char* what;
    const Bytes& issuerKeyId;
    const Bytes& encoding;
    int32_t key;
    int32_t status;
  } cases[] = {
      // The damaged value no longer decodes as a signature block: bad data, nothing more known.
      {"a damaged signature, identifiers agreeing", keyId, damaged, publicKey(pki.key("root")),
       QUIL_ERROR_BADDATA},
      {"another issuer, identifiers differing", otherKeyId, der, publicKey(pki.key("other")),
       QUIL_ERROR_SIGNATURE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestRecord wrongIssuer(QUIL_CERTTYPE_CERTIFICATE, "ca", "ca", QUIL_ALGO_RSA);
    wrongIssuer.makeCa();
    wrongIssuer.addString(QUIL_ATTR_EXT_SUBJECTKEYIDENTIFIER, c.issuerKeyId);
    TestRecord fresh(QUIL_CERTTYPE_CERTIFICATE, "leaf", "ca", QUIL_ALGO_RSA);
    fresh.add(QUIL_ATTR_EXT_KEYUSAGE, 0x05, true);
    fresh.addString(QUIL_ATTR_EXT_AUTHORITYKEYIDENTIFIER_KEYIDENTIFIER, keyId);
    fresh.useEncoding(c.encoding);
    EXPECT_EQ(qv::checkCertDetails(&fresh.info, &wrongIssuer.info, c.key, qv::SIGFORMAT_X509,
                                   false, false, false, &locus, &type),
              c.status);
    EXPECT_FALSE(qv::certHasFlag(&fresh.info, qv::CERTFLAG_SIGNATURE_CHECKED));
  }
  // Checker faults are internal errors: a key handle outside the object range.
  EXPECT_EQ(qv::checkCertDetails(&subject.info, &issuer.info, 5000, qv::SIGFORMAT_X509, false,
                                 false, false, &locus, &type),
            QUIL_ERROR_INTERNAL);
}

}  // namespace
}  // namespace checkstest
