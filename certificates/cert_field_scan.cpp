// Locating the linking fields of a certificate inside its DER encoding: the names, the serial
// number, the public key and the two key identifiers. Every read checks what is left first.
#include <cstring>

#include "certificates/chain_internal.h"

namespace qv {
namespace {

// One TLV view over a byte range; a failed read moves nothing.
struct DerCursor {
  // Advances with each successful read, so the cursor covers just the bytes not yet read.
  const uint8_t* data;
  // Bytes left from data onwards; it shrinks by exactly what data moves, so the end of the range
  // stays fixed.
  int32_t length;
};

// Both pointers lead into the scanned buffer, so an item is valid only as long as that buffer is.
struct DerItem {
  int32_t tag;
  const uint8_t* start;  // the tag byte
  int32_t totalLength;   // tag, length octets and content
  const uint8_t* content;
  int32_t contentLength;
};

// X.690 8.1.2-8.1.3: single-byte tags, definite lengths of at most four octets, minimal.
[[nodiscard]] bool readItem(DerCursor* cursor, DerItem* item) noexcept {
  // A tag and one length octet are the least an item can have, and p[0] and p[1] are read below
  // without another check.
  if (cursor->length < 2) return false;
  const uint8_t* p = cursor->data;
  const int32_t tag = p[0];
  // Five set low bits announce a tag that continues in further octets, which this reader does not
  // take.
  if ((tag & 0x1F) == 0x1F) return false;
  int32_t headerLength = 2;
  int64_t contentLength = p[1];
  // Long form: the low seven bits count the length octets that follow. For 30 82 01 0A there are
  // two, giving a content length of 0x010A = 266, a header of 4 octets and a total of 270.
  if (contentLength & 0x80) {
    const int32_t lengthOctets = static_cast<int32_t>(contentLength & 0x7F);
    // Zero octets would be the indefinite form (0x80). The last test must come before p[2] and the
    // loop, since both read the length octets. Four octets can exceed an int32_t, hence the 64-bit
    // contentLength.
    if (lengthOctets < 1 || lengthOctets > 4 || cursor->length < 2 + lengthOctets) return false;
    if (p[2] == 0) return false;  // not minimal
    contentLength = 0;
    for (int32_t i = 0; i < lengthOctets; i++) contentLength = (contentLength << 8) | p[2 + i];
    // Such a length fits the short form, so 81 7F is refused: 127 should have been the single
    // octet 7F.
    if (contentLength < 128) return false;
    headerLength += lengthOctets;
  }
  // Comparing against what is left after the header avoids an addition that could overflow, and it
  // makes the narrowing cast below lossless.
  if (contentLength > cursor->length - headerLength) return false;
  item->tag = tag;
  item->start = p;
  item->content = p + headerLength;
  item->contentLength = static_cast<int32_t>(contentLength);
  item->totalLength = headerLength + item->contentLength;
  cursor->data += item->totalLength;
  cursor->length -= item->totalLength;
  return true;
}

// Makes optional fields possible: a false return leaves the cursor where it was, so the caller can
// try the next tag. The item may still have been overwritten by the element that did not match, so
// its content counts only after true.
[[nodiscard]] bool readExpected(DerCursor* cursor, int32_t tag, DerItem* item) noexcept {
  // readItem moves the cursor before the tag is compared, so a well-formed item with the wrong tag
  // has to be put back.
  DerCursor saved = *cursor;
  if (!readItem(cursor, item) || item->tag != tag) {
    *cursor = saved;
    return false;
  }
  return true;
}

// Steps into a constructed item. The new cursor is bounded by that item's content, so a child
// whose length runs past its parent fails in readItem.
[[nodiscard]] DerCursor contentOf(const DerItem& item) noexcept {
  return DerCursor{item.content, item.contentLength};
}

// id-ce-subjectKeyIdentifier 2.5.29.14 and id-ce-authorityKeyIdentifier 2.5.29.35.
constexpr uint8_t OID_SKI[] = {0x55, 0x1D, 0x0E};
constexpr uint8_t OID_AKI[] = {0x55, 0x1D, 0x23};
// id-ce-keyUsage 2.5.29.15.
constexpr uint8_t OID_KEYUSAGE[] = {0x55, 0x1D, 0x0F};

// KeyUsage ::= BIT STRING; named bit n becomes flag 1 << n.
[[nodiscard]] int32_t decodeKeyUsage(const DerItem& bits) noexcept {
  // The first content octet gives the number of unused bits, 0 to 7, and at most two octets of
  // flags may follow. The result -1 is also the value for an absent extension.
  if (bits.contentLength < 1 || bits.contentLength > 3 || bits.content[0] > 7) return -1;
  int32_t flags = 0;
  for (int32_t byte = 1; byte < bits.contentLength; byte++) {
    for (int32_t bit = 0; bit < 8; bit++) {
      // Bit 0 is the top bit of the first flag octet. The content 05 A0 has bits 0 and 2 set and
      // yields 1 | 4 = 5; the top bit of a second octet would become 1 << 8.
      if (bits.content[byte] & (0x80 >> bit)) flags |= 1 << ((byte - 1) * 8 + bit);
    }
  }
  return flags;
}

// The lengths are compared first, so memcmp never reads beyond the OID's content.
[[nodiscard]] bool oidIs(const DerItem& oid, const uint8_t* value, int32_t length) noexcept {
  return oid.contentLength == length && std::memcmp(oid.content, value, length) == 0;
}

// Extension ::= SEQUENCE { extnID OID, critical BOOLEAN DEFAULT FALSE, extnValue OCTET STRING }
void scanExtensions(DerCursor extensions, CertFieldRefs* refs) noexcept {
  // Stops quietly at the first malformed extension and keeps what was found before it; the scan as
  // a whole still succeeds. If an extension occurs twice, the later usable one overwrites the
  // earlier.
  for (int32_t i = 0; i < FAILSAFE_ITERATIONS_MED && extensions.length > 0; i++) {
    DerItem extension, oid, flag, value;
    if (!readExpected(&extensions, 0x30, &extension)) return;
    DerCursor fields = contentOf(extension);
    if (!readExpected(&fields, 0x06, &oid)) return;
    (void)readExpected(&fields, 0x01, &flag);
    if (!readExpected(&fields, 0x04, &value)) return;
    DerCursor inner = contentOf(value);
    if (oidIs(oid, OID_SKI, sizeof(OID_SKI))) {
      // SubjectKeyIdentifier ::= KeyIdentifier (OCTET STRING)
      DerItem keyId;
      // An empty identifier is treated as absent, so a non-null pointer always comes with a
      // positive length.
      if (readExpected(&inner, 0x04, &keyId) && keyId.contentLength > 0) {
        refs->subjectKeyID = keyId.content;
        refs->subjectKeyIDlength = keyId.contentLength;
      }
    } else if (oidIs(oid, OID_KEYUSAGE, sizeof(OID_KEYUSAGE))) {
      DerItem bits;
      if (readExpected(&inner, 0x03, &bits)) refs->keyUsage = decodeKeyUsage(bits);
    } else if (oidIs(oid, OID_AKI, sizeof(OID_AKI))) {
      // AuthorityKeyIdentifier ::= SEQUENCE { keyIdentifier [0] KeyIdentifier OPTIONAL, ... }
      DerItem sequence, keyId;
      if (readExpected(&inner, 0x30, &sequence)) {
        DerCursor akiFields = contentOf(sequence);
        // The key identifier is read only as the first field. An extension that starts with
        // another field leaves authorityKeyID unset.
        if (readExpected(&akiFields, 0x80, &keyId) && keyId.contentLength > 0) {
          refs->authorityKeyID = keyId.content;
          refs->authorityKeyIDlength = keyId.contentLength;
        }
      }
    }
  }
}

}  // namespace

// Walks the TBSCertificate in its fixed field order. The results point into encoding and are not
// copies, so the caller must keep that buffer alive while it uses refs.
int32_t scanCertFields(const uint8_t* encoding, int32_t encodingLength,
                       CertFieldRefs* refs) noexcept {
  if (refs == nullptr) return QUIL_ERROR_INTERNAL;
  // Set before the input is judged, so after any failure with a valid refs the caller sees null
  // pointers, zero lengths and a keyUsage of -1.
  std::memset(refs, 0, sizeof(CertFieldRefs));
  refs->keyUsage = -1;
  if (encoding == nullptr || encodingLength < 16 || encodingLength > MAX_INTLENGTH) {
    return QUIL_ERROR_BADDATA;
  }
  // Results gather here and are copied out only at the end, so a certificate that fails halfway
  // leaves no partial references behind.
  CertFieldRefs found{};
  found.keyUsage = -1;
  DerCursor cursor{encoding, encodingLength};
  DerItem certificate, tbs, item, issuer, subject, spki;
  // Certificate ::= SEQUENCE { tbsCertificate TBSCertificate, ... }
  if (!readExpected(&cursor, 0x30, &certificate)) return QUIL_ERROR_BADDATA;
  DerCursor outer = contentOf(certificate);
  if (!readExpected(&outer, 0x30, &tbs)) return QUIL_ERROR_BADDATA;
  DerCursor fields = contentOf(tbs);
  //   version [0] EXPLICIT Version DEFAULT v1,
  (void)readExpected(&fields, 0xA0, &item);
  //   serialNumber CertificateSerialNumber,
  if (!readExpected(&fields, 0x02, &item)) return QUIL_ERROR_BADDATA;
  // The serial number is kept as bare content, while the names and the key below keep their tag
  // and length.
  found.serialNumber = item.content;
  found.serialNumberLength = item.contentLength;
  //   signature AlgorithmIdentifier, issuer Name, validity Validity, subject Name,
  //   subjectPublicKeyInfo SubjectPublicKeyInfo,
  if (!readExpected(&fields, 0x30, &item) || !readExpected(&fields, 0x30, &issuer) ||
      !readExpected(&fields, 0x30, &item) || !readExpected(&fields, 0x30, &subject) ||
      !readExpected(&fields, 0x30, &spki)) {
    return QUIL_ERROR_BADDATA;
  }
  found.issuerDN = issuer.start;
  found.issuerDNlength = issuer.totalLength;
  found.subjectDN = subject.start;
  found.subjectDNlength = subject.totalLength;
  found.publicKeyInfo = spki.start;
  found.publicKeyInfoLength = spki.totalLength;
  //   issuerUniqueID [1] IMPLICIT OPTIONAL, subjectUniqueID [2] IMPLICIT OPTIONAL,
  //   extensions [3] EXPLICIT Extensions OPTIONAL }
  (void)readExpected(&fields, 0x81, &item);
  (void)readExpected(&fields, 0x82, &item);
  DerItem extensionsWrapper, extensions;
  // Without extensions the scan still succeeds, with null key identifiers and a keyUsage of -1.
  if (readExpected(&fields, 0xA3, &extensionsWrapper)) {
    DerCursor wrapper = contentOf(extensionsWrapper);
    if (readExpected(&wrapper, 0x30, &extensions)) scanExtensions(contentOf(extensions), &found);
  }
  *refs = found;
  return QUIL_OK;
}

// Takes apart a SEQUENCE of issuer name and serial number. The outputs point into data and have
// the same shape as in scanCertFields: the name with its header, the serial as content only.
int32_t splitIssuerAndSerial(const uint8_t* data, int32_t length, const uint8_t** issuerDN,
                             int32_t* issuerDNlength, const uint8_t** serialNumber,
                             int32_t* serialNumberLength) noexcept {
  if (issuerDN == nullptr || issuerDNlength == nullptr || serialNumber == nullptr ||
      serialNumberLength == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  *issuerDN = *serialNumber = nullptr;
  *issuerDNlength = *serialNumberLength = 0;
  if (data == nullptr || length < 5 || length > MAX_INTLENGTH_SHORT) return QUIL_ERROR_BADDATA;
  DerCursor cursor{data, length};
  DerItem sequence, issuer, serial;
  if (!readExpected(&cursor, 0x30, &sequence)) return QUIL_ERROR_BADDATA;
  DerCursor fields = contentOf(sequence);
  if (!readExpected(&fields, 0x30, &issuer) || !readExpected(&fields, 0x02, &serial) ||
      serial.contentLength < 1) {
    return QUIL_ERROR_BADDATA;
  }
  *issuerDN = issuer.start;
  *issuerDNlength = issuer.totalLength;
  *serialNumber = serial.content;
  *serialNumberLength = serial.contentLength;
  return QUIL_OK;
}

bool serialNumbersEqual(const uint8_t* serial1, int32_t serial1Length, const uint8_t* serial2,
                        int32_t serial2Length) noexcept {
  // An empty or missing serial equals nothing, not even another empty one.
  if (serial1 == nullptr || serial2 == nullptr || serial1Length < 1 || serial2Length < 1) {
    return false;
  }
  // Leading zero octets are sign padding (X.690 8.3.2), not part of the value.
  for (int32_t i = 0; i < MAX_INTLENGTH_SHORT && serial1Length > 1 && *serial1 == 0; i++) {
    serial1++;
    serial1Length--;
  }
  for (int32_t i = 0; i < MAX_INTLENGTH_SHORT && serial2Length > 1 && *serial2 == 0; i++) {
    serial2++;
    serial2Length--;
  }
  // 00 8F and 8F compare equal. The loops above stop at one remaining octet, so a serial of zero
  // keeps its 00 and still matches only zero.
  return serial1Length == serial2Length &&
         std::memcmp(serial1, serial2, static_cast<size_t>(serial1Length)) == 0;
}

}  // namespace qv
