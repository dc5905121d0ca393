// Strings with a 32-bit length (RFC 4251 section 5 "string") and skipped length-prefixed blobs.
#include <cstring>

#include "encodings/encodings.h"

namespace qv {
namespace {

// Reads, skips and writes fields that carry their byte length in front. The three buffer readers
// share readString and differ only in whether an empty string is accepted and whether the length
// prefix is kept in the output. The output is cleared before the first read and again if the
// payload read fails, so a failed read reports length zero. The two skippers pass their length, or
// its error, through skipLength.
constexpr int32_t kRawMinBufferSize = UINT32_SIZE + 1;

void clearOutput(void* buffer, int32_t bufferSize, int32_t* length) noexcept {
  memset(buffer, 0, static_cast<size_t>(bufferSize < 16 ? bufferSize : 16));
  *length = 0;
}

// Shared by the string readers: keepPrefix leaves the 4-byte length in front of the string.
[[nodiscard]] int32_t readString(Stream* stream, void* buffer, int32_t bufferSize, int32_t* length,
                                 bool allowEmpty, bool keepPrefix) noexcept {
  // Keeping the prefix takes its four bytes plus room for at least one payload byte.
  const int32_t minBufferSize = keepPrefix ? kRawMinBufferSize : 1;
  if (buffer == nullptr || length == nullptr || bufferSize < minBufferSize ||
      bufferSize > MAX_INTLENGTH_SHORT) {
    return sSetError(stream, QUIL_ERROR_INTERNAL);
  }
  clearOutput(buffer, bufferSize, length);
  const int32_t stringLength = readUint32(stream);
  if (statusError(stringLength)) return stringLength;
  if (stringLength == 0) {
    // An empty string is valid SSH but almost never a valid field: only the Opt form takes it.
    return allowEmpty ? QUIL_OK : sSetError(stream, QUIL_ERROR_BADDATA);
  }
  const int32_t prefixLength = keepPrefix ? UINT32_SIZE : 0;
  // The prefix is subtracted from the room available: a 64-byte buffer takes a 64-byte string, but
  // only 60 bytes when the prefix is kept.
  if (stringLength > MAX_INTLENGTH_SHORT || stringLength > bufferSize - prefixLength) {
    return sSetError(stream, QUIL_ERROR_BADDATA);
  }
  uint8_t* bytes = static_cast<uint8_t*>(buffer);
  if (keepPrefix) {
    // Rebuilds the prefix that readUint32 consumed. The two zeros rely on MAX_INTLENGTH_SHORT
    // being below 65536; a length of 300 becomes 00 00 01 2C and *length ends up as 304.
    bytes[0] = 0;
    bytes[1] = 0;
    bytes[2] = static_cast<uint8_t>(stringLength >> 8);
    bytes[3] = static_cast<uint8_t>(stringLength);
  }
  const int32_t status = sread(stream, bytes + prefixLength, stringLength);
  if (statusError(status)) {
    clearOutput(buffer, bufferSize, length);
    return status;
  }
  *length = prefixLength + stringLength;
  return QUIL_OK;
}

[[nodiscard]] int32_t skipLength(Stream* stream, int32_t skipBytes) noexcept {
  // skipBytes may be an error status from the length read, which is handed back unchanged; an
  // empty blob needs no skip.
  if (statusError(skipBytes) || skipBytes == 0) return skipBytes;
  if (skipBytes > MAX_INTLENGTH_SHORT) return sSetError(stream, QUIL_ERROR_BADDATA);
  return sSkip(stream, skipBytes, MAX_INTLENGTH_SHORT);
}

}  // namespace

int32_t readString32(Stream* stream, void* buffer, int32_t bufferSize, int32_t* length) noexcept {
  return readString(stream, buffer, bufferSize, length, false, false);
}

int32_t readString32Opt(Stream* stream, void* buffer, int32_t bufferSize,
                        int32_t* length) noexcept {
  return readString(stream, buffer, bufferSize, length, true, false);
}

int32_t readRawObject32(Stream* stream, void* buffer, int32_t bufferSize,
                        int32_t* length) noexcept {
  return readString(stream, buffer, bufferSize, length, false, true);
}

int32_t readUniversal16(Stream* stream) noexcept { return skipLength(stream, readUint16(stream)); }

int32_t readUniversal32(Stream* stream) noexcept { return skipLength(stream, readUint32(stream)); }

int32_t writeString32(Stream* stream, const void* data, int32_t length) noexcept {
  // Empty strings are refused, matching readString32 rather than readString32Opt.
  if (data == nullptr || length < 1 || length > MAX_INTLENGTH) {
    return sSetError(stream, QUIL_ERROR_INTERNAL);
  }
  const int32_t status = writeUint32(stream, length);
  if (statusError(status)) return status;
  return swrite(stream, data, length);
}

}  // namespace qv
