// Copies between records filled directly: CRL entries and revocation requests from certificates
// (serial sign kept), RTCS requests, responses made from requests, and requests that haven't
// proven their key.
#include <cstring>

#include "certificates/components.h"
#include "certificates/copy_internal.h"
#include "certificates/entries_internal.h"
#include "tests/certificates/components_support.h"

namespace {

using comptest::Bytes;
using comptest::der;
using comptest::seq;
using comptest::TestRecord;

// Encodes a Name with a single RDN: OID 55 04 03 is commonName and tag 0x0C a UTF8String. For
// "Leaf" the bytes are 30 0F 31 0D 30 0B 06 03 55 04 03 0C 04 and then the four letters.
Bytes nameOf(const char* cn) {
  return seq({der(0x31, seq({der(0x06, {0x55, 0x04, 0x03}),
                             der(0x0C, Bytes(cn, cn + std::strlen(cn)))}))});
}

// A certificate record with just the fields the copy functions are tested on. The info pointers
// borrow buffers held in the record, so it has to stay alive for as long as a copy may read them.
struct SourceCert {
  TestRecord record{QUIL_CERTTYPE_CERTIFICATE};
  // The fill byte sets the encoded form apart from the serial, because nothing here derives one
  // from the other. Sources that must hash differently need different fills.
  SourceCert(const char* issuer, const Bytes& serial, uint8_t fill = 0x30) {
    record.setIssuerEncoding(nameOf(issuer));
    record.subjectDn = nameOf("Leaf");
    // The pointer is taken after the assignment above, since assigning to the vector may move its
    // storage. The same order holds for the encoded bytes below.
    record.info.subjectDnEncoding = record.subjectDn.data();
    record.info.subjectDnEncodingLength = static_cast<int32_t>(record.subjectDn.size());
    record.setSerial(serial);
    record.encoded.assign(80, fill);
    record.info.encodedObject = record.encoded.data();
    record.info.encodedObjectLength = 80;
  }
};

// Releases the names a copy allocated in the target. A target that received just one of them is
// fine, as free ignores null, and clearing both pointers leaves no dangling address in the record.
void freeCopies(TestRecord& record) {
  std::free(record.info.issuerDnCopy);
  std::free(record.info.subjectDnCopy);
  record.info.issuerDnCopy = record.info.subjectDnCopy = nullptr;
}

// Three sources run against one CRL, in an order that matters: the first copy gives the CRL its
// issuer name, and the later ones are held to that name and to the entries already listed.
TEST(ComponentsCopy, CrlEntriesFromCertificates) {
  TestRecord crl(QUIL_CERTTYPE_CRL);
  // The contents FF and 00 FF differ just by the sign octet, so a comparison that strips leading
  // zeros would take -1 and 255 for the same serial.
  SourceCert minusOne("Issuer A", {0xFF}), plus255("Issuer A", {0x00, 0xFF}),
      foreign("Issuer B", {0x05});
  ASSERT_EQ(qv::copyFromSource(&crl.info, &minusOne.record.info, QUIL_ATTR_CERT_CERTIFICATE, 5), 0);
  EXPECT_EQ(comptest::hex(Bytes(crl.info.issuerDnEncoding,
                                crl.info.issuerDnEncoding + crl.info.issuerDnEncodingLength)),
            comptest::hex(nameOf("Issuer A")));
  // currentRevocation points at the entry the copy has just added, which lets the test read it
  // without searching the list.
  const qv::RevocationInfo* entry = crl.part.rev.currentRevocation.get();
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(comptest::hex(Bytes(entry->id, entry->id + entry->idLength)), "ff");
  // 255 is another certificate than -1.
  EXPECT_EQ(qv::copyFromSource(&crl.info, &plus255.record.info, QUIL_ATTR_CERT_CERTIFICATE, 5), 0);
  // By now 255 is listed beside -1, so the refusal has to find the repeat among two entries.
  EXPECT_EQ(qv::copyFromSource(&crl.info, &minusOne.record.info, QUIL_ATTR_CERT_CERTIFICATE, 5),
            QUIL_ERROR_DUPLICATE);
  EXPECT_EQ(crl.info.errorLocus, QUIL_ATTR_CERT_CERTIFICATE);
  EXPECT_EQ(crl.info.errorType, QUIL_ERRTYPE_ATTR_PRESENT);
  // The serial 5 is new to this CRL, so the refusal comes from the issuer name, and the locus says
  // so.
  EXPECT_EQ(qv::copyFromSource(&crl.info, &foreign.record.info, QUIL_ATTR_CERT_CERTIFICATE, 5),
            QUIL_ERROR_INVALID);
  EXPECT_EQ(crl.info.errorLocus, QUIL_ATTR_CERT_ISSUERNAME);
  int count = 0;
  // Two of the four copies succeeded. The count shows that neither the duplicate nor the foreign
  // certificate left an entry behind.
  for (auto* e = crl.part.rev.revocations.get(); e != nullptr; e = e->next.get()) count++;
  EXPECT_EQ(count, 2);
  freeCopies(crl);

  // A source without its encoded form is refused.
  SourceCert unencoded("Issuer A", {0x07});
  // The length stays at 80, so the null pointer alone marks the certificate as not encoded.
  unencoded.record.info.encodedObject = nullptr;
  // A fresh CRL has no issuer and no entries, which rules out a name mismatch or a duplicate as
  // the cause of the refusal.
  TestRecord other(QUIL_CERTTYPE_CRL);
  EXPECT_EQ(qv::copyFromSource(&other.info, &unencoded.record.info, QUIL_ATTR_CERT_CERTIFICATE, 5),
            QUIL_ERROR_INTERNAL);
}

// A revocation request keeps its single serial in the request part instead of in an entry list.
// The redundant FF is dropped on the way in, yet the one that remains still reads as -1.
TEST(ComponentsCopy, RevocationRequestKeepsTheSerialsSign) {
  TestRecord request(QUIL_CERTTYPE_REVOCATION_REQUEST);
  SourceCert cert("Issuer A", {0xFF, 0xFF});  // BER-padded -1
  ASSERT_EQ(qv::copyFromSource(&request.info, &cert.record.info, QUIL_ATTR_CERT_CERTIFICATE, 5), 0);
  const qv::CertRequestInfo& part = request.part.request;
  EXPECT_EQ(comptest::hex(Bytes(part.serialNumber, part.serialNumber + part.serialNumberLength)),
            "ff");
  EXPECT_EQ(request.info.subjectDnEncodingLength, cert.record.info.subjectDnEncodingLength);
  // The request already names a certificate, so even the same one is refused, with INITED where a
  // list would answer DUPLICATE.
  EXPECT_EQ(qv::copyFromSource(&request.info, &cert.record.info, QUIL_ATTR_CERT_CERTIFICATE, 5),
            QUIL_ERROR_INITED);
  EXPECT_EQ(request.info.errorLocus, QUIL_ATTR_CERT_CERTIFICATE);
  freeCopies(request);
}

TEST(ComponentsCopy, RtcsRequestTakesTheCertificateHash) {
  TestRecord request(QUIL_CERTTYPE_RTCS_REQUEST);
  // Different fills give the two certificates different hashes. With equal fills the second copy
  // would look like a duplicate of the first.
  SourceCert first("Issuer A", {0x01}, 0x30), second("Issuer A", {0x02}, 0x31);
  ASSERT_EQ(qv::copyFromSource(&request.info, &first.record.info, QUIL_ATTR_CERT_CERTIFICATE, 5), 0);
  const qv::ValidityInfo* entry = request.part.val.currentValidity.get();
  ASSERT_NE(entry, nullptr);
  uint8_t hash[20];
  // The expected identifier is computed here over all 80 encoded bytes, independently of what the
  // copy stored.
  qv::hashData(hash, 20, first.record.encoded.data(), 80);
  EXPECT_EQ(std::memcmp(entry->data, hash, 20), 0);
  ASSERT_EQ(qv::copyFromSource(&request.info, &second.record.info, QUIL_ATTR_CERT_CERTIFICATE, 5),
            0);
  // The second certificate was added in between, so the repeat has to be found by its hash in the
  // list and not just against the latest entry.
  EXPECT_EQ(qv::copyFromSource(&request.info, &first.record.info, QUIL_ATTR_CERT_CERTIFICATE, 5),
            QUIL_ERROR_DUPLICATE);
  EXPECT_EQ(request.info.errorLocus, QUIL_ATTR_CERT_CERTIFICATE);
}

TEST(ComponentsCopy, ResponsesFromRequestsWithoutExtensions) {
  TestRecord ocspRequest(QUIL_CERTTYPE_OCSP_REQUEST);
  qv::RevocationInfo* entry = nullptr;
  // A SEQUENCE of twelve filler bytes, 14 bytes in all. The entry carries it as an identifier, and
  // its content has no meaning in this test.
  const Bytes certId = der(0x30, Bytes(12, 0x61));
  ASSERT_EQ(qv::addRevocationEntry(&ocspRequest.part.rev.revocations, &entry, 0, certId.data(),
                                   static_cast<int32_t>(certId.size()), false), 0);
  TestRecord ocspResponse(QUIL_CERTTYPE_OCSP_RESPONSE);
  ASSERT_EQ(qv::copyFromSource(&ocspResponse.info, &ocspRequest.info, qv::QUIL_IATTR_OCSPREQUEST,
                               QUIL_UNUSED), 0);
  const qv::RevocationInfo* copy = ocspResponse.part.rev.revocations.get();
  ASSERT_NE(copy, nullptr);
  // A copied entry starts out as unknown, so a response says nothing good about a certificate
  // until a status is set.
  EXPECT_EQ(copy->status, QUIL_OCSPSTATUS_UNKNOWN);
  EXPECT_EQ(ocspResponse.info.attributes.get(), nullptr);  // no nonce to carry
  // A response is made from one request only.
  EXPECT_EQ(qv::copyFromSource(&ocspResponse.info, &ocspRequest.info, qv::QUIL_IATTR_OCSPREQUEST,
                               QUIL_UNUSED), QUIL_ERROR_INTERNAL);

  TestRecord rtcsRequest(QUIL_CERTTYPE_RTCS_REQUEST);
  const Bytes hash(20, 0x62);
  ASSERT_EQ(qv::addValidityEntry(&rtcsRequest.part.val.validities, nullptr, hash.data(), 20), 0);
  // The request's entry is marked valid on purpose. The FALSE_WORD expected in the response then
  // proves that the status is reset and not carried over.
  rtcsRequest.part.val.validities.get()->status = qv::TRUE_WORD;
  TestRecord rtcsResponse(QUIL_CERTTYPE_RTCS_RESPONSE);
  ASSERT_EQ(qv::copyFromSource(&rtcsResponse.info, &rtcsRequest.info, qv::QUIL_IATTR_RTCSREQUEST,
                               QUIL_UNUSED), 0);
  ASSERT_NE(rtcsResponse.part.val.validities.get(), nullptr);
  EXPECT_EQ(rtcsResponse.part.val.validities.get()->extStatus, QUIL_CERTSTATUS_UNKNOWN);
  EXPECT_EQ(rtcsResponse.part.val.validities.get()->status, qv::FALSE_WORD);
}

TEST(ComponentsCopy, UnprovenRequestCopiesNothing) {
  TestRecord request(QUIL_CERTTYPE_PKCS10_REQUEST);
  // The shape of a SubjectPublicKeyInfo: an algorithm with OID 1.2.3 and a BIT STRING with no
  // unused bits and two bytes of data. It is no usable key, so no signature can be proven with it.
  const Bytes spki = seq({seq({der(0x06, {0x2A, 0x03})}), der(0x03, {0x00, 0x01, 0x02})});
  request.info.keyInfo = spki.data();
  request.info.keyInfoLength = static_cast<int32_t>(spki.size());
  qv::certSetFlag(&request.info, qv::CERTFLAG_KEY_AS_DATA);
  TestRecord cert(QUIL_CERTTYPE_CERTIFICATE);
  const int32_t status =
      qv::copyFromSource(&cert.info, &request.info, QUIL_ATTR_CERT_CERTREQUEST, QUIL_UNUSED);
  // Until its signature is checked (here: no checker yet, or a bad signature) nothing is taken.
  EXPECT_LT(status, 0);
  EXPECT_EQ(cert.info.errorLocus, QUIL_ATTR_CERT_CERTREQUEST);
  // The key and the subject are both still empty, so the refusal came before the first field was
  // written and the certificate can still be filled from elsewhere.
  EXPECT_EQ(cert.info.keyInfo, nullptr);
  EXPECT_EQ(cert.info.subjectDn.get(), nullptr);
}

TEST(ComponentsCopy, PublicKeyFromARequestIsDataOnly) {
  TestRecord request(QUIL_CERTTYPE_CRMF_REQUEST);
  const Bytes spki = seq({seq({der(0x06, {0x2A, 0x03})}), der(0x03, {0x00, 0x01, 0x02})});
  request.info.keyInfo = spki.data();
  request.info.keyInfoLength = static_cast<int32_t>(spki.size());
  // Just a number that has to come through the copy unchanged.
  request.info.keyAlgorithm = 101;
  TestRecord cert(QUIL_CERTTYPE_CERTIFICATE);
  // QUIL_UNUSED in place of a context makes the source record supply the key.
  ASSERT_EQ(qv::copyPublicKeyInfo(&cert.info, QUIL_UNUSED, &request.info), 0);
  EXPECT_EQ(cert.info.keyContext, -1);
  EXPECT_TRUE(qv::certHasFlag(&cert.info, qv::CERTFLAG_KEY_AS_DATA));
  // The certificate holds its own copy of the key bytes, so it doesn't depend on the request's
  // buffer staying alive.
  EXPECT_NE(cert.info.keyInfo, spki.data());
  EXPECT_EQ(cert.info.keyAlgorithm, 101);
  EXPECT_EQ(qv::copyPublicKeyInfo(&cert.info, QUIL_UNUSED, &request.info), QUIL_ERROR_INITED);
  EXPECT_EQ(cert.info.errorLocus, QUIL_ATTR_CERT_SUBJECTPUBLICKEYINFO);
}

}  // namespace

