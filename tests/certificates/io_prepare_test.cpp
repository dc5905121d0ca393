// Completion and checks before encoding, on records built through the interface: the usage a
// key implies, the refusals with their locus and type.
#include <cstring>
#include <utility>
#include <vector>

#include "certificates/attributes.h"
#include "certificates/cert_io.h"
#include "tests/certificates/io_test_support.h"

namespace qv::iotest {
namespace {

class IoPrepare : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    int probe = -1;
    if (quilCreateCert(&probe, QUIL_UNUSED, QUIL_CERTTYPE_CERTIFICATE) != 0) {
      GTEST_SKIP() << "certificate objects can't be created yet";
    }
    (void)quilDestroyCert(probe);
  }
  void TearDown() override {
    // The stand-in key goes before the records are checked again.
    for (CertificateInfo* certInfo : records_) {
      certInfo->keyInfo = nullptr;
      certInfo->keyInfoLength = 0;
    }
    for (const int handle : held_) (void)krnlReleaseObject(handle);
    for (const int handle : certs_) (void)quilDestroyCert(handle);
    LibraryTest::TearDown();
  }
  // A certificate named C=US, CN=name with the given numeric attributes, whose key is given as
  // data of the algorithm only.
  CertificateInfo* record(const char* name, int32_t keyAlgorithm,
                          std::vector<std::pair<int, int>> attributes = {}) {
    int cert = -1;
    EXPECT_EQ(quilCreateCert(&cert, QUIL_UNUSED, QUIL_CERTTYPE_CERTIFICATE), 0);
    EXPECT_EQ(quilSetAttributeString(cert, QUIL_ATTR_DN_COUNTRYNAME, "US", 2), 0);
    EXPECT_EQ(quilSetAttributeString(cert, QUIL_ATTR_DN_COMMONNAME, name,
                                     static_cast<int>(std::strlen(name))),
              0);
    for (const auto& [attribute, value] : attributes) {
      EXPECT_EQ(quilSetAttribute(cert, attribute, value), 0) << attribute;
    }
    certs_.push_back(cert);
    return acquire(cert, keyAlgorithm);
  }
  CertificateInfo* acquire(int cert, int32_t keyAlgorithm) {
    void* objectPtr = nullptr;
    EXPECT_EQ(krnlAcquireObject(cert, OBJTYPE_CERTIFICATE, &objectPtr, QUIL_ERROR_INTERNAL), 0);
    held_.push_back(cert);
    auto* certInfo = static_cast<CertificateInfo*>(objectPtr);
    certInfo->keyInfo = kFakeKeyInfo;
    certInfo->keyInfoLength = sizeof(kFakeKeyInfo);
    certInfo->keyAlgorithm = keyAlgorithm;
    records_.push_back(certInfo);
    return certInfo;
  }
  static int32_t field(const CertificateInfo* certInfo, int32_t fieldId) {
    int32_t value = -1;
    return statusOK(getAttributeFieldValue(certInfo->attributes, fieldId, 0, &value)) ? value : -1;
  }
  static constexpr uint8_t kFakeKeyInfo[40] = {0x30, 38};
  std::vector<int> certs_;
  std::vector<int> held_;
  std::vector<CertificateInfo*> records_;
};

TEST_F(IoPrepare, UsageDerivedFromTheKey) {
  const struct {
    int32_t algorithm;
    int32_t keyUsage;
  } cases[] = {{QUIL_ALGO_RSA, 0x05}, {QUIL_ALGO_DSA, 0x01}, {QUIL_ALGO_ELGAMAL, 0x04},
               {QUIL_ALGO_DH, 0x10}};
  for (const auto& c : cases) {
    CertificateInfo* certInfo = record("Io Usage", c.algorithm);
    ASSERT_EQ(preEncodeCertificate(certInfo, certInfo, PRE_SET_STANDARDATTR), QUIL_OK)
        << c.algorithm;
    EXPECT_EQ(field(certInfo, QUIL_ATTR_EXT_KEYUSAGE), c.keyUsage) << c.algorithm;
    // basicConstraints with cA FALSE, and the key's identifier.
    EXPECT_TRUE(checkAttributePresent(certInfo->attributes, QUIL_ATTR_EXT_BASICCONSTRAINTS));
    EXPECT_TRUE(
        checkAttributeFieldPresent(certInfo->attributes, QUIL_ATTR_EXT_SUBJECTKEYIDENTIFIER));
  }
  // A CA's key that can sign gets certificate and CRL signing besides.
  CertificateInfo* caInfo =
      record("Io CA", QUIL_ALGO_RSA, {{QUIL_ATTR_EXT_BASICCONSTRAINTS_CA, 1}});
  ASSERT_EQ(preEncodeCertificate(caInfo, caInfo, PRE_SET_STANDARDATTR), QUIL_OK);
  EXPECT_EQ(field(caInfo, QUIL_ATTR_EXT_KEYUSAGE), 0x60);
}

