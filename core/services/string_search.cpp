// Searching and skipping within a text of known length. ASCII rules whatever the locale.
#include "core/services/services.h"
#include "core/services/string_rules.h"

namespace qv {

using namespace string_rules;

// The length, not a terminator, ends the scan, so findCh 0 finds an embedded NUL.
int32_t strFindCh(const char* text, int32_t length, int32_t findCh) noexcept {
  if (!isValidText(text, length) || findCh < 0 || findCh > 127) {
    return QUIL_ERROR_INTERNAL;
  }
  for (int32_t i = 0; i < length; i++) {
    if (static_cast<unsigned char>(text[i]) == findCh) {
      return i;
    }
  }
  return -1;
}

int32_t strFindStr(const char* text, int32_t length, const char* findString,
                   int32_t findStringLength) noexcept {
  // The first byte sought must be ASCII; later bytes may have any value, and those outside a-z and
  // A-Z must match exactly.
  if (!isValidText(text, length) || !isValidText(findString, findStringLength) ||
      toUpperAscii(static_cast<unsigned char>(findString[0])) >= 128) {
    return QUIL_ERROR_INTERNAL;
  }
  // With length 10 and findStringLength 4 the last start is 6, so start + matched stays within
  // index 9. A longer findString makes this negative and the loop never runs.
  const int32_t lastStart = length - findStringLength;
  for (int32_t start = 0; start <= lastStart; start++) {
    int32_t matched = 0;
    while (matched < findStringLength &&
           toUpperAscii(static_cast<unsigned char>(text[start + matched])) ==
               toUpperAscii(static_cast<unsigned char>(findString[matched]))) {
      matched++;
    }
    if (matched == findStringLength) {
      return start;
    }
  }
  return -1;
}

int32_t strSkipWhitespace(const char* text, int32_t length) noexcept {
  if (!isValidText(text, length)) {
    return QUIL_ERROR_INTERNAL;
  }
  for (int32_t i = 0; i < length; i++) {
    if (!isBlank(text[i])) {
      return i;
    }
  }
  return -1;
}

int32_t strSkipNonWhitespace(const char* text, int32_t length) noexcept {
  if (!isValidText(text, length)) {
    return QUIL_ERROR_INTERNAL;
  }
  // No word starts here, which is -1; a word that runs to the end returns length instead, so "ab"
  // gives 2 just as "ab cd" does.
  if (isBlank(text[0])) {
    return -1;
  }
  for (int32_t i = 1; i < length; i++) {
    if (isBlank(text[i])) {
      return i;
    }
  }
  return length;
}

int32_t strExtract(const char** newStringPtr, const char* text, int32_t startOffset,
                   int32_t totalLength) noexcept {
  if (newStringPtr == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  *newStringPtr = nullptr;
  if (!isValidText(text, totalLength) || startOffset < 0 || startOffset > totalLength) {
    return QUIL_ERROR_INTERNAL;
  }
  // An offset just past the last character is valid and means nothing is left; it must be caught
  // here, since strStripWhitespace refuses length 0.
  if (startOffset == totalLength) {
    return -1;
  }
  // The result points into text, not to a copy: "a: b " with startOffset 2 gives a pointer to "b"
  // and length 1.
  return strStripWhitespace(newStringPtr, text + startOffset, totalLength - startOffset);
}

}  // namespace qv
