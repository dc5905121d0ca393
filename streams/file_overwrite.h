// Private to streams/ (and its tests): the secure overwrite shared by fileClearToEOF and
// fileErase, with the source of its random bytes passed in so that tests can count requests.
#pragma once

#include <cstdint>

#include "streams/stream.h"

namespace qv {

// Fills buffer with length (1..1024) random bytes; 0 or a status.
using NonceSourceFunction = int32_t (*)(void* buffer, int32_t length) noexcept;

inline constexpr int32_t OVERWRITE_CHUNK_SIZE = 1024;
inline constexpr int32_t OVERWRITE_MAX_CHUNKS = FAILSAFE_ITERATIONS_LARGE;

// The system device's nonce (QUIL_IATTR_RANDOM_NONCE), the only source the library uses.
[[nodiscard]] int32_t getSystemNonce(void* buffer, int32_t length) noexcept;

// Overwrites length bytes from position with nonce bytes, 1024 at a time, and flushes. Stops at
// the first refused nonce or write error: predictable bytes are never written as if random.
// Lengths of 0xFFFFFFF and more are left alone.
[[nodiscard]] int32_t overwriteFileRange(Stream* stream, int64_t position, int64_t length,
                                         NonceSourceFunction nonceSource) noexcept;
// fileClearToEOF and fileErase with the nonce source given.
[[nodiscard]] int32_t clearToEOFWith(Stream* stream, NonceSourceFunction nonceSource) noexcept;
void eraseFileWith(const char* fileName, NonceSourceFunction nonceSource) noexcept;

}  // namespace qv