namespace {

// The rule is a bitwise overlap: 0x20 and 0x01 share no bit and pass, while 0x21 and 0x01 share
// 0x01 and conflict.
TEST(ComponentsCopy, TemplateConflictsOnlyOnSharedKeyUsageBits) {
  comptest::LibraryScope library;
  int32_t locus = 0, type = 0;
  struct Case {
    const char* name;
    int32_t templateUsage, targetUsage;
    bool conflict;
  };
  const Case cases[] = {
      {"keyCertSign over digitalSignature", 0x20, 0x01, false},
      {"digitalSignature over digitalSignature", 0x01, 0x01, true},
      {"overlapping sets", 0x21, 0x01, true},
  };
  for (const Case& c : cases) {
    // Fresh records in each round keep the error fields of one case from being mistaken for the
    // result of the next.
    TestRecord templ(QUIL_CERTTYPE_CERTIFICATE), cert(QUIL_CERTTYPE_CERTIFICATE);
    const int32_t added = qv::addAttributeField(&templ.info.attributes, QUIL_ATTR_EXT_KEYUSAGE, 0,
                                                c.templateUsage, 0, &locus, &type);
    if (added == QUIL_ERROR_NOTAVAIL) GTEST_SKIP() << "attribute list not available yet";
    ASSERT_EQ(added, 0);
    ASSERT_EQ(qv::addAttributeField(&cert.info.attributes, QUIL_ATTR_EXT_KEYUSAGE, 0,
                                    c.targetUsage, 0, &locus, &type), 0);
    const int32_t status =
        qv::copyFromSource(&cert.info, &templ.info, qv::QUIL_IATTR_CERTTEMPLATE, QUIL_UNUSED);
    if (c.conflict) {
      EXPECT_EQ(status, QUIL_ERROR_INVALID) << c.name;
      EXPECT_EQ(cert.info.errorLocus, QUIL_ATTR_EXT_KEYUSAGE) << c.name;
      EXPECT_EQ(cert.info.errorType, QUIL_ERRTYPE_ATTR_VALUE) << c.name;
    } else {
      // Past the template the certificate's own name is checked (which it lacks here).
      EXPECT_NE(cert.info.errorLocus, QUIL_ATTR_EXT_KEYUSAGE) << c.name;
    }
    // Read back in both outcomes: even without a conflict, 0x20 isn't merged into the target's
    // 0x01, because the copy stops later on the missing name.
    int32_t usage = 0;
    EXPECT_EQ(qv::getAttributeFieldValue(cert.info.attributes, QUIL_ATTR_EXT_KEYUSAGE, 0, &usage),
              0);
    EXPECT_EQ(usage, c.targetUsage) << c.name;  // neither object changes
  }
}

TEST(ComponentsCopy, KeyFromAContextIsDataOnly) {
  comptest::LibraryScope library;
  ASSERT_TRUE(library.running);
  int context = -1;
  ASSERT_EQ(quilCreateContext(&context, QUIL_UNUSED, QUIL_ALGO_RSA), 0);
  ASSERT_EQ(quilSetAttributeString(context, QUIL_ATTR_CTX_LABEL, "copy", 4), 0);
  ASSERT_EQ(quilSetAttribute(context, QUIL_ATTR_CTX_KEYSIZE, 128), 0);
  ASSERT_EQ(quilGenerateKey(context), 0);
  TestRecord cert(QUIL_CERTTYPE_CERTIFICATE);
  ASSERT_EQ(qv::copyPublicKeyInfo(&cert.info, context, nullptr), 0);
  EXPECT_EQ(cert.info.keyContext, -1);
  EXPECT_TRUE(qv::certHasFlag(&cert.info, qv::CERTFLAG_KEY_AS_DATA));
  EXPECT_EQ(cert.info.keyAlgorithm, QUIL_ALGO_RSA);
  EXPECT_EQ(qv::copyPublicKeyInfo(&cert.info, context, nullptr), QUIL_ERROR_INITED);
  // Destroyed before the key bytes are used below, so that bytes still owned by the context would
  // show up as a failure.
  EXPECT_EQ(quilDestroyContext(context), 0);
  // The key's data outlives the context and is a SubjectPublicKeyInfo openssl reads.
  ASSERT_NE(cert.info.keyInfo, nullptr);
  comptest::TempDir dir;
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before openssl opens it.
  std::ofstream(dir.file("spki.der"), std::ios::binary)
      .write(reinterpret_cast<const char*>(cert.info.keyInfo), cert.info.keyInfoLength);
  EXPECT_EQ(dir.run("openssl pkey -pubin -inform DER -in spki.der -noout"), 0);
  TestRecord crl(QUIL_CERTTYPE_CRL);
  EXPECT_EQ(qv::copyPublicKeyInfo(&crl.info, context, nullptr), QUIL_ERROR_INTERNAL);
}

}  // namespace
