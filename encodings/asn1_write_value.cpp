// Writers of primitive values.
#include "encodings/asn1_internal.h"

namespace qv {

namespace {

// Writes single primitive ASN.1 elements to a stream: numbers, null, booleans, and octet,
// character and bit strings. Tag and value are checked before the first byte goes out, so a
// rejected argument leaves nothing of the element behind. Small numbers share writeSmallValue and
// writeNumeric, the two byte-string writers share writeWithContent, and the short forms are built
// in a local array and sent with one swrite. Where an element takes several writes, the first
// stream error stops the rest and is returned.
constexpr int32_t kMaxEnumeratedWrite = 999;
// Keeps flags within 31 bits, so a bit string has at most four content bytes; the value with all
// 31 bits set is refused.
constexpr int32_t kMaxFlags = 0x7FFFFFFE;

// The result is either a tag byte or an error status in the same int32_t, so callers must test it
// with statusError before using it. A context tag replaces the universal one (implicit tagging).
[[nodiscard]] int32_t primitiveTag(Stream* stream, int32_t tag, int32_t universalTag) noexcept {
  if (tag == TAG_DEFAULT) return universalTag;
  if (tag < 0 || tag > MAX_CTAG_VALUE) return asn1Fault(stream, QUIL_ERROR_INTERNAL);
  return makeCtagPrimitive(tag);
}

// Minimal two's-complement content of a non-negative value (X.690 8.3.2).
[[nodiscard]] int32_t writeNumeric(Stream* stream, int64_t value) noexcept {
  uint8_t bytes[9];
  int32_t count = 0;
  // Bytes are gathered lowest first and sent in reverse. The body runs once even for 0, which must
  // be encoded as one zero byte, not as empty content.
  do {
    bytes[count++] = static_cast<uint8_t>(value);
    value >>= 8;
  } while (value > 0 && count < 8);
  // A set top bit would read as negative: 128 is gathered as 80 and goes out as 02 00 80, length
  // first. This pad is why the array has a ninth byte.
  if (bytes[count - 1] & 0x80) bytes[count++] = 0;
  int32_t status = sputc(stream, count);
  for (int32_t i = count - 1; i >= 0 && statusOK(status); i--) status = sputc(stream, bytes[i]);
  return status;
}

[[nodiscard]] int32_t writeSmallValue(Stream* stream, int64_t value, int64_t maxValue, int32_t tag,
                                      int32_t universalTag) noexcept {
  const int32_t tagByte = primitiveTag(stream, tag, universalTag);
  if (statusError(tagByte)) return tagByte;
  // writeNumeric depends on this: its loop would stop after one byte of a negative value.
  if (value < 0 || value > maxValue) return asn1Fault(stream, QUIL_ERROR_INTERNAL);
  const int32_t status = sputc(stream, tagByte);
  if (statusError(status)) return status;
  return writeNumeric(stream, value);
}

[[nodiscard]] int32_t writeWithContent(Stream* stream, int32_t tagByte, const void* content,
                                       int32_t length) noexcept {
  int32_t status = sputc(stream, tagByte);
  if (statusOK(status)) status = writeLength(stream, length);
  if (statusOK(status) && length > 0) status = swrite(stream, content, length);
  return status;
}

// Bit 0 moves to bit 31, since ASN.1 counts named bits from the top of the first byte: 1 becomes
// 0x80000000.
[[nodiscard]] uint32_t reverseBits(uint32_t word) noexcept {
  uint32_t result = 0;
  for (int32_t i = 0; i < 32; i++) {
    result = (result << 1) | (word & 1);
    word >>= 1;
  }
  return result;
}

}  // namespace

int32_t writeShortInteger(Stream* stream, int64_t value, int32_t tag) noexcept {
  return writeSmallValue(stream, value, MAX_INTLENGTH, tag, BER_INTEGER);
}

int32_t writeEnumerated(Stream* stream, int32_t value, int32_t tag) noexcept {
  return writeSmallValue(stream, value, kMaxEnumeratedWrite, tag, BER_ENUMERATED);
}

// The input is an unsigned big-endian number and is sent as given, with no leading zeros stripped.
int32_t writeInteger(Stream* stream, const uint8_t* integer, int32_t integerLength,
                     int32_t tag) noexcept {
  const int32_t tagByte = primitiveTag(stream, tag, BER_INTEGER);
  if (statusError(tagByte)) return tagByte;
  if (integerLength < 0 || integerLength > MAX_INTLENGTH_SHORT ||
      (integerLength > 0 && integer == nullptr)) {
    return asn1Fault(stream, QUIL_ERROR_INTERNAL);
  }
  // Unsigned content: a set top bit would read as negative, so a zero byte goes first.
  const bool needsSign = integerLength > 0 && (integer[0] & 0x80) != 0;
  int32_t status = sputc(stream, tagByte);
  // The length must count the sign byte: 80 01 goes out as length 3, then 00 80 01.
  if (statusOK(status)) status = writeLength(stream, integerLength + (needsSign ? 1 : 0));
  if (statusOK(status) && needsSign) status = sputc(stream, 0);
  if (statusOK(status) && integerLength > 0) status = swrite(stream, integer, integerLength);
  return status;
}

int32_t writeNull(Stream* stream, int32_t tag) noexcept {
  const int32_t tagByte = primitiveTag(stream, tag, BER_NULL);
  if (statusError(tagByte)) return tagByte;
  const uint8_t encoded[2] = {static_cast<uint8_t>(tagByte), 0};
  return swrite(stream, encoded, 2);
}

int32_t writeBoolean(Stream* stream, int32_t value, int32_t tag) noexcept {
  const int32_t tagByte = primitiveTag(stream, tag, BER_BOOLEAN);
  if (statusError(tagByte)) return tagByte;
  // Only the two exact words are accepted; another non-zero value is an error, not TRUE.
  if (value != TRUE_WORD && value != FALSE_WORD) return asn1Fault(stream, QUIL_ERROR_INTERNAL);
  // DER: TRUE is FF (X.690 11.1).
  const uint8_t encoded[3] = {static_cast<uint8_t>(tagByte), 1,
                              static_cast<uint8_t>(value == TRUE_WORD ? 0xFF : 0x00)};
  return swrite(stream, encoded, 3);
}

int32_t writeOctetString(Stream* stream, const uint8_t* string, int32_t length, int32_t tag) noexcept {
  const int32_t tagByte = primitiveTag(stream, tag, BER_OCTETSTRING);
  if (statusError(tagByte)) return tagByte;
  if (string == nullptr || length < 1 || length > MAX_INTLENGTH_SHORT) {
    return asn1Fault(stream, QUIL_ERROR_INTERNAL);
  }
  return writeWithContent(stream, tagByte, string, length);
}

// Unlike the other writers, this one takes a complete tag byte, universal or context-specific, not
// a context number or TAG_DEFAULT. The content is not checked against the character set that the
// tag implies.
int32_t writeCharacterString(Stream* stream, const void* string, int32_t length, int32_t tag) noexcept {
  const bool universalString = tag >= BER_STRING_UTF8 && tag <= BER_STRING_BMP;
  const bool contextString = tag >= BER_CONTEXT_SPECIFIC && tag <= makeCtagPrimitive(MAX_CTAG_VALUE);
  if ((!universalString && !contextString) || string == nullptr || length < 1 ||
      length > MAX_INTLENGTH_SHORT) {
    return asn1Fault(stream, QUIL_ERROR_INTERNAL);
  }
  return writeWithContent(stream, tag, string, length);
}

// Named bits, DER form (X.690 11.2.2): trailing zero bits dropped, bit 0 first.
int32_t writeBitString(Stream* stream, int32_t flags, int32_t tag) noexcept {
  const int32_t tagByte = primitiveTag(stream, tag, BER_BITSTRING);
  if (statusError(tagByte)) return tagByte;
  if (flags < 0 || flags > kMaxFlags) return asn1Fault(stream, QUIL_ERROR_INTERNAL);
  int32_t bitCount = 0;
  // Counts up to the highest set bit, which drops the trailing zeros of the reversed form. Flags 5
  // gives 3 bits, reversed 0xA0000000, and content 05 A0: five unused bits, then the data.
  for (uint32_t rest = static_cast<uint32_t>(flags); rest != 0; rest >>= 1) bitCount++;
  const uint32_t reversed = reverseBits(static_cast<uint32_t>(flags));
  const int32_t contentBytes = (bitCount + 7) / 8;
  // The length includes the unused-bits byte. The outer % 8 turns 8 into 0 when the bits fill
  // whole bytes or there are none, so flags 0 gives length 1 and the single byte 00.
  uint8_t encoded[7] = {static_cast<uint8_t>(tagByte), static_cast<uint8_t>(contentBytes + 1),
                        static_cast<uint8_t>((8 - bitCount % 8) % 8)};
  for (int32_t i = 0; i < contentBytes; i++) {
    encoded[3 + i] = static_cast<uint8_t>(reversed >> (24 - 8 * i));
  }
  return swrite(stream, encoded, 3 + contentBytes);
}

}  // namespace qv
