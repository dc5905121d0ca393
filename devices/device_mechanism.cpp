// Mechanism routing: a device carries out a mechanism from its own table; the system device runs
// it suspended, with no device record; any other device without the mechanism borrows the system
// device's.
#include "devices/system_device.h"

namespace qv {
namespace {

inline constexpr int32_t MAX_MECHANISM_ROWS = FAILSAFE_ITERATIONS_MED;

// QUIL_OK with the function (null for an end row or an empty row), or QUIL_ERROR_INTERNAL when the
// table runs past its count.
[[nodiscard]] int32_t findMechanism(const MechanismFunctionInfo* table, int32_t count,
                                    int32_t message, int32_t mechanism,
                                    MechanismFunction* function) noexcept {
  *function = nullptr;
  for (int32_t i = 0;; i++) {
    if (i >= count || i >= MAX_MECHANISM_ROWS) return QUIL_ERROR_INTERNAL;
    if (table[i].action == 0) return QUIL_OK;
    if (table[i].action == message && table[i].mechanism == mechanism) {
      *function = table[i].function;
      return QUIL_OK;
    }
  }
}

[[nodiscard]] int32_t runOnSystemDevice(const DeviceInfo* device, int32_t message,
                                        int32_t mechanism, void* mechanismInfo,
                                        ObjectLockInfo* lockInfo) noexcept {
  if (device->mechanismFunctions == nullptr) return QUIL_ERROR_NOTAVAIL;
  MechanismFunction function = nullptr;
  int32_t status = findMechanism(device->mechanismFunctions, device->mechanismFunctionCount,
                                 message, mechanism, &function);
  if (statusError(status)) return status;
  if (function == nullptr) return QUIL_ERROR_NOTAVAIL;
  status = releaseAndSuspend(lockInfo);
  if (statusError(status)) return status;
  return function(nullptr, mechanismInfo);
}

// A device that lacks the mechanism gives itself up and borrows the system device's.
[[nodiscard]] int32_t runBorrowed(const DeviceInfo* device, int32_t message, int32_t mechanism,
                                  void* mechanismInfo, ObjectLockInfo* lockInfo) noexcept {
  lockInfo->isReleased = TRUE_WORD;
  int32_t savedBusyCount = 0;
  if (statusError(krnlSuspendObject(device->objectHandle, &savedBusyCount))) {
    return QUIL_ERROR_INTERNAL;
  }
  void* systemData = nullptr;
  int32_t status = krnlAcquireObject(SYSTEM_DEVICE_HANDLE, OBJTYPE_DEVICE, &systemData,
                                     QUIL_ERROR_SIGNALLED);
  if (statusError(status)) return status;
  const auto* systemDevice = static_cast<const DeviceInfo*>(systemData);
  MechanismFunction function = nullptr;
  status = (systemDevice->mechanismFunctions == nullptr)
               ? QUIL_ERROR_INTERNAL
               : findMechanism(systemDevice->mechanismFunctions,
                               systemDevice->mechanismFunctionCount, message, mechanism,
                               &function);
  if (statusOK(status) && function == nullptr) status = QUIL_ERROR_NOTAVAIL;
  if (statusError(status)) {
    (void)krnlReleaseObject(SYSTEM_DEVICE_HANDLE);
    return status;
  }
  if (statusError(krnlSuspendObject(SYSTEM_DEVICE_HANDLE, &savedBusyCount))) {
    return QUIL_ERROR_INTERNAL;
  }
  return function(nullptr, mechanismInfo);
}

}  // namespace

int32_t routeMechanism(DeviceInfo* device, int32_t message, int32_t mechanism,
                       void* mechanismInfo, ObjectLockInfo* lockInfo) noexcept {
  if (!sanityCheckDevice(device) || lockInfo == nullptr || mechanism <= MECHANISM_NONE ||
      mechanism >= MECHANISM_LAST || mechanismInfo == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  if (device->type == QUIL_DEVICE_SYSTEM) {
    return runOnSystemDevice(device, message, mechanism, mechanismInfo, lockInfo);
  }
  MechanismFunction function = nullptr;
  if (device->mechanismFunctions != nullptr) {
    const int32_t status = findMechanism(device->mechanismFunctions,
                                         device->mechanismFunctionCount, message, mechanism,
                                         &function);
    if (statusError(status)) return status;
  }
  // A token's own mechanism runs while the token stays busy.
  if (function != nullptr) return function(device, mechanismInfo);
  return runBorrowed(device, message, mechanism, mechanismInfo, lockInfo);
}

}  // namespace qv
