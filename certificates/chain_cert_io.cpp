// Moving single certificates between objects and streams for the chain and trust code: import
// through the system device, export through the object's own export message.
#include <cstdlib>

#include "certificates/cert_io.h"
#include "certificates/chain_internal.h"
#include "core/kernel/kernel.h"
#include "streams/stream.h"

namespace qv {

int32_t importChainCertFromStream(Stream* stream, int32_t* certHandle, int32_t ownerHandle,
                                  int32_t length, int32_t options) noexcept {
  if (certHandle == nullptr) return QUIL_ERROR_INTERNAL;
  *certHandle = QUIL_UNUSED;
  if (stream == nullptr || ownerHandle < 1 || ownerHandle > MAX_NO_OBJECTS - 1 || length < 64 ||
      length > MAX_INTLENGTH_SHORT || (options != 0 && options != IMPORT_OPTION_DATAONLY)) {
    return QUIL_ERROR_INTERNAL;
  }
  void* data = nullptr;
  int32_t status = sMemGetDataBlock(stream, &data, length);
  if (statusError(status)) return status;
  CreateObjectInfo createInfo;
  setMessageCreateObjectInfo(&createInfo, QUIL_CERTTYPE_CERTIFICATE);
  createInfo.ownerHandle = ownerHandle;
  createInfo.intArg3 = options;
  createInfo.strArg1 = data;
  createInfo.strArgLen1 = length;
  status = krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT_INDIRECT),
                           &createInfo, OBJTYPE_CERTIFICATE);
  if (status != QUIL_OK && status != QUIL_STATUS_SPECIAL) return status;
  *certHandle = createInfo.objectHandle;
  const int32_t skipStatus = sSkip(stream, length, MAX_INTLENGTH_SHORT);
  if (statusError(skipStatus)) {
    (void)krnlSendNotifier(*certHandle, internalMessage(MSG_DESTROY));
    *certHandle = QUIL_UNUSED;
    return skipStatus;
  }
  return status;
}

int32_t sizeofChainCert(int32_t certHandle) noexcept {
  MessageData msgData;
  setMessageData(&msgData, nullptr, 0);
  const int32_t status = krnlSendMessage(certHandle, internalMessage(MSG_CERT_EXPORT), &msgData,
                                         QUIL_CERTFORMAT_CERTIFICATE);
  if (statusError(status)) return status;
  if (msgData.length < 16 || msgData.length > MAX_INTLENGTH) return QUIL_ERROR_INTERNAL;
  return msgData.length;
}

int32_t exportChainCertToStream(Stream* stream, int32_t certHandle) noexcept {
  uint8_t* data = nullptr;
  int32_t length = 0;
  const int32_t status = exportCertAlloc(certHandle, &data, &length);
  if (statusError(status)) return status;
  const int32_t writeStatus = swrite(stream, data, length);
  std::free(data);
  return writeStatus;
}

int32_t exportCertAlloc(int32_t certHandle, uint8_t** buffer, int32_t* length) noexcept {
  if (buffer == nullptr || length == nullptr) return QUIL_ERROR_INTERNAL;
  *buffer = nullptr;
  *length = 0;
  const int32_t size = sizeofChainCert(certHandle);
  if (statusError(size)) return size;
  auto* data = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)));
  if (data == nullptr) return QUIL_ERROR_MEMORY;
  MessageData msgData;
  setMessageData(&msgData, data, size);
  const int32_t status = krnlSendMessage(certHandle, internalMessage(MSG_CERT_EXPORT), &msgData,
                                         QUIL_CERTFORMAT_CERTIFICATE);
  if (statusError(status) || msgData.length != size) {
    std::free(data);
    return statusError(status) ? status : QUIL_ERROR_INTERNAL;
  }
  *buffer = data;
  *length = size;
  return QUIL_OK;
}

}  // namespace qv
