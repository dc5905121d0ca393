// Object creation through a device: the device's create-object table names the constructor,
// and every object made so depends on the device that made it.
#include "certificates/certificates.h"
#include "devices/system_device.h"

namespace qv {
namespace {

inline constexpr int32_t MAX_CREATE_ROWS = FAILSAFE_ITERATIONS_SMALL;

[[nodiscard]] int32_t findConstructor(const DeviceInfo* device, int32_t objectType,
                                      CreateObjectFunction* constructor) noexcept {
  *constructor = nullptr;
  const CreateObjectFunctionInfo* table = device->createObjectFunctions;
  if (table == nullptr) return QUIL_ERROR_NOTAVAIL;
  for (int32_t i = 0;; i++) {
    if (i >= device->createObjectFunctionCount || i >= MAX_CREATE_ROWS) {
      return QUIL_ERROR_INTERNAL;
    }
    if (table[i].type == OBJTYPE_NONE) return QUIL_ERROR_NOTAVAIL;
    if (table[i].type == objectType) {
      *constructor = table[i].function;
      // A type whose subsystem isn't built yet has a row but no constructor.
      return (*constructor == nullptr) ? QUIL_ERROR_NOTAVAIL : QUIL_OK;
    }
  }
}

[[nodiscard]] int32_t setDependentDevice(int32_t objectHandle, int32_t deviceHandle) noexcept {
  return krnlSendMessage(objectHandle, internalMessage(MSG_SET_DEPENDENT), &deviceHandle,
                         SETDEP_OPTION_INCREF);
}

}  // namespace

int32_t createDeviceObject(DeviceInfo* device, CreateObjectInfo* createInfo, int32_t objectType,
                           ObjectLockInfo* lockInfo) noexcept {
  if (createInfo == nullptr || lockInfo == nullptr || !isValidType(objectType)) {
    return QUIL_ERROR_INTERNAL;
  }
  if (device->flags & DEVICE_FLAG_WRITE_PROTECTED) return QUIL_ERROR_PERMISSION;
  CreateObjectFunction constructor = nullptr;
  int32_t status = findConstructor(device, objectType, &constructor);
  if (statusError(status)) return status;
  // Contexts draw their algorithms from the device's capability list.
  const void* auxData = nullptr;
  if (objectType == OBJTYPE_CONTEXT) {
    auxData = deviceCapabilityList(device);
    if (auxData == nullptr) return QUIL_ERROR_INTERNAL;
  }
  if (device->type == QUIL_DEVICE_SYSTEM) {
    // Other threads, and the constructor's own messages, reach the device meanwhile.
    status = releaseAndSuspend(lockInfo);
    if (statusError(status)) return status;
    status = constructor(createInfo, auxData, 0);
  } else {
    status = constructor(createInfo, auxData, CTXCREATE_DEVICE_KEY);
  }
  if (statusError(status)) return status;
  return setDependentDevice(createInfo->objectHandle, device->objectHandle);
}

int32_t createDeviceObjectIndirect(DeviceInfo* device, CreateObjectInfo* createInfo,
                                   int32_t objectType, ObjectLockInfo* lockInfo) noexcept {
  if (createInfo == nullptr || lockInfo == nullptr || objectType != OBJTYPE_CERTIFICATE ||
      device->type != QUIL_DEVICE_SYSTEM) {
    return QUIL_ERROR_INTERNAL;
  }
  // Other threads, and the import's own messages, reach the device meanwhile.
  int32_t status = releaseAndSuspend(lockInfo);
  if (statusError(status)) return status;
  status = createCertificateIndirect(createInfo, nullptr, 0);
  if (statusError(status)) return status;
  // An import that already tied the object to a device (a chain from a token) keeps that tie.
  int32_t existingDevice = -1;
  if (statusOK(krnlSendMessage(createInfo->objectHandle, internalMessage(MSG_GET_DEPENDENT),
                               &existingDevice, OBJTYPE_DEVICE))) {
    return QUIL_OK;
  }
  return setDependentDevice(createInfo->objectHandle, device->objectHandle);
}

}  // namespace qv
