// The secure-memory pool: up to POOL_MAX_CHUNKS chunks, each locked once when it is made and cut
// into equal blocks of one size class, with the free blocks of each class on a list threaded
// through them. Blocks come back wiped; a block is only taken back at an exact block boundary of
// a chunk of its own class, so a forged pointer never reaches a free list.
#include "core/memory/secure_pool.h"

#include <cstring>

#include "core/common.h"
#include "core/memory/memory_block.h"
#include "platform/platform.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define QV_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define QV_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
#define QV_POISON(address, size) ((void)(address), (void)(size))
#define QV_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

namespace qv::memory_detail {

namespace {

// Block sizes (header + area + trailer, rounded up); the largest holds the largest block.
constexpr int32_t CLASS_SIZES[] = {128, 256, 512, 1024, 2048, 4096, 8320};
constexpr int32_t CLASS_COUNT = static_cast<int32_t>(sizeof(CLASS_SIZES) / sizeof(int32_t));
static_assert(CLASS_SIZES[CLASS_COUNT - 1] >= MEMBLOCK_MAX_TOTAL_SIZE);
static_assert(CLASS_SIZES[CLASS_COUNT - 1] % 64 == 0);

struct Chunk {
  void* raw;            // as allocated
  unsigned char* base;  // page-aligned within it; nullptr: unused entry
  int32_t classIndex;
  int32_t blocksInUse;
  bool locked;
};

struct FreeBlock {
  FreeBlock* next;
};

struct Pool {
  Chunk chunks[POOL_MAX_CHUNKS];
  FreeBlock* freeLists[CLASS_COUNT];
};
constinit Pool pool{};

[[nodiscard]] int32_t classFor(int32_t totalSize) noexcept {
  for (int32_t i = 0; i < CLASS_COUNT; i++) {
    if (totalSize <= CLASS_SIZES[i]) return i;
  }
  return -1;
}

[[nodiscard]] int32_t blocksPerChunk(int32_t classIndex) noexcept {
  return POOL_CHUNK_SIZE / CLASS_SIZES[classIndex];
}

// The chunk holding block at an exact boundary of its class, or nullptr.
[[nodiscard]] Chunk* chunkOf(const void* block, int32_t classIndex) noexcept {
  const auto address = reinterpret_cast<uintptr_t>(block);
  for (Chunk& chunk : pool.chunks) {
    if (chunk.base == nullptr || chunk.classIndex != classIndex) continue;
    const auto base = reinterpret_cast<uintptr_t>(chunk.base);
    const uintptr_t classSize = static_cast<uintptr_t>(CLASS_SIZES[classIndex]);
    if (address < base || address >= base + classSize * blocksPerChunk(classIndex)) continue;
    return ((address - base) % classSize == 0) ? &chunk : nullptr;
  }
  return nullptr;
}

// Whole pages of their own, so that releasing a heap block beside them never unlocks one.
[[nodiscard]] unsigned char* alignedBase(void* raw) noexcept {
  const auto page = static_cast<uintptr_t>(platform::pageSize());
  const uintptr_t address = (reinterpret_cast<uintptr_t>(raw) + page - 1) & ~(page - 1);
  return reinterpret_cast<unsigned char*>(address);
}

void pushFree(int32_t classIndex, void* block) noexcept {
  auto* freeBlock = static_cast<FreeBlock*>(block);
  QV_UNPOISON(freeBlock, sizeof(FreeBlock));
  freeBlock->next = pool.freeLists[classIndex];
  pool.freeLists[classIndex] = freeBlock;
  QV_POISON(block, static_cast<size_t>(CLASS_SIZES[classIndex]));
}

}  // namespace

void* poolTake(int32_t totalSize, bool* locked) noexcept {
  *locked = false;
  const int32_t classIndex = classFor(totalSize);
  if (classIndex < 0) return nullptr;
  FreeBlock* block = pool.freeLists[classIndex];
  if (block == nullptr) return nullptr;
  QV_UNPOISON(block, static_cast<size_t>(CLASS_SIZES[classIndex]));
  Chunk* chunk = chunkOf(block, classIndex);
  if (chunk == nullptr || chunk->blocksInUse >= blocksPerChunk(classIndex)) {
    // A damaged list: leave the pool alone from here on.
    pool.freeLists[classIndex] = nullptr;
    return nullptr;
  }
  pool.freeLists[classIndex] = block->next;
  std::memset(static_cast<void*>(block), 0, static_cast<size_t>(CLASS_SIZES[classIndex]));
  chunk->blocksInUse++;
  *locked = chunk->locked;
  return block;
}

bool poolMayGrow(int32_t totalSize) noexcept {
  if (classFor(totalSize) < 0) return false;
  for (const Chunk& chunk : pool.chunks) {
    if (chunk.base == nullptr) return true;
  }
  return false;
}

void* poolMakeChunk(bool* locked) noexcept {
  *locked = false;
  void* chunk = platform::heapAlloc(POOL_CHUNK_SIZE + static_cast<size_t>(platform::pageSize()));
  if (chunk == nullptr) return nullptr;
  *locked = platform::lockMemory(alignedBase(chunk), POOL_CHUNK_SIZE);
  return chunk;
}

void poolDropChunk(void* chunk, bool locked) noexcept {
  if (chunk == nullptr) return;
  platform::wipeMemory(alignedBase(chunk), POOL_CHUNK_SIZE);
  if (locked) platform::unlockMemory(alignedBase(chunk), POOL_CHUNK_SIZE);
  platform::heapFree(chunk);
}

bool poolAddChunk(void* chunk, bool locked, int32_t totalSize) noexcept {
  const int32_t classIndex = classFor(totalSize);
  if (chunk == nullptr || classIndex < 0) return false;
  for (Chunk& entry : pool.chunks) {
    if (entry.base != nullptr) continue;
    entry = Chunk{chunk, alignedBase(chunk), classIndex, 0, locked};
    for (int32_t i = blocksPerChunk(classIndex) - 1; i >= 0; i--) {
      pushFree(classIndex, entry.base + static_cast<ptrdiff_t>(i) * CLASS_SIZES[classIndex]);
    }
    return true;
  }
  return false;
}

bool poolGive(void* block, int32_t totalSize) noexcept {
  const int32_t classIndex = classFor(totalSize);
  if (classIndex < 0) return false;
  Chunk* chunk = chunkOf(block, classIndex);
  if (chunk == nullptr || chunk->blocksInUse <= 0) return false;
  platform::wipeMemory(block, static_cast<size_t>(CLASS_SIZES[classIndex]));
  chunk->blocksInUse--;
  pushFree(classIndex, block);
  return true;
}

int32_t poolDetachIdleChunks(void** released, bool* lockedFlags, int32_t maxReleased) noexcept {
  // Only a pool with no block in use is taken apart: a block still held keeps every chunk, so
  // the free lists never need mending.
  int32_t count = 0;
  for (const Chunk& chunk : pool.chunks) {
    if (chunk.base == nullptr) continue;
    if (chunk.blocksInUse != 0) return 0;
    count++;
  }
  if (count > maxReleased) return 0;
  count = 0;
  for (Chunk& chunk : pool.chunks) {
    if (chunk.base == nullptr) continue;
    QV_UNPOISON(chunk.base, POOL_CHUNK_SIZE);
    released[count] = chunk.raw;
    lockedFlags[count] = chunk.locked;
    count++;
    chunk = Chunk{};
  }
  for (FreeBlock*& list : pool.freeLists) list = nullptr;
  return count;
}

}  // namespace qv::memory_detail
