// Tearing down every object at shutdown: the default user first, then the other objects from
// the most deeply dependent to the least, and the system device last.
#include "core/kernel/acl.h"
#include "platform/platform.h"

namespace qv {
namespace {

inline constexpr int32_t DIRECT_DESTROY_WAIT_ATTEMPTS = FAILSAFE_ITERATIONS_MED;

// MSG_DESTROY straight to the message function, then the data is released: for handles 0 and 1,
// which nothing else may destroy, and for objects the destroy messages couldn't reach.
[[nodiscard]] int32_t destroyObjectDirectly(int32_t objectHandle) noexcept {
  ObjectInfo* info = &getObjectTable()[objectHandle];
  if (!isInUse(*info)) {
    resetObjectEntry(info);
    return QUIL_OK;
  }
  if (info->messageFunction.isValid() && info->messageFunction.get() != nullptr) {
    const MessageFunction messageFunction = info->messageFunction.get();
    if (info->type == OBJTYPE_DEVICE) {
      ObjectLockInfo lockInfo{objectDataOf(*info), FALSE_WORD};
      (void)messageFunction(&lockInfo, MSG_DESTROY, nullptr, 0);
    } else {
      (void)messageFunction(objectDataOf(*info), MSG_DESTROY, nullptr, 0);
    }
  }
  return destroyObjectData(objectHandle);
}

// Lets other threads finish what they do inside objects about to be released directly: waits,
// table lock released, while `busy` holds (lock held on entry and exit), up to about a second.
template <typename Busy>
void waitWithTableFree(Busy busy) noexcept {
  for (int32_t attempt = 0; attempt < DIRECT_DESTROY_WAIT_ATTEMPTS && busy(); attempt++) {
    objectTableLockExit();
    platform::sleepMilliseconds(1);
    objectTableLockEnter();
  }
}

// 3: the dependent object has a dependent of its own; 2: one link in use below; 1: none.
[[nodiscard]] int32_t dependencyDepth(const ObjectInfo& info) noexcept {
  const int32_t dependent = info.dependentObject;
  if (isValidObject(dependent)) {
    const ObjectInfo& dependentInfo = getObjectTable()[dependent];
    if (isValidObject(dependentInfo.dependentObject)) return 3;
    return 1 + (isValidObject(dependentInfo.dependentDevice) ? 1 : 0);
  }
  return 1 + (isValidObject(info.dependentDevice) ? 1 : 0);
}

}  // namespace

int32_t destroyObjects() noexcept {
  KernelData* krnlData = getKrnlData();
  if (krnlData->initLevel.load() != INIT_LEVEL_KRNL ||
      krnlData->shutdownLevel.load() > SHUTDOWN_LEVEL_THREADS) {
    return QUIL_ERROR_INTERNAL;
  }
  krnlData->shutdownLevel.store(SHUTDOWN_LEVEL_MESSAGES);
  ObjectTableLock lock;

  // A message that reached the default user before the stop finishes before it goes.
  waitWithTableFree(
      [] { return isBusyInOtherThread(getObjectTable()[DEFAULT_USER_HANDLE]); });
  if (statusError(destroyObjectDirectly(DEFAULT_USER_HANDLE))) return QUIL_ERROR_INTERNAL;

  bool destroyedAny = false;
  const ObjectInfo* objectTable = getObjectTable();
  for (int32_t threshold = 3; threshold >= 1; threshold--) {
    for (int32_t handle = 2; handle < MAX_NO_OBJECTS; handle++) {
      if (!isInUse(objectTable[handle]) || dependencyDepth(objectTable[handle]) < threshold) {
        continue;
      }
      objectTableLockExit();
      (void)krnlSendMessage(handle, internalMessage(MSG_DESTROY), nullptr, 0);
      objectTableLockEnter();
      destroyedAny = true;
    }
  }
  // Constructors still running in other threads write to their new objects and use the device
  // that makes them; their messages are refused now, so they end soon.
  waitWithTableFree([] { return creationsInOtherThreads(); });
  // What is still here was never marked ready (a destroy only signals those) or is bound to
  // another thread: release it now rather than lose it when the table is wiped. An object still
  // busy in another thread is left alone.
  for (int32_t handle = 2; handle < MAX_NO_OBJECTS; handle++) {
    if (!isInUse(objectTable[handle]) || objectTable[handle].busyCount > 0) continue;
    (void)destroyObjectDirectly(handle);
    destroyedAny = true;
  }
  const int32_t status = destroyedAny ? QUIL_ERROR_INCOMPLETE : QUIL_OK;
  if (statusError(destroyObjectDirectly(SYSTEM_DEVICE_HANDLE))) return QUIL_ERROR_INTERNAL;
  return status;
}

}  // namespace qv
