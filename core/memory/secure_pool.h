// Private to core/memory: chunks of memory locked once and cut into blocks of a few sizes, so
// that a secure block costs no system call. Every function here runs under the list lock.
#pragma once

#include <cstdint>

namespace qv::memory_detail {

// A zero-filled block of at least totalSize bytes from the pool, or nullptr when the pool has
// none free (grow it with poolAddChunk outside the lock, or fall back to a block of its own).
// *locked says whether its pages are locked.
[[nodiscard]] void* poolTake(int32_t totalSize, bool* locked) noexcept;
// Whether another chunk may be added for blocks of totalSize bytes.
[[nodiscard]] bool poolMayGrow(int32_t totalSize) noexcept;
// Made outside the lock (a system call), added under it; nullptr / false when refused.
[[nodiscard]] void* poolMakeChunk(bool* locked) noexcept;
[[nodiscard]] bool poolAddChunk(void* chunk, bool locked, int32_t totalSize) noexcept;
void poolDropChunk(void* chunk, bool locked) noexcept;
// Takes back a wiped block of totalSize bytes that poolTake handed out; false (nothing changed)
// when it is no pool block of that size.
[[nodiscard]] bool poolGive(void* block, int32_t totalSize) noexcept;
// Kernel stop: when no pool block is in use, every chunk leaves the pool into released[] (at
// most maxReleased) for poolDropChunk outside the lock; the count, or 0 when they all stay.
[[nodiscard]] int32_t poolDetachIdleChunks(void** released, bool* lockedFlags,
                                           int32_t maxReleased) noexcept;
inline constexpr int32_t POOL_MAX_CHUNKS = 64;
inline constexpr int32_t POOL_CHUNK_SIZE = 65536;

}  // namespace qv::memory_detail
