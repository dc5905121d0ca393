// The generic reads, writes and seeks: common checks here, the per-kind work in the table.
#include <iterator>

#include "streams/stream_ops.h"

namespace qv {

namespace {

// A row's index is its stream type, which lets getStreamOps index directly. Operations a kind
// doesn't support point to a refuse function, so callers needn't test for a null pointer.
constexpr StreamOps kStreamOps[] = {
    {STREAM_TYPE_NONE, refuseRead, refuseWrite, refuseGetByte, refuseSeek},
    {STREAM_TYPE_NULL, refuseRead, nullWrite, refuseGetByte, nullSeek},
    {STREAM_TYPE_MEMORY, memoryRead, memoryWrite, memoryGetByte, memorySeek},
    {STREAM_TYPE_FILE, fileBufferRead, fileBufferWrite, fileBufferGetByte, fileBufferSeek},
    {STREAM_TYPE_NETWORK, netStreamRead, netStreamWrite, refuseGetByte, refuseSeek},
};
static_assert(std::size(kStreamOps) == STREAM_TYPE_NETWORK + 1);

// The size assert alone would accept two swapped rows; this compares each row's type with its
// index while compiling.
consteval bool rowsCarryTheirType() {
  for (int32_t i = 0; i < static_cast<int32_t>(std::size(kStreamOps)); i++) {
    if (kStreamOps[i].type != i) return false;
  }
  return true;
}
static_assert(rowsCarryTheirType());

[[nodiscard]] int32_t getByte(Stream* stream, bool consume) noexcept {
  const int32_t status = checkStreamEntry(stream);
  if (status != QUIL_OK) return status;
  // The result is the byte itself, 0 to 255, or an error. The exit check hands a byte through
  // unchanged if the record is still consistent.
  return checkStreamExit(stream, getStreamOps(stream->type).getByteFunction(stream, consume));
}

}  // namespace

const StreamOps& getStreamOps(int32_t type) noexcept {
  // Both ends are tested because the type is used as an array index; anything outside gets the
  // refusing row.
  if (type < 0 || type > STREAM_TYPE_NETWORK) return kStreamOps[STREAM_TYPE_NONE];
  return kStreamOps[type];
}

int32_t sread(Stream* stream, void* buffer, int32_t length) noexcept {
  // The status is carried along instead of returned at once, so each failure, even one latched by
  // an earlier call, reaches zeroFailedRead.
  int32_t status = checkStreamEntry(stream);
  if (status == QUIL_OK && (!isValidPointer(buffer) || !isValidLength(length))) {
    status = latchStatus(stream, QUIL_ERROR_INTERNAL);
  }
  if (status == QUIL_OK) {
    status = getStreamOps(stream->type).readFunction(stream, static_cast<uint8_t*>(buffer), length);
    status = checkStreamExit(stream, status);
  }
  if (statusError(status)) zeroFailedRead(buffer, length);
  return status;
}

int32_t swrite(Stream* stream, const void* buffer, int32_t length) noexcept {
  const int32_t status = checkStreamEntry(stream);
  if (status != QUIL_OK) return status;
  // Writing to a read-only stream latches the error, so later calls fail too until the status is
  // cleared.
  if (!isValidPointer(buffer) || !isValidLength(length) ||
      hasFlag(stream, STREAM_FLAG_READONLY)) {
    return latchStatus(stream, QUIL_ERROR_INTERNAL);
  }
  return checkStreamExit(stream, getStreamOps(stream->type)
                                     .writeFunction(stream, static_cast<const uint8_t*>(buffer),
                                                    length));
}

int32_t sgetc(Stream* stream) noexcept { return getByte(stream, true); }

int32_t sPeek(Stream* stream) noexcept { return getByte(stream, false); }

int32_t sputc(Stream* stream, int32_t ch) noexcept {
  const int32_t status = checkStreamEntry(stream);
  if (status != QUIL_OK) return status;
  // This comes before the range test on ch, so a refused stream latches its error even when ch is
  // also out of range.
  if (hasFlag(stream, STREAM_FLAG_READONLY) || stream->type == STREAM_TYPE_NETWORK) {
    return latchStatus(stream, QUIL_ERROR_INTERNAL);
  }
  // A value that isn't a byte is the caller's slip, not the stream's state: not latched.
  if (ch < 0 || ch > 0xFF) return QUIL_ERROR_INTERNAL;
  const uint8_t byte = static_cast<uint8_t>(ch);
  return checkStreamExit(stream, getStreamOps(stream->type).writeFunction(stream, &byte, 1));
}

int32_t sseek(Stream* stream, int32_t position) noexcept {
  const int32_t status = checkStreamEntry(stream);
  if (status != QUIL_OK) return status;
  // Only the general range is tested here; the seek function applies the kind's own limit, such as
  // bufSize for memory streams.
  if (position < 0 || position > STREAM_MAX_LENGTH) {
    return latchStatus(stream, QUIL_ERROR_INTERNAL);
  }
  return checkStreamExit(stream, getStreamOps(stream->type).seekFunction(stream, position));
}

}  // namespace qv
