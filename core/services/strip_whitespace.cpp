/*
 * Trims blanks from both ends of a text, and NULs from its tail, without copying: start points
 * into the caller's text and the return value is the trimmed length.
 */
#include "core/services/services.h"
#include "core/services/string_rules.h"

namespace qv {

using string_rules::isBlank;

int32_t strStripWhitespace(const char** start, const char* text, int32_t length) noexcept {
  if (start == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  *start = nullptr;
  if (!string_rules::isValidText(text, length)) {
    return QUIL_ERROR_INTERNAL;
  }
  int32_t first = 0;
  while (first < length && isBlank(text[first])) {
    first++;
  }
  if (first >= length) {
    return -1;
  }
  int32_t end = length;
  // For a blank, "ab", a blank and a NUL (length 5), first is 1 and end drops to 3, giving 2.
  while (end > first && (isBlank(text[end - 1]) || text[end - 1] == '\0')) {
    end--;
  }
  if (end <= first) {
    return -1;  // blanks and NULs only
  }
  *start = text + first;
  return end - first;
}

}  // namespace qv
