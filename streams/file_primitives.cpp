// The low-level file calls under the stream buffering; never called by encoders.
#include "streams/stream_internal.h"

namespace qv {

namespace {

// Thin wrappers that run one platform file call each for a stream. A call first makes sure that
// the stream is an open file stream, then checks its arguments, then turns a platform failure into
// a QUIL status. Read, write and seek latch their failures on the stream. A stream that fails the
// first check gets a plain error and is not written to.
[[nodiscard]] bool isOpenFileStream(const Stream* stream) noexcept {
  return isValidPointer(stream) && stream->type == STREAM_TYPE_FILE && stream->fileHandle >= 0;
}

// Latches the failure and reports it as it is (not an older latched status).
[[nodiscard]] int32_t latchFailure(Stream* stream, int32_t status) noexcept {
  (void)latchStatus(stream, status);
  return status;
}

}  // namespace

int32_t fileRead(Stream* stream, void* buffer, int32_t length, int32_t* bytesRead) noexcept {
  // The count is zeroed before the first check, so a refused read also reports 0 bytes.
  if (isValidPointer(bytesRead)) *bytesRead = 0;
  if (!isOpenFileStream(stream)) return QUIL_ERROR_INTERNAL;
  if (!isValidPointer(buffer) || !isValidLength(length) || !isValidPointer(bytesRead)) {
    return latchFailure(stream, QUIL_ERROR_INTERNAL);
  }
  if (statusError(platform::fileReadBytes(stream->fileHandle, buffer, length, bytesRead))) {
    *bytesRead = 0;
    return latchFailure(stream, QUIL_ERROR_READ);
  }
  return QUIL_OK;
}

int32_t fileWrite(Stream* stream, const void* buffer, int32_t length) noexcept {
  if (!isOpenFileStream(stream)) return QUIL_ERROR_INTERNAL;
  if (!isValidPointer(buffer) || !isValidLength(length)) {
    return latchFailure(stream, QUIL_ERROR_INTERNAL);
  }
  if (statusError(platform::fileWriteBytes(stream->fileHandle, buffer, length))) {
    return latchFailure(stream, QUIL_ERROR_WRITE);
  }
  return QUIL_OK;
}

// A failed sync is returned without latching it here; sflush hands the result to checkStreamExit.
int32_t fileFlush(Stream* stream) noexcept {
  if (!isOpenFileStream(stream)) return QUIL_ERROR_INTERNAL;
  return statusError(platform::fileSync(stream->fileHandle)) ? QUIL_ERROR_WRITE : QUIL_OK;
}

int32_t fileSeek(Stream* stream, int32_t position) noexcept {
  if (!isOpenFileStream(stream)) return QUIL_ERROR_INTERNAL;
  // Both ends are allowed: 0 and STREAM_MAX_LENGTH pass, -1 is refused.
  if (position < 0 || position > STREAM_MAX_LENGTH) return latchFailure(stream, QUIL_ERROR_INTERNAL);
  if (statusError(platform::fileSetPosition(stream->fileHandle, position))) {
    return latchFailure(stream, QUIL_ERROR_READ);
  }
  return QUIL_OK;
}

}  // namespace qv
