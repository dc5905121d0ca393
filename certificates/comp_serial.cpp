// Setting a serial number: a fresh random one, or a caller's magnitude kept positive. The serial
// is held as INTEGER content, so a value with its top bit set gains a leading zero byte.
#include <cstdlib>
#include <cstring>

#include "certificates/components.h"
#include "certificates/components_internal.h"

namespace qv {

namespace {

inline constexpr int32_t GENERATED_SERIAL_SIZE = 8;
inline constexpr int32_t SERIAL_NONCE_SIZE = GENERATED_SERIAL_SIZE + 1;

struct SerialSlot {
  uint8_t* buffer;  // the inline buffer
  uint8_t** serial;
  int32_t* length;
};

[[nodiscard]] bool getSerialSlot(CertificateInfo* certInfo, SerialSlot* slot) noexcept {
  if (CertCertInfo* certPart = certCertInfo(certInfo); certPart != nullptr) {
    *slot = {certPart->serialNumberBuffer, &certPart->serialNumber,
             &certPart->serialNumberLength};
    return true;
  }
  if (certInfo->type == QUIL_CERTTYPE_REVOCATION_REQUEST) {
    CertRequestInfo* request = certRequestInfo(certInfo);
    if (request == nullptr) return false;
    *slot = {request->serialNumberBuffer, &request->serialNumber, &request->serialNumberLength};
    return true;
  }
  return false;
}

[[nodiscard]] int32_t generateSerial(const SerialSlot& slot) noexcept {
  uint8_t nonce[SERIAL_NONCE_SIZE];
  MessageData msgData{};
  setMessageData(&msgData, nonce, SERIAL_NONCE_SIZE);
  const int32_t status = krnlSendMessage(SYSTEM_DEVICE_HANDLE,
                                         internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                                         QUIL_IATTR_RANDOM_NONCE);
  if (statusError(status)) return status;
  // Positive and without a leading zero byte, so it is its own minimal INTEGER content.
  nonce[0] &= 0x7F;
  if (nonce[0] == 0) nonce[0] = (nonce[GENERATED_SERIAL_SIZE] & 0x7F) != 0
                                    ? static_cast<uint8_t>(nonce[GENERATED_SERIAL_SIZE] & 0x7F)
                                    : 1;
  std::memcpy(slot.buffer, nonce, GENERATED_SERIAL_SIZE);
  *slot.serial = slot.buffer;
  *slot.length = GENERATED_SERIAL_SIZE;
  return QUIL_OK;
}

}  // namespace

int32_t setSerialNumber(CertificateInfo* certInfo, const void* serialNumber,
                        int32_t serialNumberLength) noexcept {
  if (certInfo == nullptr) return QUIL_ERROR_INTERNAL;
  SerialSlot slot{};
  if (!getSerialSlot(certInfo, &slot)) return QUIL_ERROR_INTERNAL;
  if (serialNumber == nullptr && serialNumberLength == 0) {
    if (*slot.serial != nullptr) return QUIL_OK;
    return generateSerial(slot);
  }
  if (serialNumber == nullptr || serialNumberLength < 1 ||
      serialNumberLength > MAX_SERIALNO_SIZE || *slot.serial != nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  // The caller's bytes are a magnitude: drop leading zeros, then keep it positive.
  const auto* value = static_cast<const uint8_t*>(serialNumber);
  int32_t offset = 0;
  while (offset < serialNumberLength - 1 && value[offset] == 0) offset++;
  const int32_t magnitudeLength = serialNumberLength - offset;
  const bool needsPad = (value[offset] & 0x80) != 0;
  const int32_t contentLength = magnitudeLength + (needsPad ? 1 : 0);
  if (contentLength > MAX_SERIALNO_SIZE) return QUIL_ERROR_OVERFLOW;
  uint8_t* target = slot.buffer;
  if (contentLength > SERIALNO_INLINE_SIZE) {
    target = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(contentLength)));
    if (target == nullptr) return QUIL_ERROR_MEMORY;
  }
  int32_t pos = 0;
  if (needsPad) target[pos++] = 0;
  std::memcpy(target + pos, value + offset, static_cast<size_t>(magnitudeLength));
  *slot.serial = target;
  *slot.length = contentLength;
  return QUIL_OK;
}

}  // namespace qv
