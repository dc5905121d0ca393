// The object table: entry checks, object creation with its handle generator, and the release of
// an object's data.
#include <cstring>

#include "core/kernel/acl.h"
#include "core/memory/secure_memory.h"
#include "core/services/services.h"
#include "platform/platform.h"

namespace qv {
namespace {

inline constexpr int32_t MAX_SUBTYPE_VALUE = 0x4001FFFF;
inline constexpr int32_t MIN_OBJECT_SIZE = 32;
inline constexpr int32_t MAX_OBJECT_SIZE = 16384;
// Public-key contexts have their own, higher minimum; sanityCheckObject applies it in place of the
// general 32 to 16384 range.
inline constexpr int32_t MIN_PKC_OBJECT_SIZE = 1024;
inline constexpr int32_t MAX_COUNT_VALUE = 0x7FEFFFFE;
// x^10 + x^3 + 1: a 10-bit Galois LFSR that visits every handle 1..1023 once per cycle.
inline constexpr int32_t HANDLE_LFSR_FEEDBACK = 0x409;
// Bit 10, just above the ten bits of a handle. The feedback value contains it too, so the XOR that
// follows an overflow also clears it and the result is at most 1023.
inline constexpr int32_t HANDLE_LFSR_TOPBIT = 0x400;
// Stands in for a clock value of 0 or 1. Zero in particular would stay zero under every shift.
inline constexpr int32_t DEFAULT_HANDLE_SEED = 44;

[[nodiscard]] bool isPkcContext(int32_t type, int32_t subtype) noexcept {
  return type == OBJTYPE_CONTEXT && subtype == SUBTYPE_CTX_PKC;
}

// Clearing the lowest set bit leaves zero only for a power of two: 8 & 7 is 0, but 12 & 11 is 8.
// Zero and negative values fail the first test.
[[nodiscard]] bool hasSingleBit(int32_t value) noexcept {
  return value > 0 && (value & (value - 1)) == 0;
}

// Returns the mask of permission bits a context subtype may carry, or -1 for a subtype with no
// mask. Callers must test for the negative value first, since as a mask -1 would allow every bit.
[[nodiscard]] int32_t allowedActionPermissions(int32_t subtype) noexcept {
  switch (subtype) {
    case SUBTYPE_CTX_CONV:
      return ACTION_PERM_MASK_CONV;
    case SUBTYPE_CTX_PKC:
      return ACTION_PERM_MASK_PKC;
    case SUBTYPE_CTX_HASH:
      return ACTION_PERM_MASK_HASH;
    case SUBTYPE_CTX_MAC:
      return ACTION_PERM_MASK_MAC;
    case SUBTYPE_CTX_GENERIC:
      return ACTION_PERM_MASK_GENERIC;
    default:
      return -1;
  }
}

// One unsigned comparison covers both ends: -1 becomes 0xFFFFFFFF and fails like an overlarge
// count, so exactly 0 to MAX_COUNT_VALUE passes.
[[nodiscard]] bool isCountValid(int32_t count) noexcept {
  return static_cast<uint32_t>(count) <= static_cast<uint32_t>(MAX_COUNT_VALUE);
}

// Wipes and releases object data however it was obtained.
[[nodiscard]] int32_t releaseObjectStorage(void* data, int32_t size, int32_t flags) noexcept {
  // The flags must be those allocateObjectStorage reported, because they alone decide which
  // release applies. krnlMemfree gets the address of the local copy, so the caller's own pointer
  // is not cleared here.
  if (flags & OBJECT_FLAG_SECUREMALLOC) {
    return statusOK(krnlMemfree(&data)) ? QUIL_OK : QUIL_ERROR_INTERNAL;
  }
  // Wiping comes before the free, while the memory still belongs to the object. Static areas are
  // wiped but not freed.
  platform::wipeMemory(data, static_cast<size_t>(size));
  if (!(flags & OBJECT_FLAG_STATICALLOC)) platform::heapFree(data);
  return QUIL_OK;
}

// Next free handle from the generator, starting after the last one handed out.
[[nodiscard]] int32_t findFreeHandle(int32_t lastHandle, int32_t* handle) noexcept {
  const ObjectInfo* objectTable = getObjectTable();
  // The generator must start from a handle beyond the system objects; the bootstrap values of
  // lastHandle are refused.
  if (lastHandle <= DEFAULT_USER_HANDLE || lastHandle >= MAX_NO_OBJECTS) return QUIL_ERROR_INTERNAL;
  int32_t value = lastHandle;
  int32_t usedCount = 0;
  for (int32_t i = 0; i < MAX_NO_OBJECTS + 1; i++) {
    value <<= 1;
    // For example, 44 gives 88 with no feedback, while 600 doubles to 1200 (0x4B0), has the top
    // bit set, and becomes 0x0B9, or 185.
    if (value & HANDLE_LFSR_TOPBIT) value ^= HANDLE_LFSR_FEEDBACK;
    if (isInUse(objectTable[value])) {
      // Back at the start means the whole cycle was tried. With a 1024-entry table the other 1022
      // generated handles must all have been counted as used for this to be a full table; a
      // smaller count means the walk went wrong. If lastHandle itself has been freed, it is found
      // free here, after all the others.
      if (value == lastHandle) {
        return (usedCount >= MAX_NO_OBJECTS - 2) ? QUIL_ERROR_OVERFLOW : QUIL_ERROR_INTERNAL;
      }
      if (++usedCount > MAX_NO_OBJECTS - 1) return QUIL_ERROR_INTERNAL;
      continue;
    }
    // A free slot this low means the default user's entry is missing, so the walk fails instead of
    // giving an ordinary object a system handle.
    if (value <= DEFAULT_USER_HANDLE) return QUIL_ERROR_INTERNAL;
    *handle = value;
    return QUIL_OK;
  }
  return QUIL_ERROR_INTERNAL;
}

// Where the new entry goes, by the bootstrap order: system device, default user, then the rest.
[[nodiscard]] int32_t chooseHandle(const ObjectInfo& entry, int32_t* handle,
                                   int32_t* newLastHandle) noexcept {
  const KernelData* krnlData = getKrnlData();
  const ObjectInfo* objectTable = getObjectTable();
  const int32_t lastHandle = krnlData->lastHandle;
  // lastHandle doubles as the bootstrap state: -1 before anything exists, SYSTEM_DEVICE_HANDLE
  // once the device is in, and a positive generator position after the default user. Each stage
  // accepts only its own kind of object, so creating them out of order fails.
  if (lastHandle == -1 && entry.ownerHandle == QUIL_UNUSED && entry.type == OBJTYPE_DEVICE &&
      entry.subtype == SUBTYPE_DEV_SYSTEM && !isInUse(objectTable[SYSTEM_DEVICE_HANDLE])) {
    *handle = SYSTEM_DEVICE_HANDLE;
    *newLastHandle = SYSTEM_DEVICE_HANDLE;
    return QUIL_OK;
  }
  if (lastHandle == SYSTEM_DEVICE_HANDLE && entry.ownerHandle == SYSTEM_DEVICE_HANDLE &&
      entry.type == OBJTYPE_USER && entry.subtype == SUBTYPE_USER_NORMAL &&
      !isInUse(objectTable[DEFAULT_USER_HANDLE])) {
    // The mask yields 0 to 1023. The seed becomes the generator's position and is not itself
    // handed out next: with seed 44, the first ordinary object gets 88.
    int32_t seed = static_cast<int32_t>(getApproxTime() & 0x3FF);
    if (seed <= 1) seed = DEFAULT_HANDLE_SEED;
    *handle = DEFAULT_USER_HANDLE;
    *newLastHandle = seed;
    return QUIL_OK;
  }
  if (lastHandle > 0 && entry.ownerHandle >= 0 && entry.ownerHandle < MAX_NO_OBJECTS) {
    // On failure the new position is meaningless, and insertObjectEntry returns before storing it.
    const int32_t status = findFreeHandle(lastHandle, handle);
    *newLastHandle = *handle;
    return status;
  }
  return QUIL_ERROR_INTERNAL;
}

// storageFlags tells how the memory was obtained and must travel with it, since
// releaseObjectStorage relies on it. A positive lastHandle selects dynamic memory; otherwise only
// the two system objects can be served. On failure nothing is left allocated for the caller to
// release.
[[nodiscard]] int32_t allocateObjectStorage(int32_t lastHandle, const ObjectInfo& entry,
                                            int32_t createFlags, void** data,
                                            int32_t* storageFlags) noexcept {
  *data = nullptr;
  *storageFlags = 0;
  if (lastHandle > 0) {
    if (createFlags & OBJECT_CREATE_SECURE) {
      const int32_t status = krnlMemalloc(data, entry.objectSize);
      if (statusError(status)) return status;
      *storageFlags = OBJECT_FLAG_SECUREMALLOC;
    } else {
      *data = platform::heapAlloc(static_cast<size_t>(entry.objectSize));
      if (*data == nullptr) return QUIL_ERROR_MEMORY;
    }
    return QUIL_OK;
  }
  // Bootstrap: only the two system objects, in their static areas.
  if (entry.type == OBJTYPE_DEVICE && entry.subtype == SUBTYPE_DEV_SYSTEM &&
      entry.objectSize <= SYSTEM_DEVICE_STORAGE_SIZE) {
    *data = getSystemDeviceStorage();
  } else if (entry.type == OBJTYPE_USER && entry.subtype == SUBTYPE_USER_NORMAL &&
             entry.objectSize <= DEFAULT_USER_STORAGE_SIZE) {
    *data = getDefaultUserObjectStorage();
  } else {
    return QUIL_ERROR_INTERNAL;
  }
  // The static areas are reused rather than allocated afresh, so earlier contents must not show
  // through.
  std::memset(*data, 0, static_cast<size_t>(entry.objectSize));
  *storageFlags = OBJECT_FLAG_STATICALLOC;
  return QUIL_OK;
}

[[nodiscard]] bool createArgsValid(int32_t objectDataSize, int32_t type, int32_t subType,
                                   int32_t createFlags, int32_t ownerHandle,
                                   int32_t actionPermissions,
                                   MessageFunction messageFunction) noexcept {
  // Public-key contexts get the larger size limit; everything else stays within the short one.
  const int32_t maxSize = isPkcContext(type, subType) ? MAX_INTLENGTH : MAX_INTLENGTH_SHORT;
  // With the class bits masked off, exactly one subtype bit must remain, so neither a bare class
  // nor a combination of subtypes gets through.
  return objectDataSize > 16 && objectDataSize <= maxSize && isValidType(type) &&
         hasSingleBit(subType & ~SUBTYPE_CLASS_MASK) && createFlags >= 0 &&
         createFlags <= OBJECT_CREATE_MAX &&
         (ownerHandle == QUIL_UNUSED || isHandleRangeValid(ownerHandle)) &&
         actionPermissions >= 0 && actionPermissions <= ACTION_PERM_LAST &&
         messageFunction != nullptr;
}

// Puts the built entry into the table under a free handle and reads it back: what went into the
// table must be what was built. The caller is inside the creation gate.
[[nodiscard]] int32_t insertObjectEntry(ObjectInfo* entry, int32_t* handle) noexcept {
  KernelData* krnlData = getKrnlData();
  // One lock spans the id, the choice of handle, the store and the generator update. Were it
  // dropped in between, two creators could pick the same free slot.
  ObjectTableLock lock;
  entry->uniqueId = krnlData->uniqueIdCounter;
  int32_t newLastHandle = -1;
  // The entry is checked before a handle is chosen, so a rejected one leaves the table, the
  // generator and the id counter as they were.
  int32_t status = sanityCheckObject(entry) ? chooseHandle(*entry, handle, &newLastHandle)
                                            : QUIL_ERROR_INTERNAL;
  if (statusError(status)) return status;
  ObjectInfo* stored = &getObjectTable()[*handle];
  *stored = *entry;
  krnlData->lastHandle = newLastHandle;
  // The counter restarts at 2 because 0 and 1 are the ids given to the first two entries after
  // initObjects.
  krnlData->uniqueIdCounter =
      (krnlData->uniqueIdCounter >= 0x7FFFFFFE) ? 2 : krnlData->uniqueIdCounter + 1;
  if (objectDataOf(*stored) != objectDataOf(*entry) || stored->ownerHandle != entry->ownerHandle ||
      stored->type != entry->type || stored->subtype != entry->subtype ||
      stored->actionPermissions != entry->actionPermissions ||
      stored->messageFunction.get() != entry->messageFunction.get()) {
    // The slot is emptied again, but the handle position and id counter stay advanced. Storage
    // remains the caller's to release.
    resetObjectEntry(stored);
    return QUIL_ERROR_INTERNAL;
  }
  return QUIL_OK;
}

}  // namespace

// Defines the empty entry. After the zeroing, fields whose empty value is not zero are set: owner
// and dependents to -1, the two limits to QUIL_UNUSED, and the internal reference count to 1. The
// data pointer, flags and message function go through their set() calls rather than relying on
// zero bytes.
void resetObjectEntry(ObjectInfo* info) noexcept {
  std::memset(static_cast<void*>(info), 0, sizeof(ObjectInfo));
  info->objectData.set(nullptr);
  info->flags.set(OBJECT_FLAG_INTERNAL | OBJECT_FLAG_NOTINITED);
  info->internalRefCount = 1;
  info->forwardCount = QUIL_UNUSED;
  info->usageCount = QUIL_UNUSED;
  info->messageFunction.set(nullptr);
  info->ownerHandle = -1;
  info->dependentObject = -1;
  info->dependentDevice = -1;
}

// Tests an entry's fields against one another without changing anything. An entry fresh from
// resetObjectEntry fails because its data pointer is null, so this also rejects empty slots.
bool sanityCheckObject(const ObjectInfo* info) noexcept {
  if (info == nullptr || !isValidType(info->type) || info->subtype < 1 ||
      info->subtype > MAX_SUBTYPE_VALUE) {
    return false;
  }
  if (!info->flags.isValid() || info->flags.value < 0 || info->flags.value > OBJECT_FLAG_MAX) {
    return false;
  }
  if (objectDataOf(*info) == nullptr || !info->messageFunction.isValid()) return false;
  if (isPkcContext(info->type, info->subtype)) {
    if (info->objectSize < MIN_PKC_OBJECT_SIZE || info->objectSize > 0x7FEFFFFF) return false;
  } else if (info->objectSize < MIN_OBJECT_SIZE || info->objectSize > MAX_OBJECT_SIZE) {
    return false;
  }
  if (info->type == OBJTYPE_CONTEXT) {
    const int32_t allowed = allowedActionPermissions(info->subtype);
    // Any permission bit outside the subtype's mask is fatal: if 0x3 were allowed, 0x5 would leave
    // 0x4 and fail. Objects other than contexts must have no action permissions at all.
    if (allowed < 0 || (info->actionPermissions & ~allowed) != 0) return false;
  } else if (info->actionPermissions != 0) {
    return false;
  }
  if (!isCountValid(info->internalRefCount) || !isCountValid(info->externalRefCount) ||
      !isCountValid(info->busyCount)) {
    return false;
  }
  // A device without an owner, or a user owned by handle 0, counts as a system object and may have
  // no dependents.
  const bool isSystemObject = (info->type == OBJTYPE_DEVICE && info->ownerHandle == QUIL_UNUSED) ||
                              (info->type == OBJTYPE_USER && info->ownerHandle == 0);
  if (isSystemObject) return info->dependentObject == -1 && info->dependentDevice == -1;
  // Ordinary objects need an owner of 1 or above. Dependent handles start at 2, except that a
  // dependent device may also be 0.
  return info->ownerHandle >= 1 && info->ownerHandle < MAX_NO_OBJECTS &&
         (info->dependentObject == -1 ||
          (info->dependentObject >= 2 && info->dependentObject < MAX_NO_OBJECTS)) &&
         (info->dependentDevice == -1 || info->dependentDevice == 0 ||
          (info->dependentDevice >= 2 && info->dependentDevice < MAX_NO_OBJECTS));
}

// True when either object has no owner, both share one, or one owns the other: if 88 is owned by
// 300, the pair matches in either order. The handles index the table directly, so the caller must
// have validated them.
bool isSameOwningObject(int32_t handle1, int32_t handle2) noexcept {
  const ObjectInfo* objectTable = getObjectTable();
  const int32_t owner1 = objectTable[handle1].ownerHandle;
  const int32_t owner2 = objectTable[handle2].ownerHandle;
  return owner1 == QUIL_UNUSED || owner2 == QUIL_UNUSED || owner1 == owner2 || owner1 == handle2 ||
         owner2 == handle1;
}

// On success the object is in the table but still flagged as not initialised, and the caller gets
// its handle and data pointer. Once the arguments pass, both outputs are reset, so later failures
// leave -1 and null.
int32_t krnlCreateObject(int32_t* objectHandle, void** objectDataPtr, int32_t objectDataSize,
                         int32_t type, int32_t subType, int32_t createFlags, int32_t ownerHandle,
                         int32_t actionPermissions, MessageFunction messageFunction) noexcept {
  if (objectHandle == nullptr || objectDataPtr == nullptr ||
      !createArgsValid(objectDataSize, type, subType, createFlags, ownerHandle, actionPermissions,
                       messageFunction)) {
    return QUIL_ERROR_INTERNAL;
  }
  *objectHandle = -1;
  *objectDataPtr = nullptr;
  KernelData* krnlData = getKrnlData();
  // An early refusal that spares waiting at the gate. It decides nothing for good, since the
  // levels are tested again once inside.
  if (krnlData->initLevel.load() <= INIT_LEVEL_NONE || !objectTableLockExists()) {
    return QUIL_ERROR_NOTINITED;
  }
  if (krnlData->shutdownLevel.load() > SHUTDOWN_LEVEL_THREADS) return QUIL_ERROR_PERMISSION;

  // Built on the stack, so no other thread can see a half-filled entry and no lock is needed yet.
  ObjectInfo entry;
  resetObjectEntry(&entry);
  entry.type = type;
  entry.subtype = subType;
  entry.objectSize = objectDataSize;
  entry.actionPermissions = actionPermissions;
  entry.ownerHandle = ownerHandle;
  entry.messageFunction.set(messageFunction);

  // Creation waits while another thread is inside start-up or shutdown, and one that waited out
  // a shutdown finds the kernel stopped. The creation gate is held to the end, so that start and
  // stop wait for the storage and the entry while creators in other threads go on together; the
  // storage is allocated (a system call for locked memory) before the table is taken.
  const CreationGate gate = creationGateEnter();
  int32_t status = QUIL_OK;
  const int32_t initLevel = krnlData->initLevel.load();
  // A shared gate requires finished start-up; any other gate value belongs to the thread running
  // it, which may create at lower levels.
  if (initLevel <= INIT_LEVEL_NONE || (gate == CreationGate::SHARED && initLevel != INIT_LEVEL_FULL)) {
    status = QUIL_ERROR_NOTINITED;
  } else if (krnlData->shutdownLevel.load() > SHUTDOWN_LEVEL_THREADS) {
    status = QUIL_ERROR_PERMISSION;
  }
  // Past start-up the system objects exist; while it runs the init lock's holder creates alone
  // and may read the handle generator, which is written under the table lock.
  const int32_t lastHandle = (gate == CreationGate::SHARED) ? DEFAULT_USER_HANDLE
                                                            : krnlData->lastHandle;
  void* data = nullptr;
  int32_t storageFlags = 0;
  if (statusOK(status)) {
    status = allocateObjectStorage(lastHandle, entry, createFlags, &data, &storageFlags);
  }
  // Nothing has been allocated on this path, so leaving the gate is the only cleanup.
  if (statusError(status)) {
    creationGateExit(gate);
    return status;
  }
  entry.objectData.set(data);
  // The storage flags are kept in the entry so that destroyObjectData can later release the memory
  // the right way.
  entry.flags.set(OBJECT_FLAG_INTERNAL | OBJECT_FLAG_NOTINITED | storageFlags);
  int32_t handle = -1;
  status = insertObjectEntry(&entry, &handle);
  creationGateExit(gate);
  // A failed insert leaves no entry referring to the storage, so it is still owned here and
  // released with the size and flags it was allocated with.
  if (statusError(status)) {
    (void)releaseObjectStorage(data, objectDataSize, storageFlags);
    return status;
  }
  *objectHandle = handle;
  *objectDataPtr = data;
  return QUIL_OK;
}

// Takes no lock itself. The storage goes first, because its address, size and flags are read from
// the entry that the reset then clears. The entry is emptied even when the release fails, and that
// failure is returned.
int32_t destroyObjectData(int32_t objectHandle) noexcept {
  if (!isValidObject(objectHandle)) return QUIL_ERROR_INTERNAL;
  ObjectInfo* info = &getObjectTable()[objectHandle];
  if (!sanityCheckObject(info) || info->objectSize < 1 || info->objectSize > MAX_BUFFER_SIZE) {
    return QUIL_ERROR_INTERNAL;
  }
  const int32_t status =
      releaseObjectStorage(objectDataOf(*info), info->objectSize, flagsOf(*info));
  resetObjectEntry(info);
  noteEntryIdle(objectHandle);  // whoever waited for it learns that it went
  return status;
}

int32_t initObjects() noexcept {
  ObjectTableLock lock;  // made on first use, like every critical section
  ObjectInfo* objectTable = getObjectTable();
  for (int32_t i = 0; i < MAX_NO_OBJECTS; i++) resetObjectEntry(&objectTable[i]);
  KernelData* krnlData = getKrnlData();
  krnlData->uniqueIdCounter = 0;
  // Puts chooseHandle back at its first stage, where only the system device can be created.
  krnlData->lastHandle = -1;
  // krnlCreateObject refuses to work until this lock exists, so it is created after the table has
  // been reset.
  if (!objectTableLockExists()) objectTableLockCreate();
  return QUIL_OK;
}

void endObjects() noexcept {
  {
    // The inner scope releases the lock before it is retired below. Entries are left as plain zero
    // bytes, not in the empty state of resetObjectEntry, so initObjects must run before the table
    // is used again.
    ObjectTableLock lock;
    std::memset(static_cast<void*>(getObjectTable()), 0, sizeof(ObjectInfo) * MAX_NO_OBJECTS);
    getKrnlData()->uniqueIdCounter = 0;
  }
  if (objectTableLockExists()) objectTableLockRetire();
}

}  // namespace qv
