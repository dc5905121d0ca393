// The character classes of text values and the choice of the narrowest ASN.1 string type that
// holds a local value.
#include <cstring>

#include "certificates/dn_internal.h"
#include "core/services/services.h"

namespace qv {

namespace {

// Sorts text by the characters it holds and reports the smallest ASN.1 string type and length for
// it. getAsn1StringInfo first tries even-length input as native 16-bit text, then as 8-bit text,
// and last, for native strings, as multibyte text. All of these steps rest on one table of 128
// flags, in which P includes the IA5 bit, so a test for IA5 also accepts printable characters.
// getUTF8Char stands apart: it decodes one character at a time for callers that walk UTF-8
// themselves.
constexpr uint8_t P = CHAR_PRINTABLE | CHAR_IA5;
constexpr uint8_t I = CHAR_IA5;

// Indexed by the 7-bit character; controls and DEL have no class.
constexpr uint8_t asn1CharFlags[128] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x00
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x10
    P, I, I, I, I, I, I, P, P, P, I, P, P, P, P, P,  //  !"#$%&'()*+,-./
    P, P, P, P, P, P, P, P, P, P, P, I, I, P, I, P,  // 0123456789:;<=>?
    I, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P,  // @A..O
    P, P, P, P, P, P, P, P, P, P, P, I, I, I, I, I,  // P..Z[\]^_
    I, P, P, P, P, P, P, P, P, P, P, P, P, P, P, P,  // `a..o
    P, P, P, P, P, P, P, P, P, P, P, I, I, I, I, 0,  // p..z{|}~ DEL
};

[[nodiscard]] bool isAsciiAlnum(uint8_t ch) noexcept {
  return (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z');
}

// 8-bit text that a 16-bit test would misread: two printable ASCII bytes ("US"), or short text
// whose odd bytes repeat one letter or digit ("abab").
[[nodiscard]] bool looksLike8bit(const uint8_t* string, int32_t length) noexcept {
  // The caller guarantees an even length of at least 2. A zero second byte is what little-endian
  // 16-bit text has for characters below 0x100, such as 41 00 for "A".
  if (string[1] == 0) return false;
  if (length == 2) {
    return (asn1CharFlag(string[0]) & CHAR_IA5) != 0 && (asn1CharFlag(string[1]) & CHAR_IA5) != 0;
  }
  // "abab" reads as 0x6261 twice on a little-endian machine. With a single high byte it would pass
  // the spread test in classifyWideString, so it has to be caught here.
  if (length == 4 || length == 6) {
    if (!isAsciiAlnum(string[1]) || string[3] != string[1]) return false;
    return length == 4 || string[5] == string[1];
  }
  return false;
}

enum class WideScan { Classified, NarrowText, Refused };

// Classifies native 16-bit text.
[[nodiscard]] WideScan classifyWideString(const uint8_t* string, int32_t length, int32_t* type,
                                          int32_t* tag, int32_t* encodedLength) noexcept {
  const int32_t count = length / 2;
  // The 8-bit attempt that follows sees twice this count as its length, so it ends as
  // ASNSTR_TOOLONG and then QUIL_ERROR_BADDATA.
  if (count > MAX_STRING_CHARS) return WideScan::NarrowText;
  char16_t text[MAX_STRING_CHARS];
  std::memcpy(text, string, static_cast<size_t>(count) * sizeof(char16_t));
  // Characters beyond Latin-1 that spread over several high bytes are more likely 8-bit text.
  int32_t highByte = -1;
  for (int32_t i = 0; i < count; i++) {
    // "test" reads as 0x6574 and 0x7473 on a little-endian machine; high bytes 0x65 and 0x74
    // differ, so it is taken as 8-bit text. Characters below 0x100 have no say.
    if (text[i] < 0x100) continue;
    const int32_t high = text[i] >> 8;
    if (highByte >= 0 && high != highByte) return WideScan::NarrowText;
    highByte = high;
  }
  bool isBmp = false, isLatin1 = false, isIa5 = false;
  for (int32_t i = 0; i < count; i++) {
    const char16_t ch = text[i];
    // Refused ends the whole classification with an error, while NarrowText leads on to the 8-bit
    // attempt.
    if (ch >= 0x8000) return WideScan::Refused;
    // The upper half is judged by its low seven bits: 0xE9 gives 0x69, which has a class, so it
    // stays Latin-1, while 0x85 gives the control 0x05 and needs BMPString. Controls below 0x20
    // need it too.
    if (ch > 0xFE || (ch >= 0x80 && (asn1CharFlag(ch & 0x7F) & CHAR_IA5) == 0) ||
        (ch < 0x80 && (asn1CharFlag(ch) & CHAR_IA5) == 0)) {
      isBmp = true;
    } else if (ch >= 0x80) {
      isLatin1 = true;
    } else if ((asn1CharFlag(ch) & CHAR_PRINTABLE) == 0) {
      isIa5 = true;
    }
  }
  // One character without an 8-bit form makes the entire string a BMPString. Otherwise the widest
  // class seen decides, and the encoded length is one byte per character: 16 bytes of input give
  // 8.
  if (isBmp) {
    *type = ASNSTR_BMP;
    *tag = BER_STRING_BMP;
    *encodedLength = length & ~1;
    return WideScan::Classified;
  }
  *type = isLatin1 ? ASNSTR_WIDE_LATIN1 : isIa5 ? ASNSTR_WIDE_IA5 : ASNSTR_WIDE_PRINTABLE;
  *tag = isLatin1 ? BER_STRING_T61 : isIa5 ? BER_STRING_IA5 : BER_STRING_PRINTABLE;
  *encodedLength = count;
  return WideScan::Classified;
}

// Local multibyte text (UTF-8) that only BMPString holds: the count of its 16-bit characters.
[[nodiscard]] int32_t measureMultibyte(const uint8_t* string, int32_t length,
                                       int32_t* charCount) noexcept {
  *charCount = 0;
  for (int32_t i = 0; i < length; i++) {
    // Conversion stops at a NUL and would drop the rest; no BMPString holds U+10000 and up.
    if (string[i] == 0 || string[i] >= 0xF0) return QUIL_ERROR_BADDATA;
  }
  int32_t count = 0;
  // Without a destination this call only measures. The result cannot rightly exceed the byte
  // count, since UTF-8 spends at least one byte on each 16-bit unit.
  if (mbstowcs_s(&count, nullptr, 0, reinterpret_cast<const char*>(string), length) != 0 ||
      count < 1 || count > length || count > MAX_STRING_CHARS) {
    return QUIL_ERROR_BADDATA;
  }
  *charCount = count;
  return QUIL_OK;
}

}  // namespace

// Values from 128 up have no flags, so callers that accept Latin-1 must mask with 0x7F first.
uint8_t asn1CharFlag(uint32_t ch) noexcept { return ch < 128 ? asn1CharFlags[ch] : 0; }

// One byte without a class makes the result ASNSTR_UNKNOWN at once, whatever came before. An empty
// string would come out as ASNSTR_PRINTABLE, so callers check the length themselves.
int32_t classify8bitString(const uint8_t* string, int32_t length) noexcept {
  if (length > MAX_STRING_CHARS) return ASNSTR_TOOLONG;
  bool isLatin1 = false, isIa5 = false;
  for (int32_t i = 0; i < length; i++) {
    const uint8_t ch = string[i];
    if ((asn1CharFlag(ch & 0x7F) & CHAR_IA5) == 0) return ASNSTR_UNKNOWN;
    if (ch >= 0x80) {
      isLatin1 = true;
    } else if ((asn1CharFlag(ch) & CHAR_PRINTABLE) == 0) {
      isIa5 = true;
    }
  }
  return isLatin1 ? ASNSTR_LATIN1 : isIa5 ? ASNSTR_IA5 : ASNSTR_PRINTABLE;
}

int32_t getAsn1StringInfo(const void* string, int32_t stringLength, int32_t* stringType,
                          int32_t* asn1StringType, int32_t* asn1StringLength,
                          bool isNativeString) noexcept {
  if (stringType != nullptr) *stringType = ASNSTR_NONE;
  if (asn1StringType != nullptr) *asn1StringType = 0;
  if (asn1StringLength != nullptr) *asn1StringLength = 0;
  if (string == nullptr || stringLength < 1 || stringLength > MAX_INTLENGTH_SHORT ||
      stringType == nullptr || asn1StringType == nullptr || asn1StringLength == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  const auto* bytes = static_cast<const uint8_t*>(string);
  // The test for 2 comes first because looksLike8bit reads the second byte.
  if (stringLength >= 2 && (stringLength % 2) == 0 && !looksLike8bit(bytes, stringLength)) {
    switch (classifyWideString(bytes, stringLength, stringType, asn1StringType, asn1StringLength)) {
      case WideScan::Classified:
        return QUIL_OK;
      case WideScan::Refused:
        return QUIL_ERROR_BADDATA;
      case WideScan::NarrowText:
      default:
        break;
    }
  }
  const int32_t type = classify8bitString(bytes, stringLength);
  switch (type) {
    case ASNSTR_PRINTABLE:
    case ASNSTR_IA5:
    case ASNSTR_LATIN1:
      *stringType = type;
      *asn1StringType = type == ASNSTR_PRINTABLE ? BER_STRING_PRINTABLE
                        : type == ASNSTR_IA5     ? BER_STRING_IA5
                                                 : BER_STRING_T61;
      *asn1StringLength = stringLength;
      return QUIL_OK;
    case ASNSTR_UNKNOWN: {
      // The euro sign in UTF-8, E2 82 AC, gets here: its length is odd, and 0x82 masks to the
      // control 0x02. It measures as one character, so the encoded length is 2.
      if (!isNativeString) return QUIL_ERROR_BADDATA;
      int32_t charCount = 0;
      const int32_t status = measureMultibyte(bytes, stringLength, &charCount);
      if (statusError(status)) return status;
      *stringType = ASNSTR_MULTIBYTE;
      *asn1StringType = BER_STRING_BMP;
      *asn1StringLength = charCount * 2;
      return QUIL_OK;
    }
    default:
      return QUIL_ERROR_BADDATA;
  }
}

bool checkTextStringData(const char* string, int32_t stringLength,
                         bool isPrintableString) noexcept {
  if (string == nullptr || stringLength < 1 || stringLength > MAX_INTLENGTH_SHORT ||
      stringLength > MAX_STRING_CHARS) {
    return false;
  }
  const uint8_t wanted = isPrintableString ? CHAR_PRINTABLE : CHAR_IA5;
  for (int32_t i = 0; i < stringLength; i++) {
    // Where char is signed, the cast keeps bytes from 0x80 up positive, so the upper bound turns
    // them away.
    const auto ch = static_cast<uint8_t>(string[i]);
    if (ch < 8 || ch > 126 || (asn1CharFlag(ch) & wanted) == 0) return false;
  }
  return true;
}

// Returns the character and moves *position past it; on -1 the position is unchanged, so a caller
// must stop there or it would loop forever.
int32_t getUTF8Char(const uint8_t* string, int32_t length, int32_t* position) noexcept {
  const int32_t at = *position;
  if (at < 0 || at >= length) return -1;
  const uint8_t lead = string[at];
  if (lead < 0x80) {
    *position = at + 1;
    return lead;
  }
  int32_t extra = 0, value = 0, minimum = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1;
    value = lead & 0x1F;
    minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2;
    value = lead & 0x0F;
    minimum = 0x800;
  } else {
    return -1;  // a continuation byte, an overlong lead, or a four-byte sequence
  }
  // Checked before the loop so that a sequence cut off at the end is never read past length.
  if (extra > length - at - 1) return -1;
  for (int32_t i = 1; i <= extra; i++) {
    const uint8_t next = string[at + i];
    if ((next & 0xC0) != 0x80) return -1;
    // For E2 82 AC the value goes from 0x02 to 0x82 to 0x20AC.
    value = (value << 6) | (next & 0x3F);
  }
  // E0 9F BF decodes to 0x7FF, below the minimum of 0x800, and is refused as overlong. Surrogates
  // are refused too, so a result always fits in 16 bits.
  if (value < minimum || (value >= 0xD800 && value <= 0xDFFF)) return -1;
  *position = at + extra + 1;
  return value;
}

}  // namespace qv
