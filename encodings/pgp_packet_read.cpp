// OpenPGP packet headers: old and new CTBs and body lengths (RFC 4880 section 4.2).
#include "encodings/encodings.h"

namespace qv {
namespace {

constexpr int32_t kCtbPacket = 0x80;     // RFC 4880 4.2: bit 7 is always one
constexpr int32_t kCtbNewFormat = 0x40;  // bit 6: new format
constexpr int32_t kMaxShortLength = 16384;

// RFC 4880 4.2.2.4: partial body lengths are for data packets only.
[[nodiscard]] bool partialLengthAllowed(int32_t packetType) noexcept {
  return packetType == 8 || packetType == 9 || packetType == 11 || packetType == 18;
}

[[nodiscard]] int32_t packetTypeOf(int32_t ctb) noexcept {
  return (ctb & kCtbNewFormat) ? ctb & 0x3F : (ctb >> 2) & 0x0F;
}

// The length octets that follow a CTB. A partial length returns QUIL_STATUS_SPECIAL when allowed.
[[nodiscard]] int32_t pgpReadLength(Stream* stream, int32_t* length, int32_t ctb, int32_t minLength,
                                    int32_t maxLength, bool allowPartial) noexcept {
  if (length == nullptr || ctb < 0 || ctb > 0xFF || minLength < 0 || minLength >= maxLength ||
      maxLength > MAX_INTLENGTH) {
    return sSetError(stream, QUIL_ERROR_INTERNAL);
  }
  *length = 0;
  if (!(ctb & kCtbPacket)) return sSetError(stream, QUIL_ERROR_BADDATA);

  int32_t value = 0;
  if (!(ctb & kCtbNewFormat)) {
    // RFC 4880 4.2.1: old format, length type in bits 1..0.
    switch (ctb & 0x03) {
      case 0:
        value = sgetc(stream);
        break;
      case 1:
        value = readUint16(stream);
        break;
      case 2:
        value = readUint32(stream);
        break;
      default:
        // RFC 4880 4.2.1 type 3, indeterminate length: accepted only as the compressed-data CTB
        // that the header reader handles before it gets here.
        return sSetError(stream, QUIL_ERROR_BADDATA);
    }
    if (statusError(value)) return value;
  } else {
    // RFC 4880 4.2.2: new format.
    const int32_t first = sgetc(stream);
    if (statusError(first)) return first;
    if (first < 192) {
      value = first;
    } else if (first < 224) {
      const int32_t second = sgetc(stream);
      if (statusError(second)) return second;
      value = ((first - 192) << 8) + second + 192;
    } else if (first == 255) {
      value = readUint32(stream);
      if (statusError(value)) return value;
    } else {
      // RFC 4880 4.2.2.4: partial body length, 1 << (first & 0x1F) octets, more to follow.
      if (!allowPartial) return sSetError(stream, QUIL_ERROR_BADDATA);
      *length = 1 << (first & 0x1F);
      return QUIL_STATUS_SPECIAL;
    }
  }
  if (value < minLength || value > maxLength) return sSetError(stream, QUIL_ERROR_BADDATA);
  *length = value;
  return QUIL_OK;
}

[[nodiscard]] int32_t readPacketHeader(Stream* stream, int32_t* ctbPtr, int32_t* lengthPtr,
                                       int32_t minLength, int32_t maxLength,
                                       bool allowPartial) noexcept {
  if (ctbPtr != nullptr) *ctbPtr = 0;
  if (lengthPtr != nullptr) *lengthPtr = 0;
  if (minLength < 0 || minLength > MAX_INTLENGTH_SHORT || minLength >= maxLength ||
      maxLength > MAX_INTLENGTH) {
    return sSetError(stream, QUIL_ERROR_INTERNAL);
  }
  const int32_t ctb = sgetc(stream);
  if (statusError(ctb)) return ctb;
  int32_t length = minLength;
  int32_t status = QUIL_OK;
  if (ctb != PGP_CTB_COMPRESSED_INDEF) {
    status = pgpReadLength(stream, &length, ctb, minLength, maxLength, allowPartial);
    if (statusError(status) && status != QUIL_STATUS_SPECIAL) return status;
    if (status == QUIL_STATUS_SPECIAL && !partialLengthAllowed(packetTypeOf(ctb))) {
      return sSetError(stream, QUIL_ERROR_BADDATA);
    }
  }
  if (ctbPtr != nullptr) *ctbPtr = ctb;
  if (lengthPtr != nullptr) *lengthPtr = length;
  return status;
}

}  // namespace

int32_t pgpReadPacketHeader(Stream* stream, int32_t* ctb, int32_t* length, int32_t minLength,
                            int32_t maxLength) noexcept {
  return readPacketHeader(stream, ctb, length, minLength, maxLength, false);
}

int32_t pgpReadPacketHeaderI(Stream* stream, int32_t* ctb, int32_t* length,
                             int32_t minLength) noexcept {
  return readPacketHeader(stream, ctb, length, minLength, MAX_INTLENGTH, true);
}

int32_t pgpReadPartialLength(Stream* stream, int32_t* length) noexcept {
  // Inside a partial body only new-format length octets follow; the last one may be zero.
  return pgpReadLength(stream, length, kCtbPacket | kCtbNewFormat, 0, MAX_INTLENGTH, true);
}

int32_t pgpReadShortLength(Stream* stream, int32_t* length, int32_t ctb) noexcept {
  return pgpReadLength(stream, length, ctb, 0, kMaxShortLength, false);
}

}  // namespace qv
