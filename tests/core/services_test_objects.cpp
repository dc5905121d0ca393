/*
 * Creates a kernel object around a caller's message function, clears its status attribute so that
 * it can be used, and releases it by dropping a reference.
 */
#include "services_test_objects.h"

namespace qv::servicestest {

int32_t createServiceTestObject(int32_t type, int32_t subtype, MessageFunction function,
                                void** objectData) {
  int32_t handle = -1;
  void* data = nullptr;
  int32_t status =
      krnlCreateObject(&handle, &data, 1024, type, subtype, 0, DEFAULT_USER_HANDLE, 0, function);
  if (statusError(status)) return status;
  int32_t zero = 0;
  status = krnlSendMessage(handle, internalMessage(MSG_SET_ATTRIBUTE), &zero, QUIL_IATTR_STATUS);
  if (statusError(status)) return status;
  // Written only on success, so a failed call leaves the caller's pointer as it was.
  if (objectData != nullptr) *objectData = data;
  return handle;
}

void destroyServiceTestObject(int32_t handle) {
  (void)krnlSendNotifier(handle, internalMessage(MSG_DEC_REFCOUNT));
}

}  // namespace qv::servicestest
