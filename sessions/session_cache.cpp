// Lookups, additions and deletions in the session cache. Each holds MUTEX_SCOREBOARD for the
// whole operation and takes no other lock; expiry happens during the scans.
#include "sessions/session_cache.h"

#include <cstring>

#include "core/services/services.h"
#include "core/services/test_hooks.h"
#include "core/sync/sync.h"
#include "platform/platform.h"

namespace qv {

namespace {

// Times at or before this mean the clock can't be trusted.
constexpr int64_t SCOREBOARD_MIN_TIME = 1726444800;

// The real clock is read first and handed to the test hook, which can shift or replace it. Every
// expiry decision goes through here, so tests can age entries without waiting.
int64_t scoreboardTime() noexcept {
  const int64_t now = getTime();
  if (testhooks::scoreboardTimeHook != nullptr) return testhooks::scoreboardTimeHook(now);
  return now;
}

// lastEntry is one past the last used slot, so 64 is valid and means that the table is full. This
// checks the table's frame only; the slots are checked one by one during the scans.
bool storageValid(const ScoreboardInfo* info) noexcept {
  return info->lastEntry >= 0 && info->lastEntry <= SCOREBOARD_ENTRIES &&
         info->uniqueIdCounter >= 0 && info->dataBlock.isValid() &&
         info->dataBlock.get() != nullptr;
}

// One nonzero field is enough to count as used. A half-damaged slot is therefore passed on to
// sanityCheckScoreboardEntry and reported, not quietly taken for a free one. clearSlot zeroes all
// of these fields.
bool slotInUse(const ScoreboardEntry& entry) noexcept {
  return entry.keyChecksum != 0 || entry.altKeyChecksum != 0 || entry.keyLength != 0 ||
         entry.dataLength != 0 || entry.timestamp > SCOREBOARD_MIN_TIME;
}

// The length checks must precede the checksum, which reads dataLength bytes from the slot's
// 48-byte area. Recomputing the checksum detects a secret that changed since writeSlot stored it.
bool sanityCheckScoreboardEntry(const ScoreboardEntry& entry) noexcept {
  if (entry.keyLength < 1 || entry.keyLength > SCOREBOARD_KEY_SIZE) return false;
  if (entry.dataLength < 1 || entry.dataLength > SCOREBOARD_DATA_SIZE) return false;
  if (!entry.data.isValid() || entry.data.get() == nullptr) return false;
  if (checksumData(entry.data.get(), entry.dataLength) != entry.dataChecksum) return false;
  if (entry.noAltKey != TRUE_WORD && entry.noAltKey != 0) return false;
  return entry.uniqueID >= 0 && entry.uniqueID <= SCOREBOARD_MAX_ID;
}

// Wipes the slot's data area and zeroes every field but the data pointer.
void clearSlot(ScoreboardEntry* entry) noexcept {
  const CheckedPtr<uint8_t*> data = entry->data;
  if (data.isValid() && data.get() != nullptr) platform::wipeMemory(data.get(), SCOREBOARD_DATA_SIZE);
  platform::wipeMemory(entry, sizeof(ScoreboardEntry));
  entry->data = data;
}

// The search key in the two forms the slots hold. The checksum is a cheap first filter; the hash,
// which decides a match, is computed only when some slot's checksum agrees, and then kept for the
// rest of the scan.
struct KeyDigest {
  int32_t checksum;
  uint8_t hash[SCOREBOARD_HASH_SIZE];
  bool hashed;
};

// 0 with the match's index, QUIL_STATUS_SPECIAL with the slot a new entry should take, or
// QUIL_ERROR_INTERNAL for a damaged slot.
int32_t findEntry(ScoreboardInfo* info, int32_t lookupType, const void* key, int32_t keyLength,
                  int64_t now, int32_t* position) noexcept {
  *position = -1;
  KeyDigest digest{checksumData(key, keyLength), {}, false};
  if (digest.checksum < 0) return QUIL_ERROR_INTERNAL;
  // Entries with and without an alternative key are separate sets. SCOREBOARD_LOOKUP_KEY and
  // SCOREBOARD_LOOKUP_ALTKEY see only the former, so the same key bytes stored through
  // addScoreboardEntry don't match either of them.
  const int32_t wantNoAlt = (lookupType == SCOREBOARD_LOOKUP_KEY_NOALT) ? TRUE_WORD : 0;
  const bool byAltKey = (lookupType == SCOREBOARD_LOOKUP_ALTKEY);
  int32_t match = -1, firstFree = -1, lastUsed = -1, oldest = -1;
  int64_t oldestTime = 0;
  for (int32_t i = 0; i < info->lastEntry && i < SCOREBOARD_ENTRIES; i++) {
    ScoreboardEntry* entry = &info->entries[i];
    // An entry stamped 1800000000 survives at 1800003600 and is wiped at 1800003601. Clearing
    // comes before the free-slot test so that the slot can be reused in this very scan.
    if (slotInUse(*entry) && entry->timestamp + SCOREBOARD_TIMEOUT < now) clearSlot(entry);
    if (!slotInUse(*entry)) {
      if (firstFree < 0) firstFree = i;
      continue;
    }
    // One damaged slot fails the whole operation, even if the wanted entry lies elsewhere in the
    // table.
    if (!sanityCheckScoreboardEntry(*entry)) return QUIL_ERROR_INTERNAL;
    // The strict comparison keeps the lowest index when timestamps are equal, so a repeated scan
    // picks the same slot; addEntry depends on that.
    if (oldest < 0 || entry->timestamp < oldestTime) {
      oldest = i;
      oldestTime = entry->timestamp;
    }
    lastUsed = i;
    // The loop goes on after a match, because later slots must still be expired and lastUsed must
    // reach the real end of the table.
    if (match >= 0 || entry->noAltKey != wantNoAlt) continue;
    const int32_t checksum = byAltKey ? entry->altKeyChecksum : entry->keyChecksum;
    if (checksum != digest.checksum) continue;
    if (!digest.hashed) {
      hashData(digest.hash, SCOREBOARD_HASH_SIZE, key, keyLength);
      digest.hashed = true;
    }
    const uint8_t* hash = byAltKey ? entry->altKeyHash : entry->keyHash;
    if (std::memcmp(hash, digest.hash, SCOREBOARD_HASH_SIZE) == 0) match = i;
  }
  // Expired entries at the end shrink the range. With slots 0, 1 and 2 in use and slot 2 expiring,
  // lastUsed is 1 and lastEntry drops from 3 to 2.
  info->lastEntry = lastUsed + 1;
  if (match >= 0) {
    *position = match;
    return QUIL_OK;
  }
  // A new entry takes the first gap, then the slot just past the used range, and only with all 64
  // slots in use the one with the oldest timestamp. Nothing is evicted here: the slot is cleared
  // when writeSlot uses it.
  if (firstFree >= 0) {
    *position = firstFree;
  } else if (info->lastEntry < SCOREBOARD_ENTRIES) {
    *position = info->lastEntry;
  } else {
    *position = oldest;
  }
  return (*position >= 0) ? QUIL_STATUS_SPECIAL : QUIL_ERROR_INTERNAL;
}

// The lengths must agree before the bytes are compared, as value.dataSize sets how much of the
// slot is read.
bool sameData(const ScoreboardEntry& entry, const ScoreboardLookupResult& value) noexcept {
  return entry.dataLength == value.dataSize &&
         compareDataConstTime(entry.data.get(), value.data, value.dataSize) == 1;
}

// The session is already cached: the same secret only renews the entry, a different one means the
// entry can't be trusted and goes.
int32_t refreshOrDrop(ScoreboardEntry* entry, const ScoreboardLookupResult& value,
                      int64_t now) noexcept {
  if (sameData(*entry, value)) {
    // Only the timestamp changes. The entry keeps its uniqueID and metadata, and the caller gets
    // SCOREBOARD_REFRESHED instead of the ID.
    entry->timestamp = now;
    return SCOREBOARD_REFRESHED;
  }
  clearSlot(entry);
  return QUIL_ERROR_NOTFOUND;
}

// IDs run from 0 to 0x7FFFFF9A and then start over at 0, with the counter set to 1 for the next
// call. The turn comes well before SCOREBOARD_MAX_ID, so every ID passes the entry check and the
// counter can't become negative, which storageValid would reject.
int32_t nextUniqueID(ScoreboardInfo* info) noexcept {
  if (info->uniqueIdCounter > 0x7FFFFF9A) {
    info->uniqueIdCounter = 1;
    return 0;
  }
  return info->uniqueIdCounter++;
}

int32_t writeSlot(ScoreboardInfo* info, int32_t position, const void* key, int32_t keyLength,
                  const void* altKey, int32_t altKeyLength, const ScoreboardLookupResult& value,
                  int64_t now) noexcept {
  ScoreboardEntry* entry = &info->entries[position];
  if (slotInUse(*entry) && !sanityCheckScoreboardEntry(*entry)) return QUIL_ERROR_INTERNAL;
  // Wipes an evicted secret and zeroes the alternative-key fields, which stay zero below when
  // altKey is null. The data pointer survives and is picked up on the next line.
  clearSlot(entry);
  uint8_t* data = entry->data.get();
  if (data == nullptr || keyLength > SCOREBOARD_KEY_SIZE || value.dataSize < 1 ||
      value.dataSize > SCOREBOARD_DATA_SIZE) {
    clearSlot(entry);
    return QUIL_ERROR_INTERNAL;
  }
  entry->keyChecksum = checksumData(key, keyLength);
  hashData(entry->keyHash, SCOREBOARD_HASH_SIZE, key, keyLength);
  // The alternative key is kept only as checksum and hash, so it may be up to SCOREBOARD_MAX_KEY
  // bytes long, while the key itself is also copied and must fit in 32.
  if (altKey != nullptr) {
    entry->altKeyChecksum = checksumData(altKey, altKeyLength);
    hashData(entry->altKeyHash, SCOREBOARD_HASH_SIZE, altKey, altKeyLength);
  }
  std::memcpy(entry->keyCopy, key, static_cast<size_t>(keyLength));
  entry->keyLength = keyLength;
  std::memcpy(data, value.data, static_cast<size_t>(value.dataSize));
  entry->dataLength = value.dataSize;
  // Taken over the stored copy, so it vouches for the bytes that later checks will read.
  entry->dataChecksum = checksumData(data, value.dataSize);
  entry->metadata = value.metadata;
  entry->timestamp = now;
  entry->noAltKey = (altKey == nullptr) ? TRUE_WORD : 0;
  // findEntry refuses negative checksums, so an entry holding one could not be found; the slot is
  // emptied again instead.
  if (entry->keyChecksum < 0 || entry->altKeyChecksum < 0 || entry->dataChecksum < 0) {
    clearSlot(entry);
    return QUIL_ERROR_INTERNAL;
  }
  // Drawn last, so that a failed write uses up no ID.
  entry->uniqueID = nextUniqueID(info);
  // A slot at or past the used range must be brought inside it, or the scans would not reach the
  // new entry.
  if (position >= info->lastEntry) info->lastEntry = position + 1;
  return entry->uniqueID;
}

// Under the mutex. An entry the new session contradicts is dropped rather than replaced, so a
// mismatch never leaves stale secrets reachable.
int32_t addEntry(ScoreboardInfo* info, const void* key, int32_t keyLength, const void* altKey,
                 int32_t altKeyLength, const ScoreboardLookupResult& value) noexcept {
  const int64_t now = scoreboardTime();
  // With a clock that can't be trusted neither age nor expiry means anything, so nothing is cached
  // and the caller is told so with QUIL_ERROR_NOTFOUND.
  if (now <= SCOREBOARD_MIN_TIME) return QUIL_ERROR_NOTFOUND;
  // Checked before any slot is touched, so an entry that can't be stored evicts nobody.
  if (keyLength > SCOREBOARD_KEY_SIZE || value.data == nullptr || value.dataSize < 1 ||
      value.dataSize > SCOREBOARD_DATA_SIZE) {
    return QUIL_ERROR_INTERNAL;
  }
  int32_t keyPos = -1, altPos = -1;
  const int32_t keyStatus =
      findEntry(info, (altKey != nullptr) ? SCOREBOARD_LOOKUP_KEY : SCOREBOARD_LOOKUP_KEY_NOALT,
                key, keyLength, now, &keyPos);
  if (keyStatus != QUIL_OK && keyStatus != QUIL_STATUS_SPECIAL) return QUIL_ERROR_INTERNAL;
  const bool keyFound = (keyStatus == QUIL_OK);
  // Without an alternative key there is one question only: a new key is written, a known one is
  // refreshed or dropped.
  if (altKey == nullptr) {
    if (!keyFound) return writeSlot(info, keyPos, key, keyLength, nullptr, 0, value, now);
    return refreshOrDrop(&info->entries[keyPos], value, now);
  }
  const int32_t altStatus =
      findEntry(info, SCOREBOARD_LOOKUP_ALTKEY, altKey, altKeyLength, now, &altPos);
  if (altStatus != QUIL_OK && altStatus != QUIL_STATUS_SPECIAL) return QUIL_ERROR_INTERNAL;
  const bool altFound = (altStatus == QUIL_OK);
  // Both keys lead to the same entry, so this is the same session again and only its secret
  // remains to be compared.
  if (keyFound && altFound && keyPos == altPos) {
    return refreshOrDrop(&info->entries[keyPos], value, now);
  }
  // The key is known but its entry doesn't belong to this alternative key. That entry is wiped and
  // the new session is not cached either.
  if (keyFound) {
    clearSlot(&info->entries[keyPos]);
    return QUIL_ERROR_NOTFOUND;
  }
  // A new session under a known alternative key, such as a fresh session with the same server,
  // takes over the old entry's slot. Writing elsewhere would leave two entries under one
  // alternative key.
  if (altFound) return writeSlot(info, altPos, key, keyLength, altKey, altKeyLength, value, now);
  // Both scans missed, and with the same time and table they must propose the same slot. If slot 2
  // of three expires in the first scan, that scan offers it as a gap and the second as lastEntry,
  // now 2. A difference means the table is inconsistent.
  if (keyPos != altPos) return QUIL_ERROR_INTERNAL;
  return writeSlot(info, keyPos, key, keyLength, altKey, altKeyLength, value, now);
}

bool keyLengthValid(const void* key, int32_t keyLength) noexcept {
  return key != nullptr && keyLength >= SCOREBOARD_MIN_KEY && keyLength <= SCOREBOARD_MAX_KEY;
}

// Runs one operation under the mutex with the storage checked before and after it. The first
// check is made once the mutex is held too: the table is written by other threads under it.
template <typename Operation>
int32_t underMutex(void* storage, Operation operation) noexcept {
  // Each path after the mutex is entered must leave it before returning. The operation runs as a
  // callback so that its own early returns can't skip the exit.
  auto* info = static_cast<ScoreboardInfo*>(storage);
  if (info == nullptr) return QUIL_ERROR_INTERNAL;
  const int32_t mutexStatus = krnlEnterMutex(MUTEX_SCOREBOARD);
  if (statusError(mutexStatus)) return mutexStatus;
  if (!storageValid(info)) {
    krnlExitMutex(MUTEX_SCOREBOARD);
    return QUIL_ERROR_INTERNAL;
  }
  int32_t status = operation(info);
  // Overrides even a successful result: an ID from a table that is no longer consistent must not
  // reach the caller.
  if (!storageValid(info)) status = QUIL_ERROR_INTERNAL;
  krnlExitMutex(MUTEX_SCOREBOARD);
  return status;
}

}  // namespace

int32_t lookupScoreboardEntry(void* storage, int32_t lookupType, const void* key,
                              int32_t keyLength, ScoreboardLookupResult* result) noexcept {
  if (result == nullptr) return QUIL_ERROR_INTERNAL;
  // Done before the arguments are checked, so that after any failure the caller holds an empty
  // record with null pointers and not an earlier answer.
  platform::wipeMemory(result, sizeof(ScoreboardLookupResult));
  if (lookupType <= SCOREBOARD_LOOKUP_NONE || lookupType >= SCOREBOARD_LOOKUP_LAST ||
      !keyLengthValid(key, keyLength)) {
    return QUIL_ERROR_INTERNAL;
  }
  return underMutex(storage, [&](ScoreboardInfo* info) noexcept -> int32_t {
    const int64_t now = scoreboardTime();
    if (now <= SCOREBOARD_MIN_TIME) return QUIL_ERROR_NOTFOUND;
    int32_t position = -1;
    const int32_t status = findEntry(info, lookupType, key, keyLength, now, &position);
    // For a lookup, the proposed free slot is simply a miss.
    if (status == QUIL_STATUS_SPECIAL) return QUIL_ERROR_NOTFOUND;
    if (status != QUIL_OK) return QUIL_ERROR_INTERNAL;
    ScoreboardEntry* entry = &info->entries[position];
    // Also bounds the two copies below: keyLength is at most 32 and dataLength at most 48, the
    // sizes of the record's buffers.
    if (!sanityCheckScoreboardEntry(*entry)) return QUIL_ERROR_INTERNAL;
    // Copies, because another thread may replace the entry once the mutex is released.
    std::memcpy(result->keyBuffer, entry->keyCopy, static_cast<size_t>(entry->keyLength));
    std::memcpy(result->dataBuffer, entry->data.get(), static_cast<size_t>(entry->dataLength));
    // These pointers lead into the record itself, so a plain copy of the struct would still point
    // into the original.
    result->key = result->keyBuffer;
    result->keySize = entry->keyLength;
    result->data = result->dataBuffer;
    result->dataSize = entry->dataLength;
    result->metadata = entry->metadata;
    // A hit counts as use: the hour until expiry starts again, and the entry moves back in the
    // order of eviction.
    entry->timestamp = now;
    return entry->uniqueID;
  });
}

int32_t addScoreboardEntry(void* storage, const void* key, int32_t keyLength,
                           const ScoreboardLookupResult* value) noexcept {
  if (value == nullptr || !keyLengthValid(key, keyLength)) return QUIL_ERROR_INTERNAL;
  return underMutex(storage, [&](ScoreboardInfo* info) noexcept {
    return addEntry(info, key, keyLength, nullptr, 0, *value);
  });
}

int32_t addScoreboardEntryEx(void* storage, const void* key, int32_t keyLength,
                             const void* altKey, int32_t altKeyLength,
                             const ScoreboardLookupResult* value) noexcept {
  if (value == nullptr || !keyLengthValid(key, keyLength) ||
      !keyLengthValid(altKey, altKeyLength)) {
    return QUIL_ERROR_INTERNAL;
  }
  return underMutex(storage, [&](ScoreboardInfo* info) noexcept {
    return addEntry(info, key, keyLength, altKey, altKeyLength, *value);
  });
}

// An unknown ID removes nothing and is not reported. The clock isn't read, so outdated entries
// stay until the next lookup or addition.
void deleteScoreboardEntry(void* storage, int32_t uniqueID) noexcept {
  (void)underMutex(storage, [&](ScoreboardInfo* info) noexcept -> int32_t {
    int32_t lastUsed = -1;
    for (int32_t i = 0; i < info->lastEntry && i < SCOREBOARD_ENTRIES; i++) {
      ScoreboardEntry* entry = &info->entries[i];
      if (!slotInUse(*entry)) continue;
      if (!sanityCheckScoreboardEntry(*entry)) return QUIL_ERROR_INTERNAL;
      if (entry->uniqueID == uniqueID) {
        clearSlot(entry);
      } else {
        lastUsed = i;
      }
    }
    // Tightens the range after the removal: deleting the entry in the highest used slot lowers
    // lastEntry to just past the next one below it, or to 0 if none is left.
    info->lastEntry = lastUsed + 1;
    return QUIL_OK;
  });
}

}  // namespace qv
