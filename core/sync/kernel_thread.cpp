// Kernel worker threads. With the driver-bind semaphore the semaphore is set before the thread
// can run, under the semaphore lock, so a thread that ends at once still finds it set and clears
// it; nobody can be left waiting on a semaphore that no thread will clear.
#include <cstdint>

#include "core/sync/sync.h"
#include "core/sync/sync_state.h"

namespace qv {

using namespace sync_detail;

namespace {

void threadService(void* argument) {
  ThreadState* state = static_cast<ThreadState*>(argument);
  const uintptr_t function = state->function;
  if (function != 0 && (function ^ state->functionCheck) == ~uintptr_t{0}) {
    (void)reinterpret_cast<ThreadFunction>(function)(&state->params);
  }
  if (state->semaphore != SEMAPHORE_NONE) {
    sync_detail::clearSemaphore(state);
  }
}

}  // namespace

int32_t krnlDispatchThread(ThreadFunction function, ThreadState* state, void* ptrParam,
                           int32_t intParam, KernelSemaphore semaphore) noexcept {
  if (function == nullptr || semaphore < SEMAPHORE_NONE || semaphore >= SEMAPHORE_LAST) {
    return QUIL_ERROR_INTERNAL;
  }
  SyncData& data = syncData();
  ThreadState* block = (state != nullptr) ? state : &data.kernelThreadState;
  const uintptr_t functionValue = reinterpret_cast<uintptr_t>(function);
  block->function = functionValue;
  block->functionCheck = ~functionValue;
  block->params.ptrParam = ptrParam;
  block->params.intParam = intParam;
  block->semaphore = semaphore;
  block->semaphoreSet = FALSE_WORD;
  block->semaphoreGeneration = 0;
  block->handle = {};
  if (semaphore == SEMAPHORE_NONE) {
    // The caller owns the handle and closes it (platform::closeThreadHandle / waitThread).
    return platform::createThread(threadService, block, &block->handle) ? QUIL_OK
                                                                        : KRNL_THREAD_NOT_STARTED;
  }
  // The new thread takes the semaphore lock before it clears the semaphore, so holding the lock
  // here makes "set" happen before the thread can end.
  platform::enterCriticalSection(&data.semaphoreLock);
  if (!platform::createThread(threadService, block, &block->handle)) {
    platform::leaveCriticalSection(&data.semaphoreLock);
    return KRNL_THREAD_NOT_STARTED;
  }
  SemaphoreSlot& slot = data.slots[semaphore];
  if (slot.state == sync_detail::SEMAPHORE_STATE_CLEAR) {
    slot.state = sync_detail::SEMAPHORE_STATE_SET;
    slot.waiters = 0;
    slot.generation++;
    slot.handle = block->handle;
    block->semaphoreGeneration = slot.generation;
    block->semaphoreSet = TRUE_WORD;
  }
  // A slot already in use is left alone; then this thread never touches it, and its handle is
  // the caller's.
  platform::leaveCriticalSection(&data.semaphoreLock);
  return QUIL_OK;
}

}  // namespace qv
