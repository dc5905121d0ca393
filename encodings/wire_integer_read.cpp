// Integers with a 16-bit byte count (TLS, RFC 5246 section 4.3), a 16-bit bit count (OpenPGP MPI,
// RFC 4880 section 3.2) or a 32-bit length with a sign byte (SSH mpint, RFC 4251 section 5).
#include <cstring>

#include "encodings/wire_integer.h"

namespace qv {
namespace {

// Reads length-prefixed big-endian integers in three wire formats and delivers the magnitude
// without leading zeros. The exported readers only choose a format and a check kind;
// readIntegerValue does the work. It validates the caller's bounds, reads the length, tests it,
// strips zeros, tests it again and then copies or skips the rest. The second test matters because
// padding can hide a short value behind an acceptable declared length.
constexpr int32_t kMaxSkipLength = 16384;

// The lengths that a check kind calls too short to be secure.
[[nodiscard]] bool isInsecureLength(int32_t checkKind, int32_t length) noexcept {
  // Lengths below a band are left to the caller's range test, which reports bad data instead:
  // under the PKC kind 100 bytes is insecure, while 40 bytes is merely malformed.
  switch (checkKind) {
    case KEYSIZE_CHECK_NONE:
      return false;
    case KEYSIZE_CHECK_PKC:
      return length >= 63 && length <= 125;
    case KEYSIZE_CHECK_ECC:
      // A bare coordinate of 15..29 bytes, or an uncompressed point 04 || x || y made of them.
      return (length >= 15 && length <= 29) || (length >= 31 && length <= 59);
    default:
      return true;
  }
}

[[nodiscard]] bool argsValid(int32_t minLength, int32_t maxLength, int32_t format,
                             int32_t checkKind) noexcept {
  if (minLength <= 0 || minLength >= maxLength || maxLength > MAX_INTEGER_SIZE) return false;
  if (format != INTEGER_FORMAT_16U && format != INTEGER_FORMAT_16UBITS &&
      format != INTEGER_FORMAT_32) {
    return false;
  }
  switch (checkKind) {
    case KEYSIZE_CHECK_NONE:
      return true;
    case KEYSIZE_CHECK_PKC:
      // The minimum may not lie below the insecure band, or lengths even shorter than the band
      // would be accepted.
      return minLength >= 63;
    case KEYSIZE_CHECK_ECC:
      return minLength > 60;
    default:
      return false;
  }
}

}  // namespace

int32_t readIntegerValue(Stream* stream, uint8_t* buffer, int32_t* length, int32_t minLength,
                         int32_t maxLength, int32_t format, int32_t checkKind) noexcept {
  if (length == nullptr || !argsValid(minLength, maxLength, format, checkKind)) {
    return sSetError(stream, QUIL_ERROR_INTERNAL);
  }
  // Clears the start of the buffer so that an early return doesn't leave old data there; maxLength
  // must not exceed the buffer's real size.
  if (buffer != nullptr) memset(buffer, 0, static_cast<size_t>(maxLength < 16 ? maxLength : 16));
  *length = 0;

  int32_t valueLength = format == INTEGER_FORMAT_32 ? readUint32(stream) : readUint16(stream);
  if (statusError(valueLength)) return valueLength;
  // Rounds bits up to whole bytes: 1023 bits give (1023 + 7) / 8 = 128.
  if (format == INTEGER_FORMAT_16UBITS) valueLength = (valueLength + 7) / 8;
  // Must precede the range test, which would turn this result into latched bad data. No value byte
  // has been consumed yet.
  if (isInsecureLength(checkKind, valueLength)) return QUIL_ERROR_NOSECURE;
  // Room for one or two zero bytes in front of the magnitude.
  if (valueLength < minLength || valueLength > maxLength + 2) {
    return sSetError(stream, QUIL_ERROR_BADDATA);
  }
  if (format == INTEGER_FORMAT_32) {
    // RFC 4251 section 5: mpints are two's complement; a set top bit is a negative number.
    const int32_t first = sPeek(stream);
    if (statusError(first)) return first;
    if (first & 0x80) return sSetError(stream, QUIL_ERROR_BADDATA);
  }
  // Peeking leaves the first non-zero byte unread for the final read. An all-zero value runs down
  // to length 0, which the range test below refuses because minLength is at least 1.
  for (int32_t i = 0; valueLength > 0 && i <= maxLength + 2; i++) {
    const int32_t ch = sPeek(stream);
    if (statusError(ch)) return ch;
    if (ch != 0) break;
    const int32_t skipped = sgetc(stream);
    if (statusError(skipped)) return skipped;
    valueLength--;
  }
  // Tests the stripped length: under the PKC kind, 127 declared bytes with two leading zeros leave
  // 125, which is insecure.
  if (isInsecureLength(checkKind, valueLength)) return QUIL_ERROR_NOSECURE;
  if (valueLength < minLength || valueLength > maxLength) {
    return sSetError(stream, QUIL_ERROR_BADDATA);
  }
  // A null buffer still consumes the value and reports its length, so on success the stream stands
  // after the integer either way.
  const int32_t status = buffer != nullptr ? sread(stream, buffer, valueLength)
                                           : sSkip(stream, valueLength, kMaxSkipLength);
  if (statusError(status)) return status;
  *length = valueLength;
  return QUIL_OK;
}

int32_t readInteger16U(Stream* stream, void* buffer, int32_t* length, int32_t minLength,
                       int32_t maxLength) noexcept {
  return readIntegerValue(stream, static_cast<uint8_t*>(buffer), length, minLength, maxLength,
                          INTEGER_FORMAT_16U, KEYSIZE_CHECK_NONE);
}

int32_t readInteger16Ubits(Stream* stream, void* buffer, int32_t* length, int32_t minLength,
                           int32_t maxLength) noexcept {
  return readIntegerValue(stream, static_cast<uint8_t*>(buffer), length, minLength, maxLength,
                          INTEGER_FORMAT_16UBITS, KEYSIZE_CHECK_NONE);
}

int32_t readInteger32(Stream* stream, void* buffer, int32_t* length, int32_t minLength,
                      int32_t maxLength) noexcept {
  return readIntegerValue(stream, static_cast<uint8_t*>(buffer), length, minLength, maxLength,
                          INTEGER_FORMAT_32, KEYSIZE_CHECK_NONE);
}

int32_t readInteger16UChecked(Stream* stream, void* buffer, int32_t* length, int32_t minLength,
                              int32_t maxLength) noexcept {
  return readIntegerValue(stream, static_cast<uint8_t*>(buffer), length, minLength, maxLength,
                          INTEGER_FORMAT_16U, KEYSIZE_CHECK_PKC);
}

int32_t readInteger32Checked(Stream* stream, void* buffer, int32_t* length, int32_t minLength,
                             int32_t maxLength) noexcept {
  // Only this exact pair of bounds selects the point check; other bounds get the PKC check, which
  // needs a minimum of 63 or more.
  const bool eccPoint = minLength == MIN_PKCSIZE_ECCPOINT && maxLength == MAX_PKCSIZE_ECCPOINT;
  return readIntegerValue(stream, static_cast<uint8_t*>(buffer), length, minLength, maxLength,
                          INTEGER_FORMAT_32, eccPoint ? KEYSIZE_CHECK_ECC : KEYSIZE_CHECK_PKC);
}

}  // namespace qv
