// The library's fork handlers. A child holds only the forking thread, so before the fork the
// forking thread takes every lock a library thread (the background poll above all) may hold, in
// the library's lock order; afterwards the parent leaves them and the child makes them anew. The
// child's pool then sees a new process and reseeds before any output, and the parent's poll
// thread, which doesn't exist in the child, is forgotten rather than joined.
#include <iterator>

#include "core/kernel/kernel.h"
#include "core/memory/secure_memory.h"
#include "core/sync/sync.h"
#include "platform/fork_hooks.h"
#include "platform/platform.h"
#include "randomness/random_internal.h"

namespace qv {

namespace {

// A thread inside the system device at the fork would leave it busy in the child for ever; such
// a thread is usually waiting for the pool's mutex, so the prepare handler lets it through.
inline constexpr int32_t QUIESCE_ATTEMPTS = FAILSAFE_ITERATIONS_MED;

// The library's lock order: the object table, then the pool's mutex (shutdown destroys the system
// device, and so ends the pool, under the table lock; nothing takes the table lock while holding
// the pool's), then these leaves, then the semaphore lock. Left in reverse. Only locks held for
// moments: the socket pool's mutex is held across bind and listen, and waiting for it would stall
// a fork behind the network.
constexpr KernelMutex kLeafMutexes[] = {MUTEX_CRYPTOFAILURE};

void prepareFork() noexcept {
  for (int32_t attempt = 1; attempt <= QUIESCE_ATTEMPTS; attempt++) {
    objectTableLockEnter();
    krnlForkEnterMutex(MUTEX_RANDOM);
    if (attempt == QUIESCE_ATTEMPTS || !objectBusyInOtherThread(SYSTEM_DEVICE_HANDLE)) break;
    krnlForkExitMutex(MUTEX_RANDOM);
    objectTableLockExit();
    platform::sleepMilliseconds(1);
  }
  for (const KernelMutex mutex : kLeafMutexes) krnlForkEnterMutex(mutex);
  krnlForkEnterSemaphoreLock();
  secureMemoryForkEnter();  // a leaf: nothing is taken while it is held
}

void parentAfterFork() noexcept {
  secureMemoryForkExit();
  krnlForkExitSemaphoreLock();
  for (int32_t i = static_cast<int32_t>(std::size(kLeafMutexes)) - 1; i >= 0; i--) {
    krnlForkExitMutex(kLeafMutexes[i]);
  }
  krnlForkExitMutex(MUTEX_RANDOM);
  objectTableLockExit();
}

void childAfterFork() noexcept {
  secureMemoryForkResetInChild();
  krnlForkResetSemaphoreInChild();
  for (const KernelMutex mutex : kLeafMutexes) krnlForkResetMutexInChild(mutex);
  krnlForkResetMutexInChild(MUTEX_RANDOM);
  objectTableLockResetInChild();
  forgetPollThreadAfterFork();
}

}  // namespace

void installForkHandlers() noexcept {
  // Without the handlers a child still reseeds (it has a new process ID); only the locks are
  // left to chance, so start-up goes on.
  (void)platform::registerForkHandlers(prepareFork, parentAfterFork, childAfterFork);
}

}  // namespace qv
