/*
 * Writes a short hex preview of a block of data: its first four bytes, three dots, then its last
 * four.
 */
#include <cstdio>
#include <cstring>

#include "core/errors/error_info.h"

namespace qv {

namespace {

constexpr int32_t MIN_FINGERPRINT_BUFFER = 32;
constexpr int32_t MAX_FINGERPRINT_BUFFER = 16384;
constexpr int32_t MIN_FINGERPRINT_DATA = 8;
constexpr int32_t MAX_FINGERPRINT_DATA = 16384;

}  // namespace

void formatFingerprint(char* buffer, int32_t bufferSize, const void* data,
                       int32_t dataLength) noexcept {
  // Out-of-range arguments leave the buffer untouched, so a caller must not print it without
  // filling it first.
  if (buffer == nullptr || data == nullptr || bufferSize < MIN_FINGERPRINT_BUFFER ||
      bufferSize > MAX_FINGERPRINT_BUFFER || dataLength < MIN_FINGERPRINT_DATA ||
      dataLength > MAX_FINGERPRINT_DATA) {
    return;
  }
  std::memset(buffer, 0, static_cast<size_t>(bufferSize));
  const auto* bytes = static_cast<const unsigned char*>(data);
  // With the minimum of 8 bytes the tail starts at byte 4, so head and tail never overlap.
  const unsigned char* tail = bytes + dataLength - 4;
  // 25 characters and the terminator: fits the smallest buffer.
  std::snprintf(buffer, static_cast<size_t>(bufferSize),
                "%02X %02X %02X %02X...%02X %02X %02X %02X", bytes[0], bytes[1], bytes[2], bytes[3],
                tail[0], tail[1], tail[2], tail[3]);
}

}  // namespace qv
