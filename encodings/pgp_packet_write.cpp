// New-format OpenPGP packet headers (RFC 4880 section 4.2.2).
#include "encodings/encodings.h"

namespace qv {
namespace {

constexpr int32_t kMinPacketType = 1;
constexpr int32_t kMaxPacketType = 19;

}  // namespace

int32_t pgpWriteLength(Stream* stream, int32_t length) noexcept {
  if (length < 1 || length > MAX_INTLENGTH) return sSetError(stream, QUIL_ERROR_INTERNAL);
  if (length < 192) return sputc(stream, length);
  if (length < 8384) {
    const int32_t value = length - 192;
    const uint8_t octets[2] = {static_cast<uint8_t>((value >> 8) + 192),
                               static_cast<uint8_t>(value)};
    return swrite(stream, octets, 2);
  }
  const int32_t status = sputc(stream, 0xFF);
  if (statusError(status)) return status;
  return writeUint32(stream, length);
}

int32_t pgpWritePacketHeader(Stream* stream, int32_t packetType, int32_t length) noexcept {
  if (packetType < kMinPacketType || packetType > kMaxPacketType || length < 1 ||
      length > MAX_INTLENGTH) {
    return sSetError(stream, QUIL_ERROR_INTERNAL);
  }
  const int32_t status = sputc(stream, 0xC0 | packetType);
  if (statusError(status)) return status;
  return pgpWriteLength(stream, length);
}

}  // namespace qv
