// A sorted index over a CRL's entries. The list keeps the order the entries were read in (and
// are written back in); ten thousand entries are too many to walk on every lookup.
#include <algorithm>
#include <cstdlib>

#include "certificates/entries.h"
#include "certificates/entries_internal.h"

namespace qv {

namespace {

[[nodiscard]] bool entryIdLess(const RevocationInfo* a, const RevocationInfo* b) noexcept {
  return compareRevocationIds(a, b->id, b->idLength) < 0;
}

}  // namespace

bool sanityCheckRevocationIndex(const RevocationIndex* index) noexcept {
  if (index == nullptr || index->count < 0 || index->count > FAILSAFE_ITERATIONS_LARGE) {
    return false;
  }
  return (index->entries == nullptr) == (index->count == 0);
}

int32_t buildRevocationIndex(RevocationList listHead, RevocationIndex* index) noexcept {
  if (!listHead.isValid() || !sanityCheckRevocationIndex(index) || index->entries != nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  int32_t count = 0;
  const RevocationInfo* entry = listHead.get();
  for (; entry != nullptr && count < FAILSAFE_ITERATIONS_LARGE; count++) {
    if (!sanityCheckRevInfo(entry)) return QUIL_ERROR_INTERNAL;
    entry = entry->next.get();
  }
  if (count >= FAILSAFE_ITERATIONS_LARGE) return QUIL_ERROR_INTERNAL;
  if (count == 0) return QUIL_OK;
  auto* entries =
      static_cast<RevocationInfo**>(std::malloc(sizeof(RevocationInfo*) * static_cast<size_t>(count)));
  if (entries == nullptr) return QUIL_ERROR_MEMORY;
  RevocationInfo* item = listHead.get();
  for (int32_t i = 0; i < count; i++) {
    entries[i] = item;
    item = item->next.get();
  }
  // Stable, so of equal serials the one the list holds first comes first.
  std::stable_sort(entries, entries + count, entryIdLess);
  index->entries = entries;
  index->count = count;
  return QUIL_OK;
}

int32_t findIndexedRevocationEntry(const RevocationIndex* index, RevocationInfo** revEntry,
                                   const void* value, int32_t valueLength) noexcept {
  if (revEntry == nullptr || value == nullptr || valueLength < 1 ||
      valueLength > MAX_INTLENGTH_SHORT || !sanityCheckRevocationIndex(index)) {
    return QUIL_ERROR_INTERNAL;
  }
  *revEntry = nullptr;
  // The first position whose ID isn't below value; 32 halvings cover any count.
  int32_t low = 0, high = index->count;
  for (int32_t i = 0; low < high && i < 32; i++) {
    const int32_t middle = low + (high - low) / 2;
    if (compareRevocationIds(index->entries[middle], value, valueLength) < 0) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  if (low < high) return QUIL_ERROR_INTERNAL;
  if (low >= index->count) return QUIL_ERROR_NOTFOUND;
  RevocationInfo* entry = index->entries[low];
  if (compareRevocationIds(entry, value, valueLength) != 0) return QUIL_ERROR_NOTFOUND;
  if (!sanityCheckRevInfo(entry)) return QUIL_ERROR_INTERNAL;
  *revEntry = entry;
  return QUIL_OK;
}

void deleteRevocationIndex(RevocationIndex* index) noexcept {
  if (index == nullptr) return;
  std::free(index->entries);
  index->entries = nullptr;
  index->count = 0;
}

}  // namespace qv
