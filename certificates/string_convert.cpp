// Conversion of string values between their encoded ASN.1 form and the local form kept in a
// name component: 8-bit text, or native 16-bit characters for anything beyond Latin-1.
#include <cstring>

#include "certificates/dn_internal.h"
#include "core/services/services.h"

namespace qv {

namespace {

// Translates strings in both directions between ASN.1 bytes and the local form. copyFromAsn1String
// picks a reader by tag and reports the type it found, narrowing BMPString and UTF8String to 8-bit
// text when each character allows it. copyToAsn1String goes by the string type it is given and
// does not classify the text again, so that type must fit the source. BMPString is big-endian
// while local 16-bit text is in host order, so wide characters are converted one by one. Both
// functions report a length of 0 on failure.
void clearStart(void* dest, int32_t destMaxLength) noexcept {
  std::memset(dest, 0, static_cast<size_t>(destMaxLength < 16 ? destMaxLength : 16));
}

// index counts characters, not bytes. The copy through memcpy lets dest be a byte buffer without
// char16_t alignment.
void putNative(uint8_t* dest, int32_t index, char16_t ch) noexcept {
  std::memcpy(dest + static_cast<size_t>(index) * sizeof(char16_t), &ch, sizeof(char16_t));
}

[[nodiscard]] char16_t getNative(const uint8_t* source, int32_t index) noexcept {
  char16_t ch = 0;
  std::memcpy(&ch, source + static_cast<size_t>(index) * sizeof(char16_t), sizeof(char16_t));
  return ch;
}

// Whether a character keeps its meaning as one byte of our 8-bit text, whatever string type
// that byte is later read from.
[[nodiscard]] bool isNarrowable(int32_t ch) noexcept {
  if (ch < 0x80) return (asn1CharFlag(static_cast<uint32_t>(ch)) & CHAR_IA5) != 0;
  // The upper half needs a printable low part, which is stricter than classify8bitString. 0xE9
  // gives 0x69, a letter, and narrows; 0xFC gives 0x7C, which is only IA5, and so stays 16-bit.
  return ch < 0x100 && (asn1CharFlag(static_cast<uint32_t>(ch) & 0x7F) & CHAR_PRINTABLE) != 0;
}

//   BMPString ::= [UNIVERSAL 30] IMPLICIT OCTET STRING -- UCS-2, big-endian
[[nodiscard]] int32_t copyFromBmpString(uint8_t* dest, int32_t destMaxLength, int32_t* destLength,
                                        int32_t* destStringType, const uint8_t* source,
                                        int32_t sourceLength) noexcept {
  // The caller has ruled out an empty source, so an even length also means that the first two
  // bytes exist.
  if ((sourceLength % 2) != 0) return QUIL_ERROR_BADDATA;
  const int32_t count = sourceLength / 2;
  if (count > MAX_STRING_CHARS) return QUIL_ERROR_BADDATA;
  // A nonzero first byte puts the first character at 0x100 or above, which settles the form
  // without a scan.
  bool isWide = source[0] != 0;
  bool isLatin1 = false, isIa5 = false;
  for (int32_t i = 0; i < count && !isWide; i++) {
    const int32_t ch = (source[2 * i] << 8) | source[2 * i + 1];
    // As for UTF8String: only characters whose 8-bit form reads back as the same character
    // narrow; others (controls, U+0080..U+009F, U+00FF, ...) keep the 16-bit form.
    if (!isNarrowable(ch)) {
      isWide = true;
    } else if (ch >= 0x80) {
      isLatin1 = true;
    } else if ((asn1CharFlag(static_cast<uint32_t>(ch)) & CHAR_PRINTABLE) == 0) {
      isIa5 = true;
    }
  }
  if (isWide) {
    // The wide form takes as many bytes as the source; only the byte order changes.
    if (sourceLength > destMaxLength) return QUIL_ERROR_OVERFLOW;
    for (int32_t i = 0; i < count; i++) {
      putNative(dest, i, static_cast<char16_t>((source[2 * i] << 8) | source[2 * i + 1]));
    }
    *destLength = sourceLength;
    *destStringType = ASNSTR_BMP;
    return QUIL_OK;
  }
  if (count > destMaxLength) return QUIL_ERROR_OVERFLOW;
  // Each high byte is zero here, because isNarrowable refuses anything from 0x100 up, so the low
  // bytes hold the whole text.
  for (int32_t i = 0; i < count; i++) dest[i] = source[2 * i + 1];
  *destLength = count;
  *destStringType = isLatin1 ? ASNSTR_LATIN1 : isIa5 ? ASNSTR_IA5 : ASNSTR_PRINTABLE;
  return QUIL_OK;
}

//   UTF8String ::= [UNIVERSAL 12] IMPLICIT OCTET STRING -- RFC 3629
[[nodiscard]] int32_t copyFromUtf8String(uint8_t* dest, int32_t destMaxLength, int32_t* destLength,
                                         int32_t* destStringType, const uint8_t* source,
                                         int32_t sourceLength) noexcept {
  // Characters are decoded into a buffer first, since a late one can still force the wide form on
  // all those before it.
  char16_t text[MAX_STRING_CHARS];
  int32_t count = 0;
  bool isNarrow = true, isLatin1 = false, isIa5 = false;
  for (int32_t position = 0; position < sourceLength; count++) {
    // Must come before the store below, which would otherwise run past the end of text.
    if (count >= MAX_STRING_CHARS) return QUIL_ERROR_BADDATA;
    const int32_t ch = getUTF8Char(source, sourceLength, &position);
    if (ch < 0) return QUIL_ERROR_BADDATA;
    // Nothing is lost in the cast, as getUTF8Char returns no value above 0xFFFF.
    text[count] = static_cast<char16_t>(ch);
    if (!isNarrowable(ch)) {
      isNarrow = false;
    } else if (ch >= 0x80) {
      isLatin1 = true;
    } else if ((asn1CharFlag(static_cast<uint32_t>(ch)) & CHAR_PRINTABLE) == 0) {
      isIa5 = true;
    }
  }
  // "Zoë" arrives as the four bytes 5A 6F C3 AB and leaves as three: 5A 6F EB.
  if (isNarrow) {
    if (count > destMaxLength) return QUIL_ERROR_OVERFLOW;
    for (int32_t i = 0; i < count; i++) dest[i] = static_cast<uint8_t>(text[i]);
    *destLength = count;
    *destStringType = isLatin1 ? ASNSTR_LATIN1 : isIa5 ? ASNSTR_IA5 : ASNSTR_PRINTABLE;
    return QUIL_OK;
  }
  // The result can be longer than the source: two ASCII letters and a euro sign take 5 bytes in
  // UTF-8 but 6 here. A destination of sourceLength bytes is therefore not always enough.
  if (count * 2 > destMaxLength) return QUIL_ERROR_OVERFLOW;
  for (int32_t i = 0; i < count; i++) putNative(dest, i, text[i]);
  *destLength = count * 2;
  *destStringType = ASNSTR_BMP;
  return QUIL_OK;
}

}  // namespace

int32_t copyFromAsn1String(void* dest, int32_t destMaxLength, int32_t* destLength,
                           int32_t* destStringType, const void* source, int32_t sourceLength,
                           int32_t stringTag) noexcept {
  // Cleared before the argument check, so even a refused call leaves no stale length or type
  // behind.
  if (destLength != nullptr) *destLength = 0;
  if (destStringType != nullptr) *destStringType = ASNSTR_NONE;
  if (dest == nullptr || destMaxLength < 1 || destMaxLength > MAX_INTLENGTH_SHORT ||
      destLength == nullptr || destStringType == nullptr || source == nullptr ||
      sourceLength < 1 || sourceLength > MAX_INTLENGTH_SHORT || stringTag < BER_STRING_UTF8 ||
      stringTag > BER_STRING_BMP) {
    return QUIL_ERROR_INTERNAL;
  }
  clearStart(dest, destMaxLength);
  auto* out = static_cast<uint8_t*>(dest);
  const auto* in = static_cast<const uint8_t*>(source);
  int32_t status = QUIL_OK;
  if (stringTag == BER_STRING_BMP) {
    status = copyFromBmpString(out, destMaxLength, destLength, destStringType, in, sourceLength);
  } else if (stringTag == BER_STRING_UTF8) {
    status = copyFromUtf8String(out, destMaxLength, destLength, destStringType, in, sourceLength);
  } else {
    // Every other accepted tag is read as 8-bit text, and the type comes from the bytes, not the
    // tag: an IA5String holding only letters is reported as ASNSTR_PRINTABLE. Text over the length
    // limit fails here as bad data.
    const int32_t type = classify8bitString(in, sourceLength);
    if (type != ASNSTR_PRINTABLE && type != ASNSTR_IA5 && type != ASNSTR_LATIN1) {
      status = QUIL_ERROR_BADDATA;
    } else if (sourceLength > destMaxLength) {
      status = QUIL_ERROR_OVERFLOW;
    } else {
      std::memcpy(out, in, static_cast<size_t>(sourceLength));
      *destLength = sourceLength;
      *destStringType = type;
    }
  }
  if (statusError(status)) {
    // The readers check for space before they write to dest, so a failure leaves no partial text
    // in it.
    clearStart(dest, destMaxLength);
    *destLength = 0;
    *destStringType = ASNSTR_NONE;
  }
  return status;
}

int32_t copyToAsn1String(void* dest, int32_t destMaxLength, int32_t* destLength,
                         const void* source, int32_t sourceLength, int32_t stringType) noexcept {
  if (destLength != nullptr) *destLength = 0;
  if (dest == nullptr || destMaxLength < 1 || destMaxLength > MAX_INTLENGTH_SHORT ||
      destLength == nullptr || source == nullptr || sourceLength < 1 ||
      sourceLength > MAX_INTLENGTH_SHORT || stringType < ASNSTR_PRINTABLE ||
      stringType > ASNSTR_UNKNOWN || stringType == ASNSTR_TOOLONG) {
    return QUIL_ERROR_INTERNAL;
  }
  clearStart(dest, destMaxLength);
  auto* out = static_cast<uint8_t*>(dest);
  const auto* in = static_cast<const uint8_t*>(source);
  switch (stringType) {
    case ASNSTR_WIDE_PRINTABLE:
    case ASNSTR_WIDE_IA5:
    case ASNSTR_WIDE_LATIN1:
    case ASNSTR_BMP: {
      // An odd last byte is dropped, which agrees with the even length that classifyWideString
      // reports for BMPString.
      const int32_t count = sourceLength / 2;
      if (count > MAX_STRING_CHARS) return QUIL_ERROR_INTERNAL;
      const bool narrow = stringType != ASNSTR_BMP;
      const int32_t length = narrow ? count : count * 2;
      if (length > destMaxLength) return QUIL_ERROR_OVERFLOW;
      for (int32_t i = 0; i < count; i++) {
        const char16_t ch = getNative(in, i);
        if (narrow) {
          // The high byte is dropped unchecked. This relies on classifyWideString giving the
          // ASNSTR_WIDE types only to text with no character above 0xFE.
          out[i] = static_cast<uint8_t>(ch);
        } else {
          // High byte first, whatever the host order: 0x20AC is written as 20 AC.
          out[2 * i] = static_cast<uint8_t>(ch >> 8);
          out[2 * i + 1] = static_cast<uint8_t>(ch);
        }
      }
      *destLength = length;
      return QUIL_OK;
    }
    case ASNSTR_MULTIBYTE: {
      // At most three bytes per character: a longer text holds more characters than allowed.
      constexpr int32_t maxBytes = 3 * MAX_STRING_CHARS;
      // Sized by bytes rather than characters, so the conversion fits even if each source byte
      // becomes a character of its own; the character limit is applied afterwards.
      char16_t text[maxBytes];
      int32_t count = 0;
      if (sourceLength > maxBytes) return QUIL_ERROR_INTERNAL;
      if (mbstowcs_s(&count, text, maxBytes, reinterpret_cast<const char*>(in), sourceLength) != 0) {
        return QUIL_ERROR_BADDATA;
      }
      if (count > MAX_STRING_CHARS) return QUIL_ERROR_INTERNAL;
      if (count * 2 > destMaxLength) return QUIL_ERROR_OVERFLOW;
      // *destLength is set only after the loop, so a surrogate met midway gives an error and a
      // length of 0, though earlier characters are already in dest.
      for (int32_t i = 0; i < count; i++) {
        // A surrogate pair has no BMPString form.
        if (text[i] >= 0xD800 && text[i] <= 0xDFFF) return QUIL_ERROR_BADDATA;
        out[2 * i] = static_cast<uint8_t>(text[i] >> 8);
        out[2 * i + 1] = static_cast<uint8_t>(text[i]);
      }
      *destLength = count * 2;
      return QUIL_OK;
    }
    // Types not named above are already one byte per character and are copied unchanged, without a
    // check of their content.
    default:
      if (sourceLength > destMaxLength) return QUIL_ERROR_OVERFLOW;
      std::memcpy(out, in, static_cast<size_t>(sourceLength));
      *destLength = sourceLength;
      return QUIL_OK;
  }
}

}  // namespace qv
