// Sizes, length octets and headers, definite lengths in the shortest form (X.690 10.1).
#include "encodings/asn1_internal.h"

namespace qv {

namespace {

constexpr int64_t kMaxSizeofLength = 0x7FEFFFEF;
constexpr int64_t kMaxShortSizeofLength = 16368;

[[nodiscard]] int32_t lengthOctets(int64_t length) noexcept {
  if (length < 0x80) return 1;
  if (length <= 0xFF) return 2;
  if (length <= 0xFFFF) return 3;
  if (length <= 0xFFFFFF) return 4;
  return 5;
}

[[nodiscard]] bool isValidWriteTag(int32_t tag) noexcept {
  return tag == TAG_DEFAULT || (tag >= 0 && tag <= MAX_CTAG_VALUE);
}

// Writes one tag byte and the length, after checking both.
[[nodiscard]] int32_t writeHeader(Stream* stream, int32_t tagByte, int64_t length,
                                  int64_t maxLength) noexcept {
  if (length < 0 || length > maxLength) return asn1Fault(stream, QUIL_ERROR_INTERNAL);
  const int32_t status = sputc(stream, tagByte);
  if (statusError(status)) return status;
  return writeLength(stream, length);
}

}  // namespace

int32_t sizeofObject(int64_t length) noexcept {
  if (length < 0 || length > kMaxSizeofLength) return 0;
  return static_cast<int32_t>(1 + lengthOctets(length) + length);
}

int32_t sizeofShortObject(int64_t length) noexcept {
  if (length < 0 || length > kMaxShortSizeofLength) return 0;
  return sizeofObject(length);
}

int32_t writeLength(Stream* stream, int64_t length) noexcept {
  if (length < 0 || length > MAX_INTLENGTH) return asn1Fault(stream, QUIL_ERROR_INTERNAL);
  const int32_t octets = lengthOctets(length);
  if (octets == 1) return sputc(stream, static_cast<int32_t>(length));
  uint8_t buffer[5];
  buffer[0] = static_cast<uint8_t>(0x80 | (octets - 1));
  for (int32_t i = 1; i < octets; i++) {
    buffer[i] = static_cast<uint8_t>(length >> (8 * (octets - 1 - i)));
  }
  return swrite(stream, buffer, octets);
}

int32_t writeSequence(Stream* stream, int64_t length) noexcept {
  return writeHeader(stream, BER_SEQUENCE, length, MAX_INTLENGTH);
}

int32_t writeSet(Stream* stream, int64_t length) noexcept {
  return writeHeader(stream, BER_SET, length, MAX_INTLENGTH_SHORT);
}

int32_t writeConstructed(Stream* stream, int64_t length, int32_t tag) noexcept {
  if (!isValidWriteTag(tag)) return asn1Fault(stream, QUIL_ERROR_INTERNAL);
  return writeHeader(stream, (tag == TAG_DEFAULT) ? BER_SEQUENCE : makeCtag(tag), length,
                     MAX_INTLENGTH);
}

int32_t writeOctetStringHole(Stream* stream, int64_t length, int32_t tag) noexcept {
  if (!isValidWriteTag(tag)) return asn1Fault(stream, QUIL_ERROR_INTERNAL);
  return writeHeader(stream, (tag == TAG_DEFAULT) ? BER_OCTETSTRING : makeCtagPrimitive(tag),
                     length, MAX_INTLENGTH);
}

int32_t writeBitStringHole(Stream* stream, int64_t length, int32_t tag) noexcept {
  if (!isValidWriteTag(tag) || length < 0 || length > MAX_INTLENGTH_SHORT) {
    return asn1Fault(stream, QUIL_ERROR_INTERNAL);
  }
  const int32_t status = writeHeader(
      stream, (tag == TAG_DEFAULT) ? BER_BITSTRING : makeCtagPrimitive(tag), length + 1, MAX_INTLENGTH);
  if (statusError(status)) return status;
  return sputc(stream, 0);  // no unused bits
}

int32_t writeGenericHole(Stream* stream, int64_t length, int32_t tag) noexcept {
  if (tag < 0 || tag > MAX_CTAG_VALUE) return asn1Fault(stream, QUIL_ERROR_INTERNAL);
  return writeHeader(stream, tag, length, MAX_INTLENGTH);
}

}  // namespace qv
