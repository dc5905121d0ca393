// OCSP requests written here: openssl reads them with their 16-byte nonce, fresh in every
// encoding, and without a requestorName when unsigned.
#include <cstring>

#include "certificates/cert_io.h"
#include "certificates/checks.h"
#include "streams/stream.h"
#include "tests/certificates/io_test_support.h"

namespace qv::iotest {
namespace {

// Builds an OCSP request for a leaf and its CA and checks how it is encoded. encodeBody runs the
// request's writer directly on the acquired object, and two runs have to agree in size but not in
// content. The same object is then sealed without a signature, written to a file and printed by
// openssl, whose text is searched for the nonce, the serial number and a requestor name. SetUp
// skips all this when such an object can't be created.
class IoOcsp : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    int probe = -1;
    if (quilCreateCert(&probe, QUIL_UNUSED, QUIL_CERTTYPE_OCSP_REQUEST) != 0) {
      GTEST_SKIP() << "certificate objects can't be created yet";
    }
    (void)quilDestroyCert(probe);
  }
  static int importFile(const std::string& name) {
    const Bytes data = object(name);
    int handle = -1;
    EXPECT_EQ(quilImportCert(data.data(), static_cast<int>(data.size()), QUIL_UNUSED, &handle), 0)
        << name;
    return handle;
  }
  // One encoding of the request's body through its writer, both passes.
  static Bytes encodeBody(CertificateInfo* certInfo) {
    const WriteCertFunction writer = getCertWriteFunction(QUIL_CERTTYPE_OCSP_REQUEST);
    Stream stream;
    // The null stream just counts. The buffer below is then exactly that long, so a second pass
    // that needed more room would fail.
    sMemNullOpen(&stream);
    EXPECT_EQ(writer(&stream, certInfo, nullptr, QUIL_UNUSED), QUIL_OK);
    const int32_t size = stell(&stream);
    (void)sMemClose(&stream);
    Bytes body(static_cast<size_t>(size));
    sMemOpen(&stream, body.data(), size);
    EXPECT_EQ(writer(&stream, certInfo, nullptr, QUIL_UNUSED), QUIL_OK);
    // The passes can agree although the nonce is renewed, because its length is fixed.
    EXPECT_EQ(stell(&stream), size);
    (void)sMemDisconnect(&stream);
    return body;
  }
};

TEST_F(IoOcsp, NonceFreshInEachEncoding) {
  const int ca = importFile("ca.der");
  const int leaf = importFile("v3.der");
  int request = -1;
  ASSERT_EQ(quilCreateCert(&request, QUIL_UNUSED, QUIL_CERTTYPE_OCSP_REQUEST), 0);
  // OCSP names a certificate by its serial number and by hashes of its issuer's name and key, so
  // the CA's certificate is needed beside the leaf.
  ASSERT_EQ(quilSetAttribute(request, QUIL_ATTR_CERT_CACERTIFICATE, ca), 0);
  ASSERT_EQ(quilSetAttribute(request, QUIL_ATTR_CERT_CERTIFICATE, leaf), 0);
  void* objectPtr = nullptr;
  ASSERT_EQ(krnlAcquireObject(request, OBJTYPE_CERTIFICATE, &objectPtr, QUIL_ERROR_INTERNAL), 0);
  auto* certInfo = static_cast<CertificateInfo*>(objectPtr);
  const Bytes first = encodeBody(certInfo);
  const Bytes second = encodeBody(certInfo);
  // Equal sizes are settled first, so that the difference below can't come from a longer or
  // shorter encoding.
  ASSERT_EQ(first.size(), second.size());
  EXPECT_NE(first, second);  // only the nonce differs
  // Sealed unsigned: OCSPRequest { TBSRequest }.
  EXPECT_EQ(createSignedObject(certInfo, nullptr, QUIL_UNUSED, 0, 0, 0, true), QUIL_OK);
  // The encoding belongs to the object, so it's copied before the release.
  const Bytes der(certInfo->encodedObject, certInfo->encodedObject + certInfo->encodedObjectLength);
  EXPECT_EQ(krnlReleaseObject(request), 0);
  writeFile(objectDir() + "/io_ocsp_req.der", der);
  int status = 0;
  const std::string text =
      runCommand("openssl ocsp -reqin " + objectDir() + "/io_ocsp_req.der -req_text 2>&1", &status);
  EXPECT_EQ(status, 0) << text;
  EXPECT_NE(text.find("OCSP Nonce"), std::string::npos) << text;
  EXPECT_NE(text.find("Serial Number: 0123456789ABCDEF"), std::string::npos) << text;
  EXPECT_EQ(text.find("Requestor Name"), std::string::npos) << text;
  // The nonce is an OCTET STRING of 16 bytes inside the extension's value.
  const size_t at = text.find("OCSP Nonce");
  ASSERT_NE(at, std::string::npos);
  // The window of 120 characters keeps the search near the nonce, as 0410 could also turn up in a
  // hash elsewhere in the text. 04 is the OCTET STRING tag and 10 the length, hex for 16.
  const std::string line = text.substr(at, 120);
  EXPECT_NE(line.find("0410"), std::string::npos) << line;
  for (const int handle : {request, ca, leaf}) (void)quilDestroyCert(handle);
}

}  // namespace
}  // namespace qv::iotest