TEST_F(IoPrepare, RefusalsWithTheirLocus) {
  // A CA whose key can't sign.
  CertificateInfo* certInfo =
      record("Io DH CA", QUIL_ALGO_DH, {{QUIL_ATTR_EXT_BASICCONSTRAINTS_CA, 1}});
  EXPECT_EQ(preEncodeCertificate(certInfo, certInfo, PRE_SET_STANDARDATTR), QUIL_ERROR_INVALID);
  EXPECT_EQ(certInfo->errorLocus, QUIL_ATTR_EXT_BASICCONSTRAINTS_CA);
  EXPECT_EQ(certInfo->errorType, QUIL_ERRTYPE_CONSTRAINT);

  // serverAuth needs digitalSignature or keyEncipherment, which a key-agreement usage lacks.
  certInfo = record("Io Server", QUIL_ALGO_RSA,
                    {{QUIL_ATTR_EXT_KEYUSAGE, 0x10},
                     {QUIL_ATTR_EXT_EXTKEYUSAGE_SERVERAUTH, QUIL_UNUSED}});
  EXPECT_EQ(preEncodeCertificate(certInfo, certInfo, PRE_SET_STANDARDATTR), QUIL_ERROR_INVALID);
  EXPECT_EQ(certInfo->errorLocus, QUIL_ATTR_EXT_KEYUSAGE);
  EXPECT_EQ(certInfo->errorType, QUIL_ERRTYPE_CONSTRAINT);

  // Not self-signed, yet named as its issuer.
  CertificateInfo* issuer = record("Io Same", QUIL_ALGO_RSA);
  CertificateInfo* subject = record("Io Same", QUIL_ALGO_RSA);
  EXPECT_EQ(preCheckCertificate(subject, issuer, PRE_CHECK_NONSELFSIGNED_DN, 0),
            QUIL_ERROR_INVALID);
  EXPECT_EQ(subject->errorLocus, QUIL_ATTR_CERT_SUBJECTNAME);
  EXPECT_EQ(subject->errorType, QUIL_ERRTYPE_ISSUERCONSTRAINT);

  // Nothing to encode without a key or a serial number.
  CertificateInfo* bare = record("Io Bare", QUIL_ALGO_RSA);
  bare->keyInfo = nullptr;
  bare->keyInfoLength = 0;
  EXPECT_EQ(preCheckCertificate(bare, nullptr, PRE_CHECK_SPKI, 0), QUIL_ERROR_NOTINITED);
  EXPECT_EQ(bare->errorLocus, QUIL_ATTR_CERT_SUBJECTPUBLICKEYINFO);
  EXPECT_EQ(preCheckCertificate(bare, nullptr, PRE_CHECK_SERIALNO, 0), QUIL_ERROR_NOTINITED);
  EXPECT_EQ(bare->errorLocus, QUIL_ATTR_CERT_SERIALNUMBER);
  EXPECT_EQ(bare->errorType, QUIL_ERRTYPE_ATTR_ABSENT);
  // Arguments.
  EXPECT_EQ(preEncodeCertificate(bare, nullptr, PRE_SET_ISSUERDN), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(preEncodeCertificate(bare, bare, 64), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(preCheckCertificate(bare, nullptr, PRE_CHECK_ISSUERCERTDN, 0), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(preCheckCertificate(bare, bare, 512, 0), QUIL_ERROR_INTERNAL);
}

}  // namespace
}  // namespace qv::iotest
