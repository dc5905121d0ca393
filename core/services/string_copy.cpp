/*
 * Bounded copy and append that leave dest NUL-terminated whenever it has at least one byte; text
 * that doesn't fit is cut without notice, as every path returns 1.
 */
#include "core/services/services.h"

namespace qv {

int32_t strlcpy_s(char* dest, int32_t destSize, const char* source) noexcept {
  if (dest == nullptr || destSize < 1) {
    return 1;
  }
  int32_t i = 0;
  if (source != nullptr) {
    // The last byte is kept for the NUL: with destSize 4, "abcdef" becomes "abc". A null source
    // leaves i at 0, giving an empty string.
    for (; i < destSize - 1 && i < FAILSAFE_ITERATIONS_LARGE && source[i] != '\0'; i++) {
      dest[i] = source[i];
    }
  }
  dest[i] = '\0';
  return 1;
}

int32_t strlcat_s(char* dest, int32_t destSize, const char* source) noexcept {
  if (dest == nullptr || destSize < 1) {
    return 1;
  }
  int32_t end = 0;
  while (end < destSize && end < FAILSAFE_ITERATIONS_LARGE && dest[end] != '\0') {
    end++;
  }
  if (end >= destSize || end >= FAILSAFE_ITERATIONS_LARGE) {
    dest[destSize - 1] = '\0';  // no terminator within the buffer
    return 1;
  }
  if (source != nullptr) {
    for (int32_t i = 0; end < destSize - 1 && i < FAILSAFE_ITERATIONS_LARGE && source[i] != '\0';
         i++) {
      dest[end++] = source[i];
    }
  }
  dest[end] = '\0';
  return 1;
}

}  // namespace qv
