// The bounded string functions beyond their start-up self-test, and the UTF-8 / UTF-16
// conversions checked against iconv.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/services/services.h"

namespace qv {
namespace {

int32_t lengthOf(const std::string& text) { return static_cast<int32_t>(text.size()); }

TEST(StringFunctions, SelfTestPasses) { EXPECT_EQ(testIntString(), QUIL_OK); }

// Digits are limited as well as the value: "0FF" is 255 and within its maximum of 255, yet its
// third digit gets it refused. Likewise 12345678 lies below 0x7FEFFFFF but has eight digits, one
// more than the longest decimal accepted here.
TEST(StringFunctions, NumericDigitLimits) {
  const struct {
    bool hex;
    const char* text;
    int32_t maxValue;
    int32_t status;
    int32_t value;
  } cases[] = {
      {false, "1234567", 0x7FEFFFFF, QUIL_OK, 1234567},
      {false, "9999999", 0x7FEFFFFF, QUIL_OK, 9999999},
      {false, "12345678", 0x7FEFFFFF, QUIL_ERROR_BADDATA, 0},
      {false, "-1", 100, QUIL_ERROR_BADDATA, 0},
      {false, " 1", 100, QUIL_ERROR_BADDATA, 0},
      {true, "F", 15, QUIL_OK, 15},
      {true, "0F", 15, QUIL_ERROR_BADDATA, 0},
      {true, "FF", 255, QUIL_OK, 255},
      {true, "0FF", 255, QUIL_ERROR_BADDATA, 0},
      {true, "FFF", 4095, QUIL_OK, 4095},
      {true, "0FFF", 4095, QUIL_ERROR_BADDATA, 0},
      {true, "ffff", 0xFFFF, QUIL_OK, 0xFFFF},
      {true, "0FFFF", 0xFFFF, QUIL_ERROR_BADDATA, 0},
      {true, "FFFFF", 0xFFFFF, QUIL_OK, 0xFFFFF},
      {true, "0FFFFF", 0xFFFFFF, QUIL_ERROR_BADDATA, 0},
      {true, "1g", 255, QUIL_ERROR_BADDATA, 0},
  };
  for (const auto& item : cases) {
    // Starts at -1 so that the zero expected after a refusal has to come from the call.
    int32_t value = -1;
    const auto function = item.hex ? strGetHex : strGetNumeric;
    EXPECT_EQ(
        function(item.text, static_cast<int32_t>(std::strlen(item.text)), &value, 0, item.maxValue),
        item.status)
        << item.text;
    EXPECT_EQ(value, item.value) << item.text;
  }
  int32_t value = -1;
  EXPECT_EQ(strGetNumeric("5", 1, &value, 5, 5), QUIL_ERROR_INTERNAL);  // minimum < maximum
  EXPECT_EQ(strGetNumeric("5", 1, &value, -1, 5), QUIL_ERROR_INTERNAL);
  // One above the 0x7FEFFFFF that the table uses as a valid maximum.
  EXPECT_EQ(strGetNumeric("5", 1, &value, 0, 0x7FF00000), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(strGetNumeric("5", 0, &value, 0, 10), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(value, 0);
}

TEST(StringFunctions, SearchArguments) {
  // Characters to search for must be ASCII, and a length of 0 or 16384 is an argument error, not a
  // failed search.
  EXPECT_EQ(strFindCh("abc", 3, 128), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(strFindCh("abc", 0, 'a'), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(strFindCh("abc", 16384, 'a'), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(strFindStr("abcdef", 6, "CDE", 3), 2);  // without regard to case
  // A non-ASCII first character in the pattern is an argument error, while one further on just
  // fails to match.
  EXPECT_EQ(strFindStr("abcdef", 6, "\xE9x", 2), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(strFindStr("abcdef", 6, "x\xE9", 2), -1);
  // The length bounds the search: the 'd' past it is never seen.
  EXPECT_EQ(strFindCh("abcd", 3, 'd'), -1);
  EXPECT_EQ(strFindStr("abcd", 3, "cd", 2), -1);
  const char* start = "unset";
  // Offset 5 is just after the '=' and 14 is the length of the whole text, not of the value.
  // Trimming the blanks at 5 and 13 leaves indexes 6 to 12, seven characters.
  EXPECT_EQ(strExtract(&start, "key = a value ", 5, 14), 7);
  EXPECT_EQ(std::string(start, 7), "a value");  // outer blanks trimmed, inner ones kept
  // An offset equal to the length leaves nothing to extract, which gives -1 and a null start. An
  // offset past the length is an argument error.
  EXPECT_EQ(strExtract(&start, "key=", 4, 4), -1);
  EXPECT_EQ(start, nullptr);
  EXPECT_EQ(strExtract(&start, "key=", 5, 4), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(strIsPrintable("abc~ ", 5), TRUE_WORD);
  EXPECT_EQ(strIsPrintable("ab\tc", 4), FALSE_WORD);
  EXPECT_EQ(strIsPrintable("ab\x7F", 3), FALSE_WORD);
  EXPECT_EQ(strIsPrintable("ab", 0), FALSE_WORD);
}

// Runs through lengths below, equal to and above the buffer size. The fill of 0x01 bytes holds no
// NUL and nothing printable, so both the terminator and the dots must come from sanitiseString.
TEST(StringFunctions, SanitiseAlwaysTerminatesInside) {
  for (int32_t size = 1; size <= 20; size++) {
    for (int32_t length = 1; length <= 20; length++) {
      std::vector<char> buffer(static_cast<size_t>(size) + 4, '\x01');
      const char* result = sanitiseString(buffer.data(), size, length);
      ASSERT_EQ(result, buffer.data());
      const size_t textLength = std::strlen(result);
      EXPECT_LT(textLength, static_cast<size_t>(size));
      for (size_t i = 0; i < textLength; i++) {
        EXPECT_TRUE(result[i] == '.' || (result[i] >= 0x20 && result[i] <= 0x7E));
      }
      EXPECT_EQ(buffer[static_cast<size_t>(size)], '\x01');  // nothing past the buffer
    }
  }
  // Six printable characters and two high bytes: the percent signs stay, the high bytes become
  // dots, and the terminator takes the ninth and last byte.
  char text[] = "%n%s%x\x80\xFF";
  EXPECT_STREQ(sanitiseString(text, sizeof(text), 8), "%n%s%x..");
  // With no usable buffer the result is a fixed message, so callers can still print it.
  EXPECT_STREQ(sanitiseString(text, 0, 4), "(Internal error)");
  EXPECT_STREQ(sanitiseString(nullptr, 4, 4), "(Internal error)");
}

// Gets the reference conversion by running iconv on a temporary file and reading its output.
// Failures give an empty vector, which the caller must check. Naming UTF-16LE fixes the byte order
// and keeps a byte order mark out of the output, which would upset the count.
std::vector<unsigned char> iconvToUtf16(const std::string& text) {
  char path[] = "/tmp/qv_iconv_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return {};
  FILE* file = fdopen(fd, "wb");
  std::fwrite(text.data(), 1, text.size(), file);
  // Flushes the text to disk before iconv opens the file, and closes fd too, since fdopen took it
  // over.
  std::fclose(file);
  const std::string command = std::string("iconv -f UTF-8 -t UTF-16LE ") + path;
  FILE* pipe = popen(command.c_str(), "r");
  std::vector<unsigned char> output;
  if (pipe != nullptr) {
    unsigned char chunk[256];
    size_t count;
    while ((count = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0) {
      output.insert(output.end(), chunk, chunk + count);
    }
    // Waits for iconv to exit, so the file is removed only once it's no longer being read.
    pclose(pipe);
  }
  std::remove(path);
  return output;
}

TEST(WideConversion, MatchesIconv) {
  if (std::system("command -v iconv >/dev/null 2>&1") != 0) GTEST_SKIP() << "no iconv";
  // UTF-8 sequences of one to four bytes, then all of them mixed. The four-byte character becomes
  // a surrogate pair, so the last text has five characters but six UTF-16 units.
  for (const std::string& text :
       {std::string("plain ASCII"), std::string("\xC3\xA9"), std::string("\xE2\x82\xAC"),
        std::string("\xF0\x9D\x84\x9E"), std::string("a\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9Ez")}) {
    SCOPED_TRACE(text);
    const std::vector<unsigned char> expected = iconvToUtf16(text);
    ASSERT_FALSE(expected.empty());
    char16_t wide[64];
    int32_t converted = -1;
    ASSERT_EQ(mbstowcs_s(&converted, wide, 64, text.data(), lengthOf(text)), QUIL_OK);
    // The count is in 16-bit units, without the terminator.
    ASSERT_EQ(static_cast<size_t>(converted) * 2, expected.size());
    for (int32_t i = 0; i < converted; i++) {
      // Low byte first: the euro sign arrives as AC 20 and is put together as 0x20AC.
      EXPECT_EQ(wide[i], static_cast<char16_t>(expected[2 * i] | (expected[2 * i + 1] << 8)));
    }
    EXPECT_EQ(wide[converted], u'\0');
    // The count-only form (no buffer, size 0) gives the same count.
    int32_t counted = -1;
    ASSERT_EQ(mbstowcs_s(&counted, nullptr, 0, text.data(), lengthOf(text)), QUIL_OK);
    EXPECT_EQ(counted, converted);
    // And back.
    char narrow[64];
    int32_t back = -1;
    ASSERT_EQ(wcstombs_s(&back, narrow, 64, wide, converted), QUIL_OK);
    EXPECT_EQ(std::string(narrow, static_cast<size_t>(back)), text);
  }
}

TEST(WideConversion, RefusesBadInput) {
  const char* badUtf8[] = {
      "\xC0\x80",          // overlong NUL
      "\xE0\x80\xAF",      // overlong '/'
      "\xED\xA0\x80",      // encoded surrogate
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xE2\x82",          // truncated
      "\x80",              // stray continuation byte
      ("a\xBF"
       "b"),  // stray inside; split so that \xBF doesn't take the b
      "\xFF",
  };
  for (const char* text : badUtf8) {
    // Twice the size passed below, so wide[4] serves as a guard. Filling with 0x55 bytes makes
    // each unit 0x5555.
    char16_t wide[8];
    std::memset(wide, 0x55, sizeof(wide));
    int32_t converted = -1;
    EXPECT_EQ(mbstowcs_s(&converted, wide, 4, text, static_cast<int32_t>(std::strlen(text))), -1)
        << text;
    EXPECT_EQ(converted, 0);
    EXPECT_EQ(wide[4], 0x5555);  // nothing past the destination
    // The count-only form must validate the text just as strictly.
    EXPECT_EQ(mbstowcs_s(&converted, nullptr, 0, text, static_cast<int32_t>(std::strlen(text))), -1);
    EXPECT_EQ(converted, 0);
  }
  // A high surrogate at the end, a low one with no high one before it, and a high one followed by
  // a letter. The last is joined from two parts because 'a' is a hex digit and would be taken into
  // the escape.
  const std::u16string badUtf16[] = {u"\xD800", u"\xDC00x",
                                     std::u16string(1, char16_t(0xD83D)) + u"a"};
  for (const std::u16string& text : badUtf16) {
    char narrow[16];
    int32_t converted = -1;
    EXPECT_EQ(wcstombs_s(&converted, narrow, 16, text.data(), static_cast<int32_t>(text.size())),
              -1);
  }
  // Results that don't fit, bad sizes, empty results.
  char16_t wide[4];
  char narrow[4];
  int32_t converted = 0;
  const char16_t euros[] = {0x20AC, 0x20AC};
  EXPECT_EQ(wcstombs_s(&converted, narrow, 4, euros, 2), -1);  // 6 bytes into 4
  EXPECT_EQ(mbstowcs_s(&converted, wide, 4, "abcde", 5), -1);  // count above the size
  // Size 0 is accepted only together with a null buffer, as in the count-only calls above.
  EXPECT_EQ(mbstowcs_s(&converted, wide, 0, "a", 1), -1);
  EXPECT_EQ(mbstowcs_s(&converted, wide, 4, "\0a", 2), -1);  // nothing before the NUL
  // Conversion stops at the NUL, so only "ab" is counted out of the four bytes given.
  EXPECT_EQ(mbstowcs_s(&converted, wide, 4, "ab\0c", 4), QUIL_OK);
  EXPECT_EQ(converted, 2);
  EXPECT_EQ(mbstowcs_s(&converted, wide, 4, "abcd", 4), QUIL_OK);  // exactly full: no terminator
  EXPECT_EQ(converted, 4);
}

}  // namespace
}  // namespace qv
