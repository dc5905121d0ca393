// Private to the kernel: the object table entry, the kernel's global state and the locks.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/checked.h"
#include "core/kernel/kernel.h"

namespace qv {

// One entry of the object table. Every message writes its entry's busy count, so entries sit on
// lines of their own: threads working on neighbouring handles then don't pull each other's lines.
struct alignas(64) ObjectInfo {
  int32_t type;     // OBJTYPE_*, 0 = free
  int32_t subtype;  // SUBTYPE_*
  CheckedPtr<void*> objectData;
  int32_t objectSize;
  CheckedInt flags;  // OBJECT_FLAG_*
  int32_t actionPermissions;
  int32_t internalRefCount;
  int32_t externalRefCount;
  int32_t busyCount;
  int32_t busyThread;
  int32_t uniqueId;
  int32_t forwardCount;  // QUIL_UNUSED = unlimited
  int32_t usageCount;    // QUIL_UNUSED = unlimited
  int32_t boundThread;
  CheckedPtr<MessageFunction> messageFunction;
  int32_t ownerHandle;
  int32_t dependentObject;
  int32_t dependentDevice;
};

[[nodiscard]] inline void* objectDataOf(const ObjectInfo& info) noexcept {
  return info.objectData.get();
}
[[nodiscard]] inline bool isInUse(const ObjectInfo& info) noexcept {
  return info.objectData.get() != nullptr;
}
[[nodiscard]] inline int32_t flagsOf(const ObjectInfo& info) noexcept {
  return info.flags.isValid() ? info.flags.value : (OBJECT_FLAG_INTERNAL | OBJECT_FLAG_NOTINITED);
}
[[nodiscard]] inline bool hasFlag(const ObjectInfo& info, int32_t flag) noexcept {
  return (flagsOf(info) & flag) != 0;
}
inline void setFlag(ObjectInfo& info, int32_t flag) noexcept {
  info.flags.set(flagsOf(info) | flag);
}
inline void clearFlag(ObjectInfo& info, int32_t flag) noexcept {
  info.flags.set(flagsOf(info) & ~flag);
}
[[nodiscard]] inline bool isHighState(const ObjectInfo& info) noexcept {
  return hasFlag(info, OBJECT_FLAG_HIGH);
}
[[nodiscard]] inline bool isInternalObject(const ObjectInfo& info) noexcept {
  return hasFlag(info, OBJECT_FLAG_INTERNAL);
}
[[nodiscard]] inline bool isSubtypeIn(int32_t subtype, int32_t maskA, int32_t maskB,
                                      int32_t maskC) noexcept {
  const int32_t cls = subtype & SUBTYPE_CLASS_MASK;
  const int32_t mask = (cls == SUBTYPE_CLASS_A)   ? maskA
                       : (cls == SUBTYPE_CLASS_B) ? maskB
                       : (cls == SUBTYPE_CLASS_C) ? maskC
                                                  : 0;
  return mask != 0 && (subtype & mask) == subtype;
}

// Entry values of a free slot.
void resetObjectEntry(ObjectInfo* info) noexcept;
[[nodiscard]] bool sanityCheckObject(const ObjectInfo* info) noexcept;

// One queued message.
struct MessageQueueEntry {
  int32_t objectHandle;
  CheckedPtr<const void*> handlingInfo;  // the message-table row
  int32_t message;                       // full form
  CheckedPtr<void*> messageData;
  int32_t messageValue;
};
inline constexpr int32_t MESSAGE_QUEUE_SIZE = 16;
inline constexpr int32_t MESSAGE_QUEUE_MAX = 15;

// The kernel's global state. The levels are atomic: the gate at the top of krnlSendMessage and
// krnlIsExiting read them without a lock.
struct KernelData {
  std::atomic<int32_t> shutdownLevel;
  std::atomic<int32_t> initLevel;
  int32_t uniqueIdCounter;
  int32_t lastHandle;
  MessageQueueEntry messageQueue[MESSAGE_QUEUE_SIZE];
  int32_t queueEnd;
};

[[nodiscard]] KernelData* getKrnlData() noexcept;
[[nodiscard]] ObjectInfo* getObjectTable() noexcept;
// Zero the kernel data except the shutdown level (and the init lock, which lives apart).
void clearKernelData() noexcept;
void initBuiltinStorage() noexcept;
void destroyBuiltinStorage() noexcept;

// The two kernel locks. Both are re-entrant and, once created, never torn down while the
// process lives, so that a late caller can't reach freed lock state.
void initLockCreate() noexcept;
void initLockEnter() noexcept;
void initLockExit() noexcept;
void objectTableLockCreate() noexcept;
[[nodiscard]] bool objectTableLockExists() noexcept;
void objectTableLockRetire() noexcept;

// One entry held alone (see locks.cpp): true when the caller now holds entry objectHandle, with
// the object-table lock not held; false, and nothing held, when the gate is closed, another
// thread is at the entry, or the caller holds the object-table lock already.
[[nodiscard]] bool objectSlotEnter(int32_t objectHandle) noexcept;
void objectSlotExit(int32_t objectHandle) noexcept;

// Senders waiting for a busy object sleep until its entry falls idle (or their time is up)
// rather than for a whole time slice. With the entry held: prepareEntryWait reads the entry's
// idle count, and noteEntryIdle marks each fall to idle (busy count 0) or release of the entry;
// sleepers are woken once the noting thread lets go of the table. waitEntryIdle, with nothing
// held, watches the count briefly, then counts itself as a sleeper and sleeps; true when the
// count moved before the time was up.
[[nodiscard]] uint32_t prepareEntryWait(int32_t objectHandle) noexcept;
void noteEntryIdle(int32_t objectHandle) noexcept;
[[nodiscard]] bool waitEntryIdle(int32_t objectHandle, uint32_t seen,
                                 int32_t milliseconds) noexcept;

// How a message holds the table: entry `slot` alone, or (slot -1) the object-table lock.
// Retaking a slot that another thread holds for a moment falls back to the lock.
struct TableHold {
  int32_t slot;
};
void releaseTableHold(const TableHold& hold) noexcept;
void retakeTableHold(TableHold* hold) noexcept;

// krnlSendMessage(objectHandle, internalMessage(MSG_DESTROY), nullptr, 0) for a caller that holds
// the object-table lock: the same checks, statuses and queueing, without a second trip to the
// lock. The destroy's message function runs with the caller's hold released, as a send after
// letting go would, when that hold is the caller's only one.
[[nodiscard]] int32_t sendDestroyHoldingTable(int32_t objectHandle) noexcept;

// Calling thread's ID.
[[nodiscard]] int32_t krnlThreadId() noexcept;

// Holds the object-table lock for a scope.
class ObjectTableLock {
 public:
  ObjectTableLock() noexcept { objectTableLockEnter(); }
  ~ObjectTableLock() { objectTableLockExit(); }
  ObjectTableLock(const ObjectTableLock&) = delete;
  ObjectTableLock& operator=(const ObjectTableLock&) = delete;
};

// Handle checks used everywhere in the kernel (object-table lock held).
[[nodiscard]] inline bool isValidHandle(int32_t handle) noexcept {
  return isHandleRangeValid(handle);
}
[[nodiscard]] inline bool isValidObject(int32_t handle) noexcept {
  return isValidHandle(handle) && isInUse(getObjectTable()[handle]);
}
[[nodiscard]] inline bool isBoundToOtherThread(const ObjectInfo& info) noexcept {
  return hasFlag(info, OBJECT_FLAG_BOUND) && info.boundThread != krnlThreadId();
}
[[nodiscard]] inline bool isBusyInOtherThread(const ObjectInfo& info) noexcept {
  return info.busyCount > 0 && info.busyThread != krnlThreadId();
}
// Owners agree: either unowned, both the same, or one owning the other.
[[nodiscard]] bool isSameOwningObject(int32_t handle1, int32_t handle2) noexcept;

// Object creations in progress (a device's create message being handled), so that a shutdown
// can wait for other threads' constructors before it releases what they build.
void creationBegin() noexcept;
void creationEnd() noexcept;
[[nodiscard]] bool creationsInOtherThreads() noexcept;

// krnlCreateObject's hold from its level check to the new entry. Creators pass a gate together
// (SHARED) while no thread holds the init lock; the holder closes it and waits for those inside,
// and creates alone itself (INIT_LOCK_HELD). A creator that meets a closed gate waits for the
// init lock, building nothing meanwhile, so that a shutdown holding it doesn't wait for it.
enum class CreationGate : int32_t { SHARED, INIT_LOCK_HELD, INIT_LOCK_TAKEN };
[[nodiscard]] CreationGate creationGateEnter() noexcept;
void creationGateExit(CreationGate gate) noexcept;

// Pointer checks for message data: present means above the first 64 KiB.
[[nodiscard]] inline bool isPresentPtr(const void* ptr) noexcept {
  return reinterpret_cast<uintptr_t>(ptr) > 0xFFFF;
}
[[nodiscard]] bool isReadPtrSize(const void* ptr, int32_t size) noexcept;
[[nodiscard]] bool isWritePtrSize(void* ptr, int32_t size) noexcept;

// The kernel's own TRUE word: a boolean set to non-zero reaches the object pointing here.
extern const int32_t messageValueTrue;
extern const int32_t messageValueFalse;

}  // namespace qv
