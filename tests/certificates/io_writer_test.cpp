// What the writers produce, signed and read by openssl: certificates, requests and CRLs.
#include <cstring>

#include "certificates/cert_io.h"
#include "certificates/checks.h"
#include "tests/certificates/io_test_support.h"

namespace qv::iotest {
namespace {

// These tests build certificates, requests and a CRL through the library, sign them and let the
// openssl program read the encodings back. A test makes a key with rsaKey, an object with newCert,
// signs it, takes its encoding with der, and then looks for expected phrases in the text openssl
// prints. The CRL test works on the kernel's records directly for its signing step. Handles are
// collected in two lists that TearDown empties, so a test that stops early leaves nothing open.
class IoWriter : public LibraryTest {
 protected:
  // Creating one certificate and destroying it again decides whether the test can run. A skip here
  // leaves out the test body, but TearDown still runs, on empty lists.
  void SetUp() override {
    LibraryTest::SetUp();
    int probe = -1;
    const int status = quilCreateCert(&probe, QUIL_UNUSED, QUIL_CERTTYPE_CERTIFICATE);
    if (status != 0) GTEST_SKIP() << "certificate objects can't be created yet: " << status;
    (void)quilDestroyCert(probe);
  }
  // The objects go before the library is shut down, certificates first and then the key contexts
  // that signed them.
  void TearDown() override {
    for (const int handle : certs_) (void)quilDestroyCert(handle);
    for (const int handle : contexts_) (void)quilDestroyContext(handle);
    LibraryTest::TearDown();
  }
  // The label and the key size are set before the key is generated. The context is recorded for
  // TearDown, so callers don't destroy it.
  int rsaKey() {
    int context = -1;
    EXPECT_EQ(quilCreateContext(&context, QUIL_UNUSED, QUIL_ALGO_RSA), 0);
    EXPECT_EQ(quilSetAttributeString(context, QUIL_ATTR_CTX_LABEL, "io key", 6), 0);
    EXPECT_EQ(quilSetAttribute(context, QUIL_ATTR_CTX_KEYSIZE, 256), 0);
    EXPECT_EQ(quilGenerateKey(context), 0);
    contexts_.push_back(context);
    return context;
  }
  // A key of -1 leaves the public key out. A CRL gets no subject name, so commonName is never read
  // for one and may be null; other types need a valid string.
  int newCert(int type, int key, const char* commonName) {
    int cert = -1;
    EXPECT_EQ(quilCreateCert(&cert, QUIL_UNUSED, type), 0);
    certs_.push_back(cert);
    if (key != -1) {
      EXPECT_EQ(quilSetAttribute(cert, QUIL_ATTR_CERT_SUBJECTPUBLICKEYINFO, key), 0);
    }
    if (type != QUIL_CERTTYPE_CRL) {
      EXPECT_EQ(quilSetAttributeString(cert, QUIL_ATTR_DN_COUNTRYNAME, "US", 2), 0);
      EXPECT_EQ(quilSetAttributeString(cert, QUIL_ATTR_DN_COMMONNAME, commonName,
                                       static_cast<int>(std::strlen(commonName))),
                0);
    }
    return cert;
  }
  // The buffer is larger than anything these tests write and is cut to the length reported. If the
  // export fails the length stays 0, and the result is empty.
  static Bytes der(int cert) {
    Bytes out(20000);
    int length = 0;
    EXPECT_EQ(quilExportCert(out.data(), static_cast<int>(out.size()), &length,
                             QUIL_CERTFORMAT_CERTIFICATE, cert),
              0);
    out.resize(static_cast<size_t>(length));
    return out;
  }
  // The input file stays in the shared directory under the given name, and later steps of a test
  // rely on finding it there. The command must not hold its own -in. Error output is merged in
  // because openssl prints some of its verdicts there.
  static std::string openssl(const std::string& command, const Bytes& data,
                             const std::string& name, int* status) {
    const std::string path = objectDir() + "/" + name;
    writeFile(path, data);
    return runCommand(command + " -in " + path + " 2>&1", status);
  }
  std::vector<int> certs_;
  std::vector<int> contexts_;
};

TEST_F(IoWriter, SelfSignedCertificateReadByOpenssl) {
  const int key = rsaKey();
  const int cert = newCert(QUIL_CERTTYPE_CERTIFICATE, key, "Io Writer");
  // Set before signing, because it decides which name and key stand for the issuer.
  ASSERT_EQ(quilSetAttribute(cert, QUIL_ATTR_CERT_SELFSIGNED, 1), 0);
  ASSERT_EQ(quilSignCert(cert, key), 0);
  const Bytes encoded = der(cert);
  int status = 0;
  const std::string text =
      openssl("openssl x509 -inform DER -noout -text", encoded, "writer_cert.der", &status);
  ASSERT_EQ(status, 0) << text;
  // A plain RSA key: keyUsage digitalSignature and keyEncipherment, basicConstraints empty.
  EXPECT_NE(text.find("Digital Signature, Key Encipherment"), std::string::npos) << text;
  EXPECT_NE(text.find("CA:FALSE"), std::string::npos) << text;
  // The match depends on openssl's spacing around the equals signs as well as on the order of the
  // name's parts, country first.
  EXPECT_NE(text.find("Subject: C = US, CN = Io Writer"), std::string::npos) << text;
  EXPECT_NE(text.find("Version: 3"), std::string::npos) << text;
  const std::string pemPath = objectDir() + "/writer_cert.pem";
  // Converted because the verify command below is given PEM. It starts from the DER file that the
  // openssl helper left behind.
  runCommand("openssl x509 -inform DER -in " + objectDir() + "/writer_cert.der -out " + pemPath);
  const std::string verified =
      runCommand("openssl verify -CAfile " + pemPath + " " + pemPath + " 2>&1", &status);
  EXPECT_EQ(status, 0) << verified;
  // What we wrote reads back as the same object.
  int32_t handle = -1;
  // The handle is the caller's on success, and it isn't in certs_, so its reference is dropped by
  // hand right after.
  ASSERT_EQ(importCert(encoded.data(), static_cast<int32_t>(encoded.size()), &handle,
                       DEFAULT_USER_HANDLE, 0, nullptr, 0, 0, 0),
            QUIL_OK);
  (void)krnlSendNotifier(handle, internalMessage(MSG_DEC_REFCOUNT));
}

TEST_F(IoWriter, RequestReadByOpenssl) {
  const int key = rsaKey();
  const int request = newCert(QUIL_CERTTYPE_PKCS10_REQUEST, key, "Io Request");
  // A request is signed with the key it carries, so no issuer is involved.
  ASSERT_EQ(quilSignCert(request, key), 0);
  int status = 0;
  const std::string text = openssl("openssl req -inform DER -noout -verify -subject",
                                   der(request), "writer_req.der", &status);
  EXPECT_EQ(status, 0) << text;
  EXPECT_NE(text.find("CN = Io Request"), std::string::npos) << text;
}

TEST_F(IoWriter, CrmfKeyUnderItsTagAndTimesOnlyWhenSet) {
  const int key = rsaKey();
  const int request = newCert(QUIL_CERTTYPE_CRMF_REQUEST, key, "Io Crmf");
  ASSERT_EQ(quilSignCert(request, key), 0);
  int status = 0;
  // The asn1parse command prints each context tag as "cont [ n ]" whatever its depth, so the
  // searches below cover the whole encoding. Finding no [4] therefore means that no validity was
  // written anywhere in it.
  const std::string parsed =
      openssl("openssl asn1parse -inform DER -i", der(request), "writer_crmf.der", &status);
  EXPECT_EQ(status, 0) << parsed;
  // CertTemplate: subject [5], publicKey [6] holding the key's AlgorithmIdentifier; no [4].
  EXPECT_NE(parsed.find("cont [ 5 ]"), std::string::npos) << parsed;
  EXPECT_NE(parsed.find("cont [ 6 ]"), std::string::npos) << parsed;
  EXPECT_EQ(parsed.find("cont [ 4 ]"), std::string::npos) << parsed;
  EXPECT_NE(parsed.find("rsaEncryption"), std::string::npos) << parsed;
}

TEST_F(IoWriter, CrlReadByOpenssl) {
  const int caKey = rsaKey();
  const int ca = newCert(QUIL_CERTTYPE_CERTIFICATE, caKey, "Io CA");
  ASSERT_EQ(quilSetAttribute(ca, QUIL_ATTR_CERT_SELFSIGNED, 1), 0);
  // The CA flag has to be there before signing, since the signature covers the extensions.
  ASSERT_EQ(quilSetAttribute(ca, QUIL_ATTR_EXT_BASICCONSTRAINTS_CA, 1), 0);
  ASSERT_EQ(quilSignCert(ca, caKey), 0);
  // The CRL is signed straight from the records: the CA key has no certificate bound to it
  // here, as one from a keyset would.
  const int crl = newCert(QUIL_CERTTYPE_CRL, -1, nullptr);
  void* crlPtr = nullptr;
  void* caPtr = nullptr;
  ASSERT_EQ(krnlAcquireObject(crl, OBJTYPE_CERTIFICATE, &crlPtr, QUIL_ERROR_INTERNAL), QUIL_OK);
  ASSERT_EQ(krnlAcquireObject(ca, OBJTYPE_CERTIFICATE, &caPtr, QUIL_ERROR_INTERNAL), QUIL_OK);
  auto* crlInfo = static_cast<CertificateInfo*>(crlPtr);
  // The update time and the hash are put into the record by hand before createSignedObject runs,
  // because this path doesn't go through quilSignCert.
  crlInfo->validFrom = static_cast<int64_t>(time(nullptr));
  certRevInfo(crlInfo)->hashAlgorithm = QUIL_ALGO_SHA2;
  EXPECT_EQ(createSignedObject(crlInfo, static_cast<CertificateInfo*>(caPtr), caKey, 0, 0,
                               QUIL_ALGO_SHA2, false),
            QUIL_OK);
  EXPECT_EQ(krnlReleaseObject(ca), QUIL_OK);
  // The encoding belongs to the record, so it is copied while the CRL is still acquired and
  // released only afterwards.
  Bytes crlDer(static_cast<size_t>(crlInfo->encodedObjectLength));
  std::memcpy(crlDer.data(), crlInfo->encodedObject, crlDer.size());
  EXPECT_EQ(krnlReleaseObject(crl), QUIL_OK);
  const Bytes caDer = der(ca);
  const std::string caPath = objectDir() + "/writer_ca.pem";
  writeFile(objectDir() + "/writer_ca.der", caDer);
  runCommand("openssl x509 -inform DER -in " + objectDir() + "/writer_ca.der -out " + caPath);
  int status = 0;
  const std::string text = openssl("openssl crl -inform DER -noout -text -CAfile " + caPath,
                                   crlDer, "writer_crl.der", &status);
  EXPECT_EQ(status, 0) << text;
  // The phrase is checked besides the exit status, so that success means the signature matched the
  // CA's key and not just that the CRL could be read.
  EXPECT_NE(text.find("verify OK"), std::string::npos) << text;
  // The issuer's key identifier makes an extension, so the version field is there; an unset
  // next update leaves nextUpdate out.
  EXPECT_NE(text.find("Version 2"), std::string::npos) << text;
  EXPECT_NE(text.find("Authority Key Identifier"), std::string::npos) << text;
  EXPECT_NE(text.find("Next Update: NONE"), std::string::npos) << text;
}

}  // namespace
}  // namespace qv::iotest
