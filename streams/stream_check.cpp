/*
 * Decides whether a stream record may be used by testing its fields against each other, with a
 * separate rule set for each stream type. checkStreamEntry runs before an operation's own work and
 * checkStreamExit after it, so a damaged record is caught on either side. Both rely on
 * sanityCheckStream, which changes nothing; the two callers latch QUIL_ERROR_INTERNAL when it
 * fails. Once an error is latched, entry returns it without testing the fields again.
 */
#include "core/services/services.h"
#include "streams/stream_internal.h"

namespace qv {

namespace {

// A bit outside this mask makes a memory stream inconsistent, so a flag newly used on memory
// streams must be added here too.
constexpr int32_t kMemoryFlags = STREAM_FLAG_READONLY | STREAM_FLAG_PARTIALREAD |
                                 STREAM_FLAG_PARTIALWRITE | STREAM_FLAG_DIRTY | STREAM_MFLAG_PSEUDO;
constexpr int32_t kFileFlags = STREAM_FLAG_READONLY | STREAM_FLAG_PARTIALREAD |
                               STREAM_FLAG_PARTIALWRITE | STREAM_FLAG_DIRTY |
                               STREAM_FFLAG_BUFFERSET | STREAM_FFLAG_EOF | STREAM_FFLAG_POSCHANGED |
                               STREAM_FFLAG_POSCHANGED_NOSEEK;

[[nodiscard]] bool flagsConsistent(const Stream* stream, int32_t allowed) noexcept {
  // flagsCheck holds the complement of flags, so XOR gives all ones, which is -1. Changing flags
  // without renewing flagsCheck, as setStreamFlags does, fails here.
  return (stream->flags ^ stream->flagsCheck) == -1 && (stream->flags & ~allowed) == 0;
}

[[nodiscard]] bool positionsConsistent(const Stream* stream) noexcept {
  // The chain 0 <= bufPos <= bufEnd <= bufSize keeps differences such as bufEnd - bufPos from
  // going negative in the read and write code.
  return stream->bufSize >= 1 && stream->bufSize <= STREAM_MAX_LENGTH && stream->bufPos >= 0 &&
         stream->bufPos <= stream->bufEnd && stream->bufEnd <= stream->bufSize;
}

[[nodiscard]] bool noBuffer(const Stream* stream) noexcept {
  return stream->buffer == nullptr && stream->bufSize == 0 && stream->bufPos == 0 &&
         stream->bufEnd == 0;
}

[[nodiscard]] bool nullStreamConsistent(const Stream* stream) noexcept {
  // A null stream only counts positions: bufSize stays 0, so bufEnd is bounded by
  // STREAM_MAX_LENGTH instead.
  return stream->flags == 0 && stream->flagsCheck == -1 && stream->buffer == nullptr &&
         stream->bufSize == 0 && stream->bufPos >= 0 && stream->bufPos <= stream->bufEnd &&
         stream->bufEnd <= STREAM_MAX_LENGTH;
}

[[nodiscard]] bool memoryStreamConsistent(const Stream* stream) noexcept {
  return flagsConsistent(stream, kMemoryFlags) && stream->buffer != nullptr &&
         positionsConsistent(stream);
}

[[nodiscard]] bool fileStreamConsistent(const Stream* stream) noexcept {
  if (!flagsConsistent(stream, kFileFlags)) return false;
  if (!hasFlag(stream, STREAM_FFLAG_BUFFERSET)) return noBuffer(stream);
  // positionsConsistent must come before the division because it rules out a bufSize of 0. The
  // bufCount bound keeps the block offset, bufCount * bufSize, below STREAM_POS_LIMIT.
  return stream->buffer != nullptr && positionsConsistent(stream) && stream->bufCount >= 0 &&
         stream->bufCount < STREAM_POS_LIMIT / stream->bufSize &&
         isValidFileIOBuffer(stream->buffer, stream->bufSize);
}

[[nodiscard]] bool netStreamConsistent(const Stream* stream) noexcept {
  if (stream->netStream == nullptr ||
      (reinterpret_cast<uintptr_t>(stream->netStream) ^ stream->netStreamCheck) != ~uintptr_t{0}) {
    return false;
  }
  if (!flagsConsistent(stream, STREAM_FLAG_MAX)) return false;
  // A network stream may lack a buffer, but then its size and positions must all be 0.
  if (stream->buffer == nullptr) {
    if (!noBuffer(stream)) return false;
  } else if (!positionsConsistent(stream) ||
             safeBufferCheck(stream->buffer, stream->bufSize) != TRUE_WORD) {
    return false;
  }
  return sanityCheckNetStream(stream);
}

}  // namespace

bool isValidFileIOBuffer(const void* buffer, int32_t size) noexcept {
  // The last test accepts powers of two only: 4096 & 4095 is 0, while 4097 & 4096 is 4096.
  if (!isValidPointer(buffer) || size < STREAM_IOBUFFER_MIN || size > STREAM_IOBUFFER_MAX ||
      (size & (size - 1)) != 0) {
    return false;
  }
  return safeBufferCheck(buffer, size) == TRUE_WORD;
}

bool sanityCheckStream(const Stream* stream) noexcept {
  if (!isValidPointer(stream)) return false;
  switch (stream->type) {
    case STREAM_TYPE_NULL:
      return nullStreamConsistent(stream);
    case STREAM_TYPE_MEMORY:
      return memoryStreamConsistent(stream);
    case STREAM_TYPE_FILE:
      return fileStreamConsistent(stream);
    case STREAM_TYPE_NETWORK:
      return netStreamConsistent(stream);
    default:
      return false;
  }
}

bool sanityCheckStreamMem(const Stream* stream) noexcept {
  return isValidPointer(stream) &&
         (stream->type == STREAM_TYPE_NULL || stream->type == STREAM_TYPE_MEMORY) &&
         sanityCheckStream(stream);
}

int32_t checkStreamEntry(Stream* stream) noexcept {
  if (!isValidPointer(stream)) return QUIL_ERROR_INTERNAL;
  if (stream->status < 0) return stream->status;
  if (!sanityCheckStream(stream)) return latchStatus(stream, QUIL_ERROR_INTERNAL);
  return QUIL_OK;
}

int32_t checkStreamExit(Stream* stream, int32_t status) noexcept {
  // An operation's own error is passed on as it is, so a failed record check can't replace it.
  if (statusError(status)) return status;
  if (!sanityCheckStream(stream)) return latchStatus(stream, QUIL_ERROR_INTERNAL);
  return status;
}

}  // namespace qv
