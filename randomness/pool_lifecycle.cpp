// Creating and ending the system device's pool.
#include "core/memory/secure_memory.h"
#include "core/sync/sync.h"
#include "randomness/random_internal.h"

namespace qv {

// Creates the pool in stages, so that a failure leaves the caller with nullptr: the self-tests run
// before any allocation, polling starts only on an initialised pool, and the pointer is handed
// over last. Ending stops the polls first, before it takes the mutex, then wipes and frees.
int32_t initRandomInfo(RandomInfo** randomInfo) noexcept {
  if (randomInfo == nullptr) return QUIL_ERROR_INTERNAL;
  *randomInfo = nullptr;
  if (statusError(randomAlgorithmSelfTest()) || statusError(randomPoolSelfTest())) {
    return QUIL_ERROR_INTERNAL;
  }
  RandomInfo* pool = nullptr;
  int32_t status = krnlMemalloc(&pool, static_cast<int32_t>(sizeof(RandomInfo)));
  if (statusError(status)) return status;
  status = initRandomPool(pool);
  if (statusError(status)) {
    (void)krnlMemfree(&pool);
    return status;
  }
  initRandomPolling();
  *randomInfo = pool;
  return QUIL_OK;
}

void endRandomInfo(RandomInfo** randomInfo) noexcept {
  if (randomInfo == nullptr) return;
  stopRandomPolling();
  RandomInfo* pool = *randomInfo;
  *randomInfo = nullptr;
  if (pool == nullptr) return;
  // The wipe goes ahead even if the mutex can't be entered.
  const bool locked = statusOK(krnlEnterMutex(MUTEX_RANDOM));
  endRandomPool(pool);
  if (locked) krnlExitMutex(MUTEX_RANDOM);
  (void)krnlMemfree(&pool);
}

}  // namespace qv
