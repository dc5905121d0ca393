// The text-line reader: blank folding, CR handling, ';' continuation, the buffer and length
// limits, and refusal of control characters.
#include "encodings_test_util.h"

using namespace qv;
using qvtest::ReadStream;
using qvtest::toBytes;

namespace {

// The tests feed short strings to readTextLine through readCharFunction and compare the status
// with the folded text. Most cases go through readLine, which builds a new stream and buffer for
// each call and returns text only on success. The later tests call the reader directly, because
// they need the stream position after a line, the error flag or bad arguments.
struct Line {
  int32_t status;
  std::string text;
};

// A refused line comes back with empty text, so the table rows for failures expect "".
Line readLine(const std::string& input, int32_t continuation = FALSE_WORD,
              int32_t bufferSize = 16) {
  ReadStream rs(toBytes(input));
  // The reader refuses 0x7F, so a filler byte inside the reported length would stand out as text
  // that was never written.
  std::string buffer(static_cast<size_t>(bufferSize), '\x7F');
  int32_t length = -1;
  const int32_t status = readTextLine(readCharFunction, rs.get(), buffer.data(), bufferSize,
                                      &length, nullptr, continuation);
  return {status, status == QUIL_OK ? buffer.substr(0, static_cast<size_t>(length)) : ""};
}

}  // namespace

TEST(TextLine, CasesTable) {
  // Runs of blanks shrink to one and vanish at both ends, so "   ab   cdefgh   " gives "ab
  // cdefgh", while a CR simply disappears. After a continuation, "; \n abc" joins as ";abc", but
  // two blanks in ";\n  def" leave one. A tab folds like a blank while there is room, yet is
  // refused once 16 characters are stored.
  struct Case {
    // A std::string with an explicit length keeps the zero byte in one of the inputs, where a C
    // string would end.
    std::string input;
    int32_t continuation;
    int32_t status;
    const char* text;
  } cases[] = {
      {"abcdefgh\n", FALSE_WORD, QUIL_OK, "abcdefgh"},
      {"abcdefghijklmnopq\n", FALSE_WORD, QUIL_OK, "abcdefghijklmnop"},  // 17th dropped
      {" abcdefgh\n", FALSE_WORD, QUIL_OK, "abcdefgh"},
      {"abcdefgh \n", FALSE_WORD, QUIL_OK, "abcdefgh"},
      {" ab cdefgh \n", FALSE_WORD, QUIL_OK, "ab cdefgh"},
      {"   ab   cdefgh   \n", FALSE_WORD, QUIL_OK, "ab cdefgh"},
      {"ab\t\tcd\n", FALSE_WORD, QUIL_OK, "ab cd"},
      {"abcdefgh\r\n", FALSE_WORD, QUIL_OK, "abcdefgh"},
      {"abcdefgh\r\r\n", FALSE_WORD, QUIL_OK, "abcdefgh"},
      {"ab\rcd\n", FALSE_WORD, QUIL_OK, "abcd"},
      {"   \t   \n", FALSE_WORD, QUIL_OK, ""},
      {"\n", FALSE_WORD, QUIL_OK, ""},
      {"abcd\x01"
       "fgh\n",
       FALSE_WORD, QUIL_ERROR_BADDATA, ""},
      {"abc\x7F\n", FALSE_WORD, QUIL_ERROR_BADDATA, ""},
      {"abc\xC3\xA9\n", FALSE_WORD, QUIL_ERROR_BADDATA, ""},
      {std::string("ab\0cd\n", 6), FALSE_WORD, QUIL_ERROR_BADDATA, ""},
      {"abcdefgh", FALSE_WORD, QUIL_ERROR_UNDERFLOW, ""},  // no end of line
      // Continuation.
      {"abcdefgh;\nabc\n", FALSE_WORD, QUIL_OK, "abcdefgh;"},
      {"abcdefgh;\nabc\n", TRUE_WORD, QUIL_OK, "abcdefgh;abc"},
      {"abcdefgh; \n abc\n", TRUE_WORD, QUIL_OK, "abcdefgh;abc"},
      {"abcdefgh ; \n abc\n", TRUE_WORD, QUIL_OK, "abcdefgh;abc"},
      {"abcdefgh;abc\nabc\n", TRUE_WORD, QUIL_OK, "abcdefgh;abc"},
      {"abcdefgh;\n", TRUE_WORD, QUIL_ERROR_UNDERFLOW, ""},
      {"abcdefgh;\n\n", TRUE_WORD, QUIL_OK, "abcdefgh;"},
      {"abcdefgh;\n \n", TRUE_WORD, QUIL_OK, "abcdefgh;"},
      {"abc;\n  def\n", TRUE_WORD, QUIL_OK, "abc; def"},
      // A full buffer drops text but still refuses what isn't text.
      {"abcdefghijklmnop qrs\n", FALSE_WORD, QUIL_OK, "abcdefghijklmnop"},
      {"abcdefghijklmnop\tqrs\n", FALSE_WORD, QUIL_ERROR_BADDATA, ""},
      {"abcdefghijklmnop;\nx\n", TRUE_WORD, QUIL_OK, "abcdefghijklmnop"},
  };
  for (const Case& c : cases) {
    const Line line = readLine(c.input, c.continuation);
    EXPECT_EQ(line.status, c.status) << c.input;
    EXPECT_EQ(line.text, c.text) << c.input;
  }
}

