// Wrapping a session key under a conventional KEK as RFC 3211 2.3.1 has it: length byte, check
// bytes, key, nonce padding, encrypted twice in CBC so that every block depends on every other.
#include <cstring>

#include "core/kernel/kernel.h"
#include "core/kernel/key_access.h"
#include "core/services/services.h"
#include "mechanisms/cms_wrap.h"
#include "mechanisms/mechanism.h"
#include "mechanisms/mechanism_internal.h"

namespace qv {

namespace {

// Wraps the key of one context under the KEK of another; without an output buffer, exportCMS only
// reports the length needed. It settles the key size, block size and wrapped length before
// buildAndEncrypt lays out the plaintext in the caller's buffer and encrypts it in place. That
// buffer holds the bare key until encryption is done, so a failure in there must end in a wipe.
// The span compared below fits the shortest wrap, two blocks of 8 bytes.
inline constexpr int32_t CHECK_SPAN = 16;

[[nodiscard]] int32_t buildAndEncrypt(const MechanismWrapInfo* info, uint8_t* output,
                                      int32_t keyLength, int32_t wrappedLength) noexcept {
  // A 16-byte key under 8-byte blocks takes 20 bytes with its header and is rounded up to 24, so 4
  // bytes of padding start at offset 20.
  const int32_t padLength = wrappedLength - keyLength - CMS_WRAP_HEADER;
  int32_t status = QUIL_OK;
  if (padLength > 0) {
    MessageData msgData;
    setMessageData(&msgData, output + CMS_WRAP_HEADER + keyLength, padLength);
    // Fetched before the key is extracted, so a failure here leaves no key material behind.
    status = krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_GET_ATTRIBUTE_STRING),
                             &msgData, QUIL_IATTR_RANDOM_NONCE);
    if (statusError(status)) return status;
  }
  // The key goes through a buffer of the accessor's minimum size, then into place.
  uint8_t key[CMS_WRAP_MAX_KEY];
  status = extractKeyData(info->keyContext, key, sizeof(key), KEYDATA_ACCESS_TAG,
                          KEYDATA_ACCESS_TAG_LENGTH);
  if (statusOK(status)) {
    output[0] = static_cast<uint8_t>(keyLength);
    std::memcpy(output + CMS_WRAP_HEADER, key, static_cast<size_t>(keyLength));
    // The check bytes are the complement of the first three key bytes: 0x01 gives 0xFE. The import
    // recomputes them to detect a wrong KEK.
    for (int32_t i = 0; i < 3; i++) output[1 + i] = static_cast<uint8_t>(~key[i]);
  }
  wipeBuffer(key, sizeof(key));
  if (statusError(status)) return status;
  // Holds the plaintext start, key bytes included, so it is wiped as well.
  uint8_t kept[CHECK_SPAN];
  std::memcpy(kept, output, CHECK_SPAN);
  // The second pass carries on the chain from the last block of the first.
  status = cryptInPlace(info->wrapContext, MSG_CTX_ENCRYPT, output, wrappedLength);
  if (statusOK(status)) {
    status = cryptInPlace(info->wrapContext, MSG_CTX_ENCRYPT, output, wrappedLength);
  }
  // If the leading bytes are the same after both passes, nothing was encrypted, and the bare key
  // must not go out.
  if (statusOK(status) && compareDataConstTime(kept, output, CHECK_SPAN)) {
    status = QUIL_ERROR_FAILED;
  }
  wipeBuffer(kept, sizeof(kept));
  return status;
}

}  // namespace

int32_t cmsWrappedLength(int32_t keyLength, int32_t blockSize, int32_t* wrappedLength) noexcept {
  *wrappedLength = 0;
  if (blockSize < 8 || blockSize > MAX_IVSIZE || keyLength < 1 || keyLength > 252) {
    return QUIL_ERROR_INTERNAL;
  }
  // An 8-byte key under 16-byte blocks needs 12 bytes and rounds to 16, which the next line raises
  // to 32, leaving 20 for padding.
  int32_t length = ((keyLength + CMS_WRAP_HEADER + blockSize - 1) / blockSize) * blockSize;
  if (length < 2 * blockSize) length = 2 * blockSize;
  if (length % blockSize != 0 || length - keyLength - CMS_WRAP_HEADER > CMS_WRAP_MAX_PADDING) {
    return QUIL_ERROR_INTERNAL;
  }
  *wrappedLength = length;
  return QUIL_OK;
}

int32_t exportCMS(void* /*deviceInfo*/, void* mechanismInfo) noexcept {
  auto* info = static_cast<MechanismWrapInfo*>(mechanismInfo);
  if (info == nullptr || info->wrappedDataLength < 0) return QUIL_ERROR_INTERNAL;
  auto* output = static_cast<uint8_t*>(info->wrappedData);
  const int32_t outputSize = info->wrappedDataLength;
  // Cleared ahead of the other checks, so an early return leaves no old data in the buffer.
  if (output != nullptr) std::memset(output, 0, static_cast<size_t>(outputSize));
  if (info->wrapContext < 2 || info->wrapContext >= MAX_NO_OBJECTS) return QUIL_ERROR_INTERNAL;
  int32_t keyLength = 0;
  int32_t status = krnlSendMessage(info->keyContext, internalMessage(MSG_GET_ATTRIBUTE),
                                   &keyLength, QUIL_ATTR_CTX_KEYSIZE);
  if (statusError(status)) return status;
  if (keyLength < 4 || keyLength > 252) return QUIL_ERROR_INTERNAL;
  // A key the unwrap would refuse is never written.
  if (keyLength < CMS_WRAP_MIN_KEY || keyLength > CMS_WRAP_MAX_KEY) return QUIL_ERROR_NOTAVAIL;
  int32_t blockSize = 0;
  status = getWrapBlockSize(info->wrapContext, &blockSize);
  if (statusError(status)) return status;
  int32_t wrappedLength = 0;
  status = cmsWrappedLength(keyLength, blockSize, &wrappedLength);
  if (statusError(status)) return status;
  // The length query ends here, before the key is extracted.
  if (output == nullptr) {
    info->wrappedDataLength = wrappedLength;
    return QUIL_OK;
  }
  if (outputSize < wrappedLength) return QUIL_ERROR_OVERFLOW;
  status = buildAndEncrypt(info, output, keyLength, wrappedLength);
  if (statusError(status)) {
    // Wipes the whole buffer, not just the wrapped length.
    wipeBuffer(output, outputSize);
    return status;
  }
  info->wrappedDataLength = wrappedLength;
  return QUIL_OK;
}

}  // namespace qv
