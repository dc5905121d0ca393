// The common ending of the object constructors.
#include "core/kernel/kernel.h"

namespace qv {

namespace {

[[nodiscard]] int32_t markReady(int32_t handle) noexcept {
  int32_t ok = QUIL_OK;
  return krnlSendMessage(handle, internalMessage(MSG_SET_ATTRIBUTE), &ok, QUIL_IATTR_STATUS);
}

}  // namespace

// The handle is handed out only once the object has accepted its ready status; on failure
// createInfo is untouched.
int32_t publishNewObject(int32_t handle, CreateObjectInfo* createInfo) noexcept {
  const int32_t status = markReady(handle);
  if (statusError(status)) return status;
  createInfo->objectHandle = handle;
  return QUIL_OK;
}

// Destroy is sent before the ready status, and both results are dropped so the caller's original
// status comes back.
int32_t abandonNewObject(int32_t handle, int32_t status) noexcept {
  (void)krnlSendNotifier(handle, internalMessage(MSG_DESTROY));
  (void)markReady(handle);
  return status;
}

}  // namespace qv
