// strStripWhitespace and the bounded copy functions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/services/services.h"

namespace qv {
namespace {

// The result is the stripped length, with start pointing at the first character kept. Inner blanks
// survive: "  efgh  ij  " gives 8. Text made up of blanks gives -1.
TEST(StripWhitespace, Cases) {
  const struct {
    const char* text;
    int32_t expected;
    const char* kept;
  } cases[] = {
      {"abcdefgh", 8, "abcdefgh"},
      {" abcdefgh", 8, "abcdefgh"},
      {"abcdefgh ", 8, "abcdefgh"},
      {" abcdefgh ", 8, "abcdefgh"},
      {" x abcdefgh ", 10, "x abcdefgh"},
      {" abcdefgh x ", 10, "abcdefgh x"},
      {"  \t ", -1, nullptr},
      {"efgh", 4, "efgh"},
      {"  efgh", 4, "efgh"},
      {"  efgh  ", 4, "efgh"},
      {"  efgh  ij  ", 8, "efgh  ij"},
      {"\tq\t", 1, "q"},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.text);
    // A non-null start value shows that the null expected for blank text is really written.
    const char* start = reinterpret_cast<const char*>(0x1);
    const int32_t length =
        strStripWhitespace(&start, item.text, static_cast<int32_t>(std::strlen(item.text)));
    EXPECT_EQ(length, item.expected);
    if (item.kept == nullptr) {
      EXPECT_EQ(start, nullptr);
    } else {
      ASSERT_NE(start, nullptr);
      // The kept part has no terminator of its own, so the length must bound it.
      EXPECT_EQ(std::string(start, static_cast<size_t>(length)), item.kept);
    }
  }
}

TEST(StripWhitespace, TrailingNulsAndBadLengths) {
  // NULs at the end are stripped along with blanks, even when mixed: the last three of these seven
  // bytes go, and so does the leading blank.
  const char padded[] = {' ', 'k', 'e', 'y', '\0', '\0', ' '};
  const char* start = nullptr;
  EXPECT_EQ(strStripWhitespace(&start, padded, sizeof(padded)), 3);
  EXPECT_EQ(start, padded + 1);
  const char blanksAndNul[] = {' ', '\0'};
  EXPECT_EQ(strStripWhitespace(&start, blanksAndNul, 2), -1);
  EXPECT_EQ(start, nullptr);
  EXPECT_EQ(strStripWhitespace(&start, "abc", 0), QUIL_ERROR_INTERNAL);
  // "abc" is far shorter than this length, so the refusal must come before the text is read.
  EXPECT_EQ(strStripWhitespace(&start, "abc", MAX_INTLENGTH_SHORT + 1), QUIL_ERROR_INTERNAL);
  char mutableText[] = " mutable ";
  char* mutableStart = nullptr;
  EXPECT_EQ(strStripWhitespace(&mutableStart, mutableText, 9), 7);
  // The result points into the caller's own buffer; nothing is copied.
  EXPECT_EQ(mutableStart, mutableText + 1);
}

TEST(BoundedCopy, CopyAndAppend) {
  char small[4];
  // The call returns 1 even though only three of the six characters fit beside the terminator.
  EXPECT_EQ(strlcpy_s(small, 4, "abcdef"), 1);
  EXPECT_STREQ(small, "abc");
  char buffer[8];
  std::memcpy(buffer, "xxxxxxxx", 8);  // no terminator within its size
  // With no room to append, the last byte is overwritten by a terminator, which leaves seven of
  // the eight x's.
  EXPECT_EQ(strlcat_s(buffer, 8, "yy"), 1);
  EXPECT_EQ(buffer[7], '\0');
  EXPECT_EQ(std::string(buffer), "xxxxxxx");
  // Two characters are there already and one byte goes to the terminator, so five of the eight new
  // ones fit.
  char joined[8] = "ab";
  (void)strlcat_s(joined, 8, "cdefghij");
  EXPECT_STREQ(joined, "abcdefg");
  char exact[8] = "abc";
  (void)strlcat_s(exact, 8, "de");
  EXPECT_STREQ(exact, "abcde");
}

}  // namespace
}  // namespace qv
