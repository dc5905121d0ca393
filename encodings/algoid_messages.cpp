// The kernel messages the identifier and OpenPGP code sends to contexts and the system device.
#include "core/kernel/kernel.h"
#include "encodings/algoid_internal.h"

namespace qv {

// Wraps the kernel messages to contexts and the system device in plain calls, each sent in its
// internal form. Numbers travel by pointer and strings in a MessageData, while the attribute goes
// as the message value. The functions that return something clear it before sending. A context
// from createSystemContext must in the end be given to releaseContext.
int32_t getContextNumeric(int32_t context, int32_t attribute, int32_t* value) noexcept {
  *value = 0;
  return krnlSendMessage(context, internalMessage(MSG_GET_ATTRIBUTE), value, attribute);
}

// The message gets the address of this function's own copy, so the caller's variable isn't exposed
// to the kernel.
int32_t setContextNumeric(int32_t context, int32_t attribute, int32_t value) noexcept {
  return krnlSendMessage(context, internalMessage(MSG_SET_ATTRIBUTE), &value, attribute);
}

int32_t getContextString(int32_t context, int32_t attribute, void* buffer, int32_t bufferSize,
                         int32_t* length) noexcept {
  *length = 0;
  MessageData msgData;
  setMessageData(&msgData, buffer, bufferSize);
  const int32_t status =
      krnlSendMessage(context, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData, attribute);
  if (statusOK(status)) *length = msgData.length;
  return status;
}

// MessageData serves both directions and takes a writable pointer, hence the cast.
int32_t setContextString(int32_t context, int32_t attribute, const void* data,
                         int32_t length) noexcept {
  MessageData msgData;
  setMessageData(&msgData, const_cast<void*>(data), length);
  return krnlSendMessage(context, internalMessage(MSG_SET_ATTRIBUTE_STRING), &msgData, attribute);
}

int32_t createSystemContext(int32_t algorithm, int32_t* context) noexcept {
  *context = -1;
  CreateObjectInfo createInfo;
  setMessageCreateObjectInfo(&createInfo, algorithm);
  const int32_t status = krnlSendMessage(SYSTEM_DEVICE_HANDLE,
                                         internalMessage(MSG_DEV_CREATE_OBJECT), &createInfo,
                                         OBJTYPE_CONTEXT);
  // The kernel returns the new handle in createInfo, so it is read only after success.
  if (statusOK(status)) *context = createInfo.objectHandle;
  return status;
}

void releaseContext(int32_t context) noexcept {
  (void)krnlSendNotifier(context, internalMessage(MSG_DEC_REFCOUNT));
}

}  // namespace qv
