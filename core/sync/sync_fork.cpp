// The synchronisation services' part of the fork handlers.
#include "core/sync/sync.h"
#include "core/sync/sync_state.h"
#include "platform/fork_hooks.h"

namespace qv {

using namespace sync_detail;

void krnlForkEnterMutex(KernelMutex mutex) noexcept {
  if (mutex > MUTEX_NONE && mutex < MUTEX_LAST) {
    platform::enterCriticalSection(&syncData().mutexes[mutex]);
  }
}

void krnlForkExitMutex(KernelMutex mutex) noexcept {
  if (mutex > MUTEX_NONE && mutex < MUTEX_LAST) {
    platform::leaveCriticalSection(&syncData().mutexes[mutex]);
  }
}

void krnlForkEnterSemaphoreLock() noexcept {
  platform::enterCriticalSection(&syncData().semaphoreLock);
}

void krnlForkExitSemaphoreLock() noexcept {
  platform::leaveCriticalSection(&syncData().semaphoreLock);
}

void krnlForkResetMutexInChild(KernelMutex mutex) noexcept {
  if (mutex > MUTEX_NONE && mutex < MUTEX_LAST) {
    platform::resetCriticalSectionInChild(&syncData().mutexes[mutex]);
  }
}

void krnlForkResetSemaphoreInChild() noexcept {
  SyncData& data = syncData();
  // A driver-bind thread of the parent never ends here: nobody may wait for it, or close it.
  for (auto& slot : data.slots) {
    slot.state = SEMAPHORE_STATE_CLEAR;
    slot.waiters = 0;
    slot.generation++;
    slot.handle = {};
  }
  platform::resetConditionVariableInChild(&data.semaphoreChanged);
  platform::resetCriticalSectionInChild(&data.semaphoreLock);
}

}  // namespace qv
