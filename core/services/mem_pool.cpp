// A bump allocator over a caller's buffer, falling back to the heap when the buffer is full.
// Sizes round up to 8 so that pointer-linked records kept in the pool stay aligned.
#include "core/services/services.h"
#include "platform/platform.h"

namespace qv {

namespace {

constexpr int32_t MIN_POOL_SIZE = 64;
constexpr int32_t MAX_POOL_REQUEST = 16380;
constexpr int32_t POOL_ALIGNMENT = 8;

// Run before each allocation and release, so that the position arithmetic there works only on a
// pool whose position lies within its storage.
bool isConsistent(const MemPoolInfo* memPool) noexcept {
  return memPool != nullptr && memPool->storage != nullptr &&
         memPool->storageSize >= MIN_POOL_SIZE && memPool->storageSize <= MAX_INTLENGTH_SHORT &&
         memPool->storagePos >= 0 && memPool->storagePos <= memPool->storageSize;
}

// Compares addresses as integers, because ordering pointers into unrelated blocks has no defined
// result in C++.
bool isInPool(const MemPoolInfo* memPool, const void* block) noexcept {
  const auto start = reinterpret_cast<uintptr_t>(memPool->storage);
  const auto address = reinterpret_cast<uintptr_t>(block);
  return address >= start && address < start + static_cast<uintptr_t>(memPool->storageSize);
}

}  // namespace

int32_t initMemPool(MemPoolInfo* memPool, void* memPoolBuffer, int32_t memPoolSize) noexcept {
  if (memPool == nullptr || memPoolBuffer == nullptr || memPoolSize < MIN_POOL_SIZE ||
      memPoolSize > MAX_INTLENGTH_SHORT) {
    return QUIL_ERROR_INTERNAL;
  }
  *memPool = MemPoolInfo{memPoolBuffer, memPoolSize, 0};
  return QUIL_OK;
}

// The caller can't tell whether a block came from the pool or the heap, so each one should go back
// through freeMemPool, which works that out from the address.
void* getMemPool(MemPoolInfo* memPool, int32_t size) noexcept {
  if (!isConsistent(memPool) || size < 1 || size > MAX_POOL_REQUEST) {
    return nullptr;
  }
  // Adding 7 and clearing the low three bits rounds up: 13 becomes 20, then 16, while 16 stays 16.
  const int32_t rounded = (size + POOL_ALIGNMENT - 1) & ~(POOL_ALIGNMENT - 1);
  if (rounded > memPool->storageSize - memPool->storagePos) {
    return platform::heapAlloc(static_cast<size_t>(size));
  }
  void* block = static_cast<unsigned char*>(memPool->storage) + memPool->storagePos;
  memPool->storagePos += rounded;
  return block;
}

// Blocks inside the pool stay in use, since the position never moves back; only heap blocks are
// released.
void freeMemPool(MemPoolInfo* memPool, void* memblock) noexcept {
  if (!isConsistent(memPool) || memblock == nullptr || isInPool(memPool, memblock)) {
    return;
  }
  platform::heapFreeWiped(memblock);
}

}  // namespace qv
