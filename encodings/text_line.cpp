// The library's reader of text lines: blanks collapsed, CR dropped, optional ';' continuation,
// bounded in length, refusing control characters.
#include "core/errors/error_info.h"
#include "encodings/encodings.h"

namespace qv {
namespace {

constexpr int32_t kMinBufferSize = 16;
constexpr int32_t kMaxTrailingSpaces = 1000;

[[nodiscard]] bool isPrintableChar(int32_t ch) noexcept { return ch >= 0x20 && ch <= 0x7E; }

// Drops the blanks at the end of the stored text; false when more than the limit were there.
[[nodiscard]] bool stripTrailingSpaces(const char* buffer, int32_t* stored) noexcept {
  for (int32_t removed = 0; *stored > 0 && buffer[*stored - 1] == ' '; removed++) {
    if (removed >= kMaxTrailingSpaces) return false;
    (*stored)--;
  }
  return true;
}

// Leaves the refusal's text where the caller asked for it: in the stream's error information.
[[nodiscard]] int32_t reportRefusal(Stream* stream, int32_t* errorFlag, int32_t status, int32_t ch,
                                    int32_t position) noexcept {
  if (errorFlag == nullptr) return status;
  *errorFlag = TRUE_WORD;
  ErrorInfo errorInfo;
  clearErrorString(&errorInfo);
  const int32_t reported =
      status == QUIL_ERROR_BADDATA
          ? retExtFn(status, &errorInfo, "Invalid character 0x%02X at position %d",
                     static_cast<unsigned int>(ch), position)
          : retExtFn(status, &errorInfo, "Text line too long, more than %d characters",
                     TEXTLINE_MAX_LENGTH);
  // A plain memory stream keeps no error text of its own; other kinds take a copy.
  const bool keepsErrorInfo =
      stream->type != STREAM_TYPE_MEMORY || (stream->flags & STREAM_MFLAG_PSEUDO) != 0;
  if (keepsErrorInfo) {
    (void)sioctlSetString(stream, STREAM_IOCTL_ERRORINFO, &errorInfo, sizeof(ErrorInfo));
  }
  return reported;
}

}  // namespace

int32_t readCharFunction(Stream* stream) noexcept { return sgetc(stream); }

int32_t readTextLine(ReadCharFunction readChar, Stream* stream, char* buffer, int32_t bufferSize,
                     int32_t* lineLength, int32_t* errorFlag, int32_t allowContinuation) noexcept {
  if (readChar == nullptr || stream == nullptr || buffer == nullptr || lineLength == nullptr ||
      bufferSize < kMinBufferSize || bufferSize > MAX_INTLENGTH_SHORT ||
      (allowContinuation != TRUE_WORD && allowContinuation != FALSE_WORD)) {
    return QUIL_ERROR_INTERNAL;
  }
  for (int32_t i = 0; i < kMinBufferSize; i++) buffer[i] = '\0';
  *lineLength = 0;
  if (errorFlag != nullptr) *errorFlag = FALSE_WORD;
  const bool continuation = allowContinuation == TRUE_WORD;

  int32_t stored = 0;
  int32_t position = 0;
  bool afterBlank = true;  // leading blanks are dropped
  bool continuationPending = false;
  for (int32_t iterations = 0; iterations <= TEXTLINE_MAX_LENGTH; iterations++) {
    const int32_t ch = readChar(stream);
    if (ch < 0) return ch;
    if (ch == '\n') {
      if (!stripTrailingSpaces(buffer, &stored)) return QUIL_ERROR_INTERNAL;
      if (!continuationPending) {
        *lineLength = stored;
        return QUIL_OK;
      }
      continuationPending = false;  // the line goes on after the break
    } else if (ch == ';' && continuation) {
      if (!stripTrailingSpaces(buffer, &stored)) return QUIL_ERROR_INTERNAL;
      if (stored < bufferSize) {
        buffer[stored++] = ';';
        continuationPending = true;
        afterBlank = false;
      } else {
        continuationPending = false;
      }
    } else if (ch == '\r') {
      // Dropped wherever it stands.
    } else if (stored >= bufferSize) {
      // The text beyond the buffer is dropped, but it must still be text.
      if (!isPrintableChar(ch)) {
        return reportRefusal(stream, errorFlag, QUIL_ERROR_BADDATA, ch, position);
      }
    } else if (ch == ' ' || ch == '\t') {
      if (!afterBlank) {
        buffer[stored++] = ' ';
        afterBlank = true;
        if (!continuation) continuationPending = false;
      }
    } else {
      if (!isPrintableChar(ch)) {
        return reportRefusal(stream, errorFlag, QUIL_ERROR_BADDATA, ch, position);
      }
      buffer[stored++] = static_cast<char>(ch);
      afterBlank = false;
      continuationPending = false;
    }
    position++;
    if (position >= TEXTLINE_MAX_LENGTH) {
      return reportRefusal(stream, errorFlag, QUIL_ERROR_OVERFLOW, ch, position);
    }
    if (position < stored) return QUIL_ERROR_INTERNAL;
  }
  return QUIL_ERROR_INTERNAL;
}

}  // namespace qv
