// The revokedCertificates list of a CRL: reading, sizing and writing its entries.
#include "certificates/attributes.h"
#include "certificates/entries.h"
#include "certificates/entries_internal.h"
#include "encodings/asn1.h"

namespace qv {

namespace {

// Reads, sizes and writes a CRL's entries, held as a linked list. Reading checks each entry
// against its declared length and keeps the first CRL_SORTED_ENTRIES in serial order, with a
// pointer to the end of the list as a shortcut. Writing takes two passes: sizeofCRLentries() must
// run first, because it stores in each entry the attributeSize from which the writers compute
// their lengths. The date alone picks UTCTime or GeneralizedTime, in the sizing and the writing
// alike, so that the lengths agree.
[[nodiscard]] int32_t readEntryTime(Stream* stream, int64_t* timeValue) noexcept {
  // Time ::= CHOICE { utcTime UTCTime, generalTime GeneralizedTime } (RFC 5280 5.1.2.6)
  const int32_t tag = peekTag(stream);
  if (statusError(tag)) return tag;
  if (tag == BER_TIME_GENERALIZED) return readGeneralizedTimeTag(stream, timeValue, TAG_DEFAULT);
  return readUTCTimeTag(stream, timeValue, TAG_DEFAULT);
}

// Content lengths of the two forms: YYMMDDHHMMSSZ has 13 characters and YYYYMMDDHHMMSSZ has 15.
// With tag and length byte they take 15 and 17 bytes.
[[nodiscard]] int32_t sizeofEntryTime(int64_t timeValue) noexcept {
  return sizeofObject(timeTagForDate(timeValue) == BER_TIME_UTC ? 13 : 15);
}

// Valid only after the sizing pass has set attributeSize. An entry without attributes adds nothing
// here, as the extensions are optional.
[[nodiscard]] int32_t sizeofCRLentryContent(const RevocationInfo* entry) noexcept {
  return sizeofSerial(entry->idLength) + sizeofEntryTime(entry->revocationTime) +
         (entry->attributeSize > 0 ? sizeofObject(entry->attributeSize) : 0);
}

// *sortedEnd is the end of the list while it's all sorted (null when unknown): CRLs mostly
// list serials in order, and the sorted insert would walk the whole list for each.
[[nodiscard]] int32_t readCRLentryAt(Stream* stream, RevocationList* listHead, int32_t entryNo,
                                     RevocationInfo** sortedEnd, int32_t* errorLocus,
                                     int32_t* errorType) noexcept {
  if (stream == nullptr || listHead == nullptr || !listHead->isValid() || entryNo < 0 ||
      entryNo > MAX_CRL_ENTRIES || sortedEnd == nullptr || errorLocus == nullptr ||
      errorType == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  // revokedCertificate ::= SEQUENCE {
  //   userCertificate    CertificateSerialNumber,
  //   revocationDate     Time,
  //   crlEntryExtensions Extensions OPTIONAL }
  int32_t length = 0;
  int32_t status = readSequenceExt(stream, &length, LENGTH_NONZERO);
  if (statusError(status)) return status;
  // The declared end of this entry. What is read below is measured against it, so an entry can't
  // borrow bytes from the next one.
  const int32_t endPos = stell(stream) + length;
  uint8_t serial[MAX_SERIAL_CONTENT];
  int32_t serialLength = 0;
  status = readSerialContent(stream, serial, MAX_SERIAL_CONTENT, &serialLength, TAG_DEFAULT);
  int64_t revocationTime = 0;
  if (statusOK(status)) status = readEntryTime(stream, &revocationTime);
  if (statusError(status)) return status;
  if (stell(stream) > endPos) return sSetError(stream, QUIL_ERROR_BADDATA);

  // Past the first entries a CRL is taken as it comes: checking each of ten thousand entries
  // against all before it would cost more than the duplicate could.
  RevocationInfo* entry = nullptr;
  const bool sorted = entryNo < CRL_SORTED_ENTRIES;
  // Only a serial strictly above the current last one may be appended directly. An equal or lower
  // one goes through the sorted insert, which finds its place.
  if (sorted && *sortedEnd != nullptr &&
      compareRevocationIds(*sortedEnd, serial, serialLength) < 0) {
    status = appendRevocationEntry(listHead, *sortedEnd, &entry, QUIL_IKEYID_ISSUERANDSERIALNUMBER,
                                   serial, serialLength);
  } else {
    status = addRevocationEntry(listHead, &entry, QUIL_IKEYID_ISSUERANDSERIALNUMBER, serial,
                                serialLength, !sorted);
  }
  if (statusError(status)) return status;
  // The end moves only if the new entry has no successor. With serials that compare in the order
  // 5, 7, 9 but arrive as 5, 9, 7, the end becomes 5, then 9, and stays 9 when 7 goes in between.
  // An entry past the sorted ones clears it, because order no longer holds.
  if (!sorted) {
    *sortedEnd = nullptr;  // front-inserted from here on
  } else if (entry->next.get() == nullptr) {
    *sortedEnd = entry;
  }
  entry->revocationTime = revocationTime;

  const int32_t remaining = endPos - stell(stream);
  // A remainder of at most MIN_ENTRY_EXTENSIONS_SIZE bytes is too short to hold an extension, so
  // it is skipped instead of being parsed.
  if (remaining > MIN_ENTRY_EXTENSIONS_SIZE) {
    status = readAttributes(stream, &entry->attributes, QUIL_CERTTYPE_NONE, remaining, errorLocus,
                            errorType);
    if (statusError(status)) return status;
  } else if (remaining > 0) {
    status = sSkip(stream, remaining, MIN_ENTRY_EXTENSIONS_SIZE);
    if (statusError(status)) return status;
  }
  // Attributes that end before or after the declared length make the entry malformed; otherwise
  // the next read would start at the wrong place.
  if (stell(stream) != endPos) return sSetError(stream, QUIL_ERROR_BADDATA);
  return QUIL_OK;
}

}  // namespace

// Reads a single entry without knowing where the list ends, so a sorted insert has to search from
// the head. For whole lists readCRLentries() keeps that knowledge between entries.
int32_t readCRLentry(Stream* stream, RevocationList* listHead, int32_t entryNo,
                     int32_t* errorLocus, int32_t* errorType) noexcept {
  RevocationInfo* sortedEnd = nullptr;
  return readCRLentryAt(stream, listHead, entryNo, &sortedEnd, errorLocus, errorType);
}

int32_t readCRLentries(Stream* stream, RevocationList* listHead, int32_t length,
                       int32_t* errorLocus, int32_t* errorType) noexcept {
  if (stream == nullptr || listHead == nullptr || !listHead->isValid() || length < 0 ||
      errorLocus == nullptr || errorType == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  // revokedCertificates SEQUENCE OF revokedCertificate OPTIONAL
  int32_t listLength = 0;
  int32_t status =
      readLongGenericHoleExt(stream, &listLength, BER_SEQUENCE, LENGTH_ZERO_ALLOWED);
  if (statusError(status)) return status;
  // The loop below stops at a computed position, which an indefinite length can't give.
  if (listLength == LENGTH_INDEFINITE) return sSetError(stream, QUIL_ERROR_BADDATA);
  // A length of 0 means that the caller sets no limit. Otherwise the list must fit into the space
  // it names.
  if (length > 0 && listLength > length) return sSetError(stream, QUIL_ERROR_UNDERFLOW);
  const int32_t endPos = stell(stream) + listLength;
  int32_t entryNo = 0;
  // Only a list read from empty is known to be sorted to its end.
  const bool fromEmpty = listHead->get() == nullptr;
  RevocationInfo* sortedEnd = nullptr;
  while (stell(stream) < endPos) {
    if (entryNo >= MAX_CRL_ENTRIES) return sSetError(stream, QUIL_ERROR_OVERFLOW);
    status = readCRLentryAt(stream, listHead, entryNo, &sortedEnd, errorLocus, errorType);
    // readCRLentryAt() sets the end pointer after an insert. For a list that already had entries
    // it is cleared again each time, so the next one takes the full sorted insert.
    if (!fromEmpty) sortedEnd = nullptr;
    if (statusError(status)) return status;
    entryNo++;
  }
  // Entries are read whole, so the last one may run past the list's declared end; that is caught
  // here.
  if (stell(stream) != endPos) return sSetError(stream, QUIL_ERROR_BADDATA);
  return QUIL_OK;
}

// Returns two things: the encoded size through entriesSize, and as its value an error or TRUE_WORD
// or FALSE_WORD for whether some entry has attributes. A caller must not take a result other than
// QUIL_OK for a failure.
int32_t sizeofCRLentries(RevocationList listHead, int32_t* entriesSize) noexcept {
  if (entriesSize == nullptr || !listHead.isValid()) return QUIL_ERROR_INTERNAL;
  *entriesSize = 0;
  bool hasAttributes = false;
  int64_t total = 0;
  RevocationInfo* entry = listHead.get();
  int32_t iterations = 0;
  for (; entry != nullptr && iterations < FAILSAFE_ITERATIONS_LARGE; iterations++) {
    if (!sanityCheckRevInfo(entry) || entry->idType != QUIL_IKEYID_ISSUERANDSERIALNUMBER) {
      return QUIL_ERROR_INTERNAL;
    }
    // Cleared first, so a size from an earlier pass can't survive if the entry has no attributes
    // now.
    entry->attributeSize = 0;
    if (entry->attributes.get() != nullptr) {
      const int32_t attributeSize = sizeofAttributes(entry->attributes, QUIL_CERTTYPE_NONE);
      if (statusError(attributeSize)) return attributeSize;
      entry->attributeSize = attributeSize;
      if (attributeSize > 0) hasAttributes = true;
    }
    total += sizeofObject(sizeofCRLentryContent(entry));
    // The 64-bit total is checked after each addition, so it can't wrap before the limit is
    // noticed.
    if (total > MAX_INTLENGTH) return QUIL_ERROR_OVERFLOW;
    entry = entry->next.get();
  }
  if (iterations >= FAILSAFE_ITERATIONS_LARGE) return QUIL_ERROR_INTERNAL;
  // An empty list is left out of the CRL altogether (RFC 5280 5.1.2.6).
  *entriesSize = (total > 0) ? sizeofObject(total) : 0;
  return hasAttributes ? TRUE_WORD : FALSE_WORD;
}

// Needs the attributeSize of the sizing pass: it goes into the sequence header and also decides
// whether attributes are written at all. If attributes change after sizing, the list must be sized
// again.
int32_t writeCRLentry(Stream* stream, const RevocationInfo* crlEntry) noexcept {
  if (!sanityCheckRevInfo(crlEntry) || crlEntry->idType != QUIL_IKEYID_ISSUERANDSERIALNUMBER) {
    return sSetError(stream, QUIL_ERROR_INTERNAL);
  }
  int32_t status = writeSequence(stream, sizeofCRLentryContent(crlEntry));
  if (statusOK(status)) status = writeSerialContent(stream, crlEntry->id, crlEntry->idLength);
  if (statusOK(status)) {
    status = (timeTagForDate(crlEntry->revocationTime) == BER_TIME_UTC)
                 ? writeUTCTime(stream, crlEntry->revocationTime, TAG_DEFAULT)
                 : writeGeneralizedTime(stream, crlEntry->revocationTime, TAG_DEFAULT);
  }
  if (statusOK(status) && crlEntry->attributeSize > 0) {
    status = writeAttributes(stream, crlEntry->attributes, QUIL_CERTTYPE_NONE,
                             crlEntry->attributeSize);
  }
  return status;
}

// Walks the list twice, since the outer header with the total length must go out before the first
// entry.
int32_t writeCRLentries(Stream* stream, RevocationList listHead) noexcept {
  if (!listHead.isValid()) return sSetError(stream, QUIL_ERROR_INTERNAL);
  // The sizing pass has set each entry's attributeSize; the list length follows from them.
  int64_t total = 0;
  const RevocationInfo* entry = listHead.get();
  int32_t iterations = 0;
  for (; entry != nullptr && iterations < FAILSAFE_ITERATIONS_LARGE; iterations++) {
    if (!sanityCheckRevInfo(entry)) return sSetError(stream, QUIL_ERROR_INTERNAL);
    total += sizeofObject(sizeofCRLentryContent(entry));
    if (total > MAX_INTLENGTH) return sSetError(stream, QUIL_ERROR_OVERFLOW);
    entry = entry->next.get();
  }
  if (iterations >= FAILSAFE_ITERATIONS_LARGE) return sSetError(stream, QUIL_ERROR_INTERNAL);
  // Writes no header for an empty list, which matches the size of 0 that sizeofCRLentries() gives
  // for it.
  if (total == 0) return QUIL_OK;
  int32_t status = writeSequence(stream, total);
  entry = listHead.get();
  // A failed write, that of the header included, ends the loop, and its status is returned.
  for (iterations = 0; statusOK(status) && entry != nullptr && iterations < FAILSAFE_ITERATIONS_LARGE;
       iterations++) {
    status = writeCRLentry(stream, entry);
    entry = entry->next.get();
  }
  return status;
}

}  // namespace qv
