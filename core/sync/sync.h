// Kernel synchronisation services for the rest of the library: the driver-bind semaphore, four
// named re-entrant mutexes, worker threads that clear the semaphore when they end, and a sleep.
#pragma once

#include <cstdint>

#include "core/common.h"
#include "platform/platform.h"

namespace qv {

// Mutexes guarding shared state outside the kernel; all are re-entrant and independent of one
// another and of the kernel's own locks.
enum KernelMutex : int32_t {
  MUTEX_NONE = 0,
  MUTEX_RANDOM = 1,         // random pool
  MUTEX_SCOREBOARD = 2,     // session cache
  MUTEX_SOCKETPOOL = 3,     // socket pool
  MUTEX_CRYPTOFAILURE = 4,  // crypto-failure counter
  MUTEX_LAST = 5
};

enum KernelSemaphore : int32_t {
  SEMAPHORE_NONE = 0,
  SEMAPHORE_DRIVERBIND = 1,  // set while the driver-bind thread of start-up runs
  SEMAPHORE_LAST = 2
};

// 0, QUIL_ERROR_INTERNAL for a bad number, QUIL_ERROR_PERMISSION once the locks are torn down
// (or before they were set up).
[[nodiscard]] int32_t krnlEnterMutex(KernelMutex mutex) noexcept;
// Does nothing for a bad number or a mutex the caller doesn't hold. Works after teardown too, so
// that a holder from before it never leaves the mutex locked for the next start.
void krnlExitMutex(KernelMutex mutex) noexcept;

// Waits until the thread the semaphore stands for has ended. TRUE_WORD at once when the
// semaphore isn't set; FALSE_WORD for a bad number or once the locks are torn down.
[[nodiscard]] int32_t krnlWaitSemaphore(KernelSemaphore semaphore) noexcept;

// What a kernel thread's function receives.
struct ThreadParams {
  void* ptrParam;
  int32_t intParam;
};
// The thread's result is dropped.
inline constexpr int32_t KRNL_THREAD_NOT_STARTED = -1;
using ThreadFunction = int32_t (*)(const ThreadParams* params);

// Argument block of a kernel thread. The kernel keeps one of its own; a caller that supplies its
// own must keep it alive until the thread has ended, and run one thread per block at a time.
struct ThreadState {
  uintptr_t function;  // checked pair: ThreadFunction and its complement
  uintptr_t functionCheck;
  ThreadParams params;
  int32_t semaphore;     // KernelSemaphore, SEMAPHORE_NONE for none
  int32_t semaphoreSet;  // TRUE_WORD when this thread set the semaphore (only then clears it)
  uint32_t semaphoreGeneration;
  platform::ThreadHandle handle;
};

// Starts `function` on a new thread (state nullptr: the kernel's own block). With
// SEMAPHORE_DRIVERBIND the semaphore is set before the thread runs (unless it is already in use)
// and cleared when it ends; the semaphore then owns the thread's handle. Otherwise the caller
// owns state->handle and releases it with platform::waitThread or platform::closeThreadHandle.
// 0, KRNL_THREAD_NOT_STARTED when the thread can't be started, QUIL_ERROR_INTERNAL for bad
// arguments.
[[nodiscard]] int32_t krnlDispatchThread(ThreadFunction function, ThreadState* state,
                                         void* ptrParam, int32_t intParam,
                                         KernelSemaphore semaphore) noexcept;

// Sleeps 1..10000 ms: 0, or QUIL_ERROR_INTERNAL for another time.
[[nodiscard]] int32_t krnlWait(int32_t milliseconds) noexcept;

// Kernel start: clears the semaphore table and (once) makes the locks; returns 0.
[[nodiscard]] int32_t initSemaphores() noexcept;

// Kernel stop. Tears the mutexes and the semaphore down (after which they are refused) only when
// the kernel levels say it is being stopped: initLevel 1 with shutdownLevel 0 or 2, or initLevel
// 2 with shutdownLevel >= 2. Returns the shutdown level the kernel keeps: 3 when torn down, else
// the level passed in.
[[nodiscard]] int32_t endSemaphores(int32_t initLevel, int32_t shutdownLevel) noexcept;

// Fork support (the library's fork handlers). Before a fork the handlers hold a mutex, or the
// semaphore lock, whether or not callers are admitted: a holder from before a teardown still
// counts. In the child what they held is made anew (free; since they held it, what it guards is
// whole), and the semaphore forgets the parent's threads and waiters, which don't exist there.
void krnlForkEnterMutex(KernelMutex mutex) noexcept;
void krnlForkExitMutex(KernelMutex mutex) noexcept;
void krnlForkResetMutexInChild(KernelMutex mutex) noexcept;
void krnlForkEnterSemaphoreLock() noexcept;
void krnlForkExitSemaphoreLock() noexcept;
void krnlForkResetSemaphoreInChild() noexcept;

}  // namespace qv
