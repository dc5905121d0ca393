// Direct access to an object's data outside the message path, always under the busy-count
// discipline: acquiring and releasing certificates and token devices, and suspending and
// resuming the two system objects during long operations.
#include "core/kernel/acl.h"

namespace qv {
namespace {

// A get and its matching release pass the same kind, so both face the same type rules in
// isAccessAllowed. ACCESS_SUSPEND covers suspending and resuming alike, and ACCESS_NONE satisfies
// none of the rules.
enum AccessKind : int32_t {
  ACCESS_NONE = 0,
  ACCESS_ACQUIRE = 1,
  ACCESS_KEYDATA = 2,
  ACCESS_SUSPEND = 3
};
inline constexpr int32_t MAX_SAVED_BUSY_COUNT = 99;
// Equals the ceiling that sanityCheckObject accepts for busyCount, so an acquire refused at this
// value keeps the entry passing its checks.
inline constexpr int32_t MAX_BUSY_COUNT = 0x7FEFFFFE;

// Two answers come back: whether the access is allowed, and through typeKnown whether the type has
// any rule at all. A hash context asked for key data is a plain refusal, while an unlisted type is
// an internal error in checkAccessValid.
[[nodiscard]] bool isAccessAllowed(const ObjectInfo& info, AccessKind access,
                                   bool* typeKnown) noexcept {
  *typeKnown = true;
  switch (info.type) {
    case OBJTYPE_CONTEXT:
      return access == ACCESS_KEYDATA && info.subtype != SUBTYPE_CTX_HASH;
    case OBJTYPE_CERTIFICATE:
      return access == ACCESS_ACQUIRE;
    case OBJTYPE_DEVICE:
      // The system device can only be suspended and resumed; other devices can only be acquired
      // and released.
      if (access == ACCESS_ACQUIRE) return info.subtype != SUBTYPE_DEV_SYSTEM;
      return access == ACCESS_SUSPEND && info.subtype == SUBTYPE_DEV_SYSTEM;
    case OBJTYPE_USER:
      return access == ACCESS_SUSPEND && info.subtype == SUBTYPE_USER_NORMAL;
    default:
      *typeKnown = false;
      return false;
  }
}

// refusalStatus is what the caller wants to see when access is denied. It must be negative,
// because zero or above would read as success and the caller would go on without permission.
[[nodiscard]] int32_t checkAccessValid(int32_t objectHandle, AccessKind access,
                                       int32_t refusalStatus) noexcept {
  if (!isValidObject(objectHandle) || refusalStatus >= 0) return QUIL_ERROR_INTERNAL;
  const ObjectInfo& info = getObjectTable()[objectHandle];
  if (isBoundToOtherThread(info)) return refusalStatus;
  if (!sanityCheckObject(&info)) return QUIL_ERROR_INTERNAL;
  bool typeKnown = false;
  const bool allowed = isAccessAllowed(info, access, &typeKnown);
  if (!typeKnown) return QUIL_ERROR_INTERNAL;
  return allowed ? QUIL_OK : refusalStatus;
}

[[nodiscard]] bool isAccessibleType(int32_t type) noexcept {
  return type == OBJTYPE_CONTEXT || type == OBJTYPE_CERTIFICATE || type == OBJTYPE_DEVICE ||
         type == OBJTYPE_USER;
}

// Returned with nothing changed by a step that holds the entry alone and finds that it must
// wait for another thread: the step runs again holding the whole table.
inline constexpr int32_t STATUS_NEEDS_TABLE = 1;

// Runs step(alone) holding entry objectHandle alone when the read gate lets it, else (or when
// the step asks) holding the object-table lock.
template <typename Step>
[[nodiscard]] int32_t withEntryOrTable(int32_t objectHandle, Step step) noexcept {
  if (objectSlotEnter(objectHandle)) {
    // The result is kept and the entry left before the table lock is taken, so a thread never
    // waits for the table while holding an entry. The second run starts from the beginning, so a
    // step must repeat its checks and must change nothing before it returns STATUS_NEEDS_TABLE.
    const int32_t status = step(true);
    objectSlotExit(objectHandle);
    if (status != STATUS_NEEDS_TABLE) return status;
  }
  ObjectTableLock lock;
  return step(false);
}

// Shared by acquire, key access and resume. For resume, count is the saved busy count and
// objectPtr must be null; for the others count must be QUIL_UNUSED and objectPtr receives the data
// address. Handles up to DEFAULT_USER_HANDLE can only be resumed, higher ones only acquired.
[[nodiscard]] int32_t getObject(int32_t objectHandle, int32_t type, AccessKind access,
                                void** objectPtr, int32_t count, int32_t refusalStatus) noexcept {
  if (!isValidHandle(objectHandle) || !isAccessibleType(type)) return QUIL_ERROR_INTERNAL;
  const bool isResume = access == ACCESS_SUSPEND;
  if (isResume) {
    if (objectPtr != nullptr || objectHandle > DEFAULT_USER_HANDLE || count <= 0) {
      return QUIL_ERROR_INTERNAL;
    }
  } else {
    if (objectPtr == nullptr || objectHandle <= DEFAULT_USER_HANDLE || count != QUIL_UNUSED) {
      return QUIL_ERROR_INTERNAL;
    }
    *objectPtr = nullptr;
  }
  // Reads and writes only the entry, unless it has to wait for another thread.
  return withEntryOrTable(objectHandle, [&](bool alone) noexcept {
    // Checked inside the step, because the entry may have changed before it was held or between
    // the two runs.
    int32_t status = checkAccessValid(objectHandle, access, refusalStatus);
    if (statusError(status)) return status;
    ObjectInfo* info = &getObjectTable()[objectHandle];
    if (info->type != type) return refusalStatus;
    if (isBusyInOtherThread(*info)) {
      // Waiting is done only under the table lock, so a step that holds just the entry backs out
      // here, before it has written anything.
      if (alone) return STATUS_NEEDS_TABLE;
      status = waitForObject(objectHandle, &info);
      if (status != QUIL_OK) return status;
    }
    if (isResume) {
      // Resume overwrites the count instead of adding to it, so the count must be zero or existing
      // holds would be lost.
      if (info->busyCount != 0 || count < 1 || count > MAX_SAVED_BUSY_COUNT) {
        return QUIL_ERROR_INTERNAL;
      }
      info->busyCount = count;
    } else {
      if (info->busyCount < 0 || info->busyCount >= MAX_BUSY_COUNT) return QUIL_ERROR_INTERNAL;
      info->busyCount++;
    }
    // Release compares this with the calling thread, so the thread that acquired must also
    // release. Nested acquires by one thread simply count up, 1 to 2, and need as many releases.
    info->busyThread = krnlThreadId();
    if (objectPtr != nullptr) *objectPtr = objectDataOf(*info);
    return QUIL_OK;
  });
}

// Both tests are needed: releaseObject lowers the count but leaves busyThread as it was, so a
// matching thread alone does not prove a hold.
[[nodiscard]] bool isHeldByCaller(const ObjectInfo& info) noexcept {
  return info.busyCount > 0 && info.busyThread == krnlThreadId();
}

// savedBusyCount is written only for ACCESS_SUSPEND; the other kinds pass null.
[[nodiscard]] int32_t releaseObject(int32_t objectHandle, AccessKind access,
                                    int32_t* savedBusyCount) noexcept {
  if (!isValidHandle(objectHandle)) return QUIL_ERROR_INTERNAL;
  // Only the entry is read and written.
  return withEntryOrTable(objectHandle, [&](bool) noexcept {
    if (!isValidObject(objectHandle) || !isHeldByCaller(getObjectTable()[objectHandle])) {
      return QUIL_ERROR_INTERNAL;
    }
    const int32_t status = checkAccessValid(objectHandle, access, QUIL_ERROR_PERMISSION);
    if (statusError(status)) return status;
    ObjectInfo& info = getObjectTable()[objectHandle];
    if (!isHeldByCaller(info)) return QUIL_ERROR_PERMISSION;
    // Suspending gives up all of the caller's holds at once. With a count of 3, 3 is saved and the
    // entry goes idle; resuming with 3 restores it.
    if (access == ACCESS_SUSPEND) {
      *savedBusyCount = info.busyCount;
      info.busyCount = 0;
      noteEntryIdle(objectHandle);
      return QUIL_OK;
    }
    if (info.busyCount - 1 < 0 || info.busyCount - 1 > MAX_BUSY_COUNT) return QUIL_ERROR_INTERNAL;
    info.busyCount--;
    // Only the last release makes the entry idle; going from 2 to 1 leaves it busy.
    if (info.busyCount == 0) noteEntryIdle(objectHandle);
    return QUIL_OK;
  });
}

}  // namespace

int32_t krnlAcquireObject(int32_t objectHandle, int32_t type, void** objectPtr,
                          int32_t refusalStatus) noexcept {
  if (objectPtr == nullptr) return QUIL_ERROR_INTERNAL;
  return getObject(objectHandle, type, ACCESS_ACQUIRE, objectPtr, QUIL_UNUSED, refusalStatus);
}

int32_t krnlReleaseObject(int32_t objectHandle) noexcept {
  return releaseObject(objectHandle, ACCESS_ACQUIRE, nullptr);
}

// The output is zeroed first, so after a failure it holds 0, a count that krnlResumeObject
// refuses.
int32_t krnlSuspendObject(int32_t objectHandle, int32_t* savedBusyCount) noexcept {
  if (savedBusyCount == nullptr ||
      (objectHandle != SYSTEM_DEVICE_HANDLE && objectHandle != DEFAULT_USER_HANDLE)) {
    return QUIL_ERROR_INTERNAL;
  }
  *savedBusyCount = 0;
  return releaseObject(objectHandle, ACCESS_SUSPEND, savedBusyCount);
}

int32_t krnlResumeObject(int32_t objectHandle, int32_t savedBusyCount) noexcept {
  // A handle other than the system device is taken for the default user; getObject then rejects
  // handles above DEFAULT_USER_HANDLE and entries of another type.
  const int32_t type = (objectHandle == SYSTEM_DEVICE_HANDLE) ? OBJTYPE_DEVICE : OBJTYPE_USER;
  return getObject(objectHandle, type, ACCESS_SUSPEND, nullptr, savedBusyCount, QUIL_ERROR_FAILED);
}

// The busy count is taken first and the subtype read in a second step. Success leaves a hold that
// releaseKeyMaterial must drop; on failure subtype stays SUBTYPE_NONE.
int32_t acquireKeyMaterial(int32_t objectHandle, void** objectData, int32_t* subtype) noexcept {
  *subtype = SUBTYPE_NONE;
  const int32_t status = getObject(objectHandle, OBJTYPE_CONTEXT, ACCESS_KEYDATA, objectData,
                                   QUIL_UNUSED, QUIL_ARGERROR_OBJECT);
  if (statusError(status)) return status;
  return withEntryOrTable(objectHandle, [&](bool) noexcept {
    *subtype = getObjectTable()[objectHandle].subtype;
    return QUIL_OK;
  });
}

int32_t releaseKeyMaterial(int32_t objectHandle) noexcept {
  return releaseObject(objectHandle, ACCESS_KEYDATA, nullptr);
}

int32_t initObjectAltAccess() noexcept { return QUIL_OK; }
void endObjectAltAccess() noexcept {}

}  // namespace qv
