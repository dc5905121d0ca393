// Big-endian 16-, 32- and 64-bit numbers and 32-bit times (RFC 4251 section 5, RFC 5246
// section 4.4, RFC 4880 section 3.1).
#include "encodings/encodings.h"

namespace qv {

// Converts between big-endian wire bytes and native numbers. The plain readers return the value or
// an error status in the same int32_t, so a value must stay non-negative to be told apart; 32-bit
// input with its top bit set is therefore refused. Out-of-range input from the stream is reported
// as bad data, while an out-of-range argument to a writer is an internal error.
int32_t readUint16(Stream* stream) noexcept {
  uint8_t bytes[UINT16_SIZE];
  const int32_t status = sread(stream, bytes, UINT16_SIZE);
  if (statusError(status)) return status;
  return (int32_t{bytes[0]} << 8) | bytes[1];
}

namespace {

// A 32-bit value with its top bit clear, else latched BADDATA.
[[nodiscard]] int32_t readUint31(Stream* stream) noexcept {
  uint8_t bytes[UINT32_SIZE];
  const int32_t status = sread(stream, bytes, UINT32_SIZE);
  if (statusError(status)) return status;
  // Must run before the shifts: a set top bit would not fit a non-negative int32_t.
  if (bytes[0] & 0x80) return sSetError(stream, QUIL_ERROR_BADDATA);
  return (int32_t{bytes[0]} << 24) | (int32_t{bytes[1]} << 16) | (int32_t{bytes[2]} << 8) |
         bytes[3];
}

}  // namespace

int32_t readUint32(Stream* stream) noexcept {
  // Lengths and counts beyond the library's integer bound are refused, the top bit included.
  const int32_t value = readUint31(stream);
  if (statusError(value)) return value;
  if (value > MAX_INTLENGTH) return sSetError(stream, QUIL_ERROR_BADDATA);
  return value;
}

int32_t readUint32Time(Stream* stream, time_t* timeValue) noexcept {
  if (timeValue == nullptr) return sSetError(stream, QUIL_ERROR_INTERNAL);
  *timeValue = 0;
  // Uses readUint31 rather than readUint32, so the time bounds below decide the range and
  // MAX_INTLENGTH plays no part.
  const int32_t value = readUint31(stream);
  if (statusError(value)) return value;
  if (value < MIN_TIME_VALUE_READ || value > MAX_TIME_VALUE_READ) {
    return sSetError(stream, QUIL_ERROR_BADDATA);
  }
  *timeValue = value;
  return QUIL_OK;
}

int32_t writeUint16(Stream* stream, int32_t value) noexcept {
  // Checked before the casts, which would drop the high bits: 65536 would go out as 00 00.
  if (value < 0 || value > 0xFFFF) return sSetError(stream, QUIL_ERROR_INTERNAL);
  const uint8_t bytes[UINT16_SIZE] = {static_cast<uint8_t>(value >> 8),
                                      static_cast<uint8_t>(value)};
  return swrite(stream, bytes, UINT16_SIZE);
}

int32_t writeUint32(Stream* stream, int32_t value) noexcept {
  if (value < 0 || value > MAX_INTLENGTH) return sSetError(stream, QUIL_ERROR_INTERNAL);
  const uint8_t bytes[UINT32_SIZE] = {
      static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
      static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  return swrite(stream, bytes, UINT32_SIZE);
}

int32_t writeUint64(Stream* stream, int32_t value) noexcept {
  // Tested up front so that a bad value doesn't leave four zero bytes on the stream before
  // writeUint32 refuses it. A value of 300 goes out as six zero bytes, then 01 2C.
  if (value < 0 || value > MAX_INTLENGTH) return sSetError(stream, QUIL_ERROR_INTERNAL);
  const uint8_t high[UINT32_SIZE] = {0, 0, 0, 0};
  const int32_t status = swrite(stream, high, UINT32_SIZE);
  if (statusError(status)) return status;
  return writeUint32(stream, value);
}

int32_t writeUint32Time(Stream* stream, time_t timeValue) noexcept {
  // The upper bound is tested on the time_t itself, so the cast below can't cut off high bits.
  if (timeValue < MIN_TIME_VALUE_WRITE || timeValue > MAX_INTLENGTH) {
    return sSetError(stream, QUIL_ERROR_INTERNAL);
  }
  return writeUint32(stream, static_cast<int32_t>(timeValue));
}

}  // namespace qv
