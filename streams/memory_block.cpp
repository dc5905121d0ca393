// Direct access to a memory stream's buffer, bounded by bufSize so that a writer can let another
// function fill the free part and then move past it.
#include "streams/stream_internal.h"

namespace qv {

int32_t sMemGetDataBlockAbs(Stream* stream, int32_t position, void** dataPtrPtr,
                            int32_t length) noexcept {
  if (!isValidPointer(stream)) return QUIL_ERROR_INTERNAL;
  if (!isValidPointer(dataPtrPtr)) return latchStatus(stream, QUIL_ERROR_INTERNAL);
  *dataPtrPtr = nullptr;
  if (stream->status < 0) return stream->status;
  if (stream->type != STREAM_TYPE_MEMORY || !sanityCheckStreamMem(stream) || position < 0 ||
      position > stream->bufSize || position > STREAM_MAX_LENGTH || !isValidLength(length)) {
    return latchStatus(stream, QUIL_ERROR_INTERNAL);
  }
  if (length > stream->bufSize - position) return latchStatus(stream, QUIL_ERROR_UNDERFLOW);
  *dataPtrPtr = stream->buffer + position;
  return QUIL_OK;
}

int32_t sMemGetDataBlock(Stream* stream, void** dataPtrPtr, int32_t length) noexcept {
  if (!isValidPointer(stream)) return QUIL_ERROR_INTERNAL;
  return sMemGetDataBlockAbs(stream, stream->bufPos, dataPtrPtr, length);
}

int32_t sMemGetDataBlockRemaining(Stream* stream, void** dataPtrPtr, int32_t* lengthPtr) noexcept {
  if (!isValidPointer(stream)) return QUIL_ERROR_INTERNAL;
  if (!isValidPointer(dataPtrPtr) || !isValidPointer(lengthPtr)) {
    return latchStatus(stream, QUIL_ERROR_INTERNAL);
  }
  *dataPtrPtr = nullptr;
  *lengthPtr = 0;
  if (stream->status < 0) return stream->status;
  const int32_t dataLeft = sMemDataLeft(stream);
  if (dataLeft < 0) return QUIL_ERROR_INTERNAL;
  if (dataLeft == 0) {
    // Either nothing is left (not a data fault of the caller's input) or the record is bad.
    if (stream->type != STREAM_TYPE_MEMORY || !sanityCheckStreamMem(stream)) {
      return latchStatus(stream, QUIL_ERROR_INTERNAL);
    }
    return QUIL_ERROR_UNDERFLOW;
  }
  const int32_t status = sMemGetDataBlock(stream, dataPtrPtr, dataLeft);
  if (statusError(status)) return status;
  *lengthPtr = dataLeft;
  return QUIL_OK;
}

}  // namespace qv
