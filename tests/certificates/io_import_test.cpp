// Import of openssl-made objects in every text form, and the refusals of import's own checks.
#include <cstring>

#include "certificates/cert_io.h"
#include "tests/certificates/io_test_support.h"

namespace qv::iotest {
namespace {

// Feeds importCert with objects made by openssl, in binary, PEM, base64 and MIME form, and with
// input that it has to refuse. An accepted object goes from import through exportDer, is compared
// with its fixture and is then given up with destroy. A refused one must leave the handle at -1
// and the count of live objects where it was. Tests that need a working certificate object ask
// objectsAvailable first and skip without it, while the test of the early refusals runs
// regardless.
class IoImport : public LibraryTest {
 protected:
  // Until the certificate object exists the end-to-end cases can't run.
  static bool objectsAvailable() {
    CertificateInfo* certInfo = nullptr;
    // NOTAVAIL is the one status that counts as missing. Another failure still answers true, so
    // that it shows up in the tests instead of as a skip.
    const int32_t status = createCertificateInfo(&certInfo, DEFAULT_USER_HANDLE,
                                                 QUIL_CERTTYPE_CERTIFICATE);
    if (status == QUIL_ERROR_NOTAVAIL) return false;
    if (statusOK(status)) {
      int32_t zero = 0;
      (void)krnlSendNotifier(certInfo->objectHandle, internalMessage(MSG_DESTROY));
      (void)krnlSendMessage(certInfo->objectHandle, internalMessage(MSG_SET_ATTRIBUTE), &zero,
                            QUIL_IATTR_STATUS);
    }
    return true;
  }
  static int32_t import(const Bytes& data, int32_t* handle, int32_t type = 0, int32_t options = 0,
                        int32_t keyIdType = 0, const char* keyId = nullptr) {
    // Without a key ID the pointer goes in as null with length 0; otherwise the length leaves out
    // the terminator.
    return importCert(data.data(), static_cast<int32_t>(data.size()), handle,
                      DEFAULT_USER_HANDLE, keyIdType, keyId,
                      keyId != nullptr ? static_cast<int32_t>(std::strlen(keyId)) : 0, options,
                      type);
  }
  static Bytes exportDer(int32_t handle) {
    Bytes buffer(20000);
    MessageData msg{buffer.data(), static_cast<int32_t>(buffer.size())};
    const int32_t status =
        krnlSendMessage(handle, internalMessage(MSG_CERT_EXPORT), &msg, QUIL_CERTFORMAT_CERTIFICATE);
    // A failed export, one above 20000 bytes included, comes back empty. That can't equal a
    // fixture, so callers compare the bytes and need no status.
    if (statusError(status)) return {};
    buffer.resize(static_cast<size_t>(msg.length));
    return buffer;
  }
  static void destroy(int32_t handle) {
    (void)krnlSendNotifier(handle, internalMessage(MSG_DEC_REFCOUNT));
  }
};

// A SEQUENCE of the given total size, so that its base64 starts as DER does.
Bytes sequenceOf(size_t size) {
  // Filling with 0x30 also sets the SEQUENCE tag in byte 0. 0x82 announces two length bytes, which
  // leave out the four header bytes: for 17000 the length is 16996, written 42 64. The size must
  // be at least 4, or the subtraction wraps.
  Bytes data(size, 0x30);
  data[1] = 0x82;
  data[2] = static_cast<uint8_t>((size - 4) >> 8);
  data[3] = static_cast<uint8_t>(size - 4);
  return data;
}

TEST_F(IoImport, RefusalsBeforeAnyObject) {
  const Bytes cert = object("v3.der");
  const int32_t before = liveObjects();
  // The handle starts at 0 so that finding -1 later proves the import wrote it, even when it
  // refuses its arguments.
  int32_t handle = 0;
  // Arguments.
  EXPECT_EQ(importCert(cert.data(), 15, &handle, 1, 0, nullptr, 0, 0, 0), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(handle, -1);
  // From here on each call spoils one argument: owner handle 0, type 17 just above the highest
  // type 16, options 512, key ID type 9, and a key ID of a single character.
  EXPECT_EQ(importCert(cert.data(), 900, &handle, 0, 0, nullptr, 0, 0, 0), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(importCert(cert.data(), 900, &handle, 1, 0, nullptr, 0, 0, 17), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(importCert(cert.data(), 900, &handle, 1, 0, nullptr, 0, 512, 0), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(importCert(cert.data(), 900, &handle, 1, 9, "ab", 2, 0, 0), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(importCert(cert.data(), 900, &handle, 1, 1, "a", 1, 0, 0), QUIL_ERROR_INTERNAL);

  // The short text case encodes 150 bytes as 200 base64 characters, and the 200 added line feeds
  // lift the text above 256. The underflow it expects thus comes from the decoded size and not
  // from the length of the input.
  const struct {
    const char* name;
    Bytes data;
    int32_t type;
    int32_t status;
  } cases[] = {
      // Detection needs 256 bytes; a named type only its own minimum.
      {"short", Bytes(cert.begin(), cert.begin() + 200), 0, QUIL_ERROR_UNDERFLOW},
      {"short named", Bytes(cert.begin(), cert.begin() + 20), QUIL_CERTTYPE_OCSP_REQUEST,
       QUIL_ERROR_UNDERFLOW},
      // Text forms decode to 256..16383 bytes.
      {"long text", toBytes(pemOf(sequenceOf(17000), "CERTIFICATE")), 0, QUIL_ERROR_OVERFLOW},
      {"short text", toBytes(pemOf(sequenceOf(150), "CERTIFICATE") + std::string(200, '\n')), 0,
       QUIL_ERROR_UNDERFLOW},
      // Certificates under a PKCS #12 password can't be opened.
      {"encrypted p12", object("encrypted.p12"), 0, QUIL_ERROR_NOTAVAIL},
      {"garbage", Bytes(400, 0x5A), 0, QUIL_ERROR_BADDATA},
  };
  for (const auto& c : cases) {
    // Without this reset the -1 left by the previous case would satisfy the check below.
    handle = 0;
    EXPECT_EQ(import(c.data, &handle, c.type), c.status) << c.name;
    EXPECT_EQ(handle, -1) << c.name;
  }
  // A key ID only selects a chain's leaf: for a certificate it's refused.
  EXPECT_EQ(import(cert, &handle, 0, 0, QUIL_KEYID_NAME, "Leaf"), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(handle, -1);
  // One count over all the refusals shows that none of them left an object behind.
  EXPECT_EQ(liveObjects(), before);
}

TEST_F(IoImport, OpensslObjectsInEveryForm) {
  if (!objectsAvailable()) GTEST_SKIP() << "the certificate object isn't built yet";
  // The type isn't passed to the import. csr.der and crmf.der carry the same PEM label, so the
  // label alone can't tell these two apart.
  const struct {
    const char* file;
    const char* label;
  } cases[] = {
      {"v1.der", "CERTIFICATE"},    {"v3.der", "CERTIFICATE"},     {"rsa4096.der", "CERTIFICATE"},
      {"dsa.der", "CERTIFICATE"},   {"csr.der", "CERTIFICATE REQUEST"}, {"crl.der", "X509 CRL"},
      {"crl_empty.der", "X509 CRL"}, {"crmf.der", "CERTIFICATE REQUEST"},
      {"ocsp_basic.der", "OCSP RESPONSE"},
  };
  const int32_t before = liveObjects();
  for (const auto& c : cases) {
    const Bytes der = object(c.file);
    Bytes binaryMime = toBytes(
        "Content-Type: application/pkix-cert\r\nContent-Transfer-Encoding: binary\r\n\r\n");
    binaryMime.insert(binaryMime.end(), der.begin(), der.end());
    // The index in a failure message follows this order: 0 is DER, 1 PEM, 2 bare base64 in lines,
    // 3 MIME and 4 MIME with a binary body.
    const Bytes forms[] = {der, toBytes(pemOf(der, c.label)), toBytes(lines(bareBase64(der))),
                           toBytes(mimeOf(der)), binaryMime};
    for (size_t i = 0; i < std::size(forms); i++) {
      int32_t handle = -1;
      // A failure stops the test here, since there would be no handle to export or destroy.
      ASSERT_EQ(import(forms[i], &handle), QUIL_OK) << c.file << " form " << i;
      EXPECT_EQ(exportDer(handle), der) << c.file << " form " << i;
      destroy(handle);
    }
  }
  EXPECT_EQ(liveObjects(), before);
}

TEST_F(IoImport, WrappedCertificates) {
  if (!objectsAvailable()) GTEST_SKIP() << "the certificate object isn't built yet";
  int32_t handle = -1;
  ASSERT_EQ(import(object("clear.p12"), &handle), QUIL_OK);
  // What comes out is the bare certificate, without the PKCS #12 wrapping it arrived in.
  EXPECT_EQ(exportDer(handle), object("v3.der"));
  destroy(handle);
}

TEST_F(IoImport, ShapeFaultsOfTheBody) {
  if (!objectsAvailable()) GTEST_SKIP() << "the certificate object isn't built yet";
  const int32_t before = liveObjects();
  Bytes cert = object("v3.der");
  // The outer signature algorithm's hash differs from the inner one: SHA-256 outside, SHA-1 inside the body stays.
  Bytes mismatch = cert;
  // Starting 300 bytes before the end passes over the algorithm inside the body. With a 256-byte
  // signature the outer OID begins 274 bytes from the end: 11 for the OID, 2 for NULL, 5 for the
  // BIT STRING header and 256 for the signature.
  for (size_t i = mismatch.size() - 300; i + 11 < mismatch.size(); i++) {
    if (mismatch[i] == 0x06 && mismatch[i + 1] == 0x09 && mismatch[i + 10] == 0x0B) {
      // Changing the OID's last byte turns the outer algorithm into SHA-1 while the body keeps
      // SHA-256. No length changes, so the encoding stays well formed and the mismatch is the sole
      // fault.
      mismatch[i + 10] = 0x05;  // sha1WithRSAEncryption
      break;
    }
  }
  int32_t handle = -1;
  EXPECT_EQ(import(mismatch, &handle), QUIL_ERROR_SIGNATURE);
  EXPECT_EQ(handle, -1);
  EXPECT_EQ(liveObjects(), before);
}

}  // namespace
}  // namespace qv::iotest
