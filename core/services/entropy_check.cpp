// Plausibility tests for key and password material: they catch text typed as a key, ramps and
// repeated patterns, not weak randomness.
#include <cstdlib>

#include "core/services/services.h"

namespace qv {

namespace {

constexpr int32_t MIN_ENTROPY_LENGTH = 8;
constexpr int32_t MAX_SCANNED = FAILSAFE_ITERATIONS_MED;

bool isAlphanumeric(unsigned char ch) noexcept {
  return (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z');
}

bool isNontrivial(const unsigned char* bytes, int32_t length) noexcept {
  const int32_t scanned = (length < MAX_SCANNED) ? length : MAX_SCANNED;
  int32_t i = 0;
  while (i < scanned && isAlphanumeric(bytes[i])) {
    i++;
  }
  if (i >= scanned) {
    return false;  // letters and digits only: typed text
  }
  const int32_t pairs = (length - 1 < MAX_SCANNED) ? length - 1 : MAX_SCANNED;
  for (int32_t pair = 0; pair < pairs; pair++) {
    if (std::abs(static_cast<int>(bytes[pair]) - static_cast<int>(bytes[pair + 1])) > 8) {
      return true;
    }
  }
  return false;
}

// Counts the 2-bit groups: too few or too many one bits, or a group value that hardly occurs,
// marks a pattern.
bool hasBitPairSpread(const unsigned char* bytes, int32_t length) noexcept {
  if (length >= MAX_SCANNED) {
    return false;
  }
  int32_t counts[4] = {0, 0, 0, 0};
  for (int32_t i = 0; i < length; i++) {
    const unsigned char byte = bytes[i];
    counts[byte & 3]++;
    counts[(byte >> 2) & 3]++;
    counts[(byte >> 4) & 3]++;
    counts[(byte >> 6) & 3]++;
  }
  const int32_t oneBits = counts[1] + counts[2] + 2 * counts[3];
  if (oneBits < 2 * length || oneBits > 6 * length) {
    return false;
  }
  const int32_t half = length / 2;
  const int32_t slack = (length < 16) ? 1 : 0;
  for (const int32_t count : counts) {
    if (count + slack < half) {
      return false;
    }
  }
  return true;
}

bool isValidKeyData(const void* data, int32_t length) noexcept {
  return data != nullptr && length >= MIN_ENTROPY_LENGTH && length <= MAX_INTLENGTH_SHORT;
}

}  // namespace

int32_t checkNontrivialKey(const void* data, int32_t dataLength) noexcept {
  if (!isValidKeyData(data, dataLength)) {
    return FALSE_WORD;
  }
  return isNontrivial(static_cast<const unsigned char*>(data), dataLength) ? TRUE_WORD : FALSE_WORD;
}

int32_t checkEntropy(const void* data, int32_t dataLength) noexcept {
  if (checkNontrivialKey(data, dataLength) != TRUE_WORD) {
    return FALSE_WORD;
  }
  return hasBitPairSpread(static_cast<const unsigned char*>(data), dataLength) ? TRUE_WORD
                                                                               : FALSE_WORD;
}

}  // namespace qv
