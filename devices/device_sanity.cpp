// The consistency check run on a device record before it is used.
#include <cstring>

#include "devices/device_info.h"
#include "devices/pkcs11.h"

namespace qv {
namespace {

[[nodiscard]] bool labelConsistent(const DeviceInfo& device) noexcept {
  // An empty label may be a null pointer or an empty string; otherwise the pointer must be set and
  // the length at most DEVICE_LABEL_MAX. A negative length falls through to the second test and
  // fails there.
  if (device.labelLength == 0) return device.label == nullptr || device.label[0] == '\0';
  return device.label != nullptr && device.labelLength >= 1 &&
         device.labelLength <= DEVICE_LABEL_MAX;
}

[[nodiscard]] bool systemInfoConsistent(const SystemDeviceInfo& info) noexcept {
  // The flag must be exactly one of two words; any other value fails in the last return.
  if (info.nonceInitialised == TRUE_WORD) {
    return info.nonceHashSize >= 16 && info.nonceHashSize <= NONCE_HASH_MAX;
  }
  static constexpr unsigned char kZero[8] = {};
  return info.nonceInitialised == FALSE_WORD && info.nonceHashSize == 0 &&
         std::memcmp(info.nonceData, kZero, sizeof(kZero)) == 0;
}

}  // namespace

bool sanityCheckDevice(const DeviceInfo* device) noexcept {
  if (device == nullptr) return false;
  if (device->type < QUIL_DEVICE_SYSTEM || device->type > QUIL_DEVICE_HARDWARE) return false;
  // The flags are kept twice, the second time inverted, so whoever changes flags must change
  // flagsCheck too: flags 0 needs flagsCheck -1.
  if (device->flags != ~device->flagsCheck || device->flags < 0 ||
      device->flags > DEVICE_FLAG_MAX) {
    return false;
  }
  if (!labelConsistent(*device) || !device->capabilityInfoList.isValid()) return false;
  // An intact but empty list fails, so capabilities must be attached before this check can pass.
  if (device->capabilityInfoList.value == 0) return false;
  if (device->type == QUIL_DEVICE_SYSTEM) {
    return device->objectHandle == SYSTEM_DEVICE_HANDLE && device->ownerHandle == QUIL_UNUSED &&
           device->deviceSpecific != nullptr &&
           systemInfoConsistent(*static_cast<const SystemDeviceInfo*>(device->deviceSpecific));
  }
  if (device->type == QUIL_DEVICE_PKCS11) {
    return sanityCheckPkcs11(static_cast<const Pkcs11Info*>(device->deviceSpecific));
  }
  return false;
}

}  // namespace qv
