// Time stamps from a device's clock: the object's own device, else the system device.
#include "core/kernel/kernel.h"
#include "core/services/services.h"

namespace qv {

namespace {

// Returns 0 for a failed read, which callers treat as no time. The length must match exactly, or
// deviceTime might be only partly filled.
int64_t readDeviceTime(int32_t deviceHandle) noexcept {
  int64_t deviceTime = 0;
  MessageData msgData{&deviceTime, sizeof(deviceTime)};
  const int32_t status = krnlSendMessage(deviceHandle, internalMessage(MSG_GET_ATTRIBUTE_STRING),
                                         &msgData, QUIL_IATTR_TIME);
  if (statusError(status) || msgData.length != sizeof(deviceTime)) {
    return 0;
  }
  return deviceTime;
}

// The type itself is not used; a successful read shows that the handle refers to an object.
bool objectExists(int32_t objectHandle) noexcept {
  int32_t type = 0;
  return statusOK(
      krnlSendMessage(objectHandle, internalMessage(MSG_GET_ATTRIBUTE), &type, QUIL_IATTR_TYPE));
}

}  // namespace

// Returns 0 when no usable time is found, so callers must test for it before using the result.
int64_t getReliableTime(int32_t objectHandle) noexcept {
  if (objectHandle != SYSTEM_DEVICE_HANDLE &&
      (objectHandle < 2 || objectHandle >= MAX_NO_OBJECTS)) {
    return 0;
  }
  int32_t deviceHandle = SYSTEM_DEVICE_HANDLE;
  if (objectHandle != SYSTEM_DEVICE_HANDLE) {
    int32_t dependent = -1;
    const int32_t status = krnlSendMessage(objectHandle, internalMessage(MSG_GET_DEPENDENT),
                                           &dependent, OBJTYPE_DEVICE);
    if (statusOK(status)) {
      deviceHandle = dependent;
    } else if (!objectExists(objectHandle)) {
      return 0;
    }
  }
  int64_t deviceTime = readDeviceTime(deviceHandle);
  // The system device is asked a second time only if it was not the one that just failed.
  if (deviceTime == 0 && deviceHandle != SYSTEM_DEVICE_HANDLE) {
    deviceTime = readDeviceTime(SYSTEM_DEVICE_HANDLE);
  }
  return (deviceTime >= MIN_TIME_VALUE && deviceTime <= MAX_TIME_VALUE) ? deviceTime : 0;
}

}  // namespace qv
