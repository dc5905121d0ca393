#include "streams/stream_internal.h"

namespace qv {

int32_t stell(const Stream* stream) noexcept {
  if (!isValidPointer(stream)) return QUIL_ERROR_INTERNAL;
  if (stream->status < 0 || !sanityCheckStream(stream)) return 0;
  switch (stream->type) {
    case STREAM_TYPE_NULL:
    case STREAM_TYPE_MEMORY:
      return stream->bufPos;
    case STREAM_TYPE_FILE:
      return stream->bufCount * stream->bufSize + stream->bufPos;
    default:
      return 0;
  }
}

int32_t sSkip(Stream* stream, int32_t length, int32_t maxLength) noexcept {
  const int32_t status = checkStreamEntry(stream);
  if (status != QUIL_OK) return status;
  if (length < 1 || maxLength < 1 || maxLength > STREAM_MAX_LENGTH) {
    return latchStatus(stream, QUIL_ERROR_INTERNAL);
  }
  // A corrupt length field must never move the stream arbitrarily far, and decoders test the
  // status once at the end: the refusal is latched like every other data fault.
  if (length > maxLength) return latchStatus(stream, QUIL_ERROR_BADDATA);
  const int64_t target = static_cast<int64_t>(stell(stream)) + length;
  if (target >= STREAM_POS_LIMIT) return latchStatus(stream, QUIL_ERROR_BADDATA);
  return sseek(stream, static_cast<int32_t>(target));
}

}  // namespace qv
