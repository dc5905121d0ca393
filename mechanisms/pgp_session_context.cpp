// The session-key context an OpenPGP import creates, shared by the password and public-key
// packets.
#include "core/kernel/kernel.h"
#include "mechanisms/mechanism_internal.h"

namespace qv {

// Creates a context for the given algorithm, sets it to CFB and then loads the key. The handle
// reaches keyContext only when each step succeeded; otherwise the new context is released here and
// the caller has nothing to clean up.
int32_t createPgpSessionContext(int32_t algorithm, const uint8_t* key, int32_t length,
                                int32_t refusedKeyStatus, int32_t* keyContext) noexcept {
  CreateObjectInfo createInfo;
  setMessageCreateObjectInfo(&createInfo, algorithm);
  int32_t status = krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT),
                                   &createInfo, OBJTYPE_CONTEXT);
  if (statusError(status)) return status;
  int32_t mode = QUIL_MODE_CFB;
  status = krnlSendMessage(createInfo.objectHandle, internalMessage(MSG_SET_ATTRIBUTE), &mode,
                           QUIL_ATTR_CTX_MODE);
  if (statusOK(status)) {
    MessageData msgData;
    setMessageData(&msgData, const_cast<uint8_t*>(key), length);
    status = krnlSendMessage(createInfo.objectHandle, internalMessage(MSG_SET_ATTRIBUTE_STRING),
                             &msgData, QUIL_ATTR_CTX_KEY);
  }
  if (statusError(status)) {
    (void)krnlSendNotifier(createInfo.objectHandle, internalMessage(MSG_DEC_REFCOUNT));
    // An argument error means the key was refused, which each caller reports its own way: wrong
    // key for the password packet, bad data for the public-key one. Other errors pass through
    // unchanged.
    return isArgError(status) ? refusedKeyStatus : status;
  }
  *keyContext = createInfo.objectHandle;
  return QUIL_OK;
}

}  // namespace qv
