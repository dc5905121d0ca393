// UTF-8 <-> UTF-16, checked against the C library's iconv as an independent converter.
#include <gtest/gtest.h>
#include <iconv.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace qv::platform {
namespace {

// iconv's UTF-16LE bytes for the text, as code units (-1 when iconv refuses it).
std::vector<char16_t> iconvUtf16(const std::string& text) {
  // The byte order is named so that iconv writes no byte order mark, which would show up as an
  // extra unit.
  iconv_t converter = iconv_open("UTF-16LE", "UTF-8");
  // Without a converter the result is empty, which equals neither a converted text nor the refusal
  // marker, so the tests fail rather than pass unchecked.
  if (converter == reinterpret_cast<iconv_t>(-1)) {
    return {};
  }
  std::vector<char> input(text.begin(), text.end());
  std::vector<char> output(text.size() * 4 + 4);
  char* in = input.data();
  char* out = output.data();
  size_t inLeft = input.size();
  size_t outLeft = output.size();
  const size_t result = iconv(converter, &in, &inLeft, &out, &outLeft);
  iconv_close(converter);
  if (result == static_cast<size_t>(-1)) {
    return {char16_t(0xFFFF)};
  }
  const size_t bytes = output.size() - outLeft;
  std::vector<char16_t> units(bytes / 2);
  for (size_t i = 0; i < units.size(); i++) {
    // The low byte comes first, so AC 20 gives 0x20AC. The casts to unsigned char keep a byte such
    // as 0xAC from being sign-extended over the high half.
    units[i] = static_cast<char16_t>(static_cast<unsigned char>(output[2 * i]) |
                                     (static_cast<unsigned char>(output[2 * i + 1]) << 8));
  }
  return units;
}

TEST(Utf16, MatchesIconvAndRoundTrips) {
  const std::string texts[] = {"plain ASCII", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9D\x84\x9E",
                               "mixed \xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E!"};
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    char16_t wide[64];
    const int32_t units = utf8ToUtf16(wide, 64, text.data(), static_cast<int32_t>(text.size()));
    ASSERT_GT(units, 0);
    EXPECT_EQ(std::vector<char16_t>(wide, wide + units), iconvUtf16(text));
    char narrow[64];
    const int32_t bytes = utf16ToUtf8(narrow, 64, wide, units);
    // The byte count must come back exactly: the mixed text is 16 bytes but 11 units, its
    // four-byte character being a surrogate pair.
    ASSERT_EQ(bytes, static_cast<int32_t>(text.size()));
    EXPECT_EQ(std::string(narrow, static_cast<size_t>(bytes)), text);
  }
  char16_t clef[2];
  // The buffer holds just the pair. U+1D11E less 0x10000 is 0xD11E; its upper ten bits, 0x34, are
  // added to 0xD800 and its lower ten, 0x11E, to 0xDC00.
  ASSERT_EQ(utf8ToUtf16(clef, 2, "\xF0\x9D\x84\x9E", 4), 2);
  EXPECT_EQ(clef[0], 0xD834);
  EXPECT_EQ(clef[1], 0xDD1E);
}

TEST(Utf16, RefusesMalformedUtf8) {
  const struct {
    const char* name;
    const char* bytes;
  } cases[] = {
      {"overlong slash", "\xC0\xAF"},
      {"overlong three-byte", "\xE0\x80\xAF"},
      {"overlong four-byte", "\xF0\x80\x80\xAF"},
      {"encoded surrogate", "\xED\xA0\x80"},
      {"above U+10FFFF", "\xF4\x90\x80\x80"},
      {"five-byte lead", "\xF8\x88\x80\x80\x80"},
      {"truncated", "\xE2\x82"},
      {"stray continuation", "a\x80z"},
      {"lead without continuation", "\xC3z"},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    char16_t wide[16];
    // Sixteen units are ample for each of these inputs, so a refusal can't be put down to lack of
    // room.
    EXPECT_EQ(utf8ToUtf16(wide, 16, item.bytes, static_cast<int32_t>(std::strlen(item.bytes))), -1);
    // iconv must refuse the same bytes, which checks the table itself.
    EXPECT_EQ(iconvUtf16(item.bytes), std::vector<char16_t>{char16_t(0xFFFF)});
  }
}

TEST(Utf16, RefusesLoneSurrogatesAndOverflow) {
  const char16_t loneHigh[] = {u'a', 0xD800, u'b'};
  const char16_t loneLow[] = {0xDC00};
  const char16_t highAtEnd[] = {u'a', 0xDBFF};
  char narrow[16];
  EXPECT_EQ(utf16ToUtf8(narrow, 16, loneHigh, 3), -1);
  EXPECT_EQ(utf16ToUtf8(narrow, 16, loneLow, 1), -1);
  EXPECT_EQ(utf16ToUtf8(narrow, 16, highAtEnd, 2), -1);

  // Results that don't fit are refused, and nothing lands past the destination.
  char16_t wide[3] = {0, 0, 0x7777};
  // Three units for two places: wide[2] lies past the stated capacity and would show an overrun.
  EXPECT_EQ(utf8ToUtf16(wide, 2, "abc", 3), -1);
  EXPECT_EQ(wide[2], 0x7777);
  EXPECT_EQ(utf8ToUtf16(wide, 1, "\xF0\x9D\x84\x9E", 4), -1);
  char small[4] = {0, 0, 0, 'x'};
  const char16_t euro[] = {0x20AC};
  // The euro sign takes three bytes, so a capacity of 2 is refused and 3 is just enough.
  EXPECT_EQ(utf16ToUtf8(small, 2, euro, 1), -1);
  EXPECT_EQ(small[3], 'x');
  EXPECT_EQ(utf16ToUtf8(small, 3, euro, 1), 3);
  // Zero input bytes are a success with zero units, distinct from the -1 of a refusal.
  EXPECT_EQ(utf8ToUtf16(wide, 2, "", 0), 0);
  EXPECT_EQ(utf8ToUtf16(nullptr, 2, "a", 1), -1);
}

}  // namespace
}  // namespace qv::platform
