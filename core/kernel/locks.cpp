// The init lock and the object-table lock. Both are re-entrant and never destroyed: "deleting"
// one only takes it out of service, so a thread that raced past the not-started gate still finds
// a working lock. The init lock is a platform critical section made on first use; the
// object-table lock is the platform's spinning lock on a cache line of its own, with a read gate
// beside it through which a message that touches only its target's entry holds that entry alone.
#include <atomic>

#include "core/kernel/kernel_internal.h"
#include "platform/fast_lock_readers.h"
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
//   waits for a busy object, or across a system call made for an object's storage. Its holder
//   keeps the read gate closed, so it holds the whole table.
// - slotLocks[h], taken only by a thread past the read gate (objectSlotEnter, never waiting):
//   entry h alone, for a message whose checks and steps read and write no other entry and no
//   other kernel data (the message table and the access rows never change). Entry h's fields
//   are thus written under the object-table lock or under slot h's lock, and read under either.
// - krnlData->initLevel and shutdownLevel are atomics: the gates read them without a lock.
// - The secure-memory list has its own lock (core/memory); the kernel mutexes and the semaphore
//   (core/sync) guard only what sync.h names for them.
platform::CriticalSection initLock;
platform::FastLock objectTableLock;
std::atomic<int32_t> objectTableLockMarker{FALSE_WORD};
platform::ReadGate tableReadGate;
struct alignas(64) SlotLock {
  uint32_t word;  // 0 free, 1 held
  unsigned char padding[60];
};
SlotLock slotLocks[MAX_NO_OBJECTS];

std::atomic_ref<uint32_t> slotWordOf(int32_t handle) noexcept {
  return std::atomic_ref<uint32_t>(slotLocks[handle].word);
}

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
void objectTableLockEnter() noexcept {
  platform::enterFastLock(&objectTableLock);
  if (objectTableLock.depth == 1) platform::closeReadGate(&tableReadGate);
}
void objectTableLockExit() noexcept {
  if (platform::fastLockHeldByCaller(&objectTableLock) && objectTableLock.depth == 1) {
    platform::openReadGate(&tableReadGate);
  }
  platform::leaveFastLock(&objectTableLock);
}

bool objectSlotEnter(int32_t objectHandle) noexcept {
  // A holder of the whole table already has the entry (and must not wait for itself).
  if (!isValidHandle(objectHandle) || platform::fastLockHeldByCaller(&objectTableLock) ||
      !platform::enterReadGate(&tableReadGate)) {
    return false;
  }
  uint32_t expected = 0;
  if (slotWordOf(objectHandle).compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                                       std::memory_order_relaxed)) {
    return true;
  }
  // Another thread is at the same entry: the caller takes the whole table, which waits for it.
  platform::leaveReadGate(&tableReadGate);
  return false;
}

void objectSlotExit(int32_t objectHandle) noexcept {
  if (!isValidHandle(objectHandle)) return;
  slotWordOf(objectHandle).store(0, std::memory_order_release);
  platform::leaveReadGate(&tableReadGate);
}

void releaseTableHold(const TableHold& hold) noexcept {
  if (hold.slot >= 0) {
    objectSlotExit(hold.slot);
  } else {
    objectTableLockExit();
  }
}

void retakeTableHold(TableHold* hold) noexcept {
  if (hold->slot >= 0 && objectSlotEnter(hold->slot)) return;
  hold->slot = -1;
  objectTableLockEnter();
}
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
  // The prepare handler held the whole table, so no slot was held across the fork.
  platform::resetReadGateInChild(&tableReadGate);
  for (SlotLock& slot : slotLocks) slot.word = 0;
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
