// The driver-bind semaphore: set while a kernel thread runs, waited on by everything that needs
// the thread's results. State lives under the semaphore lock with a condition variable; the
// thread's handle is closed exactly once, by the thread when nobody waits, else by the last
// waiter to leave.
#include "core/sync/sync.h"
#include "core/sync/sync_state.h"

namespace qv {

using namespace sync_detail;

namespace {

void closeSlotHandle(platform::ThreadHandle* handle) noexcept {
  if (handle->valid != TRUE_WORD) {
    return;
  }
  platform::closeThreadHandle(handle);
  syncData().handleCloses.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

namespace sync_detail {

void clearSemaphore(ThreadState* state) noexcept {
  if (state->semaphore <= SEMAPHORE_NONE || state->semaphore >= SEMAPHORE_LAST) {
    return;
  }
  SyncData& data = syncData();
  platform::ThreadHandle toClose{};
  platform::enterCriticalSection(&data.semaphoreLock);
  SemaphoreSlot& slot = data.slots[state->semaphore];
  if (state->semaphoreSet == TRUE_WORD && slot.generation == state->semaphoreGeneration &&
      slot.state == SEMAPHORE_STATE_SET) {
    if (slot.waiters <= 0) {
      toClose = slot.handle;
      slot.handle = {};
      slot.state = SEMAPHORE_STATE_CLEAR;
    } else {
      slot.state = SEMAPHORE_STATE_CLEARING;
    }
    platform::wakeAllConditionVariable(&data.semaphoreChanged);
  } else if (state->semaphoreSet == TRUE_WORD) {
    // The slot was reset under us (a kernel restart): nobody else holds our handle any more.
    toClose = state->handle;
  }
  state->semaphoreSet = FALSE_WORD;
  platform::leaveCriticalSection(&data.semaphoreLock);
  closeSlotHandle(&toClose);
}

}  // namespace sync_detail

int32_t krnlWaitSemaphore(KernelSemaphore semaphore) noexcept {
  if (semaphore != SEMAPHORE_DRIVERBIND ||
      locksAvailable().load(std::memory_order_acquire) != TRUE_WORD) {
    return FALSE_WORD;
  }
  SyncData& data = syncData();
  platform::enterCriticalSection(&data.semaphoreLock);
  SemaphoreSlot& slot = data.slots[semaphore];
  // The thread the semaphore stands for can't wait for its own end: it would wait for ever.
  if (slot.state != SEMAPHORE_STATE_SET || platform::isCurrentThread(&slot.handle)) {
    platform::leaveCriticalSection(&data.semaphoreLock);
    return TRUE_WORD;
  }
  slot.waiters++;
  const uint32_t generation = slot.generation;
  bool ended = false;
  // Spurious wake-ups only; the bound keeps a lost wake-up from hanging us for ever.
  for (int32_t i = 0; i < FAILSAFE_ITERATIONS_LARGE; i++) {
    if (slot.generation != generation || slot.state != SEMAPHORE_STATE_SET) {
      ended = true;
      break;
    }
    platform::waitConditionVariable(&data.semaphoreChanged, &data.semaphoreLock);
  }
  platform::ThreadHandle toClose{};
  if (slot.generation == generation) {
    slot.waiters--;
    // Only the last waiter to leave a clearing slot closes the handle; a slot still set (a
    // failed wait) keeps it for the thread.
    if (slot.waiters <= 0 && slot.state == SEMAPHORE_STATE_CLEARING) {
      slot.waiters = 0;
      toClose = slot.handle;
      slot.handle = {};
      slot.state = SEMAPHORE_STATE_CLEAR;
    }
  }
  platform::leaveCriticalSection(&data.semaphoreLock);
  closeSlotHandle(&toClose);
  return ended ? TRUE_WORD : FALSE_WORD;
}

}  // namespace qv
