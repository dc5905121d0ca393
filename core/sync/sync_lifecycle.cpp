// Kernel start and stop of the synchronisation services.
#include "core/sync/sync.h"
#include "core/sync/sync_state.h"

namespace qv {

using namespace sync_detail;

int32_t initSemaphores() noexcept {
  SyncData& data = syncData();
  if (data.semaphoreLockMarker != TRUE_WORD) {
    platform::initCriticalSection(&data.semaphoreLock);
    platform::initConditionVariable(&data.semaphoreChanged);
    data.semaphoreLockMarker = TRUE_WORD;
  }
  platform::enterCriticalSection(&data.semaphoreLock);
  for (auto& slot : data.slots) {
    // A new generation: a thread or waiter left over from an earlier start no longer counts.
    slot.state = sync_detail::SEMAPHORE_STATE_CLEAR;
    slot.waiters = 0;
    slot.generation++;
    slot.handle = {};
  }
  platform::wakeAllConditionVariable(&data.semaphoreChanged);
  platform::leaveCriticalSection(&data.semaphoreLock);
  for (int32_t mutex = MUTEX_NONE + 1; mutex < MUTEX_LAST; mutex++) {
    if (data.mutexMarkers[mutex] != TRUE_WORD) {
      platform::initCriticalSection(&data.mutexes[mutex]);
      data.mutexMarkers[mutex] = TRUE_WORD;
    }
  }
  locksAvailable().store(TRUE_WORD, std::memory_order_release);
  return QUIL_OK;
}

int32_t endSemaphores(int32_t initLevel, int32_t shutdownLevel) noexcept {
  const bool stopping = (initLevel == 1 && (shutdownLevel == 0 || shutdownLevel == 2)) ||
                        (initLevel == 2 && shutdownLevel >= 2);
  if (!stopping) {
    return shutdownLevel;
  }
  locksAvailable().store(FALSE_WORD, std::memory_order_release);
  SyncData& data = syncData();
  // Entering and leaving each lock once lets a holder finish; the locks themselves stay (see
  // sync_state.h), only their markers go.
  for (int32_t mutex = MUTEX_LAST - 1; mutex > MUTEX_NONE; mutex--) {
    if (data.mutexMarkers[mutex] == TRUE_WORD) {
      platform::enterCriticalSection(&data.mutexes[mutex]);
      platform::leaveCriticalSection(&data.mutexes[mutex]);
      platform::deleteCriticalSection(&data.mutexes[mutex]);
      data.mutexMarkers[mutex] = FALSE_WORD;
    }
  }
  if (data.semaphoreLockMarker == TRUE_WORD) {
    platform::enterCriticalSection(&data.semaphoreLock);
    platform::leaveCriticalSection(&data.semaphoreLock);
    platform::deleteCriticalSection(&data.semaphoreLock);
    data.semaphoreLockMarker = FALSE_WORD;
  }
  return 3;
}

namespace sync_detail {

int32_t semaphoreHandleCloses() noexcept {
  return syncData().handleCloses.load(std::memory_order_relaxed);
}

}  // namespace sync_detail

}  // namespace qv
