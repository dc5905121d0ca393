// Start-up self-test of the bounded string functions: the cases whose exact answers the rest of
// the library relies on.
#include <cstring>
#include <iterator>

#include "core/kernel/kernel.h"
#include "core/services/services.h"
#include "core/services/test_hooks.h"

namespace qv {

namespace {

// Runs tables of texts and expected answers through the search, trim, number and sanitising
// functions and reports one pass or fail. testIntString lets an optional hook force a failure,
// then calls the four group tests, each of which walks its tables and returns at the first
// mismatch. Lengths come from this helper, so the functions under test get the text without its
// terminator counted. A new case needs only a table row, as long as it fits the buffer its test
// uses.
int32_t textLength(const char* text) noexcept { return static_cast<int32_t>(std::strlen(text)); }

// The function is part of the row, so both skip functions share one table and one loop. They must
// keep the same signature, noexcept included.
struct SearchCase {
  int32_t (*function)(const char*, int32_t) noexcept;
  const char* text;
  int32_t expected;
};
// In " \t abcdefgh" three blanks come before 'a', hence 3. The two functions differ when they find
// nothing: skipping blanks gives -1 for a text of blanks, while skipping non-blanks gives the
// whole length, 8, for a text without any.
constexpr SearchCase skipCases[] = {
    {strSkipWhitespace, " abcdefgh", 1},    {strSkipWhitespace, " \t abcdefgh", 3},
    {strSkipWhitespace, " x abcdefgh", 1},  {strSkipWhitespace, "  \t ", -1},
    {strSkipNonWhitespace, "abcdefgh", 8},  {strSkipNonWhitespace, " abcdefgh", -1},
    {strSkipNonWhitespace, "abcdefgh ", 8}, {strSkipNonWhitespace, "abcdefgh x ", 8},
};

struct FindCase {
  const char* text;
  const char* pattern;
  int32_t expected;
};
// "ghi" matches at index 6 for two characters and then runs out of text, so a search that reads
// past the length could go wrong here. The last pattern is longer than the text itself.
constexpr FindCase findCases[] = {{"abcdefgh", "abc", 0},
                                  {"abcdefgh", "fgh", 5},
                                  {"abcdefgh", "ghi", -1},
                                  {"abcdefgh", "abcdefghi", -1}};

struct StripCase {
  const char* text;
  int32_t expected;
  const char* kept;  // nullptr: no start
};
// Only the ends are trimmed: "  efgh  ij  " has 12 characters, loses two at each end and keeps its
// inner blanks, which leaves 8.
constexpr StripCase stripCases[] = {{"abcdefgh", 8, "abcdefgh"},
                                    {" abcdefgh", 8, "abcdefgh"},
                                    {"abcdefgh ", 8, "abcdefgh"},
                                    {" abcdefgh ", 8, "abcdefgh"},
                                    {" x abcdefgh ", 10, "x abcdefgh"},
                                    {" abcdefgh x ", 10, "abcdefgh x"},
                                    {"  \t ", -1, nullptr},
                                    {"efgh", 4, "efgh"},
                                    {"  efgh", 4, "efgh"},
                                    {"  efgh  ", 4, "efgh"},
                                    {"  efgh  ij  ", 8, "efgh  ij"}};

struct ValueCase {
  bool hex;
  const char* text;
  int32_t minValue;
  int32_t maxValue;
  int32_t status;
  int32_t value;
};
// Both limits are inclusive: 1000 passes with a maximum of 1000 and 1001 doesn't. Hex 12EE is 4096
// + 512 + 224 + 14 = 4846, exactly the maximum, and 12EF is one above it. Rejected texts must also
// set the value to 0.
constexpr ValueCase valueCases[] = {{false, "0", 0, 10, QUIL_OK, 0},
                                    {false, "00", 0, 10, QUIL_OK, 0},
                                    {false, "1234", 0, 2000, QUIL_OK, 1234},
                                    {false, "1234x", 0, 2000, QUIL_ERROR_BADDATA, 0},
                                    {false, "x1234", 0, 2000, QUIL_ERROR_BADDATA, 0},
                                    {false, "1000", 0, 1000, QUIL_OK, 1000},
                                    {false, "1001", 0, 1000, QUIL_ERROR_BADDATA, 0},
                                    {true, "0", 0, 1000, QUIL_OK, 0},
                                    {true, "1234", 0, 8192, QUIL_OK, 4660},
                                    {true, "1234x", 0, 8192, QUIL_ERROR_BADDATA, 0},
                                    {true, "x1234", 0, 8192, QUIL_ERROR_BADDATA, 0},
                                    {true, "12EE", 0, 4846, QUIL_OK, 4846},
                                    {true, "12EF", 0, 4846, QUIL_ERROR_BADDATA, 0}};

struct SanitiseCase {
  const char* text;
  int32_t size;
  const char* expected;
};
// The size includes the terminator. Ten characters in size 9 become 3 kept, 5 for "[...]" and the
// NUL; size 11 holds them whole. At sizes 7 and 8 the text is cut without the marker. The \x12
// literal is split because 'e' and 'f' would otherwise be read as part of the escape.
constexpr SanitiseCase sanitiseCases[] = {{"abcdefgh", 16, "abcdefgh"},
                                          {"abc\x12"
                                           "efgh",
                                           16, "abc.efgh"},
                                          {"abcdefgh", 7, "abcdef"},
                                          {"abcdefgh", 8, "abcdefg"},
                                          {"abcdefghij", 9, "abc[...]"},
                                          {"abcdefghij", 10, "abcd[...]"},
                                          {"abcdefghij", 11, "abcdefghij"}};

struct CharCase {
  const char* text;
  char ch;
  int32_t expected;
};
constexpr CharCase charCases[] = {{"abcdefgh", 'd', 3}, {"bcdefgh", 'h', 6}, {"abcdefgh", 'x', -1}};

bool testSearches() noexcept {
  for (const SearchCase& item : skipCases) {
    if (item.function(item.text, textLength(item.text)) != item.expected) return false;
  }
  for (const FindCase& item : findCases) {
    if (strFindStr(item.text, textLength(item.text), item.pattern, textLength(item.pattern)) !=
        item.expected) {
      return false;
    }
  }
  for (const CharCase& item : charCases) {
    if (strFindCh(item.text, textLength(item.text), item.ch) != item.expected) return false;
  }
  return true;
}

bool testStrip() noexcept {
  for (const StripCase& item : stripCases) {
    const char* start = nullptr;
    const int32_t length = strStripWhitespace(&start, item.text, textLength(item.text));
    if (length != item.expected) return false;
    // The start points into the original text, which may go on with trailing blanks, so only the
    // trimmed length is compared. A row without a kept text has length -1 and takes the first
    // branch, so that length is never cast to size_t.
    if (item.kept == nullptr ? start != nullptr
                             : (start == nullptr ||
                                std::strncmp(start, item.kept, static_cast<size_t>(length)) != 0)) {
      return false;
    }
  }
  return true;
}

bool testValues() noexcept {
  for (const ValueCase& item : valueCases) {
    // No row expects -1, so a function that leaves the value unwritten fails, even where the
    // status is right.
    int32_t value = -1;
    const auto function = item.hex ? strGetHex : strGetNumeric;
    if (function(item.text, textLength(item.text), &value, item.minValue, item.maxValue) !=
            item.status ||
        value != item.value) {
      return false;
    }
  }
  return true;
}

bool testSanitise() noexcept {
  for (const SanitiseCase& item : sanitiseCases) {
    // Sanitising edits in place, so each row gets a new copy. The zero fill terminates the text,
    // as memcpy leaves the NUL out.
    char buffer[32] = {};
    std::memcpy(buffer, item.text, std::strlen(item.text));
    const char* result = sanitiseString(buffer, item.size, textLength(item.text));
    // The result must be the buffer itself, not a fixed message. strcmp also checks the
    // terminator: at size 9 it has to replace the 'i' at index 8.
    if (result != buffer || std::strcmp(result, item.expected) != 0) return false;
  }
  return true;
}

}  // namespace

int32_t testIntString() noexcept {
  if (testhooks::brokenSelfTestHook != nullptr &&
      testhooks::brokenSelfTestHook() == SELFTEST_INT_STRING) {
    // 'd' is at index 3, so comparing with 4 makes this branch report a failure.
    return strFindCh("abcdefgh", 8, 'd') == 4 ? QUIL_OK : QUIL_ERROR_FAILED;
  }
  return (testSearches() && testStrip() && testValues() && testSanitise()) ? QUIL_OK
                                                                           : QUIL_ERROR_FAILED;
}

}  // namespace qv
