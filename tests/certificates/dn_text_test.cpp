// String types of name values: the classifier of local text and the two converters between the
// local and the encoded forms.
#include "tests/certificates/dn_test_support.h"

namespace {

using dntest::Bytes;
using dntest::bytesOf;
using dntest::hexBytes;
using dntest::wide;

// Drives the classifier, the two converters and a character check with fixed values. The
// classifier turns local text into a class, a tag and an encoded length. One converter takes such
// a class and writes the encoded bytes, and the other goes from a tag and encoded bytes back to a
// class and local bytes. The tables share no state: a row for the encoding converter states its
// class itself instead of asking the classifier, so a change in how text is classed has to be
// carried through the other tables by hand.
struct ClassifyCase {
  const char* what;
  // The bytes exactly as a caller would pass them. 16-bit text is given as its raw bytes, so "AB"
  // in that form is four bytes long.
  Bytes value;
  bool localText;
  // The expected answers. encodedLength counts bytes after conversion, not bytes in value: 16-bit
  // "AB" is 4 bytes here but 2 as a PrintableString, and two Hangul characters are 6 bytes in
  // UTF-8 but 4 as a BMPString. Refused rows expect zero in all three outputs.
  int32_t status, type, tag, encodedLength;
};

TEST(DnText, ClassifierTable) {
  // The classifier gets no character width, so it has to tell 8-bit, 16-bit and UTF-8 text apart
  // from the bytes alone. The Hangul value appears twice with the same six bytes: it is a
  // multibyte string when localText is true and bad data when it is false.
  const ClassifyCase cases[] = {
      {"PrintableString text", bytesOf("abc"), true, 0, qv::ASNSTR_PRINTABLE, 19, 3},
      {"a two-letter code is 8-bit", bytesOf("US"), true, 0, qv::ASNSTR_PRINTABLE, 19, 2},
      {"repeating odd bytes are 8-bit", bytesOf("abab"), true, 0, qv::ASNSTR_PRINTABLE, 19, 4},
      {"an at sign needs IA5String", bytesOf("a@b"), true, 0, qv::ASNSTR_IA5, 22, 3},
      {"8-bit Latin-1 M\xFCller", bytesOf("M\xFCller"), true, 0, qv::ASNSTR_LATIN1, 20, 6},
      {"16-bit M\u00FCller", wide(u"M\u00FCller"), true, 0, qv::ASNSTR_WIDE_LATIN1, 20, 6},
      {"16-bit printable", wide(u"AB"), true, 0, qv::ASNSTR_WIDE_PRINTABLE, 19, 2},
      {"16-bit with an at sign", wide(u"a@b"), true, 0, qv::ASNSTR_WIDE_IA5, 22, 3},
      {"16-bit beyond Latin-1, one high byte", wide(u"\u4E2D\u4E8C\u4E09\u4E5D"), true, 0,
       qv::ASNSTR_BMP, 30, 8},
      {"16-bit from 0x8000", wide(u"\uD55C"), true, QUIL_ERROR_BADDATA, 0, 0, 0},
      {"UTF-8 Hangul", bytesOf("\xED\x95\x9C\xEA\xB5\xAD"), true, 0, qv::ASNSTR_MULTIBYTE, 30, 4},
      {"UTF-8 Hangul not as local text", bytesOf("\xED\x95\x9C\xEA\xB5\xAD"), false,
       QUIL_ERROR_BADDATA, 0, 0, 0},
      {"UTF-8 beyond U+FFFF", bytesOf("\xF0\x9F\x98\x80"), true, QUIL_ERROR_BADDATA, 0, 0, 0},
      {"invalid UTF-8", bytesOf("ab\xFF"), true, QUIL_ERROR_BADDATA, 0, 0, 0},
      {"a NUL would cut the text", bytesOf(std::string("a\0\x95", 3)), true, QUIL_ERROR_BADDATA,
       0, 0, 0},
      {"999 characters", Bytes(999, 'a'), true, 0, qv::ASNSTR_PRINTABLE, 19, 999},
      {"1000 characters", Bytes(1001, 'a'), true, QUIL_ERROR_BADDATA, 0, 0, 0},
      {"2000 bytes", Bytes(2000, 'a'), true, QUIL_ERROR_BADDATA, 0, 0, 0},
  };
  for (const ClassifyCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Starting at -1 shows that the refused rows really had their outputs set to 0 by the call.
    int32_t type = -1, tag = -1, length = -1;
    EXPECT_EQ(qv::getAsn1StringInfo(c.value.data(), static_cast<int32_t>(c.value.size()), &type,
                                    &tag, &length, c.localText),
              c.status);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(tag, c.tag);
    EXPECT_EQ(length, c.encodedLength);
  }
}

// One row for the way from encoded to local. The 16-bit local values are low byte first while a
// BMPString is high byte first, so 00 4d 00 fc is expected back as 4d 00 fc 00.
struct FromCase {
  const char* what;
  int32_t tag;
  Bytes encoded;
  int32_t status, type;
  Bytes local;
};

TEST(DnText, FromEncodedTable) {
  // The class follows the characters and not the tag: a BMPString holding 00 41 00 42 comes back
  // as the two bytes "AB", and a PrintableString with an at sign is reported as IA5. Text stays
  // 16-bit when the narrow form could not be read back as the same characters.
  const FromCase cases[] = {
      {"BMPString ASCII narrows", 30, hexBytes("00410042"), 0, qv::ASNSTR_PRINTABLE, bytesOf("AB")},
      {"BMPString with an at sign", 30, hexBytes("00610040"), 0, qv::ASNSTR_IA5, bytesOf("a@")},
      {"BMPString Latin-1", 30, hexBytes("004300e9"), 0, qv::ASNSTR_LATIN1, bytesOf("C\xE9")},
      // The 8-bit forms of these would read back differently, or not at all.
      {"BMPString \u00FC", 30, hexBytes("004d00fc"), 0, qv::ASNSTR_BMP, hexBytes("4d00fc00")},
      {"BMPString U+0080", 30, hexBytes("00410080"), 0, qv::ASNSTR_BMP, hexBytes("41008000")},
      {"BMPString Hangul", 30, hexBytes("d55cad6d"), 0, qv::ASNSTR_BMP, hexBytes("5cd56dad")},
      {"BMPString leading zero, then CJK", 30, hexBytes("00414e2d"), 0, qv::ASNSTR_BMP,
       hexBytes("41002d4e")},
      {"BMPString control character", 30, hexBytes("0041000a"), 0, qv::ASNSTR_BMP,
       hexBytes("41000a00")},
      {"odd BMPString", 30, hexBytes("004100"), QUIL_ERROR_BADDATA, 0, {}},
      {"UTF8String ASCII", 12, bytesOf("abc"), 0, qv::ASNSTR_PRINTABLE, bytesOf("abc")},
      {"UTF8String e-mail", 12, bytesOf("a@b"), 0, qv::ASNSTR_IA5, bytesOf("a@b")},
      {"UTF8String caf\u00E9", 12, bytesOf("caf\xC3\xA9"), 0, qv::ASNSTR_LATIN1,
       bytesOf("caf\xE9")},
      // U+00FC has no PrintableString character in its low bits: 16-bit.
      {"UTF8String \u00FC", 12, bytesOf("\xC3\xBC"), 0, qv::ASNSTR_BMP, hexBytes("fc00")},
      {"UTF8String Hangul", 12, bytesOf("\xED\x95\x9C"), 0, qv::ASNSTR_BMP, hexBytes("5cd5")},
      {"UTF8String overlong", 12, hexBytes("c080"), QUIL_ERROR_BADDATA, 0, {}},
      {"UTF8String surrogate", 12, hexBytes("eda080"), QUIL_ERROR_BADDATA, 0, {}},
      {"UTF8String four bytes", 12, hexBytes("f09f9880"), QUIL_ERROR_BADDATA, 0, {}},
      {"UTF8String truncated", 12, hexBytes("61e4b8"), QUIL_ERROR_BADDATA, 0, {}},
      {"UTF8String 1000 characters", 12, Bytes(1000, 'a'), QUIL_ERROR_BADDATA, 0, {}},
      {"PrintableString", 19, bytesOf("Org"), 0, qv::ASNSTR_PRINTABLE, bytesOf("Org")},
      {"PrintableString holding an at sign", 19, bytesOf("a@b"), 0, qv::ASNSTR_IA5,
       bytesOf("a@b")},
      {"T61String Latin-1", 20, bytesOf("M\xFC"), 0, qv::ASNSTR_LATIN1, bytesOf("M\xFC")},
      {"T61String 0xFF", 20, hexBytes("41ff"), QUIL_ERROR_BADDATA, 0, {}},
      {"IA5String control character", 22, hexBytes("410a"), QUIL_ERROR_BADDATA, 0, {}},
      {"IA5String 1000 characters", 22, Bytes(1000, 'a'), QUIL_ERROR_BADDATA, 0, {}},
  };
  for (const FromCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Large enough for the longest accepted text: 999 characters at two bytes each take 1998
    // bytes.
    uint8_t buffer[2048];
    int32_t length = -1, type = -1;
    EXPECT_EQ(qv::copyFromAsn1String(buffer, sizeof(buffer), &length, &type, c.encoded.data(),
                                     static_cast<int32_t>(c.encoded.size()), c.tag),
              c.status);
    EXPECT_EQ(type, c.type);
    // This relies on a refused call setting length to 0. If it stayed at -1, the end of the range
    // would lie before its start.
    EXPECT_EQ(Bytes(buffer, buffer + length), c.local);
  }
  // Two bytes are too few for both accepted kinds of result: "abc" needs three, and the two CJK
  // characters need four because they can't be narrowed.
  uint8_t small[2];
  int32_t length = 0, type = 0;
  EXPECT_EQ(qv::copyFromAsn1String(small, 2, &length, &type, "abc", 3, 19), QUIL_ERROR_OVERFLOW);
  EXPECT_EQ(qv::copyFromAsn1String(small, 2, &length, &type, "\x4e\x2d\x4e\x2d", 4, 30),
            QUIL_ERROR_OVERFLOW);
  // Tag 11 is none of the string tags used in the table. The answer is an internal error although
  // the buffer is too small as well, so the tag decides before the size does.
  EXPECT_EQ(qv::copyFromAsn1String(small, 2, &length, &type, "abc", 3, 11), QUIL_ERROR_INTERNAL);
}

// One row for the way from local to encoded. The type is an input here, and the converter has to
// be given one that suits the local bytes.
struct ToCase {
  const char* what;
  int32_t type;
  Bytes local;
  int32_t status;
  Bytes encoded;
};

TEST(DnText, ToEncodedTable) {
  // The wide classes drop the high byte of each character, the BMP class swaps the two bytes, and
  // the multibyte class decodes UTF-8 first: 61 ED 95 9C is two characters and becomes 00 61 D5
  // 5C. Undecodable text is bad data, but a class that can't be converted is an internal error.
  const ToCase cases[] = {
      {"8-bit unchanged", qv::ASNSTR_LATIN1, bytesOf("M\xFC"), 0, bytesOf("M\xFC")},
      {"16-bit printable narrows", qv::ASNSTR_WIDE_PRINTABLE, wide(u"AB"), 0, bytesOf("AB")},
      {"16-bit Latin-1 narrows", qv::ASNSTR_WIDE_LATIN1, wide(u"M\u00FC"), 0, bytesOf("M\xFC")},
      {"BMP big-endian", qv::ASNSTR_BMP, wide(u"\uD55C\u4E2D"), 0, hexBytes("d55c4e2d")},
      {"multibyte to BMPString", qv::ASNSTR_MULTIBYTE, bytesOf("a\xED\x95\x9C"), 0,
       hexBytes("0061d55c")},
      {"multibyte invalid", qv::ASNSTR_MULTIBYTE, bytesOf("a\xFF"), QUIL_ERROR_BADDATA, {}},
      {"multibyte beyond U+FFFF", qv::ASNSTR_MULTIBYTE, bytesOf("\xF0\x9F\x98\x80"),
       QUIL_ERROR_BADDATA, {}},
      {"too-long class", qv::ASNSTR_TOOLONG, bytesOf("a"), QUIL_ERROR_INTERNAL, {}},
      {"no class", 0, bytesOf("a"), QUIL_ERROR_INTERNAL, {}},
      {"1000 16-bit characters", qv::ASNSTR_BMP, Bytes(2000, 'a'), QUIL_ERROR_INTERNAL, {}},
  };
  for (const ToCase& c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t buffer[4096];
    int32_t length = -1;
    EXPECT_EQ(qv::copyToAsn1String(buffer, sizeof(buffer), &length, c.local.data(),
                                   static_cast<int32_t>(c.local.size()), c.type),
              c.status);
    // As in the other direction, refused rows need length to be 0 for this range to be valid and
    // empty.
    EXPECT_EQ(Bytes(buffer, buffer + length), c.encoded);
  }
  // One byte short for both calls, which each produce four bytes: two 16-bit characters, and four
  // 8-bit ones.
  uint8_t small[3];
  int32_t length = 0;
  EXPECT_EQ(qv::copyToAsn1String(small, 3, &length, u"ab", 4, qv::ASNSTR_BMP),
            QUIL_ERROR_OVERFLOW);
  EXPECT_EQ(qv::copyToAsn1String(small, 3, &length, "abcd", 4, qv::ASNSTR_PRINTABLE),
            QUIL_ERROR_OVERFLOW);
}

TEST(DnText, CheckTextStringData) {
  // The last argument picks the character set: true allows PrintableString characters only, false
  // also lets the at sign through. A tab and a byte above 0x7F are refused even with false.
  EXPECT_TRUE(qv::checkTextStringData("Org (x) 1.2/3:4=5?", 18, true));
  EXPECT_FALSE(qv::checkTextStringData("a@b", 3, true));
  EXPECT_TRUE(qv::checkTextStringData("a@b", 3, false));
  EXPECT_FALSE(qv::checkTextStringData("a\tb", 3, false));
  EXPECT_FALSE(qv::checkTextStringData("a\xE9", 2, false));
  // The length limit lies between these two calls: 999 characters pass and 1000 don't, though
  // every character is allowed.
  EXPECT_FALSE(qv::checkTextStringData(std::string(1000, 'a').data(), 1000, false));
  EXPECT_TRUE(qv::checkTextStringData(std::string(999, 'a').data(), 999, true));
}

}  // namespace
