// Entropy into the pool and quality credited to it.
#include "core/sync/sync.h"
#include "randomness/random_internal.h"

namespace qv {

RandomSeams randomSeams = {nullptr, nullptr, nullptr, nullptr};

namespace {

// pool[i] ^= data[i], straight or through the test seam. True when a non-zero data byte left its
// pool byte unchanged (a fault check: zeros are common in poll data).
[[nodiscard]] bool mixBytes(uint8_t* pool, const uint8_t* data, int32_t count) noexcept {
  const auto mixByte = randomSeams.mixByte;
  bool unchanged = false;
  if (mixByte == nullptr) {
    for (int32_t i = 0; i < count; i++) {
      const uint8_t before = pool[i];
      const uint8_t after = static_cast<uint8_t>(before ^ data[i]);
      pool[i] = after;
      unchanged |= data[i] != 0 && after == before;
    }
    return unchanged;
  }
  for (int32_t i = 0; i < count; i++) {
    const uint8_t before = pool[i];
    pool[i] = mixByte(before, data[i]);
    unchanged |= data[i] != 0 && pool[i] == before;
  }
  return unchanged;
}

}  // namespace

int32_t mixInEntropy(RandomInfo* randomInfo, const uint8_t* data, int32_t length) noexcept {
  // Up to the end of the pool at a time; a full pool is stirred first.
  int32_t done = 0;
  for (int32_t pass = 0; done < length; pass++) {
    if (pass > length / RANDOMPOOL_SIZE + 1) return QUIL_ERROR_INTERNAL;
    if (randomInfo->poolPos >= RANDOMPOOL_SIZE && statusError(mixRandomPool(randomInfo))) {
      storeRandomChecksum(randomInfo);
      return QUIL_ERROR_INTERNAL;
    }
    const int32_t room = RANDOMPOOL_SIZE - randomInfo->poolPos;
    const int32_t count = (length - done < room) ? length - done : room;
    const bool unchanged = mixBytes(randomInfo->pool + randomInfo->poolPos, data + done, count);
    randomInfo->poolPos += count;
    done += count;
    // The checksum is left stale so that the next use of the record fails too.
    if (unchanged) return QUIL_ERROR_INTERNAL;
  }
  return QUIL_OK;
}

int32_t addEntropyData(RandomInfo* randomInfo, const void* data, int32_t length) noexcept {
  if (randomInfo == nullptr || data == nullptr || length < 1 || length > MAX_BUFFER_SIZE) {
    return QUIL_ERROR_INTERNAL;
  }
  const int32_t lockStatus = lockRandomInfo(randomInfo);
  if (statusError(lockStatus)) return lockStatus;
  const int32_t status = mixInEntropy(randomInfo, static_cast<const uint8_t*>(data), length);
  if (statusOK(status)) storeRandomChecksum(randomInfo);
  krnlExitMutex(MUTEX_RANDOM);
  return status;
}

int32_t addEntropyQuality(RandomInfo* randomInfo, int32_t quality) noexcept {
  if (randomInfo == nullptr || quality < 1 || quality > RANDOMPOOL_MAX_QUALITY) {
    return QUIL_ERROR_INTERNAL;
  }
  const int32_t lockStatus = lockRandomInfo(randomInfo);
  if (statusError(lockStatus)) return lockStatus;
  // Weak sources alone never make a full pool: the last point needs the system generator. A full
  // pool (every request's fast poll) changes nothing, and the check stored the checksum already.
  const int32_t ceiling = (randomInfo->quality < RANDOMPOOL_MAX_QUALITY && systemRngContributed())
                              ? RANDOMPOOL_MAX_QUALITY
                              : RANDOMPOOL_MAX_QUALITY - 1;
  if (randomInfo->quality < ceiling) {
    const int32_t raised = randomInfo->quality + quality;
    randomInfo->quality = raised < ceiling ? raised : ceiling;
    storeRandomChecksum(randomInfo);
  }
  krnlExitMutex(MUTEX_RANDOM);
  return QUIL_OK;
}

}  // namespace qv
