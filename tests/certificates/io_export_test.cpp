// Export in the ten formats, read back by openssl.
#include "certificates/cert_io.h"
#include "core/services/object_stream.h"
#include "streams/stream.h"
#include "tests/certificates/io_test_support.h"

namespace qv::iotest {
namespace {

// Imports certificate, CRL and chain fixtures, exports them again and checks the result byte for
// byte, by its PEM heading or through the openssl command line. Most tests go through exportAs,
// which sends the kernel's export message twice, once for the size and once for the data. The
// stream and size tests call the export functions directly, to reach the stream position and the
// buffer limits. importFile notes each handle in handles_, and TearDown later drops those
// references. SetUp skips the tests when a certificate object can't be created yet.
class IoExport : public LibraryTest {
 protected:
  // A throwaway object shows whether certificates can be created. NOTAVAIL alone leads to a skip;
  // another creation error lets the test run and fail on its own, so a real fault isn't hidden.
  void SetUp() override {
    LibraryTest::SetUp();
    CertificateInfo* probe = nullptr;
    if (createCertificateInfo(&probe, DEFAULT_USER_HANDLE, QUIL_CERTTYPE_CERTIFICATE) ==
        QUIL_ERROR_NOTAVAIL) {
      GTEST_SKIP() << "the certificate object isn't built yet";
    }
    if (probe != nullptr) {
      // The attribute message takes its value by address, so the zero needs a variable.
      int32_t zero = 0;
      (void)krnlSendNotifier(probe->objectHandle, internalMessage(MSG_DESTROY));
      (void)krnlSendMessage(probe->objectHandle, internalMessage(MSG_SET_ATTRIBUTE), &zero,
                            QUIL_IATTR_STATUS);
    }
  }
  // Giving up the references here means a test that an ASSERT ends early still lets go of its
  // imports. It has to come before the base class tears down.
  void TearDown() override {
    for (const int32_t handle : handles_) {
      (void)krnlSendNotifier(handle, internalMessage(MSG_DEC_REFCOUNT));
    }
    LibraryTest::TearDown();
  }
  int32_t importFile(const std::string& name) {
    const Bytes data = object(name);
    int32_t handle = -1;
    // The last argument, type 0, leaves the type to be detected from the data, so this one helper
    // serves certificates, CRLs and chains.
    EXPECT_EQ(importCert(data.data(), static_cast<int32_t>(data.size()), &handle,
                         DEFAULT_USER_HANDLE, 0, nullptr, 0, 0, 0),
              QUIL_OK)
        << name;
    handles_.push_back(handle);
    return handle;
  }
  static int32_t exportAs(int32_t handle, int32_t format, Bytes* out) {
    // A null pointer with length 0 makes the first message a size query, which comes back in
    // msg.length.
    MessageData msg{nullptr, 0};
    int32_t status = krnlSendMessage(handle, internalMessage(MSG_CERT_EXPORT), &msg, format);
    if (statusError(status)) return status;
    // A non-null buffer under 256 bytes is refused as a bad argument, so a short export still gets
    // 256. An export of 180 bytes, say, is written into 256 and cut back to 180 below.
    out->assign(static_cast<size_t>(msg.length < 256 ? 256 : msg.length), 0);
    const int32_t size = msg.length;
    setMessageData(&msg, out->data(), static_cast<int32_t>(out->size()));
    status = krnlSendMessage(handle, internalMessage(MSG_CERT_EXPORT), &msg, format);
    // A second pass that reports another length than the first becomes an error, so each test
    // using this helper also checks that the size query was right.
    if (statusOK(status) && msg.length != size) return QUIL_ERROR_INTERNAL;
    out->resize(static_cast<size_t>(msg.length));
    return status;
  }
  // openssl's reading of what was written, through a file.
  static std::string opensslOn(const Bytes& data, const std::string& command, int* status) {
    // The same file name serves each call, so the next call overwrites the data of the last one.
    const std::string path = objectDir() + "/export.tmp";
    writeFile(path, data);
    // Sending stderr to the same string puts openssl's complaint into the failure text. It also
    // means that a mere warning would spoil the byte comparisons of the callers that ask for DER.
    return runCommand(command + " -in " + path + " 2>&1", status);
  }
  std::vector<int32_t> handles_;
};

TEST_F(IoExport, CertificateFormats) {
  const int32_t cert = importFile("v3.der");
  const Bytes der = object("v3.der");
  Bytes out;
  ASSERT_EQ(exportAs(cert, QUIL_CERTFORMAT_CERTIFICATE, &out), QUIL_OK);
  // The fixture is DER already, so this format has to return the imported bytes unchanged.
  EXPECT_EQ(out, der);
  for (const int32_t format :
       {QUIL_CERTFORMAT_TEXT_CERTIFICATE, QUIL_CERTFORMAT_TEXT_CERTIFICATE_ALT}) {
    ASSERT_EQ(exportAs(cert, format, &out), QUIL_OK);
    const std::string text(out.begin(), out.end());
    // Searching backwards from position 0 can match nowhere but at the start, so this is a prefix
    // test. It also insists on CR LF after the heading.
    EXPECT_EQ(text.rfind("-----BEGIN CERTIFICATE-----\r\n", 0), 0u);
    int status = 0;
    const std::string reread = opensslOn(out, "openssl x509 -outform DER", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Bytes(reread.begin(), reread.end()), der);
  }
  // PKCS #7 in DER and under PKCS7 lines, listed by openssl.
  for (const int32_t format : {QUIL_CERTFORMAT_CERTCHAIN, QUIL_CERTFORMAT_TEXT_CERTCHAIN,
                               QUIL_CERTFORMAT_TEXT_CERTCHAIN_ALT}) {
    ASSERT_EQ(exportAs(cert, format, &out), QUIL_OK) << format;
    const bool text = format != QUIL_CERTFORMAT_CERTCHAIN;
    if (text) {
      EXPECT_EQ(std::string(out.begin(), out.end()).rfind("-----BEGIN PKCS7-----\r\n", 0), 0u);
    }
    int status = 0;
    const std::string listed = opensslOn(
        out, std::string("openssl pkcs7 -print_certs -noout -inform ") + (text ? "PEM" : "DER"),
        &status);
    EXPECT_EQ(status, 0) << listed;
    // The spaces around the equals sign belong to openssl's way of printing names, so the match
    // depends on that layout.
    EXPECT_NE(listed.find("CN = Leaf"), std::string::npos) << listed;
  }
}

// The stream helper writes the export in place, or only counts it on a null stream.
TEST_F(IoExport, IntoStreams) {
  const int32_t cert = importFile("v3.der");
  const Bytes der = object("v3.der");
  Stream stream;
  sMemNullOpen(&stream);
  ASSERT_EQ(exportCertToStream(&stream, cert, QUIL_CERTFORMAT_CERTIFICATE), QUIL_OK);
  EXPECT_EQ(stell(&stream), static_cast<int32_t>(der.size()));
  (void)sMemClose(&stream);
  // With ten bytes to spare, the position after the export shows the length written and can't be
  // mistaken for the end of the buffer.
  Bytes buffer(der.size() + 10);
  sMemOpen(&stream, buffer.data(), static_cast<int32_t>(buffer.size()));
  ASSERT_EQ(exportCertToStream(&stream, cert, QUIL_CERTFORMAT_CERTIFICATE), QUIL_OK);
  EXPECT_EQ(stell(&stream), static_cast<int32_t>(der.size()));
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<long>(der.size())), der);
  (void)sMemDisconnect(&stream);
}

