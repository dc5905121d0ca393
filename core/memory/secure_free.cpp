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

// Both neighbours point back at the block and pass their checks, and the list ends agree.
bool neighboursIntact(const memory_detail::SecureMemoryList& list,
                      const MemBlockHeader* header) noexcept {
  const auto block = reinterpret_cast<uintptr_t>(header);
  if (header->prev == 0) {
    if (list.first != block) {
      return false;
    }
  } else {
    const auto* prev = reinterpret_cast<const MemBlockHeader*>(header->prev);
    if (!memory_detail::checkMemBlockHdr(prev) || prev->next != block) {
      return false;
    }
  }
  if (header->next == 0) {
    return list.last == block;
  }
  const auto* next = reinterpret_cast<const MemBlockHeader*>(header->next);
  return memory_detail::checkMemBlockHdr(next) && next->prev == block;
}

void unlinkBlock(memory_detail::SecureMemoryList& list, MemBlockHeader* header) noexcept {
  if (header->prev == 0) {
    setPair(&list.first, &list.firstCheck, header->next);
  } else {
    auto* prev = reinterpret_cast<MemBlockHeader*>(header->prev);
    setPair(&prev->next, &prev->nextCheck, header->next);
    memory_detail::setMemBlockChecksum(prev);
  }
  if (header->next == 0) {
    setPair(&list.last, &list.lastCheck, header->prev);
  } else {
    auto* next = reinterpret_cast<MemBlockHeader*>(header->next);
    setPair(&next->prev, &next->prevCheck, header->prev);
    memory_detail::setMemBlockChecksum(next);
  }
  setPair(&header->prev, &header->prevCheck, 0);
  setPair(&header->next, &header->nextCheck, 0);
}

// True when a block still on the list has a byte in [pageStart, pageStart + page).
bool pageShared(const memory_detail::SecureMemoryList& list, uintptr_t pageStart,
                uintptr_t page) noexcept {
  uintptr_t current = list.first;
  for (int32_t i = 0; i < FAILSAFE_ITERATIONS_LARGE; i++) {
    if (current == 0) {
      return false;
    }
    const auto* header = reinterpret_cast<const MemBlockHeader*>(current);
    const uintptr_t end = current + static_cast<uintptr_t>(header->size);
    if (current < pageStart + page && end > pageStart) {
      return true;
    }
    current = header->next;
  }
  return true;  // a list too long to walk: keep the page locked
}

// munlock isn't counted: unlock a page only when no other block lies on it.
void unlockBlockPages(const memory_detail::SecureMemoryList& list,
                      const MemBlockHeader* header) noexcept {
  const auto page = static_cast<uintptr_t>(platform::pageSize());
  const auto first = reinterpret_cast<uintptr_t>(header);
  const uintptr_t firstPage = first & ~(page - 1);
  const uintptr_t lastPage = (first + static_cast<uintptr_t>(header->size) - 1) & ~(page - 1);
  if (!pageShared(list, firstPage, page)) {
    platform::unlockMemory(reinterpret_cast<void*>(firstPage), page);
  }
  if (lastPage != firstPage && !pageShared(list, lastPage, page)) {
    platform::unlockMemory(reinterpret_cast<void*>(lastPage), page);
  }
}

}  // namespace

int32_t krnlMemfree(void** pointer) noexcept {
  if (reinterpret_cast<uintptr_t>(pointer) <= MIN_POINTER_VALUE ||
      !platform::isWritePtrValid(pointer, sizeof(void*))) {
    return QUIL_ERROR_INTERNAL;
  }
  void* area = *pointer;
  if (reinterpret_cast<uintptr_t>(area) <=
      MIN_POINTER_VALUE + memory_detail::MEMBLOCK_HEADER_SIZE) {
    return QUIL_ERROR_INTERNAL;
  }
  MemBlockHeader* header = memory_detail::blockOfArea(area);
  // The header first, then (with a plausible size) the whole block, so that the trailer check
  // can't fault on a pointer that was never ours.
  if (!platform::isReadPtrValid(header, memory_detail::MEMBLOCK_HEADER_SIZE) || header->size < 0 ||
      header->size > memory_detail::MEMBLOCK_MAX_TOTAL_SIZE ||
      !platform::isReadPtrValid(header, static_cast<size_t>(header->size))) {
    return QUIL_ERROR_INTERNAL;
  }
  memory_detail::SecureMemoryList& list = memory_detail::secureMemoryList();
  platform::enterCriticalSection(&list.lock);
  if (!pairValid(list.first, list.firstCheck) || !pairValid(list.last, list.lastCheck) ||
      !memory_detail::checkMemBlockHdr(header)) {
    platform::leaveCriticalSection(&list.lock);
    return QUIL_ERROR_INTERNAL;
  }
  const int32_t areaSize =
      header->size - memory_detail::MEMBLOCK_HEADER_SIZE - memory_detail::MEMBLOCK_TRAILER_SIZE;
  if (!neighboursIntact(list, header)) {
    // Neighbours still point at this block: freeing it would leave them pointing at freed
    // memory. The secret goes, the block stays linked and allocated.
    platform::wipeMemory(area, static_cast<size_t>(areaSize));
    platform::leaveCriticalSection(&list.lock);
    *pointer = nullptr;
    return QUIL_ERROR_INTERNAL;
  }
  unlinkBlock(list, header);
  if ((header->flags & memory_detail::MEM_FLAG_POOLED) != 0) {
    // Pool pages stay locked; the block goes back wiped.
    const bool taken = memory_detail::poolGive(header, header->size);
    if (!taken) platform::wipeMemory(area, static_cast<size_t>(areaSize));
    platform::leaveCriticalSection(&list.lock);
    *pointer = nullptr;
    return taken ? QUIL_OK : QUIL_ERROR_INTERNAL;
  }
  if ((header->flags & memory_detail::MEM_FLAG_LOCKED) != 0) {
    unlockBlockPages(list, header);
  }
  platform::leaveCriticalSection(&list.lock);
  const auto totalSize = static_cast<size_t>(header->size);
  platform::wipeMemory(header, totalSize);
  platform::heapFree(header);
  *pointer = nullptr;
  return QUIL_OK;
}

}  // namespace qv
