// The keyset object's message handler, and destroying a keyset: the kind's shutdown writes what
// changed, then the file is closed, wiped of old content or erased.
#include <cstring>

#include "keysets/ca.h"
#include "keysets/keyset.h"

namespace qv {
namespace {

[[nodiscard]] bool isPrivateKeyCheck(int32_t check) noexcept {
  return check == MSG_CHECK_PKC_PRIVATE || check == MSG_CHECK_PKC_DECRYPT ||
         check == MSG_CHECK_PKC_SIGN || check == MSG_CHECK_PKC_DECRYPT_ANYSTATE ||
         check == MSG_CHECK_PKC_SIGN_ANYSTATE;
}

void closeKeysetFile(KeysetInfo* keysetInfo, FileKeysetInfo* fileInfo, bool writeFailed) noexcept {
  const bool isEmpty = keysetHasFlag(keysetInfo, KEYSET_EMPTY);
  if (fileInfo->replaced == TRUE_WORD) {
    // The old content, no longer named, is overwritten through the stream that still holds it;
    // with a buffer attached the stream can go back to its start.
    GuardedIoBuffer<KEYSET_IOBUFFER_SIZE> ioBuffer;
    if (statusOK(sioctlSetString(&fileInfo->stream, STREAM_IOCTL_IOBUFFER, ioBuffer.init(),
                                 KEYSET_IOBUFFER_SIZE)) &&
        statusOK(sseek(&fileInfo->stream, 0))) {
      (void)fileClearToEOF(&fileInfo->stream);
    }
    (void)sioctlSet(&fileInfo->stream, STREAM_IOCTL_IOBUFFER, 0);
    (void)sFileClose(&fileInfo->stream);
    return;
  }
  const int32_t closeStatus = sFileClose(&fileInfo->stream);
  if (writeFailed) {
    // The old file stays as it was; only an empty file this keyset made itself goes.
    if (fileInfo->createdFile == TRUE_WORD) fileErase(fileInfo->fileName);
    return;
  }
  if (isEmpty || (statusError(closeStatus) && fileInfo->createdFile == TRUE_WORD)) {
    fileErase(fileInfo->fileName);
  }
}

}  // namespace

int32_t destroyKeyset(KeysetInfo* keysetInfo) noexcept {
  if (!keysetHasFlag(keysetInfo, KEYSET_OPEN)) return QUIL_OK;
  int32_t status = QUIL_OK;
  const KeysetShutdownFunction shutdown = keysetInfo->shutdownFunction.get();
  if (shutdown != nullptr) status = shutdown(keysetInfo);
  FileKeysetInfo* fileInfo = fileKeysetInfo(keysetInfo);
  if (fileInfo != nullptr && keysetHasFlag(keysetInfo, KEYSET_STREAM_OPEN)) {
    closeKeysetFile(keysetInfo, fileInfo, statusError(status));
  }
  keysetInfo->flags.set(0);
  // The write's status goes back to whoever closed the keyset.
  return status;
}

int32_t keysetMessageFunction(void* objectInfoPtr, int32_t message, void* messageDataPtr,
                              int32_t messageValue) noexcept {
  auto* keysetInfo = static_cast<KeysetInfo*>(objectInfoPtr);
  if (keysetInfo == nullptr || messageValue > MAX_INTLENGTH_SHORT) return QUIL_ERROR_INTERNAL;
  if (message == MSG_DESTROY) return destroyKeyset(keysetInfo);
  if (!sanityCheckKeyset(keysetInfo)) return QUIL_ERROR_INTERNAL;
  switch (message) {
    case MSG_GET_ATTRIBUTE:
      if (messageDataPtr == nullptr) return QUIL_ERROR_INTERNAL;
      return getKeysetAttribute(keysetInfo, static_cast<int32_t*>(messageDataPtr), messageValue);
    case MSG_GET_ATTRIBUTE_STRING:
      if (messageDataPtr == nullptr) return QUIL_ERROR_INTERNAL;
      return getKeysetAttributeS(keysetInfo, static_cast<MessageData*>(messageDataPtr),
                                 messageValue);
    case MSG_SET_ATTRIBUTE:
      if (messageValue == QUIL_IATTR_INITIALISED) return QUIL_OK;
      if (messageDataPtr == nullptr) return QUIL_ERROR_INTERNAL;
      return setKeysetAttribute(keysetInfo, *static_cast<const int32_t*>(messageDataPtr),
                                messageValue);
    case MSG_SET_ATTRIBUTE_STRING: {
      if (messageDataPtr == nullptr) return QUIL_ERROR_INTERNAL;
      const auto* msgData = static_cast<const MessageData*>(messageDataPtr);
      return setKeysetAttributeS(keysetInfo, msgData->data, msgData->length, messageValue);
    }
    case MSG_CHECK:
      return (keysetInfo->type != KEYSET_FILE && isPrivateKeyCheck(messageValue))
                 ? QUIL_ERROR_INTERNAL
                 : QUIL_OK;
    case MSG_KEY_GET_KEY:
    case MSG_KEY_SET_KEY:
    case MSG_KEY_DELETE_KEY:
    case MSG_KEY_GET_FIRST_CERT:
    case MSG_KEY_GET_NEXT_CERT:
      if (messageDataPtr == nullptr) return QUIL_ERROR_INTERNAL;
      return keysetKeyMgmtMessage(keysetInfo, message, static_cast<KeyMgmtInfo*>(messageDataPtr),
                                  messageValue);
    case MSG_KEY_CERT_MGMT:
      if (messageDataPtr == nullptr) return QUIL_ERROR_INTERNAL;
      return keysetCertMgmtMessage(keysetInfo, static_cast<CertMgmtInfo*>(messageDataPtr),
                                   messageValue);
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

}  // namespace qv
