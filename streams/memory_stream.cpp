// Memory and null streams: opening, closing and what's left.
#include <cstring>

#include "streams/stream_internal.h"

namespace qv {

namespace {

// Bytes cleared on a write open and on a failed read, so no caller acts on stale data.
constexpr int32_t kClearLength = 16;

[[nodiscard]] int32_t clearLength(int32_t length) noexcept {
  return (length < kClearLength) ? length : kClearLength;
}

void clearRecord(Stream* stream) noexcept { memset(stream, 0, sizeof(Stream)); }

// The shared open steps. A refused open leaves a read-only null stream with QUIL_ERROR_INTERNAL
// latched: it fails its own record check, so every later call answers that status.
[[nodiscard]] bool openMemory(Stream* stream, const void* buffer, int32_t length) noexcept {
  clearRecord(stream);
  stream->type = STREAM_TYPE_MEMORY;
  stream->flagsCheck = -1;
  if (!isValidLength(length) || !isValidPointer(buffer)) {
    stream->type = STREAM_TYPE_NULL;
    setStreamFlags(stream, STREAM_FLAG_READONLY);
    stream->status = QUIL_ERROR_INTERNAL;
    return false;
  }
  stream->buffer = static_cast<uint8_t*>(const_cast<void*>(buffer));
  stream->bufSize = length;
  return true;
}

}  // namespace

void zeroFailedRead(void* buffer, int32_t length) noexcept {
  if (isValidPointer(buffer) && isValidLength(length)) memset(buffer, 0, clearLength(length));
}

void sMemOpen(Stream* stream, void* buffer, int32_t length) noexcept {
  if (!isValidPointer(stream)) return;
  if (!openMemory(stream, buffer, length)) return;
  memset(buffer, 0, clearLength(length));
}

void sMemNullOpen(Stream* stream) noexcept {
  if (!isValidPointer(stream)) return;
  clearRecord(stream);
  stream->type = STREAM_TYPE_NULL;
  stream->flagsCheck = -1;
}

void sMemOpenOpt(Stream* stream, void* buffer, int32_t length) noexcept {
  if (buffer == nullptr) {
    sMemNullOpen(stream);
    return;
  }
  sMemOpen(stream, buffer, length);
}

void sMemConnect(Stream* stream, const void* buffer, int32_t length) noexcept {
  if (!isValidPointer(stream)) return;
  if (!openMemory(stream, buffer, length)) return;
  stream->bufEnd = length;
  setStreamFlags(stream, STREAM_FLAG_READONLY);
}

void sMemPseudoConnect(Stream* stream, const void* buffer, int32_t length) noexcept {
  if (!isValidPointer(stream)) return;
  if (!openMemory(stream, buffer, length)) return;
  stream->bufEnd = length;
  setStreamFlags(stream, STREAM_MFLAG_PSEUDO);
}

int32_t sMemClose(Stream* stream) noexcept {
  if (!isValidPointer(stream) || !sanityCheckStreamMem(stream)) return QUIL_ERROR_INTERNAL;
  // A pseudo stream is connected to the caller's data just like a read-only one: never wipe it.
  if (hasFlag(stream, STREAM_FLAG_READONLY | STREAM_MFLAG_PSEUDO)) return QUIL_ERROR_INTERNAL;
  if (stream->type == STREAM_TYPE_MEMORY && stream->bufEnd > 0) {
    memset(stream->buffer, 0, static_cast<size_t>(stream->bufEnd));
  }
  clearRecord(stream);
  return QUIL_OK;
}

int32_t sMemDisconnect(Stream* stream) noexcept {
  if (!isValidPointer(stream) || !sanityCheckStreamMem(stream)) return QUIL_ERROR_INTERNAL;
  clearRecord(stream);
  return QUIL_OK;
}

int32_t sMemDataLeft(const Stream* stream) noexcept {
  if (!isValidPointer(stream)) return QUIL_ERROR_INTERNAL;
  if (stream->status < 0 || stream->type != STREAM_TYPE_MEMORY || !sanityCheckStreamMem(stream)) {
    return 0;
  }
  return stream->bufSize - stream->bufPos;
}

}  // namespace qv
