// A certificate's DER encoding, its size and a heap copy, through the object's own export
// message: what the chain writers and the trust table take from certificate objects.
#include <cstdlib>

#include "certificates/chain_internal.h"
#include "core/kernel/kernel.h"

namespace qv {

int32_t sizeofChainCert(int32_t certHandle) noexcept {
  MessageData msgData;
  setMessageData(&msgData, nullptr, 0);
  const int32_t status = krnlSendMessage(certHandle, internalMessage(MSG_CERT_EXPORT), &msgData,
                                         QUIL_CERTFORMAT_CERTIFICATE);
  if (statusError(status)) return status;
  if (msgData.length < 16 || msgData.length > MAX_INTLENGTH) return QUIL_ERROR_INTERNAL;
  return msgData.length;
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
