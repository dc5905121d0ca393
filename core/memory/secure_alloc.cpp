#include "core/common.h"
#include "core/memory/memory_block.h"
#include "core/memory/secure_memory.h"
#include "core/memory/secure_pool.h"

namespace qv {

using memory_detail::MemBlockHeader;
using memory_detail::MIN_POINTER_VALUE;
using memory_detail::pairValid;
using memory_detail::setPair;

namespace {

// Links the new block in as the last one; false (nothing changed) when the list is damaged.
bool linkBlock(memory_detail::SecureMemoryList& list, MemBlockHeader* header) noexcept {
  if (!pairValid(list.first, list.firstCheck) || !pairValid(list.last, list.lastCheck)) {
    return false;
  }
  const auto block = reinterpret_cast<uintptr_t>(header);
  if (list.first == 0) {
    if (list.last != 0) {
      return false;
    }
    setPair(&list.first, &list.firstCheck, block);
    setPair(&list.last, &list.lastCheck, block);
    return true;
  }
  auto* last = reinterpret_cast<MemBlockHeader*>(list.last);
  if (!memory_detail::checkMemBlockHdr(last) || last->next != 0) {
    return false;
  }
  setPair(&last->next, &last->nextCheck, block);
  memory_detail::setMemBlockChecksum(last);
  setPair(&header->prev, &header->prevCheck, list.last);
  if (last->next != block || header->prev != list.last) {
    return false;
  }
  setPair(&list.last, &list.lastCheck, block);
  return true;
}

// A block from the pool, growing it by a chunk when it is empty; list lock held on entry and on
// exit, released around the chunk's system call. Sets the block's flags.
MemBlockHeader* takePoolBlock(memory_detail::SecureMemoryList& list, int32_t totalSize) noexcept {
  bool locked = false;
  void* block = memory_detail::poolTake(totalSize, &locked);
  if (block == nullptr && memory_detail::poolMayGrow(totalSize)) {
    platform::leaveCriticalSection(&list.lock);
    bool chunkLocked = false;
    void* chunk = memory_detail::poolMakeChunk(&chunkLocked);
    platform::enterCriticalSection(&list.lock);
    if (chunk != nullptr && !memory_detail::poolAddChunk(chunk, chunkLocked, totalSize)) {
      // Another thread took the last chunk entry meanwhile.
      platform::leaveCriticalSection(&list.lock);
      memory_detail::poolDropChunk(chunk, chunkLocked);
      platform::enterCriticalSection(&list.lock);
    }
    block = memory_detail::poolTake(totalSize, &locked);
  }
  if (block == nullptr) return nullptr;
  auto* header = static_cast<MemBlockHeader*>(block);
  header->flags = memory_detail::MEM_FLAG_POOLED | (locked ? memory_detail::MEM_FLAG_LOCKED : 0);
  return header;
}

// A block of its own from the heap, its pages locked under the list lock, so that a release
// never unlocks a page that a block being added has just locked. List lock held.
MemBlockHeader* takeHeapBlock(int32_t totalSize) noexcept {
  auto* header = static_cast<MemBlockHeader*>(platform::heapAlloc(static_cast<size_t>(totalSize)));
  if (header == nullptr) return nullptr;
  const bool locked = platform::lockMemory(header, static_cast<size_t>(totalSize));
  header->flags = locked ? memory_detail::MEM_FLAG_LOCKED : memory_detail::MEM_FLAG_NONE;
  return header;
}

// Gives back a block that never made it onto the list (list lock held).
void returnUnlinkedBlock(MemBlockHeader* header, int32_t totalSize) noexcept {
  if ((header->flags & memory_detail::MEM_FLAG_POOLED) != 0 &&
      memory_detail::poolGive(header, totalSize)) {
    return;
  }
  if ((header->flags & memory_detail::MEM_FLAG_LOCKED) != 0) {
    platform::unlockMemory(header, static_cast<size_t>(totalSize));
  }
  platform::heapFree(header);
}

}  // namespace

int32_t krnlMemalloc(void** pointer, int32_t size) noexcept {
  if (reinterpret_cast<uintptr_t>(pointer) <= MIN_POINTER_VALUE ||
      !platform::isWritePtrValid(pointer, sizeof(void*)) || size < MIN_SECUREMEM_SIZE ||
      size > MAX_SECUREMEM_SIZE) {
    return QUIL_ERROR_INTERNAL;
  }
  *pointer = nullptr;
  const int32_t areaSize = (size + 7) & ~7;
  const int32_t totalSize =
      memory_detail::MEMBLOCK_HEADER_SIZE + areaSize + memory_detail::MEMBLOCK_TRAILER_SIZE;

  memory_detail::SecureMemoryList& list = memory_detail::secureMemoryList();
  platform::enterCriticalSection(&list.lock);
  MemBlockHeader* header = takePoolBlock(list, totalSize);
  if (header == nullptr) header = takeHeapBlock(totalSize);
  if (header == nullptr) {
    platform::leaveCriticalSection(&list.lock);
    return QUIL_ERROR_MEMORY;
  }
  header->size = totalSize;
  header->flagsCheck = ~header->flags;
  setPair(&header->prev, &header->prevCheck, 0);
  setPair(&header->next, &header->nextCheck, 0);
  if (!linkBlock(list, header)) {
    returnUnlinkedBlock(header, totalSize);
    platform::leaveCriticalSection(&list.lock);
    return QUIL_ERROR_INTERNAL;
  }
  memory_detail::setMemBlockChecksum(header);
  platform::leaveCriticalSection(&list.lock);
  *pointer = reinterpret_cast<unsigned char*>(header) + memory_detail::MEMBLOCK_HEADER_SIZE;
  return QUIL_OK;
}

int32_t initAllocation() noexcept {
  memory_detail::SecureMemoryList& list = memory_detail::secureMemoryList();
  if (list.lockMarker != TRUE_WORD) {
    platform::initCriticalSection(&list.lock);
    list.lockMarker = TRUE_WORD;
  }
  platform::enterCriticalSection(&list.lock);
  setPair(&list.first, &list.firstCheck, 0);
  setPair(&list.last, &list.lastCheck, 0);
  platform::leaveCriticalSection(&list.lock);
  return QUIL_OK;
}

void endAllocation() noexcept {
  memory_detail::SecureMemoryList& list = memory_detail::secureMemoryList();
  if (list.lockMarker != TRUE_WORD) {
    return;
  }
  // Let a holder finish; the lock itself stays (a late thread may still reach it). The pool's
  // locked chunks go back when no secure block is left anywhere.
  void* chunks[memory_detail::POOL_MAX_CHUNKS] = {};
  bool lockedFlags[memory_detail::POOL_MAX_CHUNKS] = {};
  int32_t chunkCount = 0;
  platform::enterCriticalSection(&list.lock);
  if (pairValid(list.first, list.firstCheck) && list.first == 0) {
    chunkCount = memory_detail::poolDetachIdleChunks(chunks, lockedFlags,
                                                     memory_detail::POOL_MAX_CHUNKS);
  }
  platform::leaveCriticalSection(&list.lock);
  for (int32_t i = 0; i < chunkCount; i++) memory_detail::poolDropChunk(chunks[i], lockedFlags[i]);
  platform::deleteCriticalSection(&list.lock);
  list.lockMarker = FALSE_WORD;
}

}  // namespace qv
