// The entry lists of OCSP messages: the requestList of a request and the responses of a basic
// response, with the three CertID forms they may name a certificate by.
#include <cstring>

#include "certificates/attributes.h"
#include "certificates/entries.h"
#include "certificates/entries_internal.h"
#include "encodings/asn1.h"

namespace qv {

namespace {

// Reads, sizes and writes the entry lists of OCSP requests and responses. The readers walk a
// SEQUENCE OF, turn a certificate identifier into an ID, add an entry for it to the revocation
// list and attach its extensions, checking the stream position against the declared end of each
// element. Writing takes two steps: the sizeof function must run first, since it stores each
// entry's attributeSize, and the write function then builds its headers from those stored sizes.
// Size helpers and writers describe the same bytes twice, so a change to one needs the same change
// in the other.
inline constexpr int32_t MIN_CERTHASH_OBJECT = 65;   // a certificate is longer than 64 bytes
inline constexpr int32_t MIN_ISSUERID_OBJECT = 17;

// SHA-1 of the next whole object, which is then skipped.
[[nodiscard]] int32_t hashNextObject(Stream* stream, uint8_t* hash, int32_t minLength) noexcept {
  int32_t objectLength = 0;
  int32_t status = getLongStreamObjectLength(stream, &objectLength);
  if (statusError(status)) return status;
  // Refuses objects too short to be what the caller expects before hashing them, and marks the
  // error on the stream.
  if (objectLength < minLength) return sSetError(stream, QUIL_ERROR_BADDATA);
  void* data = nullptr;
  status = sMemGetDataBlock(stream, &data, objectLength);
  if (statusError(status)) return status;
  hashData(hash, KEYID_SIZE, data, objectLength);
  // Getting the data block leaves the stream where it was, so the object has to be stepped over
  // explicitly for the caller to go on behind it.
  return sSkip(stream, objectLength, objectLength);
}

// CertID forms: SEQUENCE (the standard one, kept whole), [0] { [0] certificate } (its hash) and
// [1] { SEQUENCE { issuer, serial, ... } } (a hash of its first element).
[[nodiscard]] int32_t readOcspID(Stream* stream, uint8_t* id, int32_t* idLength,
                                 int32_t* idType) noexcept {
  *idLength = 0;
  *idType = 0;
  // Only peeks, because the SEQUENCE form is copied with its header and the other forms read the
  // tag again themselves.
  const int32_t tag = peekTag(stream);
  if (statusError(tag)) return tag;
  int32_t length = 0;
  int32_t status = QUIL_OK;
  switch (tag) {
    // The buffer behind id must hold MAX_OCSP_CERTID_SIZE bytes for this form. The response
    // reader, whose buffer is sized for a serial, handles a SEQUENCE itself and never gets here.
    // idType stays 0, which marks a whole CertID.
    case BER_SEQUENCE: {
      status = getStreamObjectLength(stream, &length);
      if (statusError(status)) return status;
      if (length < MIN_OCSP_CERTID_SIZE) return sSetError(stream, QUIL_ERROR_UNDERFLOW);
      if (length > MAX_OCSP_CERTID_SIZE) return sSetError(stream, QUIL_ERROR_OVERFLOW);
      status = sread(stream, id, length);
      if (statusError(status)) return status;
      *idLength = length;
      return QUIL_OK;
    }
    case makeCtag(0):
      // Two [0] headers are removed, so the hash covers the certificate object alone and matches a
      // hash taken over that certificate elsewhere.
      status = readConstructedExt(stream, &length, 0, LENGTH_NONZERO);
      if (statusOK(status)) status = readConstructedExt(stream, &length, 0, LENGTH_NONZERO);
      if (statusOK(status)) status = hashNextObject(stream, id, MIN_CERTHASH_OBJECT);
      if (statusError(status)) return status;
      *idLength = KEYID_SIZE;
      *idType = QUIL_IKEYID_CERTID;
      return QUIL_OK;
    case makeCtag(1):
      status = readConstructedExt(stream, &length, 1, LENGTH_NONZERO);
      if (statusOK(status)) status = readSequenceExt(stream, &length, LENGTH_NONZERO);
      if (statusOK(status)) status = hashNextObject(stream, id, MIN_ISSUERID_OBJECT);
      // The hash step has moved past the first element. Two further elements must follow and are
      // read past without being kept; an input that lacks them fails.
      if (statusOK(status)) status = readUniversal(stream);
      if (statusOK(status)) status = readUniversal(stream);
      if (statusError(status)) return status;
      *idLength = KEYID_SIZE;
      *idType = QUIL_IKEYID_ISSUERID;
      return QUIL_OK;
    default:
      return sSetError(stream, QUIL_ERROR_BADDATA);
  }
}

// An ESSCertID in a request entry's extensions names the certificate by its hash as well.
void setAltIdFromEssCertId(RevocationInfo* entry) noexcept {
  // Does nothing when the attribute is missing or can't be read. The alternative ID is an extra,
  // so a malformed one doesn't fail the request.
  AttrList attribute =
      findAttributeField(entry->attributes, QUIL_ATTR_CMS_SIGNINGCERTIFICATE_ESSCERTID, 0);
  void* data = nullptr;
  int32_t dataLength = 0;
  if (attribute.get() == nullptr ||
      statusError(getAttributeDataPtr(attribute, &data, &dataLength))) {
    return;
  }
  // ESSCertID ::= SEQUENCE { certHash OCTET STRING, ... }
  Stream stream{};
  sMemConnect(&stream, data, dataLength);
  int32_t length = 0;
  uint8_t hash[KEYID_SIZE];
  int32_t status = readSequenceExt(&stream, &length, LENGTH_NONZERO);
  if (statusOK(status)) {
    // KEYID_SIZE is given as both the lower and the upper limit, so a hash of another length is
    // refused. It goes to a local buffer first, and the entry changes only once the whole read has
    // succeeded.
    status = readOctetStringTag(&stream, hash, &length, KEYID_SIZE, KEYID_SIZE, TAG_DEFAULT);
  }
  (void)sMemDisconnect(&stream);
  if (statusError(status)) return;
  entry->altIdType = QUIL_IKEYID_CERTID;
  std::memcpy(entry->altId, hash, ALTID_SIZE);
}

// Adds two headers around the attributes, the Extensions SEQUENCE and the explicit tag outside it:
// 40 bytes become 42 and then 44. Without attributes it is 0, since the optional field is then
// left out.
[[nodiscard]] int32_t sizeofWrappedAttributes(const RevocationInfo* entry) noexcept {
  return entry->attributeSize > 0 ? sizeofObject(sizeofObject(entry->attributeSize)) : 0;
}

// The ID counts without a header because it is a whole encoded CertID that brings its own. An ID
// of 70 bytes with 40 bytes of attributes gives 70 + 44 = 114, and the SEQUENCE around it 116.
[[nodiscard]] int32_t requestEntryContent(const RevocationInfo* entry) noexcept {
  return entry->idLength + sizeofWrappedAttributes(entry);
}
[[nodiscard]] int32_t sizeofRequestEntry(const RevocationInfo* entry) noexcept {
  return sizeofObject(requestEntryContent(entry));
}

// A GeneralizedTime has 15 characters, such as 20300101000000Z. With its header that is 17 bytes
// and inside the [1] tag 19. The other states are written as an empty tagged NULL of 2 bytes.
[[nodiscard]] int32_t sizeofStatus(const RevocationInfo* entry) noexcept {
  return entry->status == QUIL_OCSPSTATUS_REVOKED ? sizeofObject(sizeofObject(15)) : 2;
}

// The single sizeofObject(15) is thisUpdate. With a 70-byte ID and no attributes, an entry that
// isn't revoked has 70 + 2 + 17 = 89 bytes of content, and a revoked one 70 + 19 + 17 = 106.
[[nodiscard]] int32_t responseEntryContent(const RevocationInfo* entry) noexcept {
  return entry->idLength + sizeofStatus(entry) + sizeofObject(15) + sizeofWrappedAttributes(entry);
}
[[nodiscard]] int32_t sizeofResponseEntry(const RevocationInfo* entry) noexcept {
  return sizeofObject(responseEntryContent(entry));
}

// Sizes the entries' attributes; the total of sizeofEntry over the list, with its header.
[[nodiscard]] int32_t sizeofOcspList(RevocationList listHead,
                                     int32_t (*sizeofEntry)(const RevocationInfo*) noexcept) noexcept {
  if (!listHead.isValid()) return QUIL_ERROR_INTERNAL;
  // Kept in 64 bits so that the sum can be compared with the limit before it is narrowed to the
  // return type.
  int64_t total = 0;
  RevocationInfo* entry = listHead.get();
  int32_t iterations = 0;
  for (; entry != nullptr && iterations < FAILSAFE_ITERATIONS_MED; iterations++) {
    // Only a whole CertID can be written back.
    if (!sanityCheckRevInfo(entry) || entry->idType != 0) return QUIL_ERROR_INTERNAL;
    // Clears the size of an earlier run, so an entry whose attributes are gone doesn't keep it.
    // The size has to be stored before sizeofEntry is called, which reads it.
    entry->attributeSize = 0;
    if (entry->attributes.get() != nullptr) {
      const int32_t attributeSize = sizeofAttributes(entry->attributes, QUIL_CERTTYPE_NONE);
      if (statusError(attributeSize)) return attributeSize;
      entry->attributeSize = attributeSize;
    }
    total += sizeofEntry(entry);
    if (total > MAX_INTLENGTH_SHORT * 64) return QUIL_ERROR_OVERFLOW;
    entry = entry->next.get();
  }
  if (iterations >= FAILSAFE_ITERATIONS_MED) return QUIL_ERROR_INTERNAL;
  return sizeofObject(total);
}

// Adds up the entries without measuring attributes again, relying on the sizes sizeofOcspList left
// in them. The total is the content alone, since writeSequence takes a content length and writes
// the header itself.
[[nodiscard]] int32_t listContentSize(RevocationList listHead,
                                      int32_t (*sizeofEntry)(const RevocationInfo*) noexcept,
                                      int64_t* total) noexcept {
  *total = 0;
  const RevocationInfo* entry = listHead.get();
  int32_t iterations = 0;
  for (; entry != nullptr && iterations < FAILSAFE_ITERATIONS_MED; iterations++) {
    // Only a whole CertID can be written back.
    if (!sanityCheckRevInfo(entry) || entry->idType != 0) return QUIL_ERROR_INTERNAL;
    *total += sizeofEntry(entry);
    entry = entry->next.get();
  }
  if (iterations >= FAILSAFE_ITERATIONS_MED) return QUIL_ERROR_INTERNAL;
  return QUIL_OK;
}

// The tag is 0 in a request and 1 in a response. The length given for it includes the Extensions
// header, which makes up the inner half of sizeofWrappedAttributes.
[[nodiscard]] int32_t writeEntryAttributes(Stream* stream, const RevocationInfo* entry,
                                           int32_t tag) noexcept {
  if (entry->attributeSize <= 0) return QUIL_OK;
  const int32_t status = writeConstructed(stream, sizeofObject(entry->attributeSize), tag);
  if (statusError(status)) return status;
  return writeAttributes(stream, entry->attributes, QUIL_CERTTYPE_NONE, entry->attributeSize);
}

}  // namespace

// Entries read before an error stay linked in listHead, so the caller has to delete the list after
// a failure too.
int32_t readOcspRequestEntries(Stream* stream, RevocationList* listHead, int32_t length,
                               int32_t* errorLocus, int32_t* errorType) noexcept {
  if (stream == nullptr || listHead == nullptr || !listHead->isValid() || length < 0 ||
      errorLocus == nullptr || errorType == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  // requestList SEQUENCE OF Request
  int32_t endPos = 0;
  int32_t status = readEntryList(stream, length, &endPos);
  if (statusError(status)) return status;
  for (int32_t entryNo = 0; stell(stream) < endPos; entryNo++) {
    // Limits how many entries one message can make the reader allocate, whatever length it
    // declares.
    if (entryNo >= MAX_OCSP_ENTRIES) return sSetError(stream, QUIL_ERROR_OVERFLOW);
    // Request ::= SEQUENCE {
    //   reqCert                 CertID,
    //   singleRequestExtensions [0] EXPLICIT Extensions OPTIONAL }
    int32_t entryLength = 0;
    status = readSequenceExt(stream, &entryLength, LENGTH_NONZERO);
    if (statusError(status)) return status;
    // Taken right after the header, while the position is at the start of the content; all later
    // tests for optional parts are made against it.
    const int32_t entryEnd = stell(stream) + entryLength;
    uint8_t id[MAX_OCSP_CERTID_SIZE];
    int32_t idLength = 0;
    int32_t idType = 0;
    status = readOcspID(stream, id, &idLength, &idType);
    if (statusError(status)) return status;
    RevocationInfo* entry = nullptr;
    // A checked add: the list ends up sorted by ID, not in message order, and a request naming the
    // same ID twice fails with QUIL_ERROR_DUPLICATE.
    status = addRevocationEntry(listHead, &entry, idType, id, idLength, false);
    if (statusError(status)) return status;
    const int32_t remaining = entryEnd - stell(stream);
    if (remaining > MIN_ENTRY_EXTENSIONS_SIZE) {
      int32_t wrapperLength = 0;
      status = readConstructedExt(stream, &wrapperLength, 0, LENGTH_NONZERO);
      if (statusOK(status)) {
        status = readAttributes(stream, &entry->attributes, QUIL_CERTTYPE_NONE, wrapperLength,
                                errorLocus, errorType);
      }
      if (statusError(status)) return status;
      // Only the standard CertID form needs this. The other two already carry a hash as their main
      // ID.
      if (idType == 0) setAltIdFromEssCertId(entry);
    } else if (remaining > 0) {
      // A tail this short can't hold extensions and is stepped over.
      status = sSkip(stream, remaining, MIN_ENTRY_EXTENSIONS_SIZE);
      if (statusError(status)) return status;
    }
    // What was parsed has to end exactly where the entry's header said, or the next entry would be
    // read from the wrong place.
    if (stell(stream) != entryEnd) return sSetError(stream, QUIL_ERROR_BADDATA);
  }
  if (stell(stream) != endPos) return sSetError(stream, QUIL_ERROR_BADDATA);
  return QUIL_OK;
}

int32_t sizeofOcspRequestEntries(RevocationList listHead) noexcept {
  return sizeofOcspList(listHead, sizeofRequestEntry);
}

// Needs sizeofOcspRequestEntries to have run on the same list, with its attributes unchanged
// since. Otherwise the stored attribute sizes don't fit and the headers declare wrong lengths.
int32_t writeOcspRequestEntries(Stream* stream, RevocationList listHead) noexcept {
  if (!listHead.isValid()) return sSetError(stream, QUIL_ERROR_INTERNAL);
  int64_t total = 0;
  int32_t status = listContentSize(listHead, sizeofRequestEntry, &total);
  if (statusError(status)) return sSetError(stream, status);
  status = writeSequence(stream, total);
  const RevocationInfo* entry = listHead.get();
  for (int32_t i = 0; statusOK(status) && entry != nullptr && i < FAILSAFE_ITERATIONS_MED; i++) {
    status = writeSequence(stream, requestEntryContent(entry));
    // The ID is written raw, with no added tag, because it already is a complete encoded CertID.
    if (statusOK(status)) status = swrite(stream, entry->id, entry->idLength);
    if (statusOK(status)) status = writeEntryAttributes(stream, entry, 0);
    entry = entry->next.get();
  }
  return status;
}

// Unlike the request reader, this one adds entries unchecked at the front. Serials 05, 09 read
// into an empty list therefore end up as 09, 05, and the result can't be searched in sorted mode.
// Entries added before an error stay in the list.
int32_t readOcspResponseEntries(Stream* stream, RevocationList* listHead, int32_t length,
                                int32_t* errorLocus, int32_t* errorType) noexcept {
  if (stream == nullptr || listHead == nullptr || !listHead->isValid() || length < 0 ||
      errorLocus == nullptr || errorType == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  // responses SEQUENCE OF SingleResponse
  int32_t endPos = 0;
  int32_t status = readEntryList(stream, length, &endPos);
  if (statusError(status)) return status;
  for (int32_t entryNo = 0; stell(stream) < endPos; entryNo++) {
    if (entryNo >= MAX_OCSP_ENTRIES) return sSetError(stream, QUIL_ERROR_OVERFLOW);
    // SingleResponse ::= SEQUENCE {
    //   certID           CertID,
    //   certStatus       CertStatus,
    //   thisUpdate       GeneralizedTime,
    //   nextUpdate       [0] EXPLICIT GeneralizedTime OPTIONAL,
    //   singleExtensions [1] EXPLICIT Extensions OPTIONAL }
    int32_t entryLength = 0;
    status = readSequenceExt(stream, &entryLength, LENGTH_NONZERO);
    if (statusError(status)) return status;
    const int32_t entryEnd = stell(stream) + entryLength;
    uint8_t id[MAX_SERIAL_CONTENT];
    int32_t idLength = 0;
    int32_t idType = 0;
    const int32_t tag = peekTag(stream);
    if (statusError(tag)) return tag;
    if (tag == BER_SEQUENCE) {
      // CertID ::= SEQUENCE { hashAlgorithm, issuerNameHash, issuerKeyHash, serialNumber }:
      // the serial is what identifies the entry here.
      int32_t idSeqLength = 0;
      status = readSequenceExt(stream, &idSeqLength, LENGTH_NONZERO);
      // These three reads pass over the hash algorithm, the issuer name hash and the issuer key
      // hash, leaving the stream at the serial number.
      if (statusOK(status)) status = readUniversal(stream);
      if (statusOK(status)) status = readUniversal(stream);
      if (statusOK(status)) status = readUniversal(stream);
      if (statusOK(status)) {
        status = readSerialContent(stream, id, MAX_SERIAL_CONTENT, &idLength, TAG_DEFAULT);
      }
    } else {
      status = readOcspID(stream, id, &idLength, &idType);
    }
    if (statusError(status)) return status;

    // CertStatus ::= CHOICE { good [0] IMPLICIT NULL, revoked [1] IMPLICIT RevokedInfo,
    //                         unknown [2] IMPLICIT UnknownInfo }
    int32_t certStatus = QUIL_OCSPSTATUS_UNKNOWN;
    int64_t revocationTime = 0;
    int32_t reason = 0;
    const int32_t statusTag = peekTag(stream);
    if (statusError(statusTag)) return statusTag;
    // Good and unknown are implicit NULLs and so have primitive tags, while revoked wraps a
    // sequence and has a constructed one.
    if (statusTag == makeCtagPrimitive(0)) {
      status = readNullTag(stream, 0);
      certStatus = QUIL_OCSPSTATUS_NOTREVOKED;
    } else if (statusTag == makeCtag(1)) {
      // RevokedInfo ::= SEQUENCE { revocationTime GeneralizedTime,
      //                            revocationReason [0] EXPLICIT CRLReason OPTIONAL }
      int32_t revokedLength = 0;
      status = readConstructedExt(stream, &revokedLength, 1, LENGTH_NONZERO);
      const int32_t revokedEnd = stell(stream) + revokedLength;
      if (statusOK(status)) {
        status = readGeneralizedTimeTag(stream, &revocationTime, TAG_DEFAULT);
      }
      // Bytes left after the time mean that the optional reason is there. A content length of 17
      // is the time alone; 22 adds a [0] header of 2 bytes and a one-byte ENUMERATED of 3.
      if (statusOK(status) && stell(stream) < revokedEnd) {
        int32_t reasonLength = 0;
        status = readConstructedExt(stream, &reasonLength, 0, LENGTH_NONZERO);
        if (statusOK(status)) status = readEnumeratedTag(stream, &reason, TAG_DEFAULT);
        // CRLReason ::= ENUMERATED { unspecified (0) .. aACompromise (10) } (RFC 5280 5.3.1)
        if (statusOK(status) && reason > CRLREASON_LAST_STANDARD) {
          status = sSetError(stream, QUIL_ERROR_BADDATA);
        }
      }
      // Rejects data after the reason, or a reason that runs past the end of the revoked element.
      if (statusOK(status) && stell(stream) != revokedEnd) {
        status = sSetError(stream, QUIL_ERROR_BADDATA);
      }
      certStatus = QUIL_OCSPSTATUS_REVOKED;
    } else if (statusTag == makeCtagPrimitive(2)) {
      status = readNullTag(stream, 2);
    } else {
      status = sSetError(stream, QUIL_ERROR_BADDATA);
    }
    if (statusError(status)) return status;

    // thisUpdate and nextUpdate are checked for form but not kept.
    int64_t updateTime = 0;
    status = readGeneralizedTimeTag(stream, &updateTime, TAG_DEFAULT);
    // The position is tested before the peek, so that the tag of the next entry isn't taken for
    // this one's nextUpdate. A [1] tag here belongs to the extensions and is left for later.
    if (statusOK(status) && stell(stream) < entryEnd && peekTag(stream) == makeCtag(0)) {
      int32_t nextLength = 0;
      status = readConstructedExt(stream, &nextLength, 0, LENGTH_NONZERO);
      if (statusOK(status)) status = readGeneralizedTimeTag(stream, &updateTime, TAG_DEFAULT);
    }
    if (statusError(status)) return status;

    // Two responses may name the same serial under different issuers: no duplicate check.
    RevocationInfo* entry = nullptr;
    status = addRevocationEntry(listHead, &entry, idType, id, idLength, true);
    if (statusError(status)) return status;
    // Both are set after the add, since a new entry starts as not revoked with a time of 0. That
    // zero remains for good and unknown entries.
    entry->status = certStatus;
    entry->revocationTime = revocationTime;
    if (entryEnd - stell(stream) > MIN_ENTRY_EXTENSIONS_SIZE) {
      int32_t wrapperLength = 0;
      status = readConstructedExt(stream, &wrapperLength, 1, LENGTH_NONZERO);
      if (statusOK(status)) {
        status = readAttributes(stream, &entry->attributes, QUIL_CERTTYPE_NONE, wrapperLength,
                                errorLocus, errorType);
      }
      if (statusError(status)) return status;
    }
    // Leftover bytes too short to be extensions aren't skipped as in a request; they fail here.
    if (stell(stream) != entryEnd) return sSetError(stream, QUIL_ERROR_BADDATA);
    // Gives the entry a reason code attribute when its extensions brought none, so the reason from
    // the status part can be looked up like an extension. A reason that was absent, as for a good
    // certificate, is stored as 0. A code in the extensions takes precedence.
    if (!checkAttributeFieldPresent(entry->attributes, QUIL_ATTR_EXT_REASONCODE)) {
      status = addAttributeField(&entry->attributes, QUIL_ATTR_EXT_REASONCODE, 0, reason, 0,
                                 errorLocus, errorType);
      // The value came from the message, so an argument error from the attribute code is reported
      // as bad data and not as a caller's mistake.
      if (isArgError(status)) return sSetError(stream, QUIL_ERROR_BADDATA);
      if (statusError(status)) return status;
    }
  }
  if (stell(stream) != endPos) return sSetError(stream, QUIL_ERROR_BADDATA);
  return QUIL_OK;
}

int32_t sizeofOcspResponseEntries(RevocationList listHead) noexcept {
  return sizeofOcspList(listHead, sizeofResponseEntry);
}

// Needs sizeofOcspResponseEntries to have run first, for the stored attribute sizes. entryTime
// becomes the thisUpdate of all entries; no nextUpdate is written, which is why
// responseEntryContent counts one time outside the status.
int32_t writeOcspResponseEntries(Stream* stream, RevocationList listHead,
                                 int64_t entryTime) noexcept {
  if (!listHead.isValid()) return sSetError(stream, QUIL_ERROR_INTERNAL);
  int64_t total = 0;
  int32_t status = listContentSize(listHead, sizeofResponseEntry, &total);
  if (statusError(status)) return sSetError(stream, status);
  status = writeSequence(stream, total);
  const RevocationInfo* entry = listHead.get();
  for (int32_t i = 0; statusOK(status) && entry != nullptr && i < FAILSAFE_ITERATIONS_MED; i++) {
    status = writeSequence(stream, responseEntryContent(entry));
    if (statusOK(status)) status = swrite(stream, entry->id, entry->idLength);
    if (statusOK(status)) {
      switch (entry->status) {
        case QUIL_OCSPSTATUS_NOTREVOKED:
          status = writeNull(stream, 0);
          break;
        case QUIL_OCSPSTATUS_REVOKED:
          // Has to match sizeofStatus: the content is the 17-byte time alone, with no reason
          // element after it. Adding one here without counting it there would make the enclosing
          // lengths wrong.
          status = writeConstructed(stream, sizeofObject(15), 1);
          if (statusOK(status)) {
            status = writeGeneralizedTime(stream, entry->revocationTime, TAG_DEFAULT);
          }
          break;
        // A state other than good or revoked goes out as unknown, which the size helper counts as
        // the same 2 bytes.
        default:
          status = writeNull(stream, 2);
          break;
      }
    }
    if (statusOK(status)) status = writeGeneralizedTime(stream, entryTime, TAG_DEFAULT);
    if (statusOK(status)) status = writeEntryAttributes(stream, entry, 1);
    entry = entry->next.get();
  }
  return status;
}

}  // namespace qv
