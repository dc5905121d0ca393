#include "core/sync/sync.h"
#include "core/sync/sync_state.h"

namespace qv {

using namespace sync_detail;

namespace {

bool isValidMutex(KernelMutex mutex) noexcept { return mutex > MUTEX_NONE && mutex < MUTEX_LAST; }

}  // namespace

int32_t krnlEnterMutex(KernelMutex mutex) noexcept {
  if (!isValidMutex(mutex)) {
    return QUIL_ERROR_INTERNAL;
  }
  if (locksAvailable().load(std::memory_order_acquire) != TRUE_WORD) {
    return QUIL_ERROR_PERMISSION;
  }
  platform::enterCriticalSection(&syncData().mutexes[mutex]);
  return QUIL_OK;
}

// Leaving works even after teardown: the mutex still exists, and a holder that entered before
// teardown must not leave it locked for the next start. A thread that doesn't hold it is refused
// by the recursive mutex itself.
void krnlExitMutex(KernelMutex mutex) noexcept {
  if (!isValidMutex(mutex)) {
    return;
  }
  platform::leaveCriticalSection(&syncData().mutexes[mutex]);
}

}  // namespace qv
