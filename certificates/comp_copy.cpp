// An independent copy of a certificate or chain: exported by the object itself and imported
// again through the system device.
#include <cstdlib>

#include "certificates/components.h"

namespace qv {

namespace {

// Copies a certificate or chain by asking the object to export itself and the system device to
// create a new object from the exported bytes. The export message is sent twice, first without a
// buffer to learn the size, then with one to get the data. Encodings up to kLocalCopySize use the
// stack, larger ones the heap, and sizes above kMaxCopySize are refused.
constexpr int32_t kLocalCopySize = 2048;
constexpr int32_t kMaxCopySize = 16384;
// The import option that keeps the copy's key as data.
constexpr int32_t kImportKeyAsData = 0x08;

}  // namespace

int32_t getCertCopy(const CertificateInfo* certInfo, int32_t* certCopy,
                    bool isDataOnlyCert) noexcept {
  if (certCopy == nullptr) return QUIL_ERROR_INTERNAL;
  *certCopy = -1;
  // Only these two types can be copied; the output handle stays -1 on this and every later
  // failure.
  int32_t format = 0;
  if (certInfo->type == QUIL_CERTTYPE_CERTIFICATE) {
    format = QUIL_CERTFORMAT_CERTIFICATE;
  } else if (certInfo->type == QUIL_CERTTYPE_CERTCHAIN) {
    format = QUIL_CERTFORMAT_CERTCHAIN;
  } else {
    return QUIL_ERROR_INTERNAL;
  }
  MessageData msgData{};
  setMessageData(&msgData, nullptr, 0);
  int32_t status = krnlSendMessage(certInfo->objectHandle, internalMessage(MSG_CERT_EXPORT),
                                   &msgData, format);
  if (statusError(status)) return status;
  const int32_t size = msgData.length;
  if (size < 1 || size > kMaxCopySize) return QUIL_ERROR_INTERNAL;
  uint8_t localBuffer[kLocalCopySize];
  uint8_t* buffer = localBuffer;
  // A 3000-byte chain goes to the heap, while one of 2048 bytes still fits the local array.
  if (size > kLocalCopySize) {
    buffer = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)));
    if (buffer == nullptr) return QUIL_ERROR_MEMORY;
  }
  setMessageData(&msgData, buffer, size);
  status = krnlSendMessage(certInfo->objectHandle, internalMessage(MSG_CERT_EXPORT), &msgData,
                           format);
  if (statusOK(status)) {
    CreateObjectInfo createInfo{};
    setMessageCreateObjectInfo(&createInfo, certInfo->type);
    createInfo.intArg3 = isDataOnlyCert ? kImportKeyAsData : 0;
    createInfo.strArg1 = buffer;
    // The length comes from the second export, which states how much was really written.
    createInfo.strArgLen1 = msgData.length;
    status = krnlSendMessage(SYSTEM_DEVICE_HANDLE,
                             internalMessage(MSG_DEV_CREATE_OBJECT_INDIRECT), &createInfo,
                             OBJTYPE_CERTIFICATE);
    if (statusOK(status)) *certCopy = createInfo.objectHandle;
  }
  // Reached whether the export or import succeeded or failed, so a heap buffer is released on each
  // path after its allocation.
  if (buffer != localBuffer) std::free(buffer);
  return status;
}

}  // namespace qv
