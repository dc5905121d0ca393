// Unwrapping an RFC 3211 wrapped key (section 2.3.2): the outer CBC layer is undone from the
// last block backwards, then the inner layer with the record's IV; the length and check bytes
// tell a wrong KEK from a good one.
#include <cstring>

#include "core/kernel/kernel.h"
#include "mechanisms/cms_wrap.h"
#include "mechanisms/mechanism.h"
#include "mechanisms/mechanism_internal.h"
#include "mechanisms/pkcs1_wrap.h"

namespace qv {

namespace {

[[nodiscard]] int32_t setIV(int32_t context, const uint8_t* iv, int32_t length) noexcept {
  MessageData msgData;
  setMessageData(&msgData, const_cast<uint8_t*>(iv), length);
  return krnlSendMessage(context, internalMessage(MSG_SET_ATTRIBUTE_STRING), &msgData,
                         QUIL_ATTR_CTX_IV);
}

[[nodiscard]] int32_t getIV(int32_t context, uint8_t* iv, int32_t length) noexcept {
  MessageData msgData;
  setMessageData(&msgData, iv, length);
  const int32_t status = krnlSendMessage(context, internalMessage(MSG_GET_ATTRIBUTE_STRING),
                                         &msgData, QUIL_ATTR_CTX_IV);
  if (statusError(status)) return status;
  return msgData.length == length ? QUIL_OK : QUIL_ERROR_INTERNAL;
}

// Both layers off, in the working buffer.
[[nodiscard]] int32_t unwrapLayers(int32_t kek, uint8_t* buffer, int32_t length,
                                   int32_t blockSize) noexcept {
  uint8_t recordIV[MAX_IVSIZE];
  int32_t status = getIV(kek, recordIV, blockSize);
  uint8_t* last = buffer + length - blockSize;
  // The last block against the one before it, then the rest chained from the recovered last.
  if (statusOK(status)) status = setIV(kek, last - blockSize, blockSize);
  if (statusOK(status)) status = cryptInPlace(kek, MSG_CTX_DECRYPT, last, blockSize);
  if (statusOK(status)) status = setIV(kek, last, blockSize);
  if (statusOK(status)) status = cryptInPlace(kek, MSG_CTX_DECRYPT, buffer, length - blockSize);
  if (statusOK(status)) status = setIV(kek, recordIV, blockSize);
  if (statusOK(status)) status = cryptInPlace(kek, MSG_CTX_DECRYPT, buffer, length);
  wipeBuffer(recordIV, sizeof(recordIV));
  return status;
}

}  // namespace

int32_t importCMS(void* /*deviceInfo*/, void* mechanismInfo) noexcept {
  auto* info = static_cast<MechanismWrapInfo*>(mechanismInfo);
  if (info == nullptr || info->wrappedData == nullptr) return QUIL_ERROR_INTERNAL;
  int32_t blockSize = 0;
  int32_t status = getWrapBlockSize(info->wrapContext, &blockSize);
  if (statusError(status)) return status;
  const int32_t length = info->wrappedDataLength;
  if (length < 1 || length > CMS_WRAP_BUFFER) return QUIL_ERROR_INTERNAL;
  if (length % blockSize != 0) return QUIL_ERROR_BADDATA;
  if (length < 2 * blockSize) return QUIL_ERROR_UNDERFLOW;
  if (length > blockSize + 256) return QUIL_ERROR_OVERFLOW;

  uint8_t buffer[CMS_WRAP_BUFFER];
  std::memcpy(buffer, info->wrappedData, static_cast<size_t>(length));
  status = unwrapLayers(info->wrapContext, buffer, length, blockSize);
  if (statusError(status)) {
    wipeBuffer(buffer, sizeof(buffer));
    return status;
  }
  // RFC 3211 2.3.2: a length byte or check bytes that don't fit mean the KEK was wrong. The
  // check bytes are key material, so they are compared without a branch.
  const uint32_t keyLength = buffer[0];
  uint32_t good = ~ctLess(keyLength, CMS_WRAP_MIN_KEY) & ~ctLess(CMS_WRAP_MAX_KEY, keyLength) &
                  ctLess(keyLength, static_cast<uint32_t>(length - 3));
  for (int32_t i = 0; i < 3; i++) {
    good &= ctEq(static_cast<uint8_t>(~buffer[1 + i]), buffer[CMS_WRAP_HEADER + i]);
  }
  if (good == 0) {
    wipeBuffer(buffer, sizeof(buffer));
    return QUIL_ERROR_WRONGKEY;
  }
  MessageData msgData;
  setMessageData(&msgData, buffer + CMS_WRAP_HEADER, static_cast<int32_t>(keyLength));
  status = krnlSendMessage(info->keyContext, internalMessage(MSG_SET_ATTRIBUTE_STRING), &msgData,
                           QUIL_ATTR_CTX_KEY);
  wipeBuffer(buffer, sizeof(buffer));
  return isArgError(status) ? QUIL_ERROR_BADDATA : status;
}

}  // namespace qv
