// Preparing caller or peer text for an error message.
#include <cstring>

#include "core/services/services.h"
#include "core/services/string_rules.h"

namespace qv {

using namespace string_rules;

namespace {

constexpr char SANITISE_ERROR_TEXT[] = "(Internal error)";
constexpr char TRUNCATION_MARK[] = "[...]";
constexpr int32_t TRUNCATION_MARK_LENGTH = sizeof(TRUNCATION_MARK) - 1;
constexpr int32_t MIN_MARKED_SIZE = 9;  // room for at least three characters and the mark

}  // namespace

// Bad arguments give FALSE_WORD too, so a caller can't tell them from an unprintable character.
int32_t strIsPrintable(const char* text, int32_t length) noexcept {
  if (!isValidText(text, length)) {
    return FALSE_WORD;
  }
  for (int32_t i = 0; i < length; i++) {
    if (!isPrintableAscii(static_cast<unsigned char>(text[i]))) {
      return FALSE_WORD;
    }
  }
  return TRUE_WORD;
}

// Works in place, but bad arguments return a constant text and leave the buffer alone, so callers
// must use the returned pointer and not their own buffer.
const char* sanitiseString(char* string, int32_t stringMaxLength, int32_t stringLength) noexcept {
  if (string == nullptr || stringMaxLength < 1 || stringMaxLength > MAX_INTLENGTH_SHORT ||
      stringLength < 1 || stringLength > MAX_INTLENGTH_SHORT) {
    return SANITISE_ERROR_TEXT;
  }
  // stringLength may exceed the buffer when the text was longer; only bytes inside the buffer are
  // touched.
  const int32_t checked = (stringLength < stringMaxLength) ? stringLength : stringMaxLength;
  for (int32_t i = 0; i < checked; i++) {
    if (!isPrintableAscii(static_cast<unsigned char>(string[i]))) {
      string[i] = '.';
    }
  }
  if (stringLength < stringMaxLength) {
    string[stringLength] = '\0';
  } else if (stringMaxLength >= MIN_MARKED_SIZE) {
    // With stringMaxLength 16 the mark fills indexes 10 to 14 and the NUL index 15, leaving ten
    // characters of text.
    std::memcpy(string + stringMaxLength - 1 - TRUNCATION_MARK_LENGTH, TRUNCATION_MARK,
                TRUNCATION_MARK_LENGTH);
    string[stringMaxLength - 1] = '\0';
  } else {
    // Too small for the mark: the last byte just gives way to the NUL.
    string[stringMaxLength - 1] = '\0';
  }
  return string;
}

}  // namespace qv
