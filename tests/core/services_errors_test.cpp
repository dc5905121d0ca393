// Extended error text: the formatter's limits, the status mapping of each retExt member, the
// append thresholds, and the name tables.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/errors/error_info.h"
#include "core/errors/error_internal.h"

namespace qv {
namespace {

// Takes the text by its recorded length and not up to a terminator, so a wrong length shows up in
// the comparison. The length must not be negative, as the cast would turn it into a huge size.
std::string textOf(const ErrorInfo& info) {
  return std::string(info.errorString, static_cast<size_t>(info.errorStringLength));
}

// Goes through setErrorString, so the text must have 1 to 512 characters; an empty or longer one
// yields the replacement text instead. A test that needs an empty record calls clearErrorString.
ErrorInfo recordWith(const std::string& text) {
  ErrorInfo info;
  setErrorString(&info, text.data(), static_cast<int32_t>(text.size()));
  return info;
}

const std::string replacement = ERRORINFO_REPLACEMENT_TEXT;

// A text that is too long is not cut short: at 513 characters the whole of it gives way to the
// replacement text.
TEST(ErrorInfoFormat, KeepsExactly512Characters) {
  ErrorInfo info;
  const std::string text512(512, 'x');
  EXPECT_EQ(retExtFn(QUIL_ERROR_BADDATA, &info, "%s", text512.c_str()), QUIL_ERROR_BADDATA);
  EXPECT_EQ(info.errorStringLength, 512);
  EXPECT_EQ(textOf(info), text512);

  const std::string text513(513, 'y');
  EXPECT_EQ(retExtFn(QUIL_ERROR_BADDATA, &info, "%s", text513.c_str()), QUIL_ERROR_BADDATA);
  // 35 is the length of the replacement text, so index 35 below is its terminator.
  EXPECT_EQ(info.errorStringLength, 35);
  EXPECT_EQ(textOf(info), replacement);
  EXPECT_EQ(info.errorString[35], '\0');

  // An empty expansion can't be recorded faithfully either.
  EXPECT_EQ(retExtFn(QUIL_ERROR_BADDATA, &info, "%s", ""), QUIL_ERROR_BADDATA);
  EXPECT_EQ(textOf(info), replacement);
}

// The argument is inserted but not scanned for conversions. If the expanded text were formatted a
// second time, its %n and %s would be acted on.
TEST(ErrorInfoFormat, CallerTextStaysLiteral) {
  ErrorInfo info;
  (void)retExtFn(QUIL_ERROR_FAILED, &info, "peer said: %s", "%n%s%x");
  EXPECT_EQ(textOf(info), "peer said: %n%s%x");
}

// Argument errors make sense only to the function that received the argument, so retExtArgFn keeps
// them while the other forms tried here turn them into QUIL_ERROR_FAILED.
TEST(ErrorInfoFormat, StatusMapping) {
  ErrorInfo info = recordWith("earlier text");
  EXPECT_EQ(retExtFn(QUIL_ARGERROR_VALUE, &info, "bad"), QUIL_ERROR_FAILED);
  EXPECT_EQ(retExtArgFn(QUIL_ARGERROR_VALUE, &info, "bad"), QUIL_ARGERROR_VALUE);
  EXPECT_EQ(retExtArgFn(QUIL_ARGERROR_NUM2, &info, "bad"), QUIL_ARGERROR_NUM2);
  EXPECT_EQ(retExtFn(QUIL_ARGERROR_OBJECT, &info, "bad"), QUIL_ERROR_FAILED);
  // This status is no argument error and passes through unchanged.
  EXPECT_EQ(retExtFn(QUIL_STATUS_SPECIAL, &info, "special"), QUIL_STATUS_SPECIAL);
  EXPECT_EQ(retExtStrFn(QUIL_ARGERROR_STR1, &info, "x", 1, "bad"), QUIL_ERROR_FAILED);
  EXPECT_EQ(retExtErrAltFn(QUIL_ARGERROR_STR2, &info, "bad"), QUIL_ERROR_FAILED);

  // A status >= 0 is a programming error; retExtFn then leaves the record alone.
  info = recordWith("earlier text");
  EXPECT_EQ(retExtFn(QUIL_OK, &info, "never recorded"), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(retExtFn(1, &info, "never recorded"), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(retExtArgFn(QUIL_OK, &info, "never recorded"), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(retExtStrFn(QUIL_OK, &info, "x", 1, "never"), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(retExtObjFn(QUIL_OK, &info, 5, "never"), QUIL_ERROR_INTERNAL);
  // One check covers the five calls above, as a write by any of them would have replaced the text.
  EXPECT_EQ(textOf(info), "earlier text");
  // ...while retExtErrFn still records its text.
  const ErrorInfo other = recordWith("from the stream");
  // The bad status still yields QUIL_ERROR_INTERNAL, but the message is built as usual: the
  // formatted text followed by the text of the other record.
  EXPECT_EQ(retExtErrFn(QUIL_OK, &info, &other, "write failed: "), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(textOf(info), "write failed: from the stream");
}

TEST(ErrorInfoAppend, ErrFnWithEmptyOtherRecord) {
  ErrorInfo info;
  ErrorInfo empty;
  // recordWith("") would not do here, since setErrorString turns a length of 0 into the
  // replacement text.
  clearErrorString(&empty);
  EXPECT_EQ(retExtErrFn(QUIL_ERROR_READ, &info, &empty, "Read failed: "), QUIL_ERROR_READ);
  EXPECT_EQ(textOf(info), "Read failed: (No additional information)");
  // The other record may be the record itself.
  info = recordWith("inner");
  // With the same record as source and target, the old text has to be kept before the new one is
  // written. Otherwise "inner" would be lost and "outer: " appended to itself.
  EXPECT_EQ(retExtErrFn(QUIL_ERROR_OPEN, &info, &info, "outer: "), QUIL_ERROR_OPEN);
  EXPECT_EQ(textOf(info), "outer: inner");
}

TEST(ErrorInfoAppend, ErrFnAndStrFnThresholds) {
  // Appended only while the sum stays within 503.
  const struct {
    int32_t formatted;
    int32_t appended;
    bool expectAppend;
  } cases[] = {{500, 3, true}, {500, 4, false}, {1, 502, true}, {1, 503, false}, {503, 1, false}};
  for (const auto& item : cases) {
    // Puts both lengths into one number: 500 and 3 show as 500003.
    SCOPED_TRACE(item.formatted * 1000 + item.appended);
    const std::string first(static_cast<size_t>(item.formatted), 'a');
    const std::string second(static_cast<size_t>(item.appended), 'b');
    // Text that doesn't fit is dropped whole: 500 + 4 = 504 leaves the 500 formatted characters
    // and none of the other 4.
    const std::string expected = item.expectAppend ? first + second : first;
    ErrorInfo info;
    EXPECT_EQ(retExtStrFn(QUIL_ERROR_BADDATA, &info, second.data(),
                          static_cast<int32_t>(second.size()), "%s", first.c_str()),
              QUIL_ERROR_BADDATA);
    EXPECT_EQ(textOf(info), expected);
    const ErrorInfo other = recordWith(second);
    // The record still holds the result of retExtStrFn. Getting the same expected text again shows
    // that retExtErrFn replaces it and doesn't add to it.
    EXPECT_EQ(retExtErrFn(QUIL_ERROR_BADDATA, &info, &other, "%s", first.c_str()),
              QUIL_ERROR_BADDATA);
    EXPECT_EQ(textOf(info), expected);
  }
  ErrorInfo info;
  // Lengths of 0 and 512 are refused as bad arguments, so the caller's status is lost. A valid
  // length that merely doesn't fit, as in the rows above, keeps the status.
  EXPECT_EQ(retExtStrFn(QUIL_ERROR_BADDATA, &info, "x", 0, "text"), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(retExtStrFn(QUIL_ERROR_BADDATA, &info, "x", 512, "text"), QUIL_ERROR_INTERNAL);
}

// Unlike retExtErrFn, this form puts the formatted text after what the record already holds.
TEST(ErrorInfoAppend, ErrAltFnKeepsTheOldText) {
  ErrorInfo info = recordWith("first");
  EXPECT_EQ(retExtErrAltFn(QUIL_ERROR_FAILED, &info, ", then %s", "second"), QUIL_ERROR_FAILED);
  EXPECT_EQ(textOf(info), "first, then second");
  // The sum must stay below 504.
  info = recordWith(std::string(500, 'a'));
  (void)retExtErrAltFn(QUIL_ERROR_FAILED, &info, "%s", "bcd");
  // 500 + 3 = 503 still fits. One more character would make 504, so the next call leaves the
  // record as it is.
  EXPECT_EQ(info.errorStringLength, 503);
  (void)retExtErrAltFn(QUIL_ERROR_FAILED, &info, "%s", "e");
  EXPECT_EQ(info.errorStringLength, 503);
  // An empty record becomes the replacement text first; an unrecordable new text replaces all.
  clearErrorString(&info);
  (void)retExtErrAltFn(QUIL_ERROR_FAILED, &info, "%s", "!");
  // The text before the "!" comes from the cleared record, which counts as having no usable text.
  EXPECT_EQ(textOf(info), replacement + "!");
  info = recordWith("first");
  (void)retExtErrAltFn(QUIL_ERROR_FAILED, &info, "%s", std::string(513, 'z').c_str());
  EXPECT_EQ(textOf(info), replacement);
}

// The object-text rule: nothing from L + M = 480, the separator alone for 478..479, both
// up to 477.
TEST(ErrorInfoAppend, ObjectTextThresholds) {
  // The separator has 26 characters. At the limit for adding both, 477 + 26 = 503, the same
  // greatest length that the other append functions keep to.
  const std::string separator = ". Additional information: ";
  const struct {
    int32_t textLength;
    int32_t objectLength;
    bool separatorAdded;
    bool objectAdded;
  } cases[] = {{400, 77, true, true},   {400, 78, true, false}, {400, 79, true, false},
               {400, 80, false, false}, {477, 1, true, false},  {478, 1, false, false},
               {1, 476, true, true},    {511, 1, false, false}};
  for (const auto& item : cases) {
    SCOPED_TRACE(item.textLength * 1000 + item.objectLength);
    const std::string text(static_cast<size_t>(item.textLength), 't');
    const std::string objectText(static_cast<size_t>(item.objectLength), 'o');
    ErrorInfo info = recordWith(text);
    const ErrorInfo objectInfo = recordWith(objectText);
    // Calls the internal step directly with a prepared record, so the thresholds can be tested
    // without an object whose text must be read.
    errors_detail::appendObjectErrorText(&info, &objectInfo);
    std::string expected = text;
    // The expected text follows the same order as the rule. For 400 and 78 the sum is 478, so the
    // separator is added without the object text and the length is 426.
    if (item.separatorAdded) {
      expected += separator;
    }
    if (item.objectAdded) {
      expected += objectText;
    }
    EXPECT_EQ(textOf(info), expected);
    EXPECT_LE(info.errorStringLength, 512);
  }
}

TEST(ErrorInfoAppend, ObjFnArgumentsAndUnreadableObject) {
  ErrorInfo info = recordWith("untouched");
  // 0 and 1024 are refused as handles before the record is written. 1023, used further down, is
  // accepted as a handle, and only the reading of its text fails.
  EXPECT_EQ(retExtObjFn(QUIL_ERROR_FAILED, &info, 0, "text"), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(retExtObjFn(QUIL_ERROR_FAILED, &info, 1024, "text"), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(textOf(info), "untouched");
  // Exactly 512 characters leave no room for anything: QUIL_ERROR_INTERNAL.
  EXPECT_EQ(retExtObjFn(QUIL_ERROR_FAILED, &info, 5, "%s", std::string(512, 'q').c_str()),
            QUIL_ERROR_INTERNAL);
  // An object whose text can't be read (no such object here) adds nothing.
  EXPECT_EQ(retExtObjFn(QUIL_ARGERROR_VALUE, &info, 1023, "short"), QUIL_ERROR_FAILED);
  EXPECT_EQ(textOf(info), "short");
  // A failed read also clears the record: "short" from the call before is gone.
  EXPECT_EQ(readErrorInfo(&info, 0), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(info.errorStringLength, 0);
}

TEST(ErrorInfoRecord, SetAndCopyLimits) {
  ErrorInfo info;
  setErrorString(&info, "abc", 3);
  EXPECT_EQ(textOf(info), "abc");
  // Lengths out of range don't leave the old text standing. The source really holds 600
  // characters, so 513 is refused for its size and not for lack of data.
  for (const int32_t badLength : {0, -1, 513}) {
    const std::string text(600, 'x');
    setErrorString(&info, text.data(), badLength);
    EXPECT_EQ(textOf(info), replacement);
  }
  ErrorInfo source = recordWith("copied");
  ErrorInfo dest = recordWith("old");
  copyErrorInfo(&dest, &source);
  EXPECT_EQ(textOf(dest), "copied");
  // Only the length changes; the characters of "copied" are still in the array. The copy must go
  // by the length.
  source.errorStringLength = 0;
  copyErrorInfo(&dest, &source);
  // An empty record is copied as empty, whereas setErrorString given a length of 0 stores the
  // replacement text.
  EXPECT_EQ(dest.errorStringLength, 0);
  // A length beyond 512 can't be a real record, so the copy gets the replacement text instead of
  // that many characters.
  source.errorStringLength = 513;
  copyErrorInfo(&dest, &source);
  EXPECT_EQ(textOf(dest), replacement);
}

// The # operator takes the spelling of the constant, so the expected name can't drift away from
// the value beside it.
#define STATUS_ROW(name) \
  { name, #name }

TEST(ErrorNames, StatusNamesFromThePublicHeader) {
  const struct {
    int32_t status;
    const char* name;
  } rows[] = {
      STATUS_ROW(QUIL_ERROR_PARAM1),    STATUS_ROW(QUIL_ERROR_PARAM2),
      STATUS_ROW(QUIL_ERROR_PARAM3),    STATUS_ROW(QUIL_ERROR_PARAM4),
      STATUS_ROW(QUIL_ERROR_PARAM5),    STATUS_ROW(QUIL_ERROR_PARAM6),
      STATUS_ROW(QUIL_ERROR_PARAM7),    STATUS_ROW(QUIL_ERROR_MEMORY),
      STATUS_ROW(QUIL_ERROR_NOTINITED), STATUS_ROW(QUIL_ERROR_INITED),
      STATUS_ROW(QUIL_ERROR_NOSECURE),  STATUS_ROW(QUIL_ERROR_RANDOM),
      STATUS_ROW(QUIL_ERROR_FAILED),    STATUS_ROW(QUIL_ERROR_INTERNAL),
      STATUS_ROW(QUIL_ERROR_NOTAVAIL),  STATUS_ROW(QUIL_ERROR_PERMISSION),
      STATUS_ROW(QUIL_ERROR_WRONGKEY),  STATUS_ROW(QUIL_ERROR_INCOMPLETE),
      STATUS_ROW(QUIL_ERROR_COMPLETE),  STATUS_ROW(QUIL_ERROR_TIMEOUT),
      STATUS_ROW(QUIL_ERROR_INVALID),   STATUS_ROW(QUIL_ERROR_SIGNALLED),
      STATUS_ROW(QUIL_ERROR_OVERFLOW),  STATUS_ROW(QUIL_ERROR_UNDERFLOW),
      STATUS_ROW(QUIL_ERROR_BADDATA),   STATUS_ROW(QUIL_ERROR_SIGNATURE),
      STATUS_ROW(QUIL_ERROR_OPEN),      STATUS_ROW(QUIL_ERROR_READ),
      STATUS_ROW(QUIL_ERROR_WRITE),     STATUS_ROW(QUIL_ERROR_NOTFOUND),
      STATUS_ROW(QUIL_ERROR_DUPLICATE), STATUS_ROW(QUIL_ENVELOPE_RESOURCE),
  };
  // Fails the build when a row is added or lost without this count being changed.
  static_assert(std::size(rows) == 32);
  for (const auto& row : rows) {
    EXPECT_STREQ(getStatusName(row.status), row.name);
  }
  // Covers success, positive values and negative numbers without a name. INT32_MIN is the extreme
  // case, since negating it to form a table index would overflow.
  for (const int32_t other : {0, 1, 100, -8, -17, -51, -100, -123, INT32_MIN}) {
    EXPECT_STREQ(getStatusName(other), "<<<Unknown>>>") << other;
  }
}

TEST(ErrorNames, AlgorithmAndKeyIDNames) {
  EXPECT_STREQ(getAlgoName(QUIL_ALGO_GENERIC_SECRET), "Generic Secret");
  EXPECT_STREQ(getAlgoName(QUIL_ALGO_AES), "AES");
  EXPECT_STREQ(getAlgoName(QUIL_ALGO_CAST), "CAST-128");
  EXPECT_STREQ(getAlgoName(QUIL_ALGO_ELGAMAL), "ElGamal");
  EXPECT_STREQ(getAlgoName(QUIL_ALGO_SHAng), "SHAng");
  // Numbers without a name must give the fallback text and not a null pointer or a neighbour's
  // name.
  for (const int32_t other : {0, 7, 204, 299, 300, 301, 303, 999, 1001, -1}) {
    EXPECT_STREQ(getAlgoName(other), "<<<Unknown>>>") << other;
  }
  EXPECT_STREQ(getKeyIDName(QUIL_KEYID_NAME), "QUIL_KEYID_NAME");
  // 8 still has a name and 9 has none, which pins the upper end of the names.
  EXPECT_STREQ(getKeyIDName(8), "QUIL_IKEYID_ISSUERANDSERIALNUMBER");
  EXPECT_STREQ(getKeyIDName(0), "<<<Unknown>>>");
  EXPECT_STREQ(getKeyIDName(9), "<<<Unknown>>>");
}

// A fingerprint shows the first four and the last four bytes in upper-case hex. The last four are
// set to FC to FF to tell the two ends apart.
TEST(ErrorNames, Fingerprint) {
  unsigned char data[20];
  for (int i = 0; i < 20; i++) {
    data[i] = static_cast<unsigned char>(i + 1);
  }
  data[16] = 0xFC;
  data[17] = 0xFD;
  data[18] = 0xFE;
  data[19] = 0xFF;
  char buffer[64];
  // The filler shows which bytes the call writes. The text takes 11 + 3 + 11 = 25 characters, so
  // the zero at index 31 can't be its terminator.
  std::memset(buffer, 'z', sizeof(buffer));
  formatFingerprint(buffer, 32, data, 20);
  EXPECT_STREQ(buffer, "01 02 03 04...FC FD FE FF");
  EXPECT_EQ(buffer[31], '\0');  // the buffer is zeroed first
  EXPECT_EQ(buffer[32], 'z');   // and nothing past its size is touched
  std::memset(buffer, 'z', sizeof(buffer));
  // A buffer size of 31 is refused even though the 25 characters would fit, and so are 7 bytes of
  // data. Neither call may write anything, so one check of the filler serves both.
  formatFingerprint(buffer, 31, data, 20);
  formatFingerprint(buffer, 64, data, 7);
  EXPECT_EQ(buffer[0], 'z');
}

}  // namespace
}  // namespace qv
