// Private to streams/: entry and exit checks, flag updates and the file-buffer cache that the
// generic operations share.
#pragma once

#include <cstdint>

#include "streams/stream.h"

namespace qv {

// The stream calls check pointers only for NULL and the low 64 KiB: no memory probe on per-byte calls.
[[nodiscard]] inline bool isValidPointer(const void* pointer) noexcept {
  return reinterpret_cast<uintptr_t>(pointer) > 0xFFFF;
}

[[nodiscard]] inline bool isValidLength(int32_t length) noexcept {
  return length >= 1 && length <= STREAM_MAX_LENGTH;
}

// Latches status unless an error is already there; returns what is latched.
inline int32_t latchStatus(Stream* stream, int32_t status) noexcept {
  if (stream->status >= 0) stream->status = status;
  return stream->status;
}

inline void setStreamFlags(Stream* stream, int32_t flags) noexcept {
  stream->flags |= flags;
  stream->flagsCheck = ~stream->flags;
}

inline void clearStreamFlags(Stream* stream, int32_t flags) noexcept {
  stream->flags &= ~flags;
  stream->flagsCheck = ~stream->flags;
}

[[nodiscard]] inline bool hasFlag(const Stream* stream, int32_t flag) noexcept {
  return (stream->flags & flag) != 0;
}

// The common entry: 0 to go on, else the status to return (a bad pointer, the latched status,
// or QUIL_ERROR_INTERNAL latched for an inconsistent record). The latched status comes first so
// that a refused memory stream answers its own QUIL_ERROR_INTERNAL.
[[nodiscard]] int32_t checkStreamEntry(Stream* stream) noexcept;
// The common exit: a record that became inconsistent turns success into QUIL_ERROR_INTERNAL.
[[nodiscard]] int32_t checkStreamExit(Stream* stream, int32_t status) noexcept;

// Clears the first min(length, 16) bytes of a failed read's destination.
void zeroFailedRead(void* buffer, int32_t length) noexcept;

// The guarded-buffer check, shared by the record check and the buffer attach.
[[nodiscard]] bool isValidFileIOBuffer(const void* buffer, int32_t size) noexcept;

// ---- File-buffer cache (stream_file_cache.cpp) ---------------------------------------------------
// The buffer holds block bufCount as the file has it, plus what was written into it. A dirty block
// goes back to its own offset before the buffer changes block, on flush, detach and close.

// Reads into the buffered stream; partial reads return the count, else 0.
[[nodiscard]] int32_t fileBufferRead(Stream* stream, uint8_t* buffer, int32_t length) noexcept;
// One byte (sgetc / sPeek); with PARTIALREAD the end of the data gives 0.
[[nodiscard]] int32_t fileBufferGetByte(Stream* stream, bool consume) noexcept;
[[nodiscard]] int32_t fileBufferWrite(Stream* stream, const uint8_t* buffer, int32_t length) noexcept;
[[nodiscard]] int32_t fileBufferSeek(Stream* stream, int32_t position) noexcept;
// Writes a dirty block back at its own offset; 0 when nothing was dirty.
[[nodiscard]] int32_t fileBufferWriteBack(Stream* stream) noexcept;
// Attach / detach (STREAM_IOCTL_IOBUFFER); detach writes a dirty block back first and reports it.
[[nodiscard]] int32_t fileBufferAttach(Stream* stream, uint8_t* buffer, int32_t size) noexcept;
[[nodiscard]] int32_t fileBufferDetach(Stream* stream) noexcept;

// ---- Network branches (stream_net.cpp) ----------------------------------------------------------
// Filled in with the network streams; until then no network stream can be opened and each refuses.
[[nodiscard]] bool sanityCheckNetStream(const Stream* stream) noexcept;
[[nodiscard]] int32_t netStreamRead(Stream* stream, uint8_t* buffer, int32_t length) noexcept;
[[nodiscard]] int32_t netStreamWrite(Stream* stream, const uint8_t* buffer, int32_t length) noexcept;
[[nodiscard]] int32_t netStreamIoctlSet(Stream* stream, int32_t code, int32_t value) noexcept;
[[nodiscard]] int32_t netStreamIoctlSetString(Stream* stream, int32_t code, void* data,
                                              int32_t dataLength) noexcept;
[[nodiscard]] int32_t netStreamIoctlGet(Stream* stream, int32_t code, void* data,
                                        int32_t dataMaxLength) noexcept;

}  // namespace qv
