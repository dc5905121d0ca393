// The one-block write-back cache of a buffered file stream. The buffer holds block bufCount as the
// file has it plus what was written into it; bufEnd is the high-water mark of valid bytes. While
// STREAM_FFLAG_POSCHANGED is set the buffer holds nothing yet (bufEnd stands at bufSize) and the
// next access loads the block, keeping the sought offset. A dirty block goes back to its own
// offset before the buffer changes block, on flush, on detach and on close, so no byte is lost or
// written twice.
#include <cstring>

#include "streams/stream_internal.h"

namespace qv {

namespace {

[[nodiscard]] int32_t blockOffset(const Stream* stream) noexcept {
  return stream->bufCount * stream->bufSize;
}

[[nodiscard]] int32_t blockLimit(const Stream* stream) noexcept {
  return STREAM_POS_LIMIT / stream->bufSize;
}

// Marks block `block` as the one to load on the next access, the offset kept in bufPos.
void placeBlock(Stream* stream, int32_t block, int32_t offset) noexcept {
  const bool followsCurrent = (block == stream->bufCount + 1);
  stream->bufCount = block;
  stream->bufPos = offset;
  stream->bufEnd = stream->bufSize;
  setStreamFlags(stream, STREAM_FFLAG_POSCHANGED);
  clearStreamFlags(stream, STREAM_FFLAG_EOF);
  if (followsCurrent) {
    setStreamFlags(stream, STREAM_FFLAG_POSCHANGED_NOSEEK);
  } else {
    clearStreamFlags(stream, STREAM_FFLAG_POSCHANGED_NOSEEK);
  }
}

// Loads block bufCount if the buffer doesn't hold it yet. The file pointer is set explicitly every
// time: it costs one call and never trusts a guess about where the last transfer left it. For a
// writer, a sought offset past the file's data is preceded by zeros, as the file would have them.
[[nodiscard]] int32_t loadBlock(Stream* stream, bool forWrite) noexcept {
  if (!hasFlag(stream, STREAM_FFLAG_POSCHANGED)) return QUIL_OK;
  if (hasFlag(stream, STREAM_FLAG_DIRTY)) return latchStatus(stream, QUIL_ERROR_INTERNAL);
  int32_t status = fileSeek(stream, blockOffset(stream));
  if (statusError(status)) return status;
  int32_t bytesRead = 0;
  status = fileRead(stream, stream->buffer, stream->bufSize, &bytesRead);
  if (statusError(status)) return status;
  clearStreamFlags(stream, STREAM_FFLAG_POSCHANGED | STREAM_FFLAG_POSCHANGED_NOSEEK);
  if (bytesRead < stream->bufSize) {
    setStreamFlags(stream, STREAM_FFLAG_EOF);
  } else {
    clearStreamFlags(stream, STREAM_FFLAG_EOF);
  }
  stream->bufEnd = bytesRead;
  if (stream->bufPos > bytesRead) {
    if (!forWrite) {
      // Sought past the end of the data: the reader finds the end there.
      stream->bufPos = bytesRead;
      return QUIL_OK;
    }
    memset(stream->buffer + bytesRead, 0, static_cast<size_t>(stream->bufPos - bytesRead));
    stream->bufEnd = stream->bufPos;
  }
  return QUIL_OK;
}

// Moves on to the next block once the current one is used up.
[[nodiscard]] int32_t nextBlock(Stream* stream, int32_t limitStatus) noexcept {
  if (stream->bufCount + 1 >= blockLimit(stream)) return latchStatus(stream, limitStatus);
  const int32_t status = fileBufferWriteBack(stream);
  if (statusError(status)) return status;
  placeBlock(stream, stream->bufCount + 1, 0);
  return QUIL_OK;
}

// Makes at least one byte readable at bufPos; QUIL_STATUS_SPECIAL at the end of the data.
[[nodiscard]] int32_t prepareRead(Stream* stream) noexcept {
  if (!hasFlag(stream, STREAM_FFLAG_POSCHANGED) && stream->bufPos >= stream->bufEnd &&
      stream->bufEnd == stream->bufSize) {
    const int32_t status = nextBlock(stream, QUIL_ERROR_UNDERFLOW);
    if (statusError(status)) return status;
  }
  const int32_t status = loadBlock(stream, false);
  if (statusError(status)) return status;
  return (stream->bufPos < stream->bufEnd) ? QUIL_OK : QUIL_STATUS_SPECIAL;
}

// The end of the data: latched UNDERFLOW, handed to partial readers as their count so far.
[[nodiscard]] int32_t endOfData(Stream* stream, int32_t bytesCopied) noexcept {
  const int32_t status = latchStatus(stream, QUIL_ERROR_UNDERFLOW);
  return hasFlag(stream, STREAM_FLAG_PARTIALREAD) ? bytesCopied : status;
}

}  // namespace

int32_t fileBufferRead(Stream* stream, uint8_t* buffer, int32_t length) noexcept {
  if (!hasFlag(stream, STREAM_FFLAG_BUFFERSET)) return latchStatus(stream, QUIL_ERROR_INTERNAL);
  int32_t bytesCopied = 0;
  for (int32_t i = 0; i < FAILSAFE_ITERATIONS_MED; i++) {
    const int32_t status = prepareRead(stream);
    if (status == QUIL_STATUS_SPECIAL) return endOfData(stream, bytesCopied);
    if (statusError(status)) return status;
    const int32_t available = stream->bufEnd - stream->bufPos;
    const int32_t count = (length - bytesCopied < available) ? length - bytesCopied : available;
    memcpy(buffer + bytesCopied, stream->buffer + stream->bufPos, static_cast<size_t>(count));
    stream->bufPos += count;
    bytesCopied += count;
    if (bytesCopied >= length) {
      return hasFlag(stream, STREAM_FLAG_PARTIALREAD) ? bytesCopied : QUIL_OK;
    }
  }
  return latchStatus(stream, QUIL_ERROR_INTERNAL);
}

int32_t fileBufferGetByte(Stream* stream, bool consume) noexcept {
  if (!hasFlag(stream, STREAM_FFLAG_BUFFERSET)) return latchStatus(stream, QUIL_ERROR_INTERNAL);
  const int32_t status = prepareRead(stream);
  if (status == QUIL_STATUS_SPECIAL) return endOfData(stream, 0);
  if (statusError(status)) return status;
  const int32_t value = stream->buffer[stream->bufPos];
  if (consume) stream->bufPos++;
  return value;
}

int32_t fileBufferWrite(Stream* stream, const uint8_t* buffer, int32_t length) noexcept {
  if (!hasFlag(stream, STREAM_FFLAG_BUFFERSET)) return latchStatus(stream, QUIL_ERROR_INTERNAL);
  int32_t bytesStored = 0;
  for (int32_t i = 0; i < FAILSAFE_ITERATIONS_MED; i++) {
    if (!hasFlag(stream, STREAM_FFLAG_POSCHANGED) && stream->bufPos >= stream->bufSize) {
      const int32_t status = nextBlock(stream, QUIL_ERROR_OVERFLOW);
      if (statusError(status)) return status;
    }
    // A block that exists in the file is loaded before it is partly overwritten.
    const int32_t status = loadBlock(stream, true);
    if (statusError(status)) return status;
    const int32_t room = stream->bufSize - stream->bufPos;
    const int32_t count = (length - bytesStored < room) ? length - bytesStored : room;
    memcpy(stream->buffer + stream->bufPos, buffer + bytesStored, static_cast<size_t>(count));
    stream->bufPos += count;
    if (stream->bufEnd < stream->bufPos) stream->bufEnd = stream->bufPos;
    setStreamFlags(stream, STREAM_FLAG_DIRTY);
    bytesStored += count;
    if (bytesStored >= length) return QUIL_OK;
  }
  return latchStatus(stream, QUIL_ERROR_INTERNAL);
}

int32_t fileBufferSeek(Stream* stream, int32_t position) noexcept {
  if (!hasFlag(stream, STREAM_FFLAG_BUFFERSET)) {
    // Unbuffered streams stand at the start and can't move.
    return (position == 0) ? QUIL_OK : latchStatus(stream, QUIL_ERROR_INTERNAL);
  }
  const int32_t block = position / stream->bufSize;
  const int32_t offset = position % stream->bufSize;
  if (block >= blockLimit(stream)) return latchStatus(stream, QUIL_ERROR_UNDERFLOW);
  const bool loaded = !hasFlag(stream, STREAM_FFLAG_POSCHANGED);
  if (block == stream->bufCount && (!loaded || offset <= stream->bufEnd)) {
    stream->bufPos = offset;
    return QUIL_OK;
  }
  // A reader whose buffer holds the file's last block knows that nothing lies beyond it. A writer
  // may seek past the end: what it then writes follows zeros, as in the file itself.
  if (loaded && hasFlag(stream, STREAM_FFLAG_EOF) && hasFlag(stream, STREAM_FLAG_READONLY) &&
      (block > stream->bufCount || offset > stream->bufEnd)) {
    return latchStatus(stream, QUIL_ERROR_UNDERFLOW);
  }
  const int32_t status = fileBufferWriteBack(stream);
  if (statusError(status)) return status;
  placeBlock(stream, block, offset);
  return QUIL_OK;
}

int32_t fileBufferWriteBack(Stream* stream) noexcept {
  if (!hasFlag(stream, STREAM_FLAG_DIRTY)) return QUIL_OK;
  if (!hasFlag(stream, STREAM_FFLAG_BUFFERSET) || hasFlag(stream, STREAM_FFLAG_POSCHANGED) ||
      stream->bufEnd <= 0) {
    return latchStatus(stream, QUIL_ERROR_INTERNAL);
  }
  int32_t status = fileSeek(stream, blockOffset(stream));
  if (statusError(status)) return status;
  status = fileWrite(stream, stream->buffer, stream->bufEnd);
  if (statusError(status)) return status;
  clearStreamFlags(stream, STREAM_FLAG_DIRTY);
  return QUIL_OK;
}

int32_t fileBufferAttach(Stream* stream, uint8_t* buffer, int32_t size) noexcept {
  if (!isValidFileIOBuffer(buffer, size)) return latchStatus(stream, QUIL_ERROR_INTERNAL);
  if (hasFlag(stream, STREAM_FFLAG_BUFFERSET)) {
    const int32_t status = fileBufferDetach(stream);
    if (statusError(status)) return status;
  }
  stream->buffer = buffer;
  stream->bufSize = stream->bufEnd = size;
  stream->bufPos = 0;
  stream->bufCount = 0;
  setStreamFlags(stream, STREAM_FFLAG_BUFFERSET | STREAM_FFLAG_POSCHANGED);
  clearStreamFlags(stream, STREAM_FFLAG_EOF | STREAM_FFLAG_POSCHANGED_NOSEEK | STREAM_FLAG_DIRTY);
  stream->status = QUIL_OK;
  return QUIL_OK;
}

int32_t fileBufferDetach(Stream* stream) noexcept {
  // The caller frees the buffer next: its dirty block goes to the file now or is reported lost.
  const int32_t status = fileBufferWriteBack(stream);
  stream->buffer = nullptr;
  stream->bufSize = stream->bufPos = stream->bufEnd = stream->bufCount = 0;
  clearStreamFlags(stream, STREAM_FFLAG_BUFFERSET | STREAM_FFLAG_EOF |
                               STREAM_FFLAG_POSCHANGED_NOSEEK | STREAM_FLAG_DIRTY);
  setStreamFlags(stream, STREAM_FFLAG_POSCHANGED);
  if (statusError(status)) return status;
  stream->status = QUIL_OK;
  return QUIL_OK;
}

}  // namespace qv
