// The system device's control function: entropy in, polls, nonces and the clock. Everything that
// may wait on the random pool runs with the device suspended, so that the slow-poll thread's own
// entropy messages can reach it.
#include <cstring>

#include "core/services/services.h"
#include "devices/system_device.h"

namespace qv {

int32_t systemControl(DeviceInfo* device, int32_t attribute, void* data, int32_t dataLength,
                      ObjectLockInfo* lockInfo) noexcept {
  if (!sanityCheckDevice(device)) return QUIL_ERROR_INTERNAL;
  switch (attribute) {
    case QUIL_IATTR_ENTROPY: {
      if (data == nullptr || dataLength < 1 || dataLength > MAX_INTLENGTH) {
        return QUIL_ERROR_INTERNAL;
      }
      const int32_t status = releaseAndSuspend(lockInfo);
      if (statusError(status)) return status;
      return addEntropyData(device->randomInfo, data, dataLength);
    }
    case QUIL_IATTR_ENTROPY_QUALITY: {
      if (data != nullptr || dataLength < 0 || dataLength > MAX_INTLENGTH_SHORT) {
        return QUIL_ERROR_INTERNAL;
      }
      const int32_t status = releaseAndSuspend(lockInfo);
      if (statusError(status)) return status;
      return addEntropyQuality(device->randomInfo, dataLength);
    }
    case QUIL_IATTR_RANDOM_POLL: {
      if (data != nullptr || (dataLength != TRUE_WORD && dataLength != FALSE_WORD)) {
        return QUIL_ERROR_INTERNAL;
      }
      const int32_t status = releaseAndSuspend(lockInfo);
      if (statusError(status)) return status;
      // A poll that gathers little is no failure of the request.
      if (dataLength == TRUE_WORD) {
        slowPoll();
      } else {
        (void)fastPoll();
      }
      return QUIL_OK;
    }
    case QUIL_IATTR_RANDOM_NONCE:
      if (data == nullptr || dataLength < 1 || dataLength > MAX_INTLENGTH) {
        return QUIL_ERROR_INTERNAL;
      }
      return getNonce(device, data, dataLength);
    case QUIL_IATTR_TIME: {
      if (data == nullptr || dataLength != static_cast<int32_t>(sizeof(int64_t))) {
        return QUIL_ERROR_INTERNAL;
      }
      const int64_t now = getTime();
      std::memcpy(data, &now, sizeof(now));
      return QUIL_OK;
    }
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

}  // namespace qv