TEST(TextLine, LengthLimit) {
  const Line accepted = readLine(std::string(4095, 'x') + "\n", FALSE_WORD, 16383);
  EXPECT_EQ(accepted.status, QUIL_OK);
  EXPECT_EQ(accepted.text, std::string(4095, 'x'));
  // The buffer has room for 16383 characters, so this overflow comes from the reader's own line
  // limit: 4095 characters pass and 4096 do not.
  EXPECT_EQ(readLine(std::string(4096, 'x') + "\n", FALSE_WORD, 16383).status, QUIL_ERROR_OVERFLOW);
  // The limit counts characters read and not those stored: these blanks would fold to nothing.
  EXPECT_EQ(readLine(std::string(5000, ' ') + "\n").status, QUIL_ERROR_OVERFLOW);
}

TEST(TextLine, ConsumesOneLineAtATime) {
  ReadStream rs(toBytes("first line\r\nsecond\n"));
  char buffer[32];
  int32_t length = 0;
  ASSERT_EQ(readTextLine(readCharFunction, rs.get(), buffer, 32, &length, nullptr, FALSE_WORD),
            QUIL_OK);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(length)), "first line");
  // Ten letters and blanks plus CR and LF make 12, so the reader stops right after the LF and the
  // next call starts on "second".
  EXPECT_EQ(stell(rs.get()), 12);
  ASSERT_EQ(readTextLine(readCharFunction, rs.get(), buffer, 32, &length, nullptr, FALSE_WORD),
            QUIL_OK);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(length)), "second");
  // The end of the data is an underflow, which callers can tell from an empty line.
  EXPECT_EQ(readTextLine(readCharFunction, rs.get(), buffer, 32, &length, nullptr, FALSE_WORD),
            QUIL_ERROR_UNDERFLOW);
}

TEST(TextLine, ErrorFlagAndArguments) {
  const std::string input = "abc\x01\n";
  Stream stream;
  sMemPseudoConnect(&stream, input.data(), static_cast<int32_t>(input.size()));
  char buffer[16];
  int32_t length = -1;
  int32_t errorFlag = FALSE_WORD;
  EXPECT_EQ(readTextLine(readCharFunction, &stream, buffer, 16, &length, &errorFlag, FALSE_WORD),
            QUIL_ERROR_BADDATA);
  EXPECT_EQ(errorFlag, TRUE_WORD);
  // The three characters read before the bad one are not reported.
  EXPECT_EQ(length, 0);
  (void)sMemDisconnect(&stream);

  ReadStream rs(toBytes("abc\n"));
  // Starting from -1 shows that a successful call writes the flag too, and does not just leave it.
  errorFlag = -1;
  EXPECT_EQ(readTextLine(readCharFunction, rs.get(), buffer, 16, &length, &errorFlag, FALSE_WORD),
            QUIL_OK);
  EXPECT_EQ(errorFlag, FALSE_WORD);
  // The stream is already used up, so reading first would give an underflow. The internal error
  // shows that arguments are checked before any input is taken; 16 is the smallest buffer
  // accepted.
  EXPECT_EQ(readTextLine(readCharFunction, rs.get(), buffer, 15, &length, nullptr, FALSE_WORD),
            QUIL_ERROR_INTERNAL);
  // The continuation argument must be one of the two word constants; a plain 1 does not count as
  // true.
  EXPECT_EQ(readTextLine(readCharFunction, rs.get(), buffer, 16, &length, nullptr, 1),
            QUIL_ERROR_INTERNAL);
  EXPECT_EQ(readTextLine(nullptr, rs.get(), buffer, 16, &length, nullptr, FALSE_WORD),
            QUIL_ERROR_INTERNAL);
}
