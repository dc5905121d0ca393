// Checking a decrypted PKCS #1 type 2 block and normalising an RSA input value. The check reads
// every byte and decides with masks, so its timing says nothing about where a fault lies
// (the Bleichenbacher oracle).
#include <cstring>

#include "mechanisms/pkcs1_wrap.h"

namespace qv {

int32_t checkPkcs1DataBlock(const uint8_t* block, int32_t length,
                            Pkcs1BlockCheck* check) noexcept {
  *check = Pkcs1BlockCheck{0, 0};
  if (block == nullptr || length < PKCS1_MIN_KEYSIZE || length > PKCS1_MAX_KEYSIZE) {
    return QUIL_ERROR_INTERNAL;
  }
  uint32_t good = ctIsZero(block[0]) & ctEq(block[1], 2);
  // The first zero byte from index 2 on; every byte is read whatever the data.
  uint32_t found = 0;
  uint32_t zeroIndex = 0;
  for (int32_t i = 2; i < length; i++) {
    const uint32_t isZero = ctIsZero(block[i]);
    zeroIndex = ctSelect(~found & isZero, static_cast<uint32_t>(i), zeroIndex);
    found |= isZero;
  }
  good &= found;
  good &= ~ctLess(zeroIndex, PKCS1_MIN_SEPARATOR);
  // At least 8 bytes after the separator.
  good &= ~ctLess(static_cast<uint32_t>(length) - zeroIndex - 1, PKCS1_MIN_PADDING);
  check->goodMask = good;
  check->payloadStart = static_cast<int32_t>(zeroIndex + 1);
  return QUIL_OK;
}

int32_t recoverPkcs1DataBlock(const uint8_t* block, int32_t length,
                              int32_t* payloadStart) noexcept {
  *payloadStart = 0;
  Pkcs1BlockCheck check;
  const int32_t status = checkPkcs1DataBlock(block, length, &check);
  if (statusError(status)) return status;
  if (check.goodMask == 0) return QUIL_ERROR_BADDATA;
  *payloadStart = check.payloadStart;
  return QUIL_OK;
}

int32_t adjustPKCS1Data(uint8_t* dest, int32_t destMaxLength, const uint8_t* source,
                        int32_t sourceLength, int32_t keySize) noexcept {
  if (dest == nullptr || source == nullptr || destMaxLength < PKCS1_MAX_KEYSIZE ||
      destMaxLength > MAX_INTLENGTH_SHORT || sourceLength < 1 || sourceLength > destMaxLength ||
      keySize < PKCS1_MIN_KEYSIZE || keySize > PKCS1_MAX_KEYSIZE || dest == source) {
    return QUIL_ERROR_INTERNAL;
  }
  // The ciphertext is public: skipping its leading zeros may take data-dependent time.
  int32_t skipped = 0;
  while (sourceLength > PKCS1_MIN_VALUE - 1 && *source == 0) {
    if (skipped++ >= PKCS1_MAX_KEYSIZE - 1) return QUIL_ERROR_INTERNAL;
    source++;
    sourceLength--;
  }
  if (sourceLength < PKCS1_MIN_VALUE || sourceLength > keySize) return QUIL_ERROR_BADDATA;
  const int32_t lead = keySize - sourceLength;
  std::memset(dest, 0, static_cast<size_t>(lead));
  std::memcpy(dest + lead, source, static_cast<size_t>(sourceLength));
  return QUIL_OK;
}

}  // namespace qv
