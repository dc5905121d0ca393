// Control codes. File streams take the I/O buffer and the partial-read switch; pseudo memory
// streams take everything and do nothing; network streams take their own codes.
#include <cstring>

#include "core/errors/error_info.h"
#include "streams/stream_internal.h"

namespace qv {

namespace {

constexpr int32_t kMaxIoctlValue = MAX_INTLENGTH;

[[nodiscard]] bool isPseudoStream(const Stream* stream) noexcept {
  return stream->type == STREAM_TYPE_MEMORY && hasFlag(stream, STREAM_MFLAG_PSEUDO);
}

[[nodiscard]] int32_t setPartialRead(Stream* stream, int32_t value) noexcept {
  if (value == TRUE_WORD) {
    setStreamFlags(stream, STREAM_FLAG_PARTIALREAD);
  } else if (value == FALSE_WORD) {
    clearStreamFlags(stream, STREAM_FLAG_PARTIALREAD);
  } else {
    return latchStatus(stream, QUIL_ERROR_INTERNAL);
  }
  return QUIL_OK;
}

// Attaching or detaching the file buffer also clears a latched status, so it is handled even when
// one is latched (the owner must be able to take its buffer back from a stream in error).
[[nodiscard]] bool isFileBufferControl(const Stream* stream, int32_t code) noexcept {
  return isValidPointer(stream) && stream->type == STREAM_TYPE_FILE &&
         code == STREAM_IOCTL_IOBUFFER;
}

[[nodiscard]] int32_t checkFileBufferEntry(Stream* stream) noexcept {
  if (!sanityCheckStream(stream)) return latchStatus(stream, QUIL_ERROR_INTERNAL);
  return QUIL_OK;
}

}  // namespace

int32_t sioctlSet(Stream* stream, int32_t code, int32_t value) noexcept {
  if (isFileBufferControl(stream, code)) {
    const int32_t status = checkFileBufferEntry(stream);
    if (status != QUIL_OK) return status;
    if (value != 0) return latchStatus(stream, QUIL_ERROR_INTERNAL);
    return checkStreamExit(stream, fileBufferDetach(stream));
  }
  const int32_t status = checkStreamEntry(stream);
  if (status != QUIL_OK) return status;
  if (isPseudoStream(stream)) return QUIL_OK;
  if (code <= STREAM_IOCTL_NONE || code >= STREAM_IOCTL_LAST || value < 0 ||
      value > kMaxIoctlValue) {
    return latchStatus(stream, QUIL_ERROR_INTERNAL);
  }
  if (code == STREAM_IOCTL_PARTIALREAD && stream->type != STREAM_TYPE_NULL) {
    return checkStreamExit(stream, setPartialRead(stream, value));
  }
  if (stream->type == STREAM_TYPE_NETWORK && code != STREAM_IOCTL_IOBUFFER) {
    return checkStreamExit(stream, netStreamIoctlSet(stream, code, value));
  }
  return latchStatus(stream, QUIL_ERROR_INTERNAL);
}

int32_t sioctlSetString(Stream* stream, int32_t code, void* data, int32_t dataLength) noexcept {
  if (isFileBufferControl(stream, code)) {
    const int32_t status = checkFileBufferEntry(stream);
    if (status != QUIL_OK) return status;
    return checkStreamExit(stream,
                           fileBufferAttach(stream, static_cast<uint8_t*>(data), dataLength));
  }
  const int32_t status = checkStreamEntry(stream);
  if (status != QUIL_OK) return status;
  if (!isValidPointer(data) || !isValidLength(dataLength)) {
    return latchStatus(stream, QUIL_ERROR_INTERNAL);
  }
  const bool isErrorInfo = (code == STREAM_IOCTL_ERRORINFO &&
                            dataLength == static_cast<int32_t>(sizeof(ErrorInfo)));
  if (stream->type == STREAM_TYPE_NETWORK && isErrorInfo) {
    return checkStreamExit(stream, netStreamIoctlSetString(stream, code, data, dataLength));
  }
  // File and pseudo streams have no error text of their own to keep.
  if (isErrorInfo && (stream->type == STREAM_TYPE_FILE || isPseudoStream(stream))) return QUIL_OK;
  return latchStatus(stream, QUIL_ERROR_INTERNAL);
}

int32_t sioctlGet(Stream* stream, int32_t code, void* data, int32_t dataMaxLength) noexcept {
  const int32_t status = checkStreamEntry(stream);
  if (status != QUIL_OK) return status;
  if (!isValidPointer(data) || dataMaxLength < 1 || dataMaxLength > MAX_INTLENGTH_SHORT ||
      code <= STREAM_IOCTL_NONE || code >= STREAM_IOCTL_LAST) {
    return latchStatus(stream, QUIL_ERROR_INTERNAL);
  }
  if (isPseudoStream(stream)) {
    memset(data, 0, static_cast<size_t>(dataMaxLength));
    return QUIL_OK;
  }
  if (stream->type == STREAM_TYPE_NETWORK) {
    return checkStreamExit(stream, netStreamIoctlGet(stream, code, data, dataMaxLength));
  }
  return latchStatus(stream, QUIL_ERROR_INTERNAL);
}

}  // namespace qv
