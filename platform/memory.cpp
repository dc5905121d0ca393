/*
 * Wraps the C heap and the kernel's page calls, adding wiping for sensitive data. Null or empty
 * ranges are never passed to the system: they do nothing or return false.
 */
#include <malloc.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <cstdint>

#include "platform/platform.h"

namespace qv::platform {

void* heapAlloc(size_t size) noexcept {
  if (size == 0) {
    return nullptr;
  }
  return calloc(1, size);
}

void heapFree(void* block) noexcept { free(block); }

void heapFreeWiped(void* block) noexcept {
  if (block == nullptr) {
    return;
  }
  // The allocator may have made the block larger than requested; its own figure covers the slack
  // and spares the caller a size.
  explicit_bzero(block, malloc_usable_size(block));
  free(block);
}

void wipeMemory(void* data, size_t size) noexcept {
  if (data != nullptr && size > 0) {
    explicit_bzero(data, size);
  }
}

bool lockMemory(void* data, size_t size) noexcept {
  return data != nullptr && size > 0 && mlock(data, size) == 0;
}

void unlockMemory(void* data, size_t size) noexcept {
  if (data != nullptr && size > 0) {
    (void)munlock(data, size);
  }
}

bool excludeFromCoreDumps(void* block, size_t size) noexcept {
  if (block == nullptr || size == 0) {
    return false;
  }
  const uintptr_t page = static_cast<uintptr_t>(pageSize());
  // Rounds inward, so neighbouring data on shared pages stays in dumps. With 4096-byte pages,
  // 10000 bytes at address 5000 give 8192 to 12288, one page.
  const uintptr_t start = (reinterpret_cast<uintptr_t>(block) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + size) & ~(page - 1);
  if (end <= start) {
    return false;
  }
  return madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTDUMP) == 0;
}

}  // namespace qv::platform
