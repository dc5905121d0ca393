// Explicit UTF-8 <-> UTF-16 conversion, independent of the locale (a Windows wchar_t is a UTF-16
// code unit; a Linux one is not, so wchar_t and mbstowcs are never used for it).
#include <cstdint>

#include "platform/platform.h"

namespace qv::platform {

namespace {

// Converts between UTF-8 and UTF-16 one code point at a time, checking strictly: malformed input
// or a buffer too small ends the whole conversion with -1. decodeUtf8 does the checking for one
// direction, while utf16ToUtf8 pairs surrogates and encodes in its own loop. Lengths are counted
// in units, zeros in the input are ordinary characters, and no terminator is added.
constexpr char32_t MAX_CODE_POINT = 0x10FFFF;

bool isSurrogate(char32_t value) noexcept { return value >= 0xD800 && value <= 0xDFFF; }

// Decodes one code point at source[*position], or returns false for malformed input.
bool decodeUtf8(const unsigned char* source, int32_t length, int32_t* position,
                char32_t* codePoint) noexcept {
  // The caller guarantees *position < length. On failure *position and *codePoint stay untouched.
  const unsigned char lead = source[*position];
  int32_t extra = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    *codePoint = lead;
    *position += 1;
    return true;
  }
  // The lead byte gives the number of continuation bytes, its own payload bits and the smallest
  // value that needs this length. C0 and C1 are left out because they could only encode values
  // below 0x80.
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1;
    value = lead & 0x1F;
    minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2;
    value = lead & 0x0F;
    minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3;
    value = lead & 0x07;
    minimum = 0x10000;
  } else {
    return false;  // stray continuation byte, overlong two-byte lead, or beyond U+10FFFF
  }
  // Checked before any continuation byte is read: at position 3 of 5 bytes, a lead wanting 2 more
  // finds only 1.
  if (extra > length - *position - 1) {
    return false;
  }
  for (int32_t i = 1; i <= extra; i++) {
    const unsigned char next = source[*position + i];
    if ((next & 0xC0) != 0x80) {
      return false;
    }
    // Each continuation byte adds six bits: E2 82 AC goes from 2 to 0x82 to 0x20AC.
    value = (value << 6) | (next & 0x3F);
  }
  // Catches what the lead byte alone doesn't show: E0 80 80 is an overlong 0, ED A0 80 is the
  // surrogate D800, and F4 90 80 80 is 0x110000.
  if (value < minimum || value > MAX_CODE_POINT || isSurrogate(value)) {
    return false;
  }
  *codePoint = value;
  *position += extra + 1;
  return true;
}

}  // namespace

// Returns the number of units written or, when only counting, needed. Counting validates the input
// as well, so a first call can size the buffer for a second. After -1 the buffer may already hold
// the characters before the failure.
int32_t utf8ToUtf16(char16_t* dest, int32_t destSize, const char* source,
                    int32_t sourceLength) noexcept {
  // No buffer and size 0: only count the units.
  const bool countOnly = dest == nullptr && destSize == 0;
  if ((dest == nullptr && !countOnly) || source == nullptr || destSize < 0 || sourceLength < 0) {
    return -1;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(source);
  int32_t in = 0;
  int32_t out = 0;
  while (in < sourceLength) {
    char32_t codePoint = 0;
    if (!decodeUtf8(bytes, sourceLength, &in, &codePoint)) {
      return -1;
    }
    if (countOnly) {
      out += (codePoint < 0x10000) ? 1 : 2;
    } else if (codePoint < 0x10000) {
      if (out >= destSize) {
        return -1;
      }
      dest[out++] = static_cast<char16_t>(codePoint);
    } else {
      // Both halves must fit, so that a pair is never split at the end of the buffer.
      if (out + 1 >= destSize) {
        return -1;
      }
      // The 20 bits above 0x10000 are shared out, ten to each half: U+1F600 leaves 0xF600, which
      // gives D83D and DE00.
      const char32_t offset = codePoint - 0x10000;
      dest[out++] = static_cast<char16_t>(0xD800 + (offset >> 10));
      dest[out++] = static_cast<char16_t>(0xDC00 + (offset & 0x3FF));
    }
  }
  return out;
}

// Has no counting mode: a null dest is refused even with size 0. Three bytes per unit are always
// enough, since a surrogate pair takes four bytes for its two units.
int32_t utf16ToUtf8(char* dest, int32_t destSize, const char16_t* source,
                    int32_t sourceLength) noexcept {
  if (dest == nullptr || source == nullptr || destSize < 0 || sourceLength < 0) {
    return -1;
  }
  int32_t in = 0;
  int32_t out = 0;
  while (in < sourceLength) {
    char32_t codePoint = source[in++];
    if (codePoint >= 0xDC00 && codePoint <= 0xDFFF) {
      return -1;  // a low surrogate without its high one
    }
    if (codePoint >= 0xD800 && codePoint <= 0xDBFF) {
      // A high surrogate at the very end, or followed by anything but a low one, is malformed; the
      // length test comes first so that source[in] exists.
      if (in >= sourceLength || source[in] < 0xDC00 || source[in] > 0xDFFF) {
        return -1;
      }
      // Undoes the split: D83D and DE00 give 0x10000 + 0xF400 + 0x200, which is 0x1F600.
      codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (source[in++] - 0xDC00);
    }
    unsigned char encoded[4];
    int32_t count = 0;
    if (codePoint < 0x80) {
      encoded[count++] = static_cast<unsigned char>(codePoint);
    } else if (codePoint < 0x800) {
      encoded[count++] = static_cast<unsigned char>(0xC0 | (codePoint >> 6));
      encoded[count++] = static_cast<unsigned char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
      encoded[count++] = static_cast<unsigned char>(0xE0 | (codePoint >> 12));
      encoded[count++] = static_cast<unsigned char>(0x80 | ((codePoint >> 6) & 0x3F));
      encoded[count++] = static_cast<unsigned char>(0x80 | (codePoint & 0x3F));
    } else {
      // U+1F600 becomes F0 9F 98 80.
      encoded[count++] = static_cast<unsigned char>(0xF0 | (codePoint >> 18));
      encoded[count++] = static_cast<unsigned char>(0x80 | ((codePoint >> 12) & 0x3F));
      encoded[count++] = static_cast<unsigned char>(0x80 | ((codePoint >> 6) & 0x3F));
      encoded[count++] = static_cast<unsigned char>(0x80 | (codePoint & 0x3F));
    }
    // The encoded character goes out whole or not at all. Comparing with the room left avoids a
    // sum that could overflow.
    if (count > destSize - out) {
      return -1;
    }
    for (int32_t i = 0; i < count; i++) {
      dest[out++] = static_cast<char>(encoded[i]);
    }
  }
  return out;
}

}  // namespace qv::platform
