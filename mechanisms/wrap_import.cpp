// Unwrapping a private key from the library's own form. The plaintext exists only in a
// secure-memory block; a structure that doesn't parse means the wrong key.
#include "contexts/context.h"
#include "core/kernel/kernel.h"
#include "core/memory/secure_memory.h"
#include "core/services/services.h"
#include "encodings/asn1.h"
#include "mechanisms/mechanism.h"
#include "mechanisms/mechanism_internal.h"

namespace qv {

namespace {

inline constexpr int32_t MIN_WRAPPED_KEY = 18;

// The encoded key, then n bytes of value n (n = b - length mod b) within the data; checked
// without an early exit so that the time doesn't show where the padding went wrong.
[[nodiscard]] int32_t checkPadding(const uint8_t* data, int32_t length, int32_t objectLength,
                                   int32_t blockSize) noexcept {
  const int32_t padLength = blockSize - (objectLength % blockSize);
  if (objectLength < 1 || padLength < 1 || padLength > length - objectLength) {
    return QUIL_ERROR_BADDATA;
  }
  uint32_t difference = 0;
  for (int32_t i = 0; i < padLength; i++) {
    difference |= static_cast<uint32_t>(data[objectLength + i] ^ padLength);
  }
  return difference == 0 ? QUIL_OK : QUIL_ERROR_BADDATA;
}

[[nodiscard]] int32_t unwrapIntoContext(MechanismWrapInfo* info, int32_t keyFormat) noexcept {
  if (info == nullptr) return QUIL_ERROR_INTERNAL;
  ContextLoader loader{info->keyContext, keyFormat};
  const UnwrapTarget target{0, info->wrapContext, loadIntoContext, &loader};
  return unwrapOwnFormat(target, info->wrappedData, info->wrappedDataLength);
}

}  // namespace

int32_t unwrapOwnFormat(const UnwrapTarget& target, const void* wrapped,
                        int32_t wrappedLength) noexcept {
  if (wrapped == nullptr || target.load == nullptr) return QUIL_ERROR_INTERNAL;
  int32_t blockSize = 0;
  int32_t status = getWrapBlockSize(target.wrapContext, &blockSize);
  if (statusError(status)) return status;
  if (wrappedLength < 1 || wrappedLength % blockSize != 0) return QUIL_ERROR_BADDATA;
  if (wrappedLength < MIN_WRAPPED_KEY || wrappedLength > MAX_INTLENGTH_SHORT ||
      wrappedLength > MAX_SECUREMEM_SIZE) {
    return QUIL_ERROR_INTERNAL;
  }
  SecureCopy copy;
  status = secureCopyOpen(&copy, wrapped, wrappedLength);
  if (statusError(status)) return status;
  status = cryptInPlace(target.wrapContext, MSG_CTX_DECRYPT, copy.data, copy.length);
  const int32_t checksum = statusOK(status) ? checksumData(copy.data, copy.length) : 0;
  if (statusOK(status) && checksum < 0) status = checksum;
  int32_t objectLength = 0;
  if (statusOK(status) && statusError(getObjectLength(copy.data, copy.length, &objectLength))) {
    status = QUIL_ERROR_WRONGKEY;
  }
  if (statusOK(status)) status = checkPadding(copy.data, copy.length, objectLength, blockSize);
  if (statusOK(status)) {
    status = target.load(target.loaderState, copy.data, objectLength);
    // The loader must not have touched the plaintext it was given.
    if (checksumData(copy.data, copy.length) != checksum) status = QUIL_ERROR_FAILED;
  }
  return secureCopyClose(&copy, status);
}

int32_t importPrivateKey(void* /*deviceInfo*/, void* mechanismInfo) noexcept {
  return unwrapIntoContext(static_cast<MechanismWrapInfo*>(mechanismInfo), KEYFORMAT_PRIVATE);
}

int32_t importPrivateKeyPKCS8(void* /*deviceInfo*/, void* mechanismInfo) noexcept {
  return unwrapIntoContext(static_cast<MechanismWrapInfo*>(mechanismInfo), KEYFORMAT_PKCS8);
}

}  // namespace qv
