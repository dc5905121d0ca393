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

// A device that lacks the mechanism borrows the system device's. The table is constant and the
// functions get no device record, so the system device itself is neither acquired nor
// suspended (the kernel allows neither here); the token stays held by this thread, so the
// mechanism may still reach its keys.
[[nodiscard]] int32_t runBorrowed(int32_t message, int32_t mechanism,
                                  void* mechanismInfo) noexcept {
  const DeviceInfo* systemDevice = &systemDeviceStorage()->deviceInfo;
  if (systemDevice->mechanismFunctions == nullptr) return QUIL_ERROR_INTERNAL;
  MechanismFunction function = nullptr;
  const int32_t status = findMechanism(systemDevice->mechanismFunctions,
                                       systemDevice->mechanismFunctionCount, message, mechanism,
                                       &function);
  if (statusError(status)) return status;
  if (function == nullptr) return QUIL_ERROR_NOTAVAIL;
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
  return runBorrowed(message, mechanism, mechanismInfo);
}

}  // namespace qv
