// Private to core/memory (and its tests): the layout of a secure-memory block and the list state.
#pragma once

#include <cstdint>

#include "core/common.h"
#include "core/memory/secure_memory.h"
#include "platform/platform.h"

namespace qv::memory_detail {

// Caller pointers must lie above this.
inline constexpr uintptr_t MIN_POINTER_VALUE = 0xFFFF;

inline constexpr int32_t MEM_FLAG_NONE = 0x00;
inline constexpr int32_t MEM_FLAG_LOCKED = 0x01;  // the block's pages were locked
inline constexpr int32_t MEM_FLAG_POOLED = 0x02;  // the block lies in a pool chunk (locked once)
inline constexpr int32_t MEM_FLAG_MAX = 0x03;

// Header in front of the caller's area; 64 bytes keep the area 16-byte aligned. The block ends
// with a 4-byte trailer repeating the checksum.
struct alignas(16) MemBlockHeader {
  int32_t flags;
  int32_t flagsCheck;  // ~flags
  int32_t size;        // header + area + trailer
  int32_t reserved;
  uintptr_t prev;  // checked pairs: pointer and complement
  uintptr_t prevCheck;
  uintptr_t next;
  uintptr_t nextCheck;
  int32_t checksum;  // over the header with this field 0
  int32_t reserved2;
};

inline constexpr int32_t MEMBLOCK_HEADER_SIZE = 64;
inline constexpr int32_t MEMBLOCK_TRAILER_SIZE = 4;
inline constexpr int32_t MEMBLOCK_MAX_TOTAL_SIZE =
    MEMBLOCK_HEADER_SIZE + MAX_SECUREMEM_SIZE + MEMBLOCK_TRAILER_SIZE;
static_assert(sizeof(MemBlockHeader) == MEMBLOCK_HEADER_SIZE);

struct SecureMemoryList {
  uintptr_t first;  // checked pairs, 0 when the list is empty
  uintptr_t firstCheck;
  uintptr_t last;
  uintptr_t lastCheck;
  platform::CriticalSection lock;
  int32_t lockMarker;
};

SecureMemoryList& secureMemoryList() noexcept;

[[nodiscard]] inline bool pairValid(uintptr_t value, uintptr_t check) noexcept {
  return (value ^ check) == ~uintptr_t{0};
}
inline void setPair(uintptr_t* value, uintptr_t* check, uintptr_t newValue) noexcept {
  *value = newValue;
  *check = ~newValue;
}

[[nodiscard]] bool checkMemBlockHdr(const MemBlockHeader* header) noexcept;
// Recomputes the checksum and the trailer after a header change.
void setMemBlockChecksum(MemBlockHeader* header) noexcept;

[[nodiscard]] inline MemBlockHeader* blockOfArea(void* area) noexcept {
  return reinterpret_cast<MemBlockHeader*>(static_cast<unsigned char*>(area) -
                                           MEMBLOCK_HEADER_SIZE);
}

// Walks the list from first to last, checking every header and both links of every block.
// 0 with the number of blocks, or QUIL_ERROR_INTERNAL.
[[nodiscard]] int32_t checkSecureMemoryList(int32_t* blockCount) noexcept;

}  // namespace qv::memory_detail
