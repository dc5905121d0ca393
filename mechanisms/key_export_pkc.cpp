// A session key wrapped under a recipient's public key. The wrap goes to the key itself, so
// that it reaches the device holding the key; the record writer frames the value.
#include <cstring>

#include "core/kernel/kernel.h"
#include "devices/devices.h"
#include "mechanisms/key_exchange.h"
#include "mechanisms/keyex_records.h"
#include "mechanisms/mechanism_internal.h"

namespace qv {

namespace {

// An OpenPGP MPI carries an RSA value without its leading zeros, and the packet readers take
// values of this size or more: a shorter value is wrapped afresh, with new padding.
inline constexpr int32_t MAX_WRAP_ATTEMPTS = 8;

[[nodiscard]] int32_t wrapValue(void* buffer, uint8_t* wrapped, int32_t* wrappedLength,
                                int32_t sessionKey, int32_t publicKey, int32_t keyexType) noexcept {
  const int32_t mechanism = keyexType == KEYEX_PGP ? MECHANISM_ENC_PKCS1_PGP : MECHANISM_ENC_PKCS1;
  int32_t status = QUIL_ERROR_INTERNAL;
  for (int32_t attempt = 0; attempt < MAX_WRAP_ATTEMPTS; attempt++) {
    MechanismWrapInfo info =
        keyexWrapInfo(buffer != nullptr ? wrapped : nullptr,
                      buffer != nullptr ? KEYEX_PKC_BUFFER : 0, sessionKey, publicKey);
    status = krnlSendMessage(publicKey, internalMessage(MSG_DEV_EXPORT), &info, mechanism);
    *wrappedLength = info.wrappedDataLength;
    wipeBuffer(&info, sizeof(info));
    if (statusError(status)) return status;
    if (*wrappedLength < 1 || *wrappedLength > KEYEX_PKC_BUFFER) return QUIL_ERROR_INTERNAL;
    if (buffer == nullptr || keyexType != KEYEX_PGP || *wrappedLength >= KEYEX_MIN_PKC_WRAPPED) {
      return QUIL_OK;
    }
  }
  return QUIL_ERROR_FAILED;
}

// CMS and the own record hold the value as a k-byte string: a shortened RSA value gets its
// leading zeros back.
[[nodiscard]] int32_t padToKeySize(uint8_t* wrapped, int32_t* wrappedLength,
                                   int32_t keySize) noexcept {
  if (*wrappedLength >= keySize) return QUIL_OK;
  if (keySize > KEYEX_PKC_BUFFER) return QUIL_ERROR_INTERNAL;
  const int32_t shift = keySize - *wrappedLength;
  std::memmove(wrapped + shift, wrapped, static_cast<size_t>(*wrappedLength));
  std::memset(wrapped, 0, static_cast<size_t>(shift));
  *wrappedLength = keySize;
  return QUIL_OK;
}

}  // namespace

int32_t exportPublicKey(void* buffer, int32_t maxLength, int32_t* length, int32_t sessionKey,
                        int32_t publicKey, const void* iAndS, int32_t iAndSLength,
                        int32_t keyexType) noexcept {
  if (length == nullptr) return QUIL_ERROR_INTERNAL;
  *length = 0;
  const WriteKeytransFunction write = getWriteKeytransFunction(keyexType);
  if ((iAndS == nullptr && iAndSLength != 0) ||
      (iAndS != nullptr && (iAndSLength < 1 || iAndSLength > KEYEX_MAX_ISSUERSERIAL)) ||
      keyexType < KEYEX_CMS || keyexType > KEYEX_PGP || !isKeyexHandle(sessionKey) ||
      !isKeyexHandle(publicKey) ||
      (buffer != nullptr && (maxLength < KEYEX_MIN_BUFFER || maxLength > MAX_BUFFER_SIZE)) ||
      (buffer == nullptr && maxLength != 0)) {
    return QUIL_ERROR_INTERNAL;
  }
  if (write == nullptr) return QUIL_ERROR_NOTAVAIL;
  const bool fixedSize = keyexType == KEYEX_CMS || keyexType == KEYEX_QUILVANE;
  int32_t keySize = 0;
  if (fixedSize && buffer != nullptr) {
    const int32_t status = getKeyexNumeric(publicKey, QUIL_ATTR_CTX_KEYSIZE, &keySize);
    if (statusError(status)) return isArgError(status) ? QUIL_ARGERROR_NUM2 : status;
    if (maxLength < keySize) return QUIL_ERROR_OVERFLOW;
  }
  uint8_t wrapped[KEYEX_PKC_BUFFER];
  int32_t wrappedLength = 0;
  int32_t status = wrapValue(buffer, wrapped, &wrappedLength, sessionKey, publicKey, keyexType);
  if (statusOK(status)) {
    if (buffer == nullptr) {
      std::memset(wrapped, 0x01, static_cast<size_t>(wrappedLength));
    } else if (fixedSize) {
      status = padToKeySize(wrapped, &wrappedLength, keySize);
    }
  }
  if (statusOK(status)) {
    Stream stream;
    sMemOpenOpt(&stream, buffer, maxLength);
    status = write(&stream, publicKey, wrapped, wrappedLength, iAndS, iAndSLength);
    if (statusOK(status)) *length = stell(&stream);
    const int32_t closeStatus = buffer != nullptr ? sMemDisconnect(&stream) : sMemClose(&stream);
    if (statusOK(status) && statusError(closeStatus)) status = closeStatus;
  }
  wipeBuffer(wrapped, sizeof(wrapped));
  if (statusError(status)) {
    *length = 0;
    wipeRecordBuffer(buffer, maxLength);
  }
  return status;
}

}  // namespace qv
