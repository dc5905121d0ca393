// Serial numbers as INTEGER content with their sign: reading with BER's redundant padding
// dropped, comparing, and writing the content back unchanged.
#include <cstring>

#include "certificates/entries_internal.h"
#include "encodings/asn1.h"

namespace qv {

// Trims, compares, reads and writes serial numbers held as signed INTEGER content bytes.
// serialMinimalOffset counts leading bytes that only repeat the sign and stops before the last
// byte, so 00 00 85 gives 1 and a lone 00 gives 0. serialsEqual applies it to both sides,
// readSerialContent makes the same cut while streaming, and writeSerialContent trims nothing, so
// padding passed to it goes out as it stands.
int32_t serialMinimalOffset(const uint8_t* content, int32_t length) noexcept {
  if (content == nullptr || length < 1) return 0;
  int32_t offset = 0;
  // 00 before a byte with its top bit clear, or FF before one with it set, adds nothing.
  while (offset < length - 1 && offset < MAX_INTLENGTH_SHORT &&
         ((content[offset] == 0x00 && content[offset + 1] < 0x80) ||
          (content[offset] == 0xFF && content[offset + 1] >= 0x80))) {
    offset++;
  }
  return offset;
}

// The sign byte counts: 00 00 85 equals 00 85, but 85 alone is a negative number and differs.
// Null, empty or overlong input is unequal, even to itself.
bool serialsEqual(const uint8_t* serial1, int32_t length1, const uint8_t* serial2,
                  int32_t length2) noexcept {
  if (serial1 == nullptr || serial2 == nullptr || length1 < 1 || length2 < 1 ||
      length1 > MAX_INTLENGTH_SHORT || length2 > MAX_INTLENGTH_SHORT) {
    return false;
  }
  const int32_t offset1 = serialMinimalOffset(serial1, length1);
  const int32_t offset2 = serialMinimalOffset(serial2, length2);
  if (length1 - offset1 != length2 - offset2) return false;
  return std::memcmp(serial1 + offset1, serial2 + offset2,
                     static_cast<size_t>(length1 - offset1)) == 0;
}

int32_t readSerialContent(Stream* stream, uint8_t* buffer, int32_t bufferMaxLength,
                          int32_t* length, int32_t tag) noexcept {
  if (buffer == nullptr || length == nullptr || bufferMaxLength < 1 ||
      bufferMaxLength > MAX_INTLENGTH_SHORT) {
    return QUIL_ERROR_INTERNAL;
  }
  *length = 0;
  int32_t contentLength = 0;
  const int32_t tagByte = (tag == TAG_DEFAULT) ? BER_INTEGER : makeCtagPrimitive(tag);
  int32_t status = readGenericHoleExt(stream, &contentLength, 0, tagByte, LENGTH_ZERO_ALLOWED);
  if (statusError(status)) return status;
  if (contentLength == 0) {
    // An empty INTEGER is read as zero.
    buffer[0] = 0;
    *length = 1;
    return QUIL_OK;
  }
  int32_t first = sgetc(stream);
  if (statusError(first)) return first;
  contentLength--;
  // Peeking leaves the next byte in the stream until the current one proves redundant. With FF FF
  // 80, first ends as 80 and contentLength falls from 2 to 0, leaving a single byte.
  for (int32_t i = 0; contentLength > 0 && i < MAX_INTLENGTH_SHORT; i++) {
    const int32_t next = sPeek(stream);
    if (statusError(next)) return next;
    if (!((first == 0x00 && next < 0x80) || (first == 0xFF && next >= 0x80))) break;
    first = sgetc(stream);
    contentLength--;
  }
  // contentLength no longer counts first, hence the + 1. Checking after the trim lets a padded
  // value fit a buffer that its raw length would exceed.
  if (contentLength + 1 > bufferMaxLength) return sSetError(stream, QUIL_ERROR_OVERFLOW);
  buffer[0] = static_cast<uint8_t>(first);
  if (contentLength > 0) {
    status = sread(stream, buffer + 1, contentLength);
    if (statusError(status)) return status;
  }
  *length = contentLength + 1;
  return QUIL_OK;
}

// Takes the same untrimmed length as writeSerialContent: 128 content bytes give 131 with tag and
// length.
int32_t sizeofSerial(int32_t length) noexcept { return sizeofObject(length); }

int32_t writeSerialContent(Stream* stream, const uint8_t* content, int32_t length) noexcept {
  if (content == nullptr || length < 1 || length > MAX_INTLENGTH_SHORT) {
    return sSetError(stream, QUIL_ERROR_INTERNAL);
  }
  int32_t status = sputc(stream, BER_INTEGER);
  if (statusOK(status)) status = writeLength(stream, length);
  if (statusOK(status)) status = swrite(stream, content, length);
  return status;
}

}  // namespace qv
