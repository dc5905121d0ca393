// The init lock and the object-table lock. Both are re-entrant platform critical sections made
// on first use and never destroyed: "deleting" one only takes it out of service, so a thread that
// raced past the not-started gate still finds a working lock.
#include <atomic>

#include "core/kernel/kernel_internal.h"
#include "platform/fork_hooks.h"
#include "platform/platform.h"

namespace qv {
namespace {

platform::CriticalSection initLock;
platform::CriticalSection objectTableLock;
std::atomic<int32_t> objectTableLockMarker{FALSE_WORD};

}  // namespace

void initLockCreate() noexcept { platform::initCriticalSection(&initLock); }
// Entering makes the section on first use.
void initLockEnter() noexcept { platform::enterCriticalSection(&initLock); }
void initLockExit() noexcept { platform::leaveCriticalSection(&initLock); }

void objectTableLockCreate() noexcept {
  platform::initCriticalSection(&objectTableLock);
  objectTableLockMarker.store(TRUE_WORD);
}
void objectTableLockEnter() noexcept { platform::enterCriticalSection(&objectTableLock); }
void objectTableLockExit() noexcept { platform::leaveCriticalSection(&objectTableLock); }
bool objectTableLockExists() noexcept { return objectTableLockMarker.load() == TRUE_WORD; }
void objectTableLockRetire() noexcept {
  // Let any holder finish before the lock goes out of service.
  platform::enterCriticalSection(&objectTableLock);
  platform::leaveCriticalSection(&objectTableLock);
  objectTableLockMarker.store(FALSE_WORD);
  platform::deleteCriticalSection(&objectTableLock);
}

// Fork support (the library's fork handlers): the child makes the table lock anew, since the
// parent's holder is gone; and prepare asks, holding the lock, whether an object is inside a
// message on another thread, which in a child would keep it busy for ever.
void objectTableLockResetInChild() noexcept {
  platform::resetCriticalSectionInChild(&objectTableLock);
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
