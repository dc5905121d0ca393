// Private to streams/: the per-kind bodies of the generic operations and the table that picks
// them by stream type. Each body runs on a record that passed the entry check.
#pragma once

#include <cstdint>

#include "streams/stream_internal.h"

namespace qv {

using ReadFunction = int32_t (*)(Stream* stream, uint8_t* buffer, int32_t length) noexcept;
using WriteFunction = int32_t (*)(Stream* stream, const uint8_t* buffer, int32_t length) noexcept;
using GetByteFunction = int32_t (*)(Stream* stream, bool consume) noexcept;
using SeekFunction = int32_t (*)(Stream* stream, int32_t position) noexcept;

struct StreamOps {
  int32_t type;
  ReadFunction readFunction;
  WriteFunction writeFunction;  // also sputc
  GetByteFunction getByteFunction;
  SeekFunction seekFunction;
};

[[nodiscard]] int32_t memoryRead(Stream* stream, uint8_t* buffer, int32_t length) noexcept;
[[nodiscard]] int32_t memoryWrite(Stream* stream, const uint8_t* buffer, int32_t length) noexcept;
[[nodiscard]] int32_t memoryGetByte(Stream* stream, bool consume) noexcept;
[[nodiscard]] int32_t memorySeek(Stream* stream, int32_t position) noexcept;
[[nodiscard]] int32_t nullWrite(Stream* stream, const uint8_t* buffer, int32_t length) noexcept;
[[nodiscard]] int32_t nullSeek(Stream* stream, int32_t position) noexcept;

// Refusals for what a kind can't do: each latches QUIL_ERROR_INTERNAL.
[[nodiscard]] int32_t refuseRead(Stream* stream, uint8_t* buffer, int32_t length) noexcept;
[[nodiscard]] int32_t refuseWrite(Stream* stream, const uint8_t* buffer, int32_t length) noexcept;
[[nodiscard]] int32_t refuseGetByte(Stream* stream, bool consume) noexcept;
[[nodiscard]] int32_t refuseSeek(Stream* stream, int32_t position) noexcept;

// The row for a stream type 0..4 (type 0, a closed record, refuses everything).
[[nodiscard]] const StreamOps& getStreamOps(int32_t type) noexcept;

}  // namespace qv
