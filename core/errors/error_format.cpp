// The formatter every retExt member uses, and the two plain members.
#include <cstdio>
#include <cstring>

#include "core/errors/error_internal.h"

namespace qv {

namespace errors_detail {

// The record is emptied first, so neither the format nor its arguments may point into it.
bool formatErrorString(ErrorInfo* errorInfo, const char* format, va_list arguments) noexcept {
  clearErrorString(errorInfo);
  // The size of 513 leaves room for 512 characters and the terminator, inside the 520 byte buffer.
  // The result is the full length needed, so a text of 600 characters returns 600 and is replaced
  // instead of being kept cut short.
  const int length = std::vsnprintf(errorInfo->errorString, MAX_ERRMSG_SIZE + 1, format, arguments);
  if (length >= 1 && length <= MAX_ERRMSG_SIZE) {
    errorInfo->errorStringLength = length;
    return true;
  }
  setErrorString(errorInfo, ERRORINFO_REPLACEMENT_TEXT, ERRORINFO_REPLACEMENT_LENGTH);
  return false;
}

// For example, QUIL_ARGERROR_NUM1 (-104) becomes QUIL_ERROR_FAILED, or stays -104 with
// keepArgErrors; other negative statuses pass through.
int32_t mapRetExtStatus(int32_t status, bool keepArgErrors) noexcept {
  if (statusOK(status)) {
    return QUIL_ERROR_INTERNAL;
  }
  if (isArgError(status) && !keepArgErrors) {
    return QUIL_ERROR_FAILED;
  }
  return status;
}

void appendIfFits(ErrorInfo* errorInfo, const char* text, int32_t length,
                  int32_t maxTotal) noexcept {
  const int32_t current = errorInfo->errorStringLength;
  // Text that doesn't fit is dropped whole and the record stays as it was. Holding maxTotal to 512
  // keeps the terminator at index 512 or below, within the buffer.
  if (length < 1 || current < 0 || current + length > maxTotal || maxTotal > MAX_ERRMSG_SIZE) {
    return;
  }
  std::memcpy(errorInfo->errorString + current, text, static_cast<size_t>(length));
  errorInfo->errorString[current + length] = '\0';
  errorInfo->errorStringLength = current + length;
}

}  // namespace errors_detail

namespace {

// retExtFn and retExtArgFn differ only in what happens to argument statuses.
int32_t recordAndMap(int32_t status, ErrorInfo* errorInfo, bool keepArgErrors, const char* format,
                     va_list arguments) noexcept __attribute__((format(printf, 4, 0)));

int32_t recordAndMap(int32_t status, ErrorInfo* errorInfo, bool keepArgErrors, const char* format,
                     va_list arguments) noexcept {
  // Returns before formatting, so the text already in the record stays.
  if (statusOK(status)) {
    return QUIL_ERROR_INTERNAL;
  }
  (void)errors_detail::formatErrorString(errorInfo, format, arguments);
  return errors_detail::mapRetExtStatus(status, keepArgErrors);
}

}  // namespace

int32_t retExtFn(int32_t status, ErrorInfo* errorInfo, const char* format, ...) noexcept {
  va_list arguments;
  va_start(arguments, format);
  // Held in a local so that va_end runs before the return.
  const int32_t result = recordAndMap(status, errorInfo, false, format, arguments);
  va_end(arguments);
  return result;
}

int32_t retExtArgFn(int32_t status, ErrorInfo* errorInfo, const char* format, ...) noexcept {
  va_list arguments;
  va_start(arguments, format);
  const int32_t result = recordAndMap(status, errorInfo, true, format, arguments);
  va_end(arguments);
  return result;
}

}  // namespace qv
