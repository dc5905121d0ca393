// The init lock and the object-table lock. Both are re-entrant and never destroyed: "deleting"
// one only takes it out of service, so a thread that raced past the not-started gate still finds
// a working lock. The init lock is a platform critical section made on first use; the
// object-table lock, taken twice by every message, is the platform's spinning lock on a cache
// line of its own.
#include <atomic>

#include "core/kernel/kernel_internal.h"
#include "platform/platform.h"

namespace qv {
namespace {

// What each lock protects. Lock order: init lock, then object-table lock, then the secure-memory
// list lock and the kernel mutexes (core/sync); never the other way round.
// - initLock: start-up and shutdown as a whole (held from krnlBeginInit to krnlCompleteInit and
//   from krnlBeginShutdown to krnlCompleteShutdown), and object creation from its level check to
//   the new entry (so storage is never allocated across a start or stop). krnlData->lastHandle
//   is written only with both locks held, so either one suffices to read it.
// - objectTableLock: every field of every object-table entry; krnlData's uniqueIdCounter,
//   lastHandle, messageQueue and queueEnd; the kernel-handled properties and the ACL state they
//   keep in entries. It is never held while an object's message function runs, while a sender
//   waits for a busy object, or across a system call made for an object's storage.
// - krnlData->initLevel and shutdownLevel are atomics: the gates read them without a lock.
// - The secure-memory list has its own lock (core/memory); the kernel mutexes and the semaphore
//   (core/sync) guard only what sync.h names for them.
platform::CriticalSection initLock;
platform::FastLock objectTableLock;
std::atomic<int32_t> objectTableLockMarker{FALSE_WORD};

}  // namespace

void initLockCreate() noexcept { platform::initCriticalSection(&initLock); }
// Entering makes the section on first use.
void initLockEnter() noexcept { platform::enterCriticalSection(&initLock); }
void initLockExit() noexcept { platform::leaveCriticalSection(&initLock); }

namespace {
std::atomic<int32_t> creationsRunning{0};
thread_local int32_t ownCreationsRunning = 0;
}  // namespace

void creationBegin() noexcept {
  creationsRunning.fetch_add(1);
  ownCreationsRunning++;
}
void creationEnd() noexcept {
  ownCreationsRunning--;
  creationsRunning.fetch_sub(1);
}
bool creationsInOtherThreads() noexcept { return creationsRunning.load() > ownCreationsRunning; }
void initLockEnterToCreate() noexcept {
  const int32_t own = ownCreationsRunning;
  creationsRunning.fetch_sub(own);
  initLockEnter();
  creationsRunning.fetch_add(own);
}

void objectTableLockCreate() noexcept { objectTableLockMarker.store(TRUE_WORD); }
void objectTableLockEnter() noexcept { platform::enterFastLock(&objectTableLock); }
void objectTableLockExit() noexcept { platform::leaveFastLock(&objectTableLock); }
bool objectTableLockExists() noexcept { return objectTableLockMarker.load() == TRUE_WORD; }
void objectTableLockRetire() noexcept {
  // Let any holder finish before the lock goes out of service.
  platform::enterFastLock(&objectTableLock);
  platform::leaveFastLock(&objectTableLock);
  objectTableLockMarker.store(FALSE_WORD);
}

// Fork support (the library's fork handlers): the child makes the table lock anew, since the
// parent's holder is gone; and prepare asks, holding the lock, whether an object is inside a
// message on another thread, which in a child would keep it busy for ever.
void objectTableLockResetInChild() noexcept {
  platform::resetFastLockInChild(&objectTableLock);
}
bool objectBusyInOtherThread(int32_t objectHandle) noexcept {
  return objectHandle >= 0 && objectHandle < MAX_NO_OBJECTS && objectTableLockExists() &&
         isBusyInOtherThread(getObjectTable()[objectHandle]);
}

int32_t krnlThreadId() noexcept {
  // Asked several times per message: keep it per thread. Linux thread ids fit in 31 bits
  // (pid_max is at most 2^22), and never change while the thread lives.
  thread_local const int32_t threadId = static_cast<int32_t>(platform::currentThreadId());
  return threadId;
}

}  // namespace qv
