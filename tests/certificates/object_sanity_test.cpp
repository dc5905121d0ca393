// The record invariants: each case breaks one of them on a freshly made record and the check
// must notice; the record is put back before the next.
#include <functional>

#include "certificates/entries.h"
#include "object_test_support.h"

namespace qv {
namespace objtest {
namespace {

using ObjectSanity = CertObjects;

// One row of the table: breakIt gets a sound record of the given type and must leave it in a state
// that sanityCheckCert refuses. It may set several fields, but only so that a single rule is
// violated; what is printed when a check goes the wrong way.
struct Case {
  const char* what;
  int32_t type;
  std::function<void(CertificateInfo*)> breakIt;
};

// Finds the per-type part by asking the accessors in turn; the first that answers with a pointer
// decides the size. This relies on an accessor returning null for a record whose type is not its
// own. A result of 0 means no accessor found a part, and the caller then has nothing to save or
// restore.
size_t partSize(const CertificateInfo* record) {
  if (certCertInfo(record) != nullptr) return sizeof(CertCertInfo);
  if (certRequestInfo(record) != nullptr) return sizeof(CertRequestInfo);
  if (certRevInfo(record) != nullptr) return sizeof(CertRevInfo);
  if (certValInfo(record) != nullptr) return sizeof(CertValInfo);
  if (certPkiUserInfo(record) != nullptr) return sizeof(CertPkiUserInfo);
  return 0;
}

// Encoding and name buffers a case points into; they outlive the records' use of them.
uint8_t encoding[256];
// A separate array, so a pointer to it can never fall inside encoding. Cases use it both as a
// valid copy and as a wrong place.
uint8_t elsewhere[64];

// Several rows sit right beside a value that WellPlacedPartsPass accepts, so moving a limit in the
// check means changing both tests.
TEST_F(ObjectSanity, EachBrokenInvariantIsCaught) {
  constexpr int32_t CERT = QUIL_CERTTYPE_CERTIFICATE;
  const Case cases[] = {
      {"type 0", CERT, [](CertificateInfo* r) { r->type = 0; }},
      {"type 17", CERT, [](CertificateInfo* r) { r->type = 17; }},
      {"flags without complement", CERT, [](CertificateInfo* r) { r->flags.check = 0; }},
      {"flags 64", CERT, [](CertificateInfo* r) { r->flags.set(64); }},
      {"version 4", CERT, [](CertificateInfo* r) { r->version = 4; }},
      {"encoding without length", CERT, [](CertificateInfo* r) { r->encodedObject = encoding; }},
      {"length without encoding", CERT, [](CertificateInfo* r) { r->encodedObjectLength = 48; }},
      {"encoding of 47 bytes", CERT,
       [](CertificateInfo* r) {
         // Pointer and length are set together because either one alone is already refused by the
         // two rows above; here only the size can be at fault.
         r->encodedObject = encoding;
         r->encodedObjectLength = 47;
       }},
      {"subject head broken", CERT, [](CertificateInfo* r) { r->subjectDn.word.check = 0; }},
      {"issuer head broken", CERT, [](CertificateInfo* r) { r->issuerDn.word.check = 0; }},
      {"attribute head broken", CERT, [](CertificateInfo* r) { r->attributes.word.check = 0; }},
      {"key context 1", CERT, [](CertificateInfo* r) { r->keyContext = 1; }},
      {"key context 1024", CERT, [](CertificateInfo* r) { r->keyContext = 1024; }},
      {"key algorithm 99", CERT, [](CertificateInfo* r) { r->keyAlgorithm = 99; }},
      {"key info of 30 bytes", CERT,
       [](CertificateInfo* r) {
         // Copy and pointer agree, so the placement is acceptable and the length of 30 is what
         // must be refused.
         r->keyInfoCopy = elsewhere;
         r->keyInfo = elsewhere;
         r->keyInfoLength = 30;
       }},
      {"key info length without key info", CERT, [](CertificateInfo* r) { r->keyInfoLength = 40; }},
      {"key info outside encoding and copy", CERT,
       [](CertificateInfo* r) {
         // keyInfoCopy stays null, so a key info pointing at elsewhere lies neither in the
         // 128-byte encoding nor in a copy.
         r->encodedObject = encoding;
         r->encodedObjectLength = 128;
         r->keyInfo = elsewhere;
         r->keyInfoLength = 40;
       }},
      {"subject encoding of 12 bytes", CERT,
       [](CertificateInfo* r) {
         // Placed properly as a copy, which leaves the length as the only fault. The passing test
         // has a name of 13 bytes, one more than this.
         r->subjectDnCopy = elsewhere;
         r->subjectDnEncoding = elsewhere;
         r->subjectDnEncodingLength = 12;
       }},
      {"subject length without encoding or name", CERT,
       [](CertificateInfo* r) { r->subjectDnEncodingLength = 20; }},
      {"issuer copy without length", CERT, [](CertificateInfo* r) { r->issuerDnCopy = elsewhere; }},
      {"issuer running past the encoding", CERT,
       [](CertificateInfo* r) {
         r->encodedObject = encoding;
         r->encodedObjectLength = 64;
         // The start is inside the encoding but the end is not: 40 + 30 = 70, past the 64 bytes
         // available.
         r->issuerDnEncoding = encoding + 40;
         r->issuerDnEncodingLength = 30;
       }},
      {"encoding too short for its subject and key", CERT,
       [](CertificateInfo* r) {
         r->encodedObject = encoding;
         r->encodedObjectLength = 64;
         // Both parts lie inside the encoding and don't overlap: the subject covers bytes 0 to 19
         // and the key 20 to 50. Bounds alone would let this through; the refusal has to come from
         // 64 bytes being too few for an object holding both.
         r->subjectDnEncoding = encoding;
         r->subjectDnEncodingLength = 20;
         r->keyInfo = encoding + 20;
         r->keyInfoLength = 31;
       }},
      {"object handle 1", CERT, [](CertificateInfo* r) { r->objectHandle = 1; }},
      {"owner 0", CERT, [](CertificateInfo* r) { r->ownerHandle = 0; }},
      {"per-type part missing", CERT, [](CertificateInfo* r) { r->typeInfo.set(nullptr); }},
      {"per-type part on a PKCS #10 request", QUIL_CERTTYPE_PKCS10_REQUEST,
       [](CertificateInfo* r) { r->typeInfo.set(elsewhere); }},
      {"serial length 65", CERT,
       [](CertificateInfo* r) { certCertInfo(r)->serialNumberLength = 65; }},
      {"serial length without serial", CERT,
       [](CertificateInfo* r) { certCertInfo(r)->serialNumberLength = 4; }},
      {"short serial outside the inline buffer", CERT,
       [](CertificateInfo* r) {
         // 32 bytes still belong in the record's own serialNumberBuffer, so the same length is
         // refused when the pointer leads elsewhere.
         certCertInfo(r)->serialNumber = elsewhere;
         certCertInfo(r)->serialNumberLength = 32;
       }},
      {"long serial in the inline buffer", CERT,
       [](CertificateInfo* r) {
         CertCertInfo* cert = certCertInfo(r);
         // The opposite side of that limit: 33 bytes is one too many for the inline buffer.
         cert->serialNumber = cert->serialNumberBuffer;
         cert->serialNumberLength = 33;
       }},
      {"check level 5", CERT, [](CertificateInfo* r) { certCertInfo(r)->maxCheckLevel = 5; }},
      {"chain of 8", QUIL_CERTTYPE_CERTCHAIN,
       [](CertificateInfo* r) { certCertInfo(r)->chainEnd = 8; }},
      {"cursor beyond the chain", QUIL_CERTTYPE_CERTCHAIN,
       [](CertificateInfo* r) { certCertInfo(r)->chainPos = 1; }},
      {"cursor -2", QUIL_CERTTYPE_CERTCHAIN,
       [](CertificateInfo* r) { certCertInfo(r)->chainPos = -2; }},
      {"hash algorithm 300", CERT,
       [](CertificateInfo* r) { certCertInfo(r)->hashAlgorithm = 300; }},
      {"request from RA not a boolean", QUIL_CERTTYPE_CRMF_REQUEST,
       [](CertificateInfo* r) { certRequestInfo(r)->requestFromRa = 1; }},
      {"revocation request serial without length", QUIL_CERTTYPE_REVOCATION_REQUEST,
       [](CertificateInfo* r) {
         // The pointer is the right one for a short serial, but the length is still 0, and the two
         // must be set together.
         certRequestInfo(r)->serialNumber = certRequestInfo(r)->serialNumberBuffer;
       }},
      {"URL of 11 bytes", QUIL_CERTTYPE_CRL,
       [](CertificateInfo* r) {
         certRevInfo(r)->responderUrl = reinterpret_cast<char*>(elsewhere);
         certRevInfo(r)->responderUrlLength = 11;
       }},
      {"URL length without URL", QUIL_CERTTYPE_RTCS_REQUEST,
       [](CertificateInfo* r) { certValInfo(r)->responderUrlLength = 20; }},
      {"signer certificates 3", QUIL_CERTTYPE_OCSP_REQUEST,
       [](CertificateInfo* r) { certRevInfo(r)->signerCertsIncluded = 3; }},
      {"OCSP hash algorithm 199", QUIL_CERTTYPE_OCSP_RESPONSE,
       [](CertificateInfo* r) { certRevInfo(r)->hashAlgorithm = 199; }},
      {"revocation list head broken", QUIL_CERTTYPE_CRL,
       [](CertificateInfo* r) { certRevInfo(r)->revocations.word.check = 0; }},
      {"validity cursor broken", QUIL_CERTTYPE_RTCS_RESPONSE,
       [](CertificateInfo* r) { certValInfo(r)->currentValidity.word.check = 0; }},
      {"response type 3", QUIL_CERTTYPE_RTCS_RESPONSE,
       [](CertificateInfo* r) { certValInfo(r)->responseType = 3; }},
      {"RA flag not a boolean", QUIL_CERTTYPE_PKIUSER,
       [](CertificateInfo* r) { certPkiUserInfo(r)->isRa = 2; }},
  };
  for (const Case& c : cases) {
    // A new object for each row, of the row's own type. The guard holds it until the end of the
    // iteration, so the damage is undone before the object is let go.
    HeldCert record(create(c.type));
    ASSERT_TRUE(record.held());
    // Without this baseline, a record that was refused from the start would make the expected
    // failure below meaningless.
    ASSERT_TRUE(sanityCheckCert(record.get())) << c.what;
    // Put back afterwards: tear-down destroys the record and must not free the stand-ins.
    const CertificateInfo saved = *record.get();
    // Fetched before the break, because one row sets typeInfo to null and another redirects it;
    // the restore needs the original address.
    auto* part = static_cast<uint8_t*>(record->typeInfo.get());
    const size_t size = partSize(record.get());
    // Copying the record copies only its pointer to the part, so the part's bytes need their own
    // backup. With no part this is an empty range.
    Bytes savedPart(part, part + size);
    c.breakIt(record.get());
    EXPECT_FALSE(sanityCheckCert(record.get())) << c.what;
    *record.get() = saved;
    // Rows that reach through certCertInfo and its siblings change the part, not the record, so
    // restoring the record alone would leave them broken.
    if (size > 0) std::memcpy(part, savedPart.data(), size);
    // Shows that the backup covered everything the row touched, and that the refusal came from the
    // change and not from lasting damage.
    EXPECT_TRUE(sanityCheckCert(record.get())) << c.what;
  }
}

// The counterpart to the table above: a check that refused everything would pass there but fail
// here. Values are chosen at or near the limits.
TEST_F(ObjectSanity, WellPlacedPartsPass) {
  HeldCert record(create(QUIL_CERTTYPE_CRMF_REQUEST));
  // The subject may be a copy beside the encoding; key and issuer inside it.
  record->encodedObject = encoding;
  record->encodedObjectLength = 128;
  record->subjectDnCopy = elsewhere;
  record->subjectDnEncoding = elsewhere;
  // Fits the 64 bytes of elsewhere, and as a copy it takes no room in the encoding.
  record->subjectDnEncodingLength = 60;
  // Covers bytes 10 to 22, clear of the key info that starts at 30.
  record->issuerDnEncoding = encoding + 10;
  record->issuerDnEncodingLength = 13;
  record->keyInfo = encoding + 30;
  // Ends exactly at the end of the encoding: 30 + 98 = 128. An off-by-one in the bounds check
  // would show here.
  record->keyInfoLength = 98;
  CertRequestInfo* request = certRequestInfo(record.get());
  request->serialNumber = request->serialNumberBuffer;
  // The longest serial that may sit in the inline buffer; the table has 33 refused there.
  request->serialNumberLength = 32;
  // The record's booleans have a fixed true value; a plain 1 in this field is refused in the
  // table.
  request->requestFromRa = TRUE_WORD;
  EXPECT_TRUE(sanityCheckCert(record.get()));
  // The pointers lead to static arrays and into the record itself, and tear-down destroys the
  // object, which would free a copy it finds. They are therefore cleared while the record is still
  // held.
  record->encodedObject = nullptr;
  record->encodedObjectLength = 0;
  record->subjectDnCopy = nullptr;
  record->subjectDnEncoding = nullptr;
  record->subjectDnEncodingLength = 0;
  record->issuerDnEncoding = nullptr;
  record->issuerDnEncodingLength = 0;
  record->keyInfo = nullptr;
  record->keyInfoLength = 0;
  request->serialNumber = nullptr;
  request->serialNumberLength = 0;
  // The cleared record must be sound again before it is destroyed. requestFromRa keeps its true
  // value, which is valid without any of the other fields.
  EXPECT_TRUE(sanityCheckCert(record.get()));
  // A null record is reported as unsound, so callers need no null test of their own.
  EXPECT_FALSE(sanityCheckCert(nullptr));
}

}  // namespace
}  // namespace objtest
}  // namespace qv
