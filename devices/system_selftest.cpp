// The system device's self-test: the random source and nonces, then every capability's own test.
// A capability that fails is withdrawn from the list for the rest of the run, so that nothing can
// create a context with it.
#include "devices/system_device.h"

namespace qv {
namespace {

// Takes `node` out of the device's list; `previous` is null when it is the head.
void unlinkCapability(DeviceInfo* device, CapabilityListEntry* previous,
                      CapabilityListEntry* node) noexcept {
  const CapabilityListEntry* successor = checkedGet(node->next);
  if (previous == nullptr) {
    device->capabilityInfoList = makeCheckedWord(successor);
  } else {
    setChecked(previous->next, successor);
  }
  setChecked(node->next, nullptr);
}

[[nodiscard]] int32_t testCapabilities(DeviceInfo* device) noexcept {
  auto* node = checkedWordGet<CapabilityListEntry*>(device->capabilityInfoList);
  CapabilityListEntry* previous = nullptr;
  for (int32_t i = 0; node != nullptr; i++) {
    if (i >= MAX_SELFTEST_NODES || !checkedValid(node->info)) return QUIL_ERROR_INTERNAL;
    const CapabilityInfo* capability = checkedGet(node->info);
    if (!sanityCheckCapability(capability) || capability->selfTestFunction == nullptr) {
      return QUIL_ERROR_INTERNAL;
    }
    const int32_t status = capability->selfTestFunction();
    if (statusError(status)) {
      unlinkCapability(device, previous, node);
      return status;
    }
    if (!checkedValid(node->next)) break;
    previous = node;
    node = const_cast<CapabilityListEntry*>(checkedGet(node->next));
  }
  return QUIL_OK;
}

// Sends one mechanism self-test to handle 0 when its row has a function; a mechanism that isn't
// built yet has nothing to test.
[[nodiscard]] bool mechanismBuilt(const DeviceInfo* device, int32_t message,
                                  int32_t mechanism) noexcept {
  const MechanismFunctionInfo* table = device->mechanismFunctions;
  if (table == nullptr) return false;
  for (int32_t i = 0; i < device->mechanismFunctionCount && i < FAILSAFE_ITERATIONS_MED; i++) {
    if (table[i].action == 0) return false;
    if (table[i].action == message && table[i].mechanism == mechanism) {
      return table[i].function != nullptr;
    }
  }
  return false;
}

[[nodiscard]] int32_t sendMechanismTest(const DeviceInfo* device, int32_t message,
                                        int32_t mechanism, void* record) noexcept {
  if (!mechanismBuilt(device, message, mechanism)) return QUIL_OK;
  return krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(message), record, mechanism);
}

[[nodiscard]] int32_t testMechanisms(const DeviceInfo* device) noexcept {
  MechanismWrapInfo wrapInfo{nullptr, 0, nullptr, 0, QUIL_UNUSED, QUIL_UNUSED, QUIL_UNUSED,
                             QUIL_UNUSED};
  int32_t status = sendMechanismTest(device, MSG_DEV_EXPORT, MECHANISM_SELFTEST_ENC, &wrapInfo);
  if (statusError(status)) return status;
  MechanismSignInfo signInfo{nullptr, 0, QUIL_UNUSED, QUIL_UNUSED, QUIL_UNUSED};
  status = sendMechanismTest(device, MSG_DEV_SIGN, MECHANISM_SELFTEST_SIGN, &signInfo);
  if (statusError(status)) return status;
  MechanismDeriveInfo deriveInfo{};
  status = sendMechanismTest(device, MSG_DEV_DERIVE, MECHANISM_SELFTEST_DERIVE, &deriveInfo);
  if (statusError(status)) return status;
  MechanismKdfInfo kdfInfo{QUIL_UNUSED, QUIL_UNUSED, 0, 0, nullptr, 0};
  status = sendMechanismTest(device, MSG_DEV_KDF, MECHANISM_SELFTEST_KDF, &kdfInfo);
  return statusError(status) ? status : QUIL_OK;
}

}  // namespace

int32_t systemSelfTest(DeviceInfo* device, ObjectLockInfo* lockInfo) noexcept {
  if (!device->capabilityInfoList.isValid() || device->capabilityInfoList.value == 0 ||
      !sanityCheckDevice(device)) {
    return QUIL_ERROR_INTERNAL;
  }
  const auto getRandom = checkedWordGet<DeviceGetRandomFunction>(device->getRandomFunction);
  if (getRandom == nullptr) return QUIL_ERROR_INTERNAL;
  uint8_t buffer[8];
  int32_t status = getRandom(device, buffer, sizeof(buffer), nullptr);
  if (statusOK(status)) status = getNonce(device, buffer, sizeof(buffer));
  if (statusError(status)) return status;

  status = testCapabilities(device);
  if (statusError(status)) return status;

  status = releaseAndSuspend(lockInfo);
  if (statusError(status)) return status;
  return testMechanisms(device);
}

}  // namespace qv