TEST_F(IoExport, SizesAndShortBuffers) {
  const int32_t cert = importFile("v3.der");
  void* objectPtr = nullptr;
  // exportCert takes the object itself rather than a handle, so the object stays acquired until
  // the last direct call is done.
  ASSERT_EQ(krnlAcquireObject(cert, OBJTYPE_CERTIFICATE, &objectPtr, QUIL_ERROR_INTERNAL), QUIL_OK);
  const auto* certInfo = static_cast<const CertificateInfo*>(objectPtr);
  for (const int32_t format : {QUIL_CERTFORMAT_CERTIFICATE, QUIL_CERTFORMAT_TEXT_CERTIFICATE,
                               QUIL_CERTFORMAT_CERTCHAIN, QUIL_CERTFORMAT_TEXT_CERTCHAIN}) {
    int32_t size = 0;
    ASSERT_EQ(exportCert(nullptr, 0, &size, format, certInfo), QUIL_OK) << format;
    // The filler 0xEE differs from the first byte of DER (0x30) and of PEM (a dash), so a write at
    // the start shows. The eight extra bytes catch an overrun: for a size of 800, byte 800 must
    // still be 0xEE.
    Bytes buffer(static_cast<size_t>(size) + 8, 0xEE);
    int32_t length = 0;
    // One byte short is an overflow that leaves nothing written.
    EXPECT_EQ(exportCert(buffer.data(), size - 1, &length, format, certInfo), QUIL_ERROR_OVERFLOW);
    // This has to be looked at before the full-size export below, which overwrites the byte.
    EXPECT_EQ(buffer[0], 0xEE);
    EXPECT_EQ(exportCert(buffer.data(), size, &length, format, certInfo), QUIL_OK);
    EXPECT_EQ(length, size) << format;
    EXPECT_EQ(buffer[static_cast<size_t>(size)], 0xEE);
  }
  int32_t length = 0;
  Bytes small(255);
  // A real buffer of 255 bytes is an argument error, not an overflow. The loop above therefore
  // relies on exports of at least 257 bytes, whose size less one still passes this check.
  EXPECT_EQ(exportCert(small.data(), 255, &length, QUIL_CERTFORMAT_CERTIFICATE, certInfo),
            QUIL_ERROR_INTERNAL);
  // Null asks for the size just when the length is 0 too; null with 300 is refused.
  EXPECT_EQ(exportCert(nullptr, 300, &length, QUIL_CERTFORMAT_CERTIFICATE, certInfo),
            QUIL_ERROR_INTERNAL);
  EXPECT_EQ(exportCert(nullptr, 0, &length, 11, certInfo), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(krnlReleaseObject(cert), QUIL_OK);
}

TEST_F(IoExport, CrlAndChainForms) {
  const int32_t crl = importFile("crl.der");
  Bytes out;
  // A CRL has no certificate chain to export.
  EXPECT_LT(exportAs(crl, QUIL_CERTFORMAT_CERTCHAIN, &out), 0);
  EXPECT_LT(exportAs(crl, QUIL_CERTFORMAT_TEXT_CERTCHAIN, &out), 0);
  // Its PEM form is one that peers read.
  ASSERT_EQ(exportAs(crl, QUIL_CERTFORMAT_TEXT_CERTIFICATE, &out), QUIL_OK);
  // The heading has to name a CRL, although the format asked for is the same one that gives a
  // certificate its CERTIFICATE lines.
  EXPECT_EQ(std::string(out.begin(), out.end()).rfind("-----BEGIN X509 CRL-----\r\n", 0), 0u);
  int status = 0;
  const std::string reread = opensslOn(out, "openssl crl -outform DER", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Bytes(reread.begin(), reread.end()), object("crl.der"));

  // A chain in a text format is its leaf under the certificate lines.
  const int32_t chain = importFile("chain.p7b");
  ASSERT_EQ(exportAs(chain, QUIL_CERTFORMAT_TEXT_CERTIFICATE, &out), QUIL_OK);
  EXPECT_EQ(std::string(out.begin(), out.end()).rfind("-----BEGIN CERTIFICATE-----\r\n", 0), 0u);
  const std::string leaf = opensslOn(out, "openssl x509 -outform DER", &status);
  // The leaf in the chain is the same certificate as v3.der, so the comparison shows which member
  // was picked.
  EXPECT_EQ(Bytes(leaf.begin(), leaf.end()), object("v3.der"));
  ASSERT_EQ(exportAs(chain, QUIL_CERTFORMAT_CERTCHAIN, &out), QUIL_OK);
  const std::string listed =
      opensslOn(out, "openssl pkcs7 -print_certs -noout -inform DER", &status);
  EXPECT_NE(listed.find("CN = Leaf"), std::string::npos) << listed;
  // Finding the issuer beside the leaf shows that the whole chain was written, where the text
  // format above gave the leaf alone.
  EXPECT_NE(listed.find("CN = Test CA"), std::string::npos) << listed;
}

}  // namespace
}  // namespace qv::iotest
