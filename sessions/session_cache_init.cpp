// Start-up and shutdown of the session cache: the secure data block, its self-test, and the wipe
// at the end.
#include <cstring>

#include "core/memory/secure_memory.h"
#include "core/sync/sync.h"
#include "platform/platform.h"
#include "sessions/session_cache.h"

namespace qv {

namespace {

// 64 slots of 48 bytes each: 3072 bytes, allocated as one block and divided by initScoreboard.
constexpr int32_t DATA_BLOCK_SIZE = SCOREBOARD_ENTRIES * SCOREBOARD_DATA_SIZE;

// Two entries in, one found with its key and data, both out again: the cache must then be empty.
bool scoreboardSelfTest(void* storage) noexcept {
  // Needs a freshly wiped table, since it counts on the IDs starting at 0. It goes through the
  // public functions, which enter MUTEX_SCOREBOARD again while initScoreboard holds it, so the
  // mutex must admit its holder a second time.
  const auto* info = static_cast<const ScoreboardInfo*>(storage);
  ScoreboardLookupResult value{};
  value.data = "test value 1";
  value.dataSize = 12;
  const int32_t firstID = addScoreboardEntry(storage, "test key 1", 10, &value);
  value.data = "test value 2";
  const int32_t secondID = addScoreboardEntry(storage, "test key 2", 10, &value);
  // An addition also fails when the clock can't be trusted, and start-up then fails with it.
  // Entries left behind by this return are discarded with the block.
  if (firstID < 0 || secondID < 0) return false;
  ScoreboardLookupResult result{};
  bool ok = lookupScoreboardEntry(storage, SCOREBOARD_LOOKUP_KEY_NOALT, "test key 1", 10,
                                  &result) == firstID &&
            result.keySize == 10 && std::memcmp(result.key, "test key 1", 10) == 0 &&
            result.dataSize == 12 && std::memcmp(result.data, "test value 1", 12) == 0;
  deleteScoreboardEntry(storage, firstID);
  ok = ok && lookupScoreboardEntry(storage, SCOREBOARD_LOOKUP_KEY_NOALT, "test key 1", 10,
                                   &result) == QUIL_ERROR_NOTFOUND;
  deleteScoreboardEntry(storage, secondID);
  platform::wipeMemory(&result, sizeof(result));
  // The deletions must have brought lastEntry back to 0. The counter isn't reset: the test used
  // IDs 0 and 1, so the first real entry gets 2.
  return ok && info->lastEntry == 0 && info->uniqueIdCounter == 2;
}

}  // namespace

int32_t initScoreboard(void* storage) noexcept {
  if (storage == nullptr) return QUIL_ERROR_INTERNAL;
  auto* info = static_cast<ScoreboardInfo*>(storage);
  uint8_t* block = nullptr;
  int32_t status = krnlMemalloc(&block, DATA_BLOCK_SIZE);
  if (statusError(status)) return status;
  platform::wipeMemory(block, DATA_BLOCK_SIZE);
  status = krnlEnterMutex(MUTEX_SCOREBOARD);
  if (statusError(status)) {
    (void)krnlMemfree(&block);
    return status;
  }
  platform::wipeMemory(info, sizeof(ScoreboardInfo));
  for (int32_t i = 0; i < SCOREBOARD_ENTRIES; i++) {
    // Slot 2 starts at byte 96, and slot 63 at 3024, ending exactly at 3072. clearSlot keeps these
    // pointers, so they are set only once.
    info->entries[i].data.set(block + i * SCOREBOARD_DATA_SIZE);
  }
  // Must be set before the self-test, because storageValid rejects a table without its block.
  info->dataBlock.set(block);
  if (!scoreboardSelfTest(storage)) {
    // The table is wiped only if the block was freed; otherwise it keeps the one remaining pointer
    // to it.
    if (krnlMemfree(&block) == QUIL_OK) platform::wipeMemory(info, sizeof(ScoreboardInfo));
    krnlExitMutex(MUTEX_SCOREBOARD);
    return QUIL_ERROR_INTERNAL;
  }
  krnlExitMutex(MUTEX_SCOREBOARD);
  return QUIL_OK;
}

int32_t endScoreboard(void* storage) noexcept {
  if (storage == nullptr) return QUIL_ERROR_INTERNAL;
  auto* info = static_cast<ScoreboardInfo*>(storage);
  const int32_t mutexStatus = krnlEnterMutex(MUTEX_SCOREBOARD);
  if (statusError(mutexStatus)) return mutexStatus;
  // A local copy, as the free takes the pointer's address; the table's own pointer stays intact if
  // the free fails. A null block means there is nothing to shut down.
  uint8_t* block = info->dataBlock.get();
  if (block == nullptr) {
    krnlExitMutex(MUTEX_SCOREBOARD);
    return QUIL_ERROR_INTERNAL;
  }
  // The free wipes the secrets; the table (keys, hashes) is cleared only once it is gone.
  const int32_t status = krnlMemfree(&block);
  // After a failed free the table stays as it was, so the shutdown can be tried again.
  if (status == QUIL_OK) platform::wipeMemory(info, sizeof(ScoreboardInfo));
  krnlExitMutex(MUTEX_SCOREBOARD);
  return status;
}

}  // namespace qv
