// The pool record: placement, the consistency check every function runs first, and wiping.
#include <cstring>

#include "core/services/services.h"
#include "core/sync/sync.h"
#include "platform/platform.h"
#include "randomness/random_internal.h"

namespace qv {

// Guards the record with range checks and a checksum, and sets up and wipes it. Whoever changes a
// locked record stores the checksum before leaving the mutex, or the next lockRandomInfo refuses
// the record; addEntropyData uses this on purpose when mixing fails.
void storeRandomChecksum(RandomInfo* randomInfo) noexcept {
  randomInfo->checksum = 0;
  randomInfo->checksum = checksumData(randomInfo, static_cast<int32_t>(sizeof(RandomInfo)));
}

bool checkRandomInfo(RandomInfo* randomInfo) noexcept {
  // poolPos may equal 256, a full pool that is stirred before the next byte goes in; historyIndex
  // must stay below 16 because it indexes the histories.
  if (randomInfo == nullptr || randomInfo->poolPos < 0 || randomInfo->poolPos > RANDOMPOOL_SIZE ||
      randomInfo->quality < 0 || randomInfo->quality > RANDOMPOOL_MAX_QUALITY ||
      randomInfo->mixCount < 0 || randomInfo->mixCount > RANDOMPOOL_MIXES ||
      randomInfo->historyIndex < 0 || randomInfo->historyIndex >= RANDOM_HISTORY_SIZE) {
    return false;
  }
  // A mismatch keeps the stored value, so a damaged record fails every later use too.
  const int32_t stored = randomInfo->checksum;
  storeRandomChecksum(randomInfo);
  // An error code from checksumData would be stored like a sum, so it must not pass as a match.
  const bool intact = statusOK(randomInfo->checksum) && randomInfo->checksum == stored;
  if (!intact) randomInfo->checksum = stored;
  return intact;
}

// The mutex is held on return only when the status is OK.
int32_t lockRandomInfo(RandomInfo* randomInfo) noexcept {
  const int32_t status = krnlEnterMutex(MUTEX_RANDOM);
  if (statusError(status)) return status;
  if (checkRandomInfo(randomInfo)) return QUIL_OK;
  krnlExitMutex(MUTEX_RANDOM);
  return QUIL_ERROR_INTERNAL;
}

int32_t initRandomPool(RandomInfo* randomInfo) noexcept {
  if (randomInfo == nullptr) return QUIL_ERROR_INTERNAL;
  std::memset(randomInfo, 0, sizeof(RandomInfo));
  const int32_t status = initX917(randomInfo);
  if (statusError(status)) return status;
  (void)randomProcessChanged(&randomInfo->processId);
  // Comes last, since the steps above change the record.
  storeRandomChecksum(randomInfo);
  return QUIL_OK;
}

void endRandomPool(RandomInfo* randomInfo) noexcept {
  if (randomInfo == nullptr) return;
  endX917(randomInfo);
  platform::wipeMemory(randomInfo, sizeof(RandomInfo));
}

}  // namespace qv
