// The system device's random function. The device suspends itself while it waits for the pool,
// so that the slow-poll thread can deliver entropy to it meanwhile.
#include <algorithm>
#include <cstring>

#include "devices/system_device.h"

namespace qv {
namespace {

// The pool serves at most RANDOM_MAX_REQUEST bytes at a time.
[[nodiscard]] int32_t drawFromPool(RandomInfo* pool, uint8_t* buffer, int32_t length) noexcept {
  int32_t status = QUIL_OK;
  int32_t offset = 0;
  for (int32_t i = 0; offset < length && statusOK(status); i++) {
    if (i >= FAILSAFE_ITERATIONS_SMALL) {
      status = QUIL_ERROR_INTERNAL;
      break;
    }
    const int32_t chunk = std::min(length - offset, RANDOM_MAX_REQUEST);
    status = getRandomData(pool, buffer + offset, chunk);
    offset += chunk;
  }
  if (statusError(status)) std::memset(buffer, 0, static_cast<size_t>(length));
  return status;
}

}  // namespace

int32_t systemGetRandom(DeviceInfo* device, void* buffer, int32_t length,
                        ObjectLockInfo* lockInfo) noexcept {
  if (!sanityCheckDevice(device) || buffer == nullptr || length < 1 ||
      length > MAX_INTLENGTH_SHORT) {
    return QUIL_ERROR_INTERNAL;
  }
  auto* output = static_cast<uint8_t*>(buffer);
  std::memset(output, 0, static_cast<size_t>(length));
  RandomInfo* pool = device->randomInfo;
  if (pool == nullptr) return QUIL_ERROR_RANDOM;

  // Already released by an earlier step of this message: nothing more to give up.
  if (lockInfo != nullptr && lockInfo->isReleased == TRUE_WORD) {
    return drawFromPool(pool, output, length);
  }
  int32_t savedBusyCount = 0;
  int32_t status = krnlSuspendObject(device->objectHandle, &savedBusyCount);
  if (statusError(status)) return status;
  status = drawFromPool(pool, output, length);
  if (lockInfo == nullptr) {
    // An internal caller holds the device around this call and gets it back as it was.
    (void)krnlResumeObject(device->objectHandle, savedBusyCount);
    return status;
  }
  // The message's own hold ends here unless nested messages hold the device too.
  if (savedBusyCount <= 1 || statusError(krnlResumeObject(device->objectHandle, savedBusyCount))) {
    lockInfo->isReleased = TRUE_WORD;
  }
  return status;
}

}  // namespace qv
