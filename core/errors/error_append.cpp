// The retExt members that add a second text to the first: an object's, a caller's string, or
// another record's. A text is appended whole or not at all.
#include <cstdio>
#include <cstring>

#include "core/errors/error_internal.h"

namespace qv {

namespace {

constexpr char OBJECT_SEPARATOR[] = ". Additional information: ";
constexpr int32_t OBJECT_SEPARATOR_LENGTH = sizeof(OBJECT_SEPARATOR) - 1;
static_assert(OBJECT_SEPARATOR_LENGTH == 26);
constexpr char NO_ADDITIONAL_INFO[] = "(No additional information)";
constexpr int32_t NO_ADDITIONAL_INFO_LENGTH = sizeof(NO_ADDITIONAL_INFO) - 1;
static_assert(NO_ADDITIONAL_INFO_LENGTH == 27);

constexpr int32_t MAX_OBJECT_SUM = 480;        // L + M from which nothing is appended
// 477 + 26 = 503, so this is the longest text that keeps the separator within MAX_APPENDED_TOTAL.
constexpr int32_t MAX_SEPARATOR_LENGTH = 477;  // L up to which the separator goes in
constexpr int32_t MAX_APPENDED_TOTAL = 503;    // total length an appended text may reach
constexpr int32_t MAX_ALT_TOTAL = 503;         // retExtErrAltFn: the sum stays below 504

// Unlike isHandleRangeValid this refuses 0, the system device.
bool isValidObjectHandle(int32_t handle) noexcept { return handle >= 1 && handle < MAX_NO_OBJECTS; }

}  // namespace

namespace errors_detail {

void appendObjectErrorText(ErrorInfo* errorInfo, const ErrorInfo* objectErrorInfo) noexcept {
  // Both lengths are taken before anything is appended: the record's own length grows with the
  // separator, while the total test below adds the separator itself.
  const int32_t textLength = errorInfo->errorStringLength;
  const int32_t objectLength = objectErrorInfo->errorStringLength;
  if (textLength < 1 || textLength >= MAX_ERRMSG_SIZE || objectLength < 1 ||
      objectLength >= MAX_ERRMSG_SIZE || textLength + objectLength >= MAX_OBJECT_SUM) {
    return;
  }
  if (textLength <= MAX_SEPARATOR_LENGTH) {
    appendIfFits(errorInfo, OBJECT_SEPARATOR, OBJECT_SEPARATOR_LENGTH, MAX_ERRMSG_SIZE);
  }
  // Passing this test implies that the separator went in, since textLength can then be at most
  // 476. With texts of 100 and 50 characters the record grows to 126 and then to 176.
  if (textLength + OBJECT_SEPARATOR_LENGTH + objectLength <= MAX_APPENDED_TOTAL) {
    appendIfFits(errorInfo, objectErrorInfo->errorString, objectLength, MAX_APPENDED_TOTAL);
  }
}

}  // namespace errors_detail

// The order matters: a bad handle is refused before the record is touched, and the object's text
// is read into a separate record, so a failed read leaves the formatted text intact. The outcome
// of that read doesn't change the returned status.
int32_t retExtObjFn(int32_t status, ErrorInfo* errorInfo, int32_t objectHandle, const char* format,
                    ...) noexcept {
  if (statusOK(status) || !isValidObjectHandle(objectHandle)) {
    return QUIL_ERROR_INTERNAL;
  }
  va_list arguments;
  va_start(arguments, format);
  const bool formatted = errors_detail::formatErrorString(errorInfo, format, arguments);
  va_end(arguments);
  const int32_t mappedStatus = errors_detail::mapRetExtStatus(status, false);
  // The record now holds the replacement text, which gets no object text added.
  if (!formatted) {
    return mappedStatus;
  }
  if (errorInfo->errorStringLength >= MAX_ERRMSG_SIZE) {
    return QUIL_ERROR_INTERNAL;
  }
  ErrorInfo objectErrorInfo;
  if (statusOK(readErrorInfo(&objectErrorInfo, objectHandle))) {
    errors_detail::appendObjectErrorText(errorInfo, &objectErrorInfo);
  }
  return mappedStatus;
}

// string must not point into errorInfo, because formatting clears the record before the string is
// appended. After a text of 500 characters a string of 3 bytes still fits; one of 4 is dropped
// whole.
int32_t retExtStrFn(int32_t status, ErrorInfo* errorInfo, const char* string, int32_t stringLength,
                    const char* format, ...) noexcept {
  if (statusOK(status) || string == nullptr || stringLength < 1 ||
      stringLength >= MAX_ERRMSG_SIZE) {
    return QUIL_ERROR_INTERNAL;
  }
  va_list arguments;
  va_start(arguments, format);
  const bool formatted = errors_detail::formatErrorString(errorInfo, format, arguments);
  va_end(arguments);
  if (formatted) {
    errors_detail::appendIfFits(errorInfo, string, stringLength, MAX_APPENDED_TOTAL);
  }
  return errors_detail::mapRetExtStatus(status, false);
}

int32_t retExtErrFn(int32_t status, ErrorInfo* errorInfo, const ErrorInfo* otherErrorInfo,
                    const char* format, ...) noexcept {
  // Taken first: the other record may be this one.
  char otherText[ERRORINFO_BUFFER_SIZE];
  // Matches the fallback text copied below. otherText gets no terminator and is used by its length
  // alone.
  int32_t otherLength = NO_ADDITIONAL_INFO_LENGTH;
  if (otherErrorInfo != nullptr && otherErrorInfo->errorStringLength >= 1 &&
      otherErrorInfo->errorStringLength <= MAX_ERRMSG_SIZE) {
    otherLength = otherErrorInfo->errorStringLength;
    std::memcpy(otherText, otherErrorInfo->errorString, static_cast<size_t>(otherLength));
  } else {
    std::memcpy(otherText, NO_ADDITIONAL_INFO, NO_ADDITIONAL_INFO_LENGTH);
  }
  va_list arguments;
  va_start(arguments, format);
  const bool formatted = errors_detail::formatErrorString(errorInfo, format, arguments);
  va_end(arguments);
  if (formatted) {
    errors_detail::appendIfFits(errorInfo, otherText, otherLength, MAX_APPENDED_TOTAL);
  }
  return errors_detail::mapRetExtStatus(status, false);
}

// The record's present text has to survive the formatting, so the new text is built in a local
// buffer and not through formatErrorString, which would clear it.
int32_t retExtErrAltFn(int32_t status, ErrorInfo* errorInfo, const char* format, ...) noexcept {
  // An empty or out of range record gets the replacement text, so the new text has something to
  // follow.
  if (errorInfo->errorStringLength < 1 || errorInfo->errorStringLength > MAX_ERRMSG_SIZE) {
    setErrorString(errorInfo, ERRORINFO_REPLACEMENT_TEXT, ERRORINFO_REPLACEMENT_LENGTH);
  }
  char newText[MAX_ERRMSG_SIZE + 1];
  va_list arguments;
  va_start(arguments, format);
  const int newLength = std::vsnprintf(newText, sizeof(newText), format, arguments);
  va_end(arguments);
  // vsnprintf returns the length the whole text would need, so a value above 512 means it was cut
  // short. The earlier text is then replaced too.
  if (newLength < 1 || newLength > MAX_ERRMSG_SIZE) {
    setErrorString(errorInfo, ERRORINFO_REPLACEMENT_TEXT, ERRORINFO_REPLACEMENT_LENGTH);
  } else {
    errors_detail::appendIfFits(errorInfo, newText, newLength, MAX_ALT_TOTAL);
  }
  return errors_detail::mapRetExtStatus(status, false);
}

}  // namespace qv
