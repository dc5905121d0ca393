/*
 * Screens the pointers, lengths and strings that callers pass to the exports before anything uses
 * them. Every pointer check first applies the address floor, then asks the platform layer whether
 * the bytes can be read or written. Strings are measured by one page-wise scan, which both the
 * length check and the trim call, each measuring the text afresh. Trimming yields a pointer and
 * length within the caller's own text, so that text must outlive the result.
 */
#include "core/api/arg_checks.h"

#include <cstring>

#include "core/services/services.h"
#include "platform/platform.h"

namespace qv {
namespace {

// Null fails too: 0xFFFF is still refused and 0x10000 is the first address accepted.
[[nodiscard]] bool isAbovePointerFloor(const void* pointer) noexcept {
  return reinterpret_cast<uintptr_t>(pointer) > MIN_POINTER_VALUE;
}

// strlen for caller text that may run into unmapped memory: each page is probed before it is
// read. -1 when the text isn't terminated within maxLength characters or can't be read.
[[nodiscard]] int32_t probedStringLength(const char* text, int32_t maxLength) noexcept {
  const uintptr_t pageSize = static_cast<uintptr_t>(platform::pageSize());
  if (pageSize == 0) return -1;
  int32_t length = 0;
  // Inclusive, so that a text of exactly maxLength characters still has its terminator found at
  // index maxLength.
  while (length <= maxLength) {
    const uintptr_t address = reinterpret_cast<uintptr_t>(text + length);
    // With 4096-byte pages, a text at 0x1FF0 and maxLength 1023, the first chunk is 16 bytes, up
    // to the page end. The next starts on the page boundary with 1008 bytes left to scan.
    const int32_t pageRemaining = static_cast<int32_t>(pageSize - address % pageSize);
    const int32_t chunk = pageRemaining < maxLength + 1 - length ? pageRemaining
                                                                  : maxLength + 1 - length;
    if (!platform::isReadPtrValid(text + length, static_cast<size_t>(chunk))) return -1;
    const void* end = std::memchr(text + length, '\0', static_cast<size_t>(chunk));
    if (end != nullptr) return length + static_cast<int32_t>(static_cast<const char*>(end) -
                                                             (text + length));
    length += chunk;
  }
  return -1;
}

}  // namespace

bool isReadableBuffer(const void* data, int32_t length) noexcept {
  // The length is tested first, as a negative one would turn into a huge size_t in the cast.
  return length >= 1 && isAbovePointerFloor(data) &&
         platform::isReadPtrValid(data, static_cast<size_t>(length));
}

bool isWritableBuffer(void* data, int32_t length) noexcept {
  return length >= 1 && isAbovePointerFloor(data) &&
         platform::isWritePtrValid(data, static_cast<size_t>(length));
}

bool isAttributeStringLength(int32_t attribute, int32_t length) noexcept {
  // Returns either way, so the general range never applies to this attribute and a length between
  // two record sizes fails.
  if (attribute == QUIL_ATTR_CTX_KEY_COMPONENTS) {
    return length == static_cast<int32_t>(sizeof(RsaKeyComponents)) ||
           length == static_cast<int32_t>(sizeof(DlpKeyComponents)) ||
           length == static_cast<int32_t>(sizeof(EccKeyComponents));
  }
  return isInRange(length, 1, API_STRING_MAX);
}

bool checkOutputPointer(int* pointer, int initialValue) noexcept {
  // Nothing is written unless this passes.
  if (!isWritableBuffer(pointer, static_cast<int32_t>(sizeof(int)))) return false;
  *pointer = initialValue;
  return true;
}

StringCheck checkInputString(const char* text, int32_t minLength, int32_t maxLength) noexcept {
  // The scan probes every page before it reads it, so no text can run it into unmapped memory.
  if (!isAbovePointerFloor(text)) return StringCheck::badString;
  const int32_t length = probedStringLength(text, maxLength);
  // A failed scan gives -1, which falls below any minLength of 0 or more.
  return isInRange(length, minLength, maxLength) ? StringCheck::ok : StringCheck::badString;
}

StringCheck trimInputString(const char* text, const char** trimmed,
                            int32_t* trimmedLength) noexcept {
  *trimmed = nullptr;
  *trimmedLength = 0;
  if (!isAbovePointerFloor(text)) return StringCheck::badString;
  const int32_t length = probedStringLength(text, API_STRING_MAX);
  // Empty text counts as bad, not blank; blank is kept for text that holds only whitespace.
  if (length < 1) return StringCheck::badString;
  const int32_t remaining = strStripWhitespace(trimmed, text, length);
  // The pointer is reset because the strip call may have set it, so a blank result never carries
  // one.
  if (remaining < 1 || *trimmed == nullptr) {
    *trimmed = nullptr;
    return StringCheck::blank;
  }
  *trimmedLength = remaining;
  return StringCheck::ok;
}

StringCheck trimInputString(const char* text, TrimmedString* trimmed) noexcept {
  return trimInputString(text, &trimmed->text, &trimmed->length);
}

bool takeInputString(const char* text, TrimmedString* trimmed) noexcept {
  // The minimum of 2 applies before trimming: " a" passes and comes out with length 1. If this
  // first check fails, trimmed is left unwritten.
  return checkInputString(text, 2, API_STRING_MAX) == StringCheck::ok &&
         trimInputString(text, trimmed) == StringCheck::ok;
}

}  // namespace qv
