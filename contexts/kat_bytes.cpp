// Hex and repeated-byte data of the known-answer tables.
#include <cstring>

#include "contexts/ctx_internal.h"

namespace qv {

namespace {

[[nodiscard]] int32_t hexNibble(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Converts two digits per byte, so "0aFF" gives the bytes 10 and 255 and *length 2. *length stays
// 0 on any refusal, but a bad digit found midway leaves the bytes before it already written to
// output.
bool decodeHex(const char* hex, uint8_t* output, int32_t outputSize, int32_t* length) noexcept {
  *length = 0;
  if (hex == nullptr) return false;
  const size_t textLength = std::strlen(hex);
  if (textLength % 2 != 0 || textLength / 2 > static_cast<size_t>(outputSize)) return false;
  for (size_t i = 0; i < textLength / 2; i++) {
    const int32_t high = hexNibble(hex[2 * i]);
    const int32_t low = hexNibble(hex[2 * i + 1]);
    // hexNibble gives -1 for a non-digit, so both signs are tested before the halves are shifted
    // and joined.
    if (high < 0 || low < 0) return false;
    output[i] = static_cast<uint8_t>((high << 4) | low);
  }
  *length = static_cast<int32_t>(textLength / 2);
  return true;
}

// The first form present wins: hex, then text, then the fill byte repeated fillLength times. No
// output size is passed, so output must have room for KAT_MAX_BYTES.
bool expandKatBytes(const KatBytes& item, uint8_t* output, int32_t* length) noexcept {
  *length = 0;
  if (item.hex != nullptr) return decodeHex(item.hex, output, KAT_MAX_BYTES, length);
  if (item.text != nullptr) {
    const size_t textLength = std::strlen(item.text);
    if (textLength > static_cast<size_t>(KAT_MAX_BYTES)) return false;
    std::memcpy(output, item.text, textLength);
    *length = static_cast<int32_t>(textLength);
    return true;
  }
  if (item.fillLength < 0 || item.fillLength > KAT_MAX_BYTES) return false;
  std::memset(output, item.fill, static_cast<size_t>(item.fillLength));
  *length = item.fillLength;
  return true;
}

}  // namespace qv
