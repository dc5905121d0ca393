// The init lock and the object-table lock. Both are re-entrant and never destroyed: "deleting"
// one only takes it out of service, so a thread that raced past the not-started gate still finds
// a working lock. The init lock is a platform critical section made on first use; the
// object-table lock is the platform's spinning lock on a cache line of its own, with a read gate
// beside it through which a message that touches only its target's entry holds that entry alone.
#include <atomic>

#include "core/kernel/kernel_internal.h"
#include "platform/fast_lock_readers.h"
#include "platform/fast_lock_relax.h"
#include "platform/fast_lock_wait.h"
#include "platform/platform.h"

namespace qv {
namespace {

// What each lock protects. Lock order: init lock, then object-table lock, then the secure-memory
// list lock and the kernel mutexes (core/sync); never the other way round.
// - initLock: start-up and shutdown as a whole (held from krnlBeginInit to krnlCompleteInit and
//   from krnlBeginShutdown to krnlCompleteShutdown). Its holder closes the creation gate and
//   waits for the creators inside, so that storage is never allocated across a start or stop.
// - creation gate (creatorsInside, creationGateClosed): object creation from its level check to
//   the new entry. Creators pass it together while no thread holds the init lock; the holder
//   creates alone. krnlData->lastHandle is written under the object-table lock, and read under
//   it or by the init lock's holder (no creator is inside then).
// - objectTableLock: every field of every object-table entry; krnlData's uniqueIdCounter,
//   lastHandle, messageQueue and queueEnd; the kernel-handled properties and the ACL state they
//   keep in entries. It is never held while an object's message function runs, while a sender
//   waits for a busy object, or across a system call made for an object's storage. Its holder
//   keeps the read gate closed, so it holds the whole table.
// - slotLocks[h], taken only by a thread past the read gate (objectSlotEnter, which spins a few
//   rounds for another holder and then gives up; a holder never waits while it holds one):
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
  uint32_t word;        // 0 free, 1 held
  uint32_t idleEvents;  // rises each time the entry falls idle or is freed
  uint32_t sleepers;    // senders waiting for it to rise
  unsigned char padding[52];
};
SlotLock slotLocks[MAX_NO_OBJECTS];

std::atomic_ref<uint32_t> slotWordOf(int32_t handle) noexcept {
  return std::atomic_ref<uint32_t>(slotLocks[handle].word);
}
std::atomic_ref<uint32_t> idleEventsOf(int32_t handle) noexcept {
  return std::atomic_ref<uint32_t>(slotLocks[handle].idleEvents);
}
std::atomic_ref<uint32_t> sleepersOf(int32_t handle) noexcept {
  return std::atomic_ref<uint32_t>(slotLocks[handle].sleepers);
}

// Entries whose sleepers this thread must wake once it lets go of the table: the wake is a
// system call, made with nothing held.
constexpr int32_t MAX_PENDING_WAKES = 4;
// Pause rounds a sender watches a busy entry before it sleeps on it (a few microseconds).
constexpr int32_t ENTRY_SPIN_ROUNDS = 500;
// Pause rounds a thread past the read gate waits for an entry another thread holds.
constexpr int32_t SLOT_SPIN_ROUNDS = 64;
thread_local int32_t pendingWakes[MAX_PENDING_WAKES];
thread_local int32_t pendingWakeCount = 0;

void wakePendingSleepers() noexcept {
  const int32_t count = pendingWakeCount;
  pendingWakeCount = 0;
  for (int32_t i = 0; i < count && i < MAX_PENDING_WAKES; i++) {
    platform::wakeAllOnWord(&slotLocks[pendingWakes[i]].idleEvents);
  }
}

}  // namespace

namespace {
std::atomic<int32_t> creationsRunning{0};
thread_local int32_t ownCreationsRunning = 0;

// The creation gate: creators in other threads than the init lock's holder pass it together,
// and the holder closes it and waits for them to leave (their step inside is short and waits
// for nothing but the table and the secure-memory list).
std::atomic<int32_t> creatorsInside{0};
std::atomic<int32_t> creationGateClosed{0};
thread_local int32_t ownInitLockDepth = 0;
constexpr int32_t DRAIN_SPINS = 4096;

void waitForCreatorsToLeave() noexcept {
  constexpr int64_t maxPasses = int64_t{FAILSAFE_ITERATIONS_LARGE} * FAILSAFE_ITERATIONS_LARGE;
  for (int64_t pass = 0; pass < maxPasses; pass++) {
    if (creatorsInside.load(std::memory_order_seq_cst) == 0) return;
    if (pass < DRAIN_SPINS) {
      platform::cpuRelax();
    } else {
      platform::sleepMilliseconds(1);
    }
  }
}
}  // namespace

void initLockCreate() noexcept { platform::initCriticalSection(&initLock); }
// Entering makes the section on first use.
void initLockEnter() noexcept {
  platform::enterCriticalSection(&initLock);
  if (ownInitLockDepth++ == 0) {
    creationGateClosed.store(1, std::memory_order_seq_cst);
    waitForCreatorsToLeave();
  }
}
void initLockExit() noexcept {
  if (ownInitLockDepth > 0 && --ownInitLockDepth == 0) {
    creationGateClosed.store(0, std::memory_order_seq_cst);
  }
  platform::leaveCriticalSection(&initLock);
}

void creationBegin() noexcept {
  creationsRunning.fetch_add(1);
  ownCreationsRunning++;
}
void creationEnd() noexcept {
  ownCreationsRunning--;
  creationsRunning.fetch_sub(1);
}
bool creationsInOtherThreads() noexcept { return creationsRunning.load() > ownCreationsRunning; }

