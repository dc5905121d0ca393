// Validity entries of RTCS messages: the list kept in insertion order, its copy for a response,
// and the request and response entry lists in their encoded form.
#include <cstdlib>
#include <cstring>

#include "certificates/attributes.h"
#include "certificates/entries.h"
#include "certificates/entries_internal.h"
#include "encodings/asn1.h"

namespace qv {

namespace {

// The extended status on the wire: ENUMERATED valid(0), notValid(1), nonAuthoritative(2),
// unknown(3).
struct CertStatusMap {
  int32_t extStatus;
  int32_t wireValue;
};
constexpr CertStatusMap enumToCertStatusMapTbl[] = {
    {QUIL_CERTSTATUS_VALID, 0},
    {QUIL_CERTSTATUS_NOTVALID, 1},
    {QUIL_CERTSTATUS_NONAUTHORITATIVE, 2},
    {QUIL_CERTSTATUS_UNKNOWN, 3},
};

// The wire value of an extended status, or -1 for one without a mapping.
[[nodiscard]] int32_t certStatusToWire(int32_t extStatus) noexcept {
  // The table is searched by value, so the internal status constants need not equal the wire
  // numbers.
  for (const CertStatusMap& row : enumToCertStatusMapTbl) {
    if (row.extStatus == extStatus) return row.wireValue;
  }
  return -1;
}

// Allocates an entry that is not yet linked to a list; hash must point to KEYID_SIZE bytes. The
// entry starts as not valid with an unknown extended status, so one that nobody updates can't pass
// for a good certificate.
[[nodiscard]] ValidityInfo* newValidityEntry(const uint8_t* hash) noexcept {
  auto* entry = static_cast<ValidityInfo*>(std::calloc(1, sizeof(ValidityInfo)));
  if (entry == nullptr) return nullptr;
  std::memcpy(entry->data, hash, KEYID_SIZE);
  // findValidityTail and sanityCheckValInfo both compare against this checksum, so a change to
  // data has to renew it.
  entry->dCheck = checksumData(entry->data, KEYID_SIZE);
  entry->status = FALSE_WORD;
  entry->extStatus = QUIL_CERTSTATUS_UNKNOWN;
  entry->attributes.set(nullptr);
  entry->prev.set(nullptr);
  entry->next.set(nullptr);
  return entry;
}

// The last entry, or none; *found the entry with the same hash when there is one.
[[nodiscard]] int32_t findValidityTail(ValidityList listHead, const uint8_t* hash,
                                       ValidityInfo** last, ValidityInfo** found) noexcept {
  *last = nullptr;
  *found = nullptr;
  // A null hash turns the search off, for a caller that wants only the tail; the 0 is then never
  // compared.
  const int32_t check = (hash != nullptr) ? checksumData(hash, KEYID_SIZE) : 0;
  ValidityInfo* entry = listHead.get();
  int32_t iterations = 0;
  // The walk doesn't stop at a match, because the caller also needs the last entry. The iteration
  // limit ends it on a list whose links form a loop.
  for (; entry != nullptr && iterations < FAILSAFE_ITERATIONS_MED; iterations++) {
    if (!sanityCheckValInfo(entry)) return QUIL_ERROR_INTERNAL;
    // The checksums are compared first as a cheap filter; only the full comparison decides that
    // two hashes are equal.
    if (hash != nullptr && entry->dCheck == check &&
        std::memcmp(entry->data, hash, KEYID_SIZE) == 0) {
      *found = entry;
    }
    *last = entry;
    entry = entry->next.get();
  }
  // Reaching the limit is an error even if the list ended exactly there, so a usable list has
  // fewer than FAILSAFE_ITERATIONS_MED entries.
  if (iterations >= FAILSAFE_ITERATIONS_MED) return QUIL_ERROR_INTERNAL;
  return QUIL_OK;
}

// Links entry behind last, where a null last means the list is empty and the head must change
// instead. entry->next is left alone, so it has to be null already, as newValidityEntry leaves it.
void appendValidity(ValidityList* listHead, ValidityInfo* last, ValidityInfo* entry) noexcept {
  entry->prev.set(last);
  if (last == nullptr) {
    listHead->set(entry);
  } else {
    last->next.set(entry);
  }
}

[[nodiscard]] int32_t sizeofRequestEntry() noexcept {
  // The inner size is the OCTET STRING and the outer one the SEQUENCE around it: a 20-byte hash
  // takes 22 bytes, and the entry 24.
  return sizeofObject(sizeofObject(KEYID_SIZE));
}

// Gives the size of the content inside an entry's SEQUENCE. For a 20-byte hash without attributes
// that is 22 + 3 = 25 bytes. The size pass and the write pass both use this, which keeps the
// announced lengths equal to what is written.
[[nodiscard]] int32_t responseEntryContent(const ValidityInfo* entry, bool extended) noexcept {
  // A BOOLEAN and an ENUMERATED below 128 both take three bytes.
  int32_t size = sizeofObject(KEYID_SIZE) + 3;
  // attributeSize is a cached value that sizeofRtcsResponseEntries fills in, so this result is
  // right only after that call.
  if (extended && entry->attributeSize > 0) size += sizeofObject(entry->attributeSize);
  return size;
}

}  // namespace

// Checks one entry before its fields or links are used. It looks at the entry alone and doesn't
// follow the links to its neighbours.
bool sanityCheckValInfo(const ValidityInfo* valInfo) noexcept {
  if (valInfo == nullptr) return false;
  if (valInfo->status != TRUE_WORD && valInfo->status != FALSE_WORD) return false;
  // The range test relies on QUIL_CERTSTATUS_VALID being the lowest status constant and
  // QUIL_CERTSTATUS_UNKNOWN the highest.
  if (valInfo->extStatus < QUIL_CERTSTATUS_VALID || valInfo->extStatus > QUIL_CERTSTATUS_UNKNOWN) {
    return false;
  }
  if (valInfo->dCheck != checksumData(valInfo->data, KEYID_SIZE)) return false;
  if (valInfo->attributeSize < 0 || valInfo->invalidityTime < 0) return false;
  return valInfo->attributes.isValid() && valInfo->prev.isValid() && valInfo->next.isValid();
}

// Appends an entry for a hash that isn't in the list yet. newEntry may be null; otherwise it
// receives the new entry, or null on failure. The list keeps ownership of the entry, and a failed
// call leaves the list unchanged.
int32_t addValidityEntry(ValidityList* listHead, ValidityInfo** newEntry, const void* value,
                         int32_t valueLength) noexcept {
  if (newEntry != nullptr) *newEntry = nullptr;
  if (listHead == nullptr || !listHead->isValid() || value == nullptr ||
      valueLength != KEYID_SIZE) {
    return QUIL_ERROR_INTERNAL;
  }
  const auto* hash = static_cast<const uint8_t*>(value);
  ValidityInfo* last = nullptr;
  ValidityInfo* found = nullptr;
  // One walk both checks the whole list and finds the duplicate and the tail, so adding n entries
  // costs n walks of growing length.
  const int32_t status = findValidityTail(*listHead, hash, &last, &found);
  if (statusError(status)) return status;
  if (found != nullptr) return QUIL_ERROR_DUPLICATE;
  ValidityInfo* entry = newValidityEntry(hash);
  if (entry == nullptr) return QUIL_ERROR_MEMORY;
  appendValidity(listHead, last, entry);
  if (newEntry != nullptr) *newEntry = entry;
  return QUIL_OK;
}

// Frees the entries with their attributes and leaves an empty list, so a second call does nothing.
// Pointers to entries handed out by addValidityEntry are dead afterwards.
void deleteValidityEntries(ValidityList* listHead) noexcept {
  if (listHead == nullptr) return;
  ValidityInfo* entry = listHead->get();
  for (int32_t i = 0; entry != nullptr && i < FAILSAFE_ITERATIONS_MED; i++) {
    // The link has to be read before the entry that holds it is freed.
    ValidityInfo* next = entry->next.get();
    if (entry->attributes.get() != nullptr) deleteAttributes(&entry->attributes);
    std::free(entry);
    entry = next;
  }
  listHead->set(nullptr);
}

// Appends a fresh entry for each source entry, in the same order, behind whatever the destination
// already holds. Only the hash and the invalidity time are carried over; attributes and both
// status fields are not. After an error the entries copied so far stay in the destination, for its
// owner to delete.
int32_t copyValidityEntries(ValidityList* destListHead, ValidityList srcList) noexcept {
  if (destListHead == nullptr || !destListHead->isValid() || !srcList.isValid()) {
    return QUIL_ERROR_INTERNAL;
  }
  ValidityInfo* last = nullptr;
  ValidityInfo* found = nullptr;
  // No hash is passed, so this finds the tail once and the loop then carries it along in last
  // instead of walking the list for each copy.
  int32_t status = findValidityTail(*destListHead, nullptr, &last, &found);
  if (statusError(status)) return status;
  const ValidityInfo* src = srcList.get();
  int32_t iterations = 0;
  for (; src != nullptr && iterations < FAILSAFE_ITERATIONS_MED; iterations++) {
    if (!sanityCheckValInfo(src)) return QUIL_ERROR_INTERNAL;
    // A response starts out knowing nothing, whatever the request carried.
    ValidityInfo* entry = newValidityEntry(src->data);
    if (entry == nullptr) return QUIL_ERROR_MEMORY;
    entry->invalidityTime = src->invalidityTime;
    appendValidity(destListHead, last, entry);
    last = entry;
    src = src->next.get();
  }
  if (iterations >= FAILSAFE_ITERATIONS_MED) return QUIL_ERROR_INTERNAL;
  return QUIL_OK;
}

// Checks the attributes of each entry before encoding and stops at the first failure. errorEntry
// then names the entry at fault; it stays null when the list itself is damaged or everything
// passes.
int32_t prepareValidityEntries(ValidityList listHead, ValidityInfo** errorEntry,
                               int32_t* errorLocus, int32_t* errorType) noexcept {
  if (errorEntry == nullptr || errorLocus == nullptr || errorType == nullptr ||
      !listHead.isValid()) {
    return QUIL_ERROR_INTERNAL;
  }
  *errorEntry = nullptr;
  ValidityInfo* entry = listHead.get();
  int32_t iterations = 0;
  for (; entry != nullptr && iterations < FAILSAFE_ITERATIONS_MED; iterations++) {
    if (!sanityCheckValInfo(entry)) return QUIL_ERROR_INTERNAL;
    if (entry->attributes.get() != nullptr) {
      const int32_t status = checkAttributes(ATTRIBUTE_TABLE_EXTENSIONS, entry->attributes,
                                             errorLocus, errorType);
      if (statusError(status)) {
        *errorEntry = entry;
        return status;
      }
    }
    entry = entry->next.get();
  }
  if (iterations >= FAILSAFE_ITERATIONS_MED) return QUIL_ERROR_INTERNAL;
  return QUIL_OK;
}

// Reads the request list into listHead, one entry for each hash. Entries added before an error
// stay in the list, so the caller deletes them on failure too.
int32_t readRTCSRequestEntries(Stream* stream, ValidityList* listHead, int32_t length,
                               int32_t* errorLocus, int32_t* errorType) noexcept {
  if (stream == nullptr || listHead == nullptr || !listHead->isValid() || length < 0 ||
      errorLocus == nullptr || errorType == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  int32_t endPos = 0;
  int32_t status = readEntryList(stream, length, &endPos);
  if (statusError(status)) return status;
  for (int32_t entryNo = 0; stell(stream) < endPos; entryNo++) {
    // entryNo counts from 0, so exactly MAX_RTCS_ENTRIES entries are accepted and one more is an
    // overflow.
    if (entryNo >= MAX_RTCS_ENTRIES) return sSetError(stream, QUIL_ERROR_OVERFLOW);
    // SEQUENCE { certHash OCTET STRING SIZE(20), legacyID ANY OPTIONAL }
    int32_t entryLength = 0;
    status = readSequenceExt(stream, &entryLength, LENGTH_NONZERO);
    if (statusError(status)) return status;
    // The end is fixed before the content is read, so the fields inside can be measured against
    // the length that the SEQUENCE announced.
    const int32_t entryEnd = stell(stream) + entryLength;
    uint8_t hash[KEYID_SIZE];
    int32_t hashLength = 0;
    status = readOctetStringTag(stream, hash, &hashLength, KEYID_SIZE, KEYID_SIZE, TAG_DEFAULT);
    if (statusError(status)) return status;
    // Whatever follows the hash is skipped as a single item without being looked at. A rest too
    // short for this branch is not skipped and fails the position check below.
    if (entryEnd - stell(stream) > MIN_ENTRY_EXTENSIONS_SIZE) {
      status = readUniversal(stream);
      if (statusError(status)) return status;
    }
    if (stell(stream) != entryEnd) return sSetError(stream, QUIL_ERROR_BADDATA);
    // A hash that occurs twice in one message ends the read with QUIL_ERROR_DUPLICATE.
    status = addValidityEntry(listHead, nullptr, hash, KEYID_SIZE);
    if (statusError(status)) return status;
  }
  // An entry whose announced length runs past the end of the list also leaves the loop, and is
  // caught here.
  if (stell(stream) != endPos) return sSetError(stream, QUIL_ERROR_BADDATA);
  return QUIL_OK;
}

namespace {

// The content size of a request list: one fixed-size entry per hash.
[[nodiscard]] int32_t requestListContent(ValidityList listHead, int64_t* total) noexcept {
  *total = 0;
  if (!listHead.isValid()) return QUIL_ERROR_INTERNAL;
  const ValidityInfo* entry = listHead.get();
  int32_t iterations = 0;
  for (; entry != nullptr && iterations < FAILSAFE_ITERATIONS_MED; iterations++) {
    if (!sanityCheckValInfo(entry)) return QUIL_ERROR_INTERNAL;
    *total += sizeofRequestEntry();
    entry = entry->next.get();
  }
  if (iterations >= FAILSAFE_ITERATIONS_MED) return QUIL_ERROR_INTERNAL;
  return QUIL_OK;
}

}  // namespace

// Gives the size of the whole list with its outer header. Two entries with 20-byte hashes have 48
// bytes of content and take 50; an empty list still takes 2.
int32_t sizeofRtcsRequestEntries(ValidityList listHead) noexcept {
  int64_t total = 0;
  const int32_t status = requestListContent(listHead, &total);
  if (statusError(status)) return status;
  return sizeofObject(total);
}

int32_t writeRtcsRequestEntries(Stream* stream, ValidityList listHead) noexcept {
  int64_t total = 0;
  // The SEQUENCE header carries the content length, so the total has to be known before the first
  // byte is written. This pass also checks every entry, which is why the loop below doesn't repeat
  // it.
  int32_t status = requestListContent(listHead, &total);
  if (statusError(status)) return sSetError(stream, status);
  status = writeSequence(stream, total);
  const ValidityInfo* entry = listHead.get();
  for (int32_t i = 0; statusOK(status) && entry != nullptr && i < FAILSAFE_ITERATIONS_MED; i++) {
    status = writeSequence(stream, sizeofObject(KEYID_SIZE));
    if (statusOK(status)) status = writeOctetString(stream, entry->data, KEYID_SIZE, TAG_DEFAULT);
    entry = entry->next.get();
  }
  return status;
}

// Reads a basic response into listHead, with the same limits as the request reader. Here the new
// entry is needed again after it is added, to take the status and attributes that follow the hash.
// Entries read before an error stay in the list.
int32_t readRTCSResponseEntries(Stream* stream, ValidityList* listHead, int32_t length,
                                int32_t* errorLocus, int32_t* errorType) noexcept {
  if (stream == nullptr || listHead == nullptr || !listHead->isValid() || length < 0 ||
      errorLocus == nullptr || errorType == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  int32_t endPos = 0;
  int32_t status = readEntryList(stream, length, &endPos);
  if (statusError(status)) return status;
  for (int32_t entryNo = 0; stell(stream) < endPos; entryNo++) {
    if (entryNo >= MAX_RTCS_ENTRIES) return sSetError(stream, QUIL_ERROR_OVERFLOW);
    // SEQUENCE { certHash OCTET STRING SIZE(20), status BOOLEAN, attributes [0] OPTIONAL }
    int32_t entryLength = 0;
    status = readSequenceExt(stream, &entryLength, LENGTH_NONZERO);
    if (statusError(status)) return status;
    const int32_t entryEnd = stell(stream) + entryLength;
    uint8_t hash[KEYID_SIZE];
    int32_t hashLength = 0;
    int32_t valid = FALSE_WORD;
    status = readOctetStringTag(stream, hash, &hashLength, KEYID_SIZE, KEYID_SIZE, TAG_DEFAULT);
    // Only the basic form is read; an ENUMERATED status fails here.
    if (statusOK(status)) status = readBooleanTag(stream, &valid, TAG_DEFAULT);
    if (statusError(status)) return status;
    ValidityInfo* entry = nullptr;
    status = addValidityEntry(listHead, &entry, hash, KEYID_SIZE);
    if (statusError(status)) return status;
    // The BOOLEAN sets both status fields, so they agree after a read: true gives valid and false
    // gives not valid, never unknown.
    entry->status = (valid == TRUE_WORD) ? TRUE_WORD : FALSE_WORD;
    entry->extStatus = (valid == TRUE_WORD) ? QUIL_CERTSTATUS_VALID : QUIL_CERTSTATUS_NOTVALID;
    // The attributes get all bytes left in the entry. A shorter leftover isn't read and fails the
    // position check that follows.
    const int32_t remaining = entryEnd - stell(stream);
    if (remaining > MIN_ENTRY_EXTENSIONS_SIZE) {
      status = readAttributes(stream, &entry->attributes, QUIL_CERTTYPE_RTCS_RESPONSE, remaining,
                              errorLocus, errorType);
      if (statusError(status)) return status;
    }
    if (stell(stream) != entryEnd) return sSetError(stream, QUIL_ERROR_BADDATA);
  }
  if (stell(stream) != endPos) return sSetError(stream, QUIL_ERROR_BADDATA);
  return QUIL_OK;
}

// Gives the size of the response list and stores each entry's attributeSize on the way. It has to
// run before writeRtcsResponseEntries, with the same isExtendedResponse and after the last change
// to the attributes, because the writer takes the stored sizes as they are.
int32_t sizeofRtcsResponseEntries(ValidityList listHead, bool isExtendedResponse) noexcept {
  if (!listHead.isValid()) return QUIL_ERROR_INTERNAL;
  int64_t total = 0;
  ValidityInfo* entry = listHead.get();
  int32_t iterations = 0;
  for (; entry != nullptr && iterations < FAILSAFE_ITERATIONS_MED; iterations++) {
    if (!sanityCheckValInfo(entry)) return QUIL_ERROR_INTERNAL;
    // Clearing first removes a size left by an earlier call, so a basic response or an entry
    // without attributes counts none.
    entry->attributeSize = 0;
    if (isExtendedResponse && entry->attributes.get() != nullptr) {
      const int32_t attributeSize =
          sizeofAttributes(entry->attributes, QUIL_CERTTYPE_RTCS_RESPONSE);
      if (statusError(attributeSize)) return attributeSize;
      entry->attributeSize = attributeSize;
    }
    // Each entry's content gets its own header: 25 bytes without attributes become 27 in the list.
    total += sizeofObject(responseEntryContent(entry, isExtendedResponse));
    entry = entry->next.get();
  }
  if (iterations >= FAILSAFE_ITERATIONS_MED) return QUIL_ERROR_INTERNAL;
  return sizeofObject(total);
}

// Writes the list in two passes, the first checking entries and adding up the content length for
// the outer header. The attribute sizes must already be in place from sizeofRtcsResponseEntries;
// an entry whose stored size is 0 is written without attributes.
int32_t writeRtcsResponseEntries(Stream* stream, ValidityList listHead,
                                 bool isExtendedResponse) noexcept {
  if (!listHead.isValid()) return sSetError(stream, QUIL_ERROR_INTERNAL);
  int64_t total = 0;
  const ValidityInfo* entry = listHead.get();
  int32_t iterations = 0;
  for (; entry != nullptr && iterations < FAILSAFE_ITERATIONS_MED; iterations++) {
    if (!sanityCheckValInfo(entry)) return sSetError(stream, QUIL_ERROR_INTERNAL);
    total += sizeofObject(responseEntryContent(entry, isExtendedResponse));
    entry = entry->next.get();
  }
  if (iterations >= FAILSAFE_ITERATIONS_MED) return sSetError(stream, QUIL_ERROR_INTERNAL);
  int32_t status = writeSequence(stream, total);
  entry = listHead.get();
  for (iterations = 0; statusOK(status) && entry != nullptr && iterations < FAILSAFE_ITERATIONS_MED;
       iterations++) {
    status = writeSequence(stream, responseEntryContent(entry, isExtendedResponse));
    if (statusOK(status)) status = writeOctetString(stream, entry->data, KEYID_SIZE, TAG_DEFAULT);
    if (statusOK(status)) {
      // The two forms take their answer from different fields: the extended form writes extStatus,
      // the basic form status. Code that sets a result has to keep both in step.
      if (isExtendedResponse) {
        const int32_t wireStatus = certStatusToWire(entry->extStatus);
        if (wireStatus < 0) return sSetError(stream, QUIL_ERROR_INTERNAL);
        status = writeEnumerated(stream, wireStatus, TAG_DEFAULT);
        if (statusOK(status) && entry->attributeSize > 0) {
          status = writeAttributes(stream, entry->attributes, QUIL_CERTTYPE_RTCS_RESPONSE,
                                   entry->attributeSize);
        }
      } else {
        status = writeBoolean(stream, entry->status, TAG_DEFAULT);
      }
    }
    entry = entry->next.get();
  }
  return status;
}

}  // namespace qv
