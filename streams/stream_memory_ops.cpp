// What the generic operations do on memory and null streams.
#include <cstring>

#include "streams/stream_ops.h"

namespace qv {

int32_t memoryRead(Stream* stream, uint8_t* buffer, int32_t length) noexcept {
  // A request beyond the data copies nothing, even with PARTIALREAD: with bufPos 6 and bufEnd 10,
  // a length of 4 succeeds and 5 fails.
  if (length > stream->bufEnd - stream->bufPos) return latchStatus(stream, QUIL_ERROR_UNDERFLOW);
  memcpy(buffer, stream->buffer + stream->bufPos, static_cast<size_t>(length));
  stream->bufPos += length;
  return hasFlag(stream, STREAM_MFLAG_PSEUDO | STREAM_FLAG_PARTIALREAD) ? length : QUIL_OK;
}

int32_t memoryWrite(Stream* stream, const uint8_t* buffer, int32_t length) noexcept {
  // A pseudo stream drops the data and its position doesn't move.
  if (hasFlag(stream, STREAM_MFLAG_PSEUDO)) return QUIL_OK;
  // The limit is bufSize, not bufEnd, because a write may extend the data.
  if (length > stream->bufSize - stream->bufPos) return latchStatus(stream, QUIL_ERROR_OVERFLOW);
  memcpy(stream->buffer + stream->bufPos, buffer, static_cast<size_t>(length));
  stream->bufPos += length;
  // bufEnd only grows here: with bufEnd 10, writing 3 bytes at position 2 leaves bufPos at 5 and
  // bufEnd at 10.
  if (stream->bufEnd < stream->bufPos) stream->bufEnd = stream->bufPos;
  return QUIL_OK;
}

int32_t memoryGetByte(Stream* stream, bool consume) noexcept {
  if (stream->bufPos >= stream->bufEnd) return latchStatus(stream, QUIL_ERROR_UNDERFLOW);
  const int32_t value = stream->buffer[stream->bufPos];
  if (consume) stream->bufPos++;
  return value;
}

int32_t memorySeek(Stream* stream, int32_t position) noexcept {
  if (position > stream->bufSize) {
    // A failed seek still moves the stream to the end of its buffer, keeping bufPos <= bufEnd <=
    // bufSize for the exit check.
    stream->bufPos = stream->bufEnd = stream->bufSize;
    return latchStatus(stream, QUIL_ERROR_UNDERFLOW);
  }
  // Seeking forward in a write stream reserves the bytes passed over.
  stream->bufPos = position;
  if (stream->bufEnd < position) stream->bufEnd = position;
  return QUIL_OK;
}

int32_t nullWrite(Stream* stream, const uint8_t* /*buffer*/, int32_t length) noexcept {
  // Subtracting from the limit avoids the integer overflow that bufPos + length could cause.
  if (length > STREAM_MAX_LENGTH - stream->bufPos) return latchStatus(stream, QUIL_ERROR_OVERFLOW);
  stream->bufPos += length;
  if (stream->bufEnd < stream->bufPos) stream->bufEnd = stream->bufPos;
  return QUIL_OK;
}

int32_t nullSeek(Stream* stream, int32_t position) noexcept {
  stream->bufPos = position;
  // Seeking forward raises the counted length, as it does in memorySeek; seeking back leaves it
  // alone.
  if (stream->bufEnd < position) stream->bufEnd = position;
  return QUIL_OK;
}

// The refuse functions latch the error, so one unsupported call also blocks later calls on the
// stream.
int32_t refuseRead(Stream* stream, uint8_t* /*buffer*/, int32_t /*length*/) noexcept {
  return latchStatus(stream, QUIL_ERROR_INTERNAL);
}

int32_t refuseWrite(Stream* stream, const uint8_t* /*buffer*/, int32_t /*length*/) noexcept {
  return latchStatus(stream, QUIL_ERROR_INTERNAL);
}

int32_t refuseGetByte(Stream* stream, bool /*consume*/) noexcept {
  return latchStatus(stream, QUIL_ERROR_INTERNAL);
}

int32_t refuseSeek(Stream* stream, int32_t /*position*/) noexcept {
  return latchStatus(stream, QUIL_ERROR_INTERNAL);
}

}  // namespace qv
