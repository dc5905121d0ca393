// Private to core/sync: the state behind the semaphore, the kernel mutexes and the kernel's own
// thread block. The locks are made once and never destroyed, so a late thread can't meet a
// deleted one; `locksAvailable` alone says whether callers are admitted.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/sync/sync.h"
#include "platform/platform.h"

namespace qv::sync_detail {

enum SemaphoreState : int32_t {
  SEMAPHORE_STATE_CLEAR = 0,
  SEMAPHORE_STATE_CLEARING = 2,  // the thread has ended, waiters are still leaving
  SEMAPHORE_STATE_SET = 3
};

struct SemaphoreSlot {
  int32_t state;
  int32_t waiters;
  uint32_t generation;  // changes whenever the slot is set anew or reset at kernel start
  platform::ThreadHandle handle;
};

struct SyncData {
  platform::CriticalSection semaphoreLock;
  int32_t semaphoreLockMarker;
  platform::ConditionVariable semaphoreChanged;  // waited on under semaphoreLock
  SemaphoreSlot slots[SEMAPHORE_LAST];
  platform::CriticalSection mutexes[MUTEX_LAST];
  int32_t mutexMarkers[MUTEX_LAST];
  ThreadState kernelThreadState;
  std::atomic<int32_t> handleCloses;  // thread handles closed through the semaphore
};

SyncData& syncData() noexcept;
std::atomic<int32_t>& locksAvailable() noexcept;

// Ends the semaphore that `state`'s thread set (run by that thread as it ends).
void clearSemaphore(ThreadState* state) noexcept;

// How many thread handles the semaphore has closed so far (for tests).
[[nodiscard]] int32_t semaphoreHandleCloses() noexcept;

}  // namespace qv::sync_detail
