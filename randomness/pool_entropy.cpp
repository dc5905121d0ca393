// Entropy into the pool and quality credited to it.
#include "core/sync/sync.h"
#include "randomness/random_internal.h"

namespace qv {

RandomSeams randomSeams = {nullptr, nullptr, nullptr, nullptr};

int32_t mixInEntropy(RandomInfo* randomInfo, const uint8_t* data, int32_t length) noexcept {
  const auto mixByte = randomSeams.mixByte;
  for (int32_t i = 0; i < length; i++) {
    if (randomInfo->poolPos >= RANDOMPOOL_SIZE) {
      if (statusError(mixRandomPool(randomInfo))) {
        storeRandomChecksum(randomInfo);
        return QUIL_ERROR_INTERNAL;
      }
    }
    uint8_t& poolByte = randomInfo->pool[randomInfo->poolPos];
    const uint8_t before = poolByte;
    poolByte =
        (mixByte != nullptr) ? mixByte(before, data[i]) : static_cast<uint8_t>(before ^ data[i]);
    // Only a non-zero data byte must change the pool byte: zeros are common in poll data. The
    // checksum is left stale so that the next use of the record fails too.
    if (data[i] != 0 && poolByte == before) return QUIL_ERROR_INTERNAL;
    randomInfo->poolPos++;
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
  // Weak sources alone never make a full pool: the last point needs the system generator.
  const int32_t ceiling =
      systemRngContributed() ? RANDOMPOOL_MAX_QUALITY : RANDOMPOOL_MAX_QUALITY - 1;
  if (randomInfo->quality < ceiling) {
    const int32_t raised = randomInfo->quality + quality;
    randomInfo->quality = raised < ceiling ? raised : ceiling;
  }
  storeRandomChecksum(randomInfo);
  krnlExitMutex(MUTEX_RANDOM);
  return QUIL_OK;
}

}  // namespace qv