CreationGate creationGateEnter() noexcept {
  // The init lock's holder (start-up making the system objects, shutdown) creates alone.
  if (ownInitLockDepth > 0) return CreationGate::INIT_LOCK_HELD;
  for (int32_t attempt = 0; attempt < FAILSAFE_ITERATIONS_MED; attempt++) {
    creatorsInside.fetch_add(1, std::memory_order_seq_cst);
    if (creationGateClosed.load(std::memory_order_seq_cst) == 0) return CreationGate::SHARED;
    creatorsInside.fetch_sub(1, std::memory_order_seq_cst);
    // A start or stop is under way: wait it out on the lock itself, building nothing
    // meanwhile, so that a shutdown waiting for this thread's constructors doesn't wait for it.
    const int32_t own = ownCreationsRunning;
    creationsRunning.fetch_sub(own);
    platform::enterCriticalSection(&initLock);
    platform::leaveCriticalSection(&initLock);
    creationsRunning.fetch_add(own);
  }
  // Never expected: create alone rather than fail.
  initLockEnter();
  return CreationGate::INIT_LOCK_TAKEN;
}

void creationGateExit(CreationGate gate) noexcept {
  if (gate == CreationGate::SHARED) {
    creatorsInside.fetch_sub(1, std::memory_order_seq_cst);
  } else if (gate == CreationGate::INIT_LOCK_TAKEN) {
    initLockExit();
  }
}

void objectTableLockCreate() noexcept { objectTableLockMarker.store(TRUE_WORD); }
void objectTableLockEnter() noexcept {
  platform::enterFastLock(&objectTableLock);
  if (objectTableLock.depth == 1) platform::closeReadGate(&tableReadGate);
}
void objectTableLockExit() noexcept {
  const bool last =
      platform::fastLockHeldByCaller(&objectTableLock) && objectTableLock.depth == 1;
  if (last) platform::openReadGate(&tableReadGate);
  platform::leaveFastLock(&objectTableLock);
  if (last && pendingWakeCount > 0) wakePendingSleepers();
}

bool objectSlotEnter(int32_t objectHandle) noexcept {
  // A holder of the whole table already has the entry (and must not wait for itself).
  if (!isValidHandle(objectHandle) || platform::fastLockHeldByCaller(&objectTableLock) ||
      !platform::enterReadGate(&tableReadGate)) {
    return false;
  }
  auto word = slotWordOf(objectHandle);
  // Another thread at the same entry (the system objects, which every creation reads) holds it
  // for a few checks and never waits while it does: spin a little before taking the whole table.
  for (int32_t i = 0; i < SLOT_SPIN_ROUNDS; i++) {
    uint32_t expected = 0;
    if (word.load(std::memory_order_relaxed) == 0 &&
        word.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
      return true;
    }
    platform::cpuRelax();
  }
  // Still held: the caller takes the whole table, which waits for it.
  platform::leaveReadGate(&tableReadGate);
  return false;
}

void objectSlotExit(int32_t objectHandle) noexcept {
  if (!isValidHandle(objectHandle)) return;
  slotWordOf(objectHandle).store(0, std::memory_order_release);
  platform::leaveReadGate(&tableReadGate);
  if (pendingWakeCount > 0) wakePendingSleepers();
}

uint32_t prepareEntryWait(int32_t objectHandle) noexcept {
  if (!isValidHandle(objectHandle)) return 0;
  return idleEventsOf(objectHandle).load(std::memory_order_relaxed);
}

void noteEntryIdle(int32_t objectHandle) noexcept {
  if (!isValidHandle(objectHandle)) return;
  // Only a holder of the entry writes the count, so a plain step of it is exact. The step and
  // the read of the sleepers are sequentially consistent, as a sleeper's count and its read of
  // the step are: either this thread sees the sleeper or the sleeper sees the step.
  auto idleEvents = idleEventsOf(objectHandle);
  idleEvents.store(idleEvents.load(std::memory_order_relaxed) + 1, std::memory_order_seq_cst);
  if (sleepersOf(objectHandle).load(std::memory_order_seq_cst) == 0) return;
  for (int32_t i = 0; i < pendingWakeCount; i++) {
    if (pendingWakes[i] == objectHandle) return;
  }
  if (pendingWakeCount >= MAX_PENDING_WAKES) {
    // Never expected (a message frees one entry at a time): wake now rather than lose it.
    platform::wakeAllOnWord(&slotLocks[objectHandle].idleEvents);
    return;
  }
  pendingWakes[pendingWakeCount++] = objectHandle;
}

bool waitEntryIdle(int32_t objectHandle, uint32_t seen, int32_t milliseconds) noexcept {
  if (!isValidHandle(objectHandle)) return false;
  auto idleEvents = idleEventsOf(objectHandle);
  // Most busy spells (the system device until it suspends itself) end within microseconds:
  // watch for a while before sleeping, so that neither side makes a system call for them.
  for (int32_t i = 0; i < ENTRY_SPIN_ROUNDS; i++) {
    if (idleEvents.load(std::memory_order_acquire) != seen) return true;
    platform::cpuRelax();
  }
  sleepersOf(objectHandle).fetch_add(1, std::memory_order_seq_cst);
  const bool early = idleEvents.load(std::memory_order_seq_cst) != seen ||
                     platform::waitOnWordFor(&slotLocks[objectHandle].idleEvents, seen,
                                             milliseconds);
  sleepersOf(objectHandle).fetch_sub(1, std::memory_order_relaxed);
  return early;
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
  for (SlotLock& slot : slotLocks) {
    slot.word = 0;
    slot.sleepers = 0;
  }
  pendingWakeCount = 0;
  // Creators of the parent's other threads left the gate with their threads.
  creatorsInside.store(0, std::memory_order_relaxed);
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
