// Stirring: each 32-byte chunk becomes SHA-256 of the 96 bytes around it (the chunk before,
// already stirred, and the 64 bytes from the chunk on), walking the pool once.
#include <cstring>

#include "contexts/context.h"
#include "platform/platform.h"
#include "randomness/random_internal.h"

namespace qv {

namespace {
inline constexpr int32_t MIX_CHUNK = 32;
inline constexpr int32_t MIX_INPUT = 96;
}  // namespace

int32_t mixRandomPool(RandomInfo* randomInfo) noexcept {
  if (randomInfo == nullptr || randomInfo->mixCount < 0 ||
      randomInfo->mixCount > RANDOMPOOL_MIXES) {
    return QUIL_ERROR_INTERNAL;
  }
  HashFunctionAtomic hash = nullptr;
  int32_t hashSize = 0;
  if (statusError(getHashAtomicParameters(QUIL_ALGO_SHA2, 0, &hash, &hashSize)) ||
      hash == nullptr || hashSize != MIX_CHUNK) {
    return QUIL_ERROR_INTERNAL;
  }
  uint8_t input[MIX_INPUT];
  int32_t hashes = 0;
  for (int32_t i = 0; i < RANDOMPOOL_SIZE; i += MIX_CHUNK) {
    if (++hashes > FAILSAFE_ITERATIONS_SMALL) return QUIL_ERROR_INTERNAL;
    // The 96 bytes from start, wrapping round the end of the pool at most once.
    const int32_t start = (i - MIX_CHUNK + RANDOMPOOL_SIZE) % RANDOMPOOL_SIZE;
    const int32_t head =
        (RANDOMPOOL_SIZE - start < MIX_INPUT) ? RANDOMPOOL_SIZE - start : MIX_INPUT;
    std::memcpy(input, randomInfo->pool + start, static_cast<size_t>(head));
    if (head < MIX_INPUT) {
      std::memcpy(input + head, randomInfo->pool, static_cast<size_t>(MIX_INPUT - head));
    }
    hash(randomInfo->pool + i, MIX_CHUNK, input, MIX_INPUT);
  }
  platform::wipeMemory(input, sizeof(input));
  if (hashes != RANDOMPOOL_SIZE / MIX_CHUNK) return QUIL_ERROR_INTERNAL;
  if (randomInfo->mixCount < RANDOMPOOL_MIXES) randomInfo->mixCount++;
  randomInfo->poolPos = 0;
  return QUIL_OK;
}

}  // namespace qv
