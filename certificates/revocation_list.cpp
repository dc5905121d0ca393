// Revocation entries as a list: allocation with their ID bytes, the sorted insert and the two
// searches, deletion and the copy a response makes from a request.
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "certificates/attributes.h"
#include "certificates/entries.h"
#include "certificates/entries_internal.h"

namespace qv {

// Keeps revocation entries in a doubly linked list, where an entry and its ID bytes share one
// allocation and a checksum of the ID is stored with them. A checked add runs the sorted search,
// which either finds a duplicate or yields the insert point for the link step; an unchecked add
// goes to the front and an append to the end. The sorted search relies on the order of
// compareRevocationIds, so it is meaningful only on lists built by checked adds or appends. A
// separate pass fills in missing dates and checks attributes. The list owns its entries until
// deleteRevocationEntries frees them.
bool sanityCheckRevInfo(const RevocationInfo* revInfo) noexcept {
  if (revInfo == nullptr) return false;
  const int32_t type = revInfo->idType;
  if (type != 0 && type != QUIL_IKEYID_CERTID && type != QUIL_IKEYID_ISSUERID &&
      type != QUIL_IKEYID_ISSUERANDSERIALNUMBER) {
    return false;
  }
  // The ID has to sit in the entry's own trailing storage, with the storage size equal to the
  // length. An entry copied as plain bytes to another address fails here, because its id would
  // still point into the old one.
  if (revInfo->id == nullptr || revInfo->idLength < 1 || revInfo->idLength > MAX_INTLENGTH_SHORT ||
      revInfo->idStorageSize != revInfo->idLength || revInfo->id != revInfo->value) {
    return false;
  }
  // Runs after the pointer and length tests, since the checksum reads idLength bytes through id.
  if (revInfo->idCheck != checksumData(revInfo->id, revInfo->idLength)) return false;
  if (revInfo->altIdType != 0 && revInfo->altIdType != QUIL_IKEYID_CERTID) return false;
  if (revInfo->status < QUIL_OCSPSTATUS_NOTREVOKED || revInfo->status > QUIL_OCSPSTATUS_UNKNOWN) {
    return false;
  }
  // A time of zero passes: it is what a new entry holds until a reader or prepareRevocationEntries
  // sets one.
  if (revInfo->revocationTime < 0 || revInfo->attributeSize < 0 ||
      revInfo->attributeSize > MAX_INTLENGTH) {
    return false;
  }
  return revInfo->attributes.isValid() && revInfo->prev.isValid() && revInfo->next.isValid();
}

// Orders IDs by length first and by unsigned bytes second, so ff comes before 01 00, and 01 00
// before 01 02. Both the sorted list and the binary search of the index depend on this order, so a
// change here must suit both. The entry isn't checked for null; callers pass one they hold.
int32_t compareRevocationIds(const RevocationInfo* entry, const void* id,
                             int32_t idLength) noexcept {
  if (entry->idLength != idLength) return entry->idLength < idLength ? -1 : 1;
  return std::memcmp(entry->id, id, static_cast<size_t>(idLength));
}

// Returns an unlinked entry that the caller must link or free, or null for a bad ID as well as for
// a failed allocation. The ID bytes are copied, so the caller's buffer may go away afterwards. The
// type is stored unchecked; addRevocationEntry tests it beforehand.
RevocationInfo* allocRevocationEntry(int32_t idType, const void* id, int32_t idLength) noexcept {
  if (id == nullptr || idLength < 1 || idLength > MAX_INTLENGTH_SHORT) return nullptr;
  // The ID extends past the fixed fields from value on, so the block grows with idLength. For a
  // short ID this sum can fall below sizeof(RevocationInfo) because of padding or the declared
  // size of value, and then the full struct size is allocated.
  const size_t size = offsetof(RevocationInfo, value) + static_cast<size_t>(idLength);
  auto* entry = static_cast<RevocationInfo*>(std::calloc(1, size < sizeof(RevocationInfo)
                                                                ? sizeof(RevocationInfo)
                                                                : size));
  if (entry == nullptr) return nullptr;
  entry->idType = idType;
  std::memcpy(entry->value, id, static_cast<size_t>(idLength));
  entry->id = entry->value;
  entry->idLength = idLength;
  entry->idStorageSize = idLength;
  // The checksum is taken once the bytes are in place. Code that alters the ID later must also
  // renew idCheck, or the sanity check rejects the entry.
  entry->idCheck = checksumData(entry->id, idLength);
  entry->altIdType = 0;
  entry->status = QUIL_OCSPSTATUS_NOTREVOKED;
  entry->revocationTime = 0;
  entry->attributes.set(nullptr);
  entry->attributeSize = 0;
  entry->prev.set(nullptr);
  entry->next.set(nullptr);
  return entry;
}

// Releases the attributes before the block that holds their list head. It doesn't unlink the
// entry, so neighbours still pointing to it must be dropped or relinked by the caller.
void freeRevocationEntry(RevocationInfo* entry) noexcept {
  if (entry == nullptr) return;
  if (entry->attributes.get() != nullptr) deleteAttributes(&entry->attributes);
  std::free(entry);
}

namespace {

// The part of the sanity check a walk can afford on every entry; the ID's checksum is verified
// on the entry a search hands back.
[[nodiscard]] bool walkCheckRevInfo(const RevocationInfo* entry) noexcept {
  // Tests just what the next steps of a walk use: the ID bounds for the comparison and the next
  // pointer for moving on. It needs a non-null entry.
  return entry->id == entry->value && entry->idLength >= 1 &&
         entry->idLength <= MAX_INTLENGTH_SHORT && entry->next.isValid();
}

// Links entry in after insertPoint, or at the front when there is none.
void linkAfter(RevocationList* listHead, RevocationInfo* insertPoint,
               RevocationInfo* entry) noexcept {
  if (insertPoint == nullptr) {
    RevocationInfo* first = listHead->get();
    // The new entry gets its own links before the old first entry and the head are pointed at it,
    // and the old first is read from the head before that is overwritten.
    entry->next.set(first);
    entry->prev.set(nullptr);
    if (first != nullptr) first->prev.set(entry);
    listHead->set(entry);
    return;
  }
  // The successor is saved first, because the last step overwrites insertPoint's next. Inserting B
  // after A in A, C sets B's links to C and A, then C's prev and A's next to B. With no successor,
  // B becomes the end of the list.
  RevocationInfo* next = insertPoint->next.get();
  entry->next.set(next);
  entry->prev.set(insertPoint);
  if (next != nullptr) next->prev.set(entry);
  insertPoint->next.set(entry);
}

}  // namespace

// Has two modes. Unsorted, it walks to the end, comparing stored checksums before bytes, and
// leaves revEntry null when nothing matches. Sorted, it stops at the first larger ID and returns
// the entry before it with QUIL_ERROR_NOTFOUND, so there a non-null revEntry alone doesn't mean a
// match. For IDs 02, 05, 09 and the value 07 it yields 05; for 01 it yields null, meaning the
// front.
int32_t findRevocationEntry(RevocationList listHead, RevocationInfo** revEntry, const void* value,
                            int32_t valueLength, bool sortEntries) noexcept {
  if (revEntry == nullptr || value == nullptr || valueLength < 1 ||
      valueLength > MAX_INTLENGTH_SHORT || !listHead.isValid()) {
    return QUIL_ERROR_INTERNAL;
  }
  *revEntry = nullptr;
  // The sorted mode never looks at the checksum of the value, so it isn't computed there.
  const int32_t valueCheck = sortEntries ? 0 : checksumData(value, valueLength);
  RevocationInfo* previous = nullptr;
  RevocationInfo* entry = listHead.get();
  int32_t iterations = 0;
  for (; entry != nullptr && iterations < FAILSAFE_ITERATIONS_LARGE; iterations++) {
    if (!walkCheckRevInfo(entry)) return QUIL_ERROR_INTERNAL;
    if (sortEntries) {
      const int32_t order = compareRevocationIds(entry, value, valueLength);
      if (order == 0) {
        if (!sanityCheckRevInfo(entry)) return QUIL_ERROR_INTERNAL;
        *revEntry = entry;
        return QUIL_OK;
      }
      if (order > 0) break;  // past where it would be
    } else if (entry->idCheck == valueCheck) {
      if (!sanityCheckRevInfo(entry)) return QUIL_ERROR_INTERNAL;
      // Different IDs can share a checksum, so equal checksums only select a candidate and the
      // bytes decide. On a mismatch the walk goes on.
      if (compareRevocationIds(entry, value, valueLength) == 0) {
        *revEntry = entry;
        return QUIL_OK;
      }
    }
    previous = entry;
    entry = entry->next.get();
  }
  // A list that reaches the bound is treated as damaged, for instance by a loop in its links, and
  // not as a search without a match.
  if (iterations >= FAILSAFE_ITERATIONS_LARGE) return QUIL_ERROR_INTERNAL;
  // The walk made only the cheap test on this entry. It gets the full check here because a caller
  // may link a new entry to it.
  if (previous != nullptr && !sanityCheckRevInfo(previous)) return QUIL_ERROR_INTERNAL;
  if (sortEntries) *revEntry = previous;  // the entry a new one goes after
  return QUIL_ERROR_NOTFOUND;
}

// With noCheck the search is skipped and insertPoint stays null, so the entry goes to the front
// and equal IDs are accepted. Otherwise the list has to be sorted already and stays so. On failure
// the list is unchanged and newEntry, once cleared, stays null.
int32_t addRevocationEntry(RevocationList* listHead, RevocationInfo** newEntry, int32_t valueType,
                           const void* value, int32_t valueLength, bool noCheck) noexcept {
  if (listHead == nullptr || newEntry == nullptr || !listHead->isValid()) {
    return QUIL_ERROR_INTERNAL;
  }
  *newEntry = nullptr;
  if (valueType != 0 && valueType != QUIL_IKEYID_CERTID && valueType != QUIL_IKEYID_ISSUERID &&
      valueType != QUIL_IKEYID_ISSUERANDSERIALNUMBER) {
    return QUIL_ERROR_INTERNAL;
  }
  if (value == nullptr || valueLength < 1 || valueLength > MAX_INTLENGTH_SHORT) {
    return QUIL_ERROR_INTERNAL;
  }
  RevocationInfo* insertPoint = nullptr;
  if (!noCheck && listHead->get() != nullptr) {
    const int32_t status = findRevocationEntry(*listHead, &insertPoint, value, valueLength, true);
    // Finding the ID is the failure case here, while QUIL_ERROR_NOTFOUND is the expected answer
    // and brings the insert point with it.
    if (status == QUIL_OK) return QUIL_ERROR_DUPLICATE;
    if (status != QUIL_ERROR_NOTFOUND) return status;
  }
  RevocationInfo* entry = allocRevocationEntry(valueType, value, valueLength);
  if (entry == nullptr) return QUIL_ERROR_MEMORY;
  linkAfter(listHead, insertPoint, entry);
  *newEntry = entry;
  return QUIL_OK;
}

// Adds at the end without walking the list, so reading n entries in ascending order takes n
// constant steps. The caller keeps last, which must be the final entry with an ID strictly below
// the new one. An empty list has no such entry and is refused, so the first one has to come from
// addRevocationEntry.
int32_t appendRevocationEntry(RevocationList* listHead, RevocationInfo* last,
                              RevocationInfo** newEntry, int32_t valueType, const void* value,
                              int32_t valueLength) noexcept {
  if (listHead == nullptr || newEntry == nullptr || !listHead->isValid() || last == nullptr ||
      last->next.get() != nullptr || compareRevocationIds(last, value, valueLength) >= 0) {
    return QUIL_ERROR_INTERNAL;
  }
  *newEntry = allocRevocationEntry(valueType, value, valueLength);
  if (*newEntry == nullptr) return QUIL_ERROR_MEMORY;
  linkAfter(listHead, last, *newEntry);
  return QUIL_OK;
}

void deleteRevocationEntries(RevocationList* listHead) noexcept {
  if (listHead == nullptr) return;
  RevocationInfo* entry = listHead->get();
  for (int32_t i = 0; entry != nullptr && i < FAILSAFE_ITERATIONS_LARGE; i++) {
    // The link is read before the entry that holds it is freed.
    RevocationInfo* next = entry->next.get();
    freeRevocationEntry(entry);
    entry = next;
  }
  listHead->set(nullptr);
}

// Copies the ID, alternative ID and revocation time, but not the attributes. There is no sorting
// or duplicate check. If a later entry fails, the copies already made stay linked in the
// destination for its owner to delete.
int32_t copyRevocationEntries(RevocationList* destListHead, RevocationList srcList) noexcept {
  if (destListHead == nullptr || !destListHead->isValid() || !srcList.isValid()) {
    return QUIL_ERROR_INTERNAL;
  }
  // Find the end of the destination so copies keep the source's order.
  RevocationInfo* last = destListHead->get();
  int32_t iterations = 0;
  while (last != nullptr && last->next.get() != nullptr && iterations++ < FAILSAFE_ITERATIONS_MED) {
    last = last->next.get();
  }
  if (iterations >= FAILSAFE_ITERATIONS_MED) return QUIL_ERROR_INTERNAL;
  const RevocationInfo* src = srcList.get();
  for (iterations = 0; src != nullptr && iterations < FAILSAFE_ITERATIONS_MED; iterations++) {
    if (!sanityCheckRevInfo(src)) return QUIL_ERROR_INTERNAL;
    RevocationInfo* entry = allocRevocationEntry(src->idType, src->id, src->idLength);
    if (entry == nullptr) return QUIL_ERROR_MEMORY;
    entry->altIdType = src->altIdType;
    std::memcpy(entry->altId, src->altId, ALTID_SIZE);
    entry->revocationTime = src->revocationTime;
    // The source's status isn't carried over: a copy counts as unknown until something sets it.
    entry->status = QUIL_OCSPSTATUS_UNKNOWN;
    linkAfter(destListHead, last, entry);
    // Moving the insert point along keeps the order: copying A, B behind X gives X, A, B. With an
    // empty destination, last is null for the first copy only, which then goes to the front.
    last = entry;
    src = src->next.get();
  }
  if (iterations >= FAILSAFE_ITERATIONS_MED) return QUIL_ERROR_INTERNAL;
  return QUIL_OK;
}

// Works in two passes: the first settles dates and adds invalidity dates, the second checks the
// attributes. With isSingleEntry both passes stop after the head entry. A failure caused by one
// entry's attributes is reported through errorEntry, and changes made to earlier entries remain.
int32_t prepareRevocationEntries(RevocationList listHead, int64_t defaultTime,
                                 RevocationInfo** errorEntry, bool isSingleEntry,
                                 int32_t* errorLocus, int32_t* errorType) noexcept {
  if (errorEntry == nullptr || errorLocus == nullptr || errorType == nullptr ||
      !listHead.isValid()) {
    return QUIL_ERROR_INTERNAL;
  }
  *errorEntry = nullptr;
  if (defaultTime < MIN_TIME_VALUE) defaultTime = getApproxTime();

  // A CRL carries thousands of entries: the bound is the one for the whole list, and only an
  // entry still left past it is a fault.
  RevocationInfo* entry = listHead.get();
  int32_t iterations = 0;
  for (; entry != nullptr && iterations < FAILSAFE_ITERATIONS_LARGE; iterations++) {
    if (!sanityCheckRevInfo(entry)) return QUIL_ERROR_INTERNAL;
    // This has to come before the invalidity date is handled, because that date may be made from
    // this time.
    if (entry->revocationTime < MIN_TIME_VALUE) entry->revocationTime = defaultTime;
    // Read the reason as the getter does: the plain code, else the extended one.
    int32_t reason = -1;
    if (statusError(getAttributeFieldValue(entry->attributes, QUIL_ATTR_EXT_REASONCODE, 0,
                                           &reason))) {
      if (statusError(getAttributeFieldValue(entry->attributes, QUIL_ATTR_EXT_EXTENDEDREASONCODE,
                                             0, &reason))) {
        reason = -1;
      }
    }
    int64_t invalidity = 0;
    const bool hasInvalidity = statusOK(
        getAttributeFieldTime(entry->attributes, QUIL_ATTR_EXT_INVALIDITYDATE, 0, &invalidity));
    // This reason value means the revocation time is to be taken from the entry's own invalidity
    // date. Without such a date the branch below applies and the copying goes the other way.
    if (reason == CRLREASON_INVALIDITY_IS_REVOCATION && hasInvalidity) {
      entry->revocationTime = invalidity;
    } else if (!hasInvalidity) {
      // A caller's own invalidityDate stays: adding a second one would fail the whole CRL.
      const int64_t when = entry->revocationTime;
      const int32_t status =
          addAttributeFieldString(&entry->attributes, QUIL_ATTR_EXT_INVALIDITYDATE, 0, &when,
                                  static_cast<int32_t>(sizeof(when)), 0, errorLocus, errorType);
      if (statusError(status)) {
        *errorEntry = entry;
        return status;
      }
    }
    // A null entry ends the loop for a single entry and also passes the test after it; what is
    // left non-null there means the bound was reached.
    entry = isSingleEntry ? nullptr : entry->next.get();
  }
  if (entry != nullptr) return QUIL_ERROR_INTERNAL;

  // The check is a pass of its own, so it also covers the invalidity dates added above.
  entry = listHead.get();
  for (iterations = 0; entry != nullptr && iterations < FAILSAFE_ITERATIONS_LARGE; iterations++) {
    if (entry->attributes.get() != nullptr) {
      const int32_t status = checkAttributes(ATTRIBUTE_TABLE_EXTENSIONS, entry->attributes,
                                             errorLocus, errorType);
      if (statusError(status)) {
        *errorEntry = entry;
        return status;
      }
    }
    entry = isSingleEntry ? nullptr : entry->next.get();
  }
  if (entry != nullptr) return QUIL_ERROR_INTERNAL;
  return QUIL_OK;
}

}  // namespace qv
