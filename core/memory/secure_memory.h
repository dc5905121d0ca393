// Secure memory: page-locked blocks for key material, each with a checksummed header and trailer,
// kept on one list so that damage is noticed on release. Blocks are wiped before they are freed.
#pragma once

#include <cstdint>

#include "core/common.h"

namespace qv {

inline constexpr int32_t MIN_SECUREMEM_SIZE = 8;
inline constexpr int32_t MAX_SECUREMEM_SIZE = 8192;

// Allocates a zero-filled area of at least `size` (8..8192) bytes into *pointer (set to nullptr
// first). QUIL_ERROR_INTERNAL for bad arguments or a damaged list, QUIL_ERROR_MEMORY when short.
[[nodiscard]] int32_t krnlMemalloc(void** pointer, int32_t size) noexcept;

// Verifies, unlinks, wipes, unlocks and frees the block and sets *pointer to nullptr. A damaged
// block is left alone (QUIL_ERROR_INTERNAL, *pointer unchanged). A block whose list neighbours are
// damaged can't be unlinked safely: its area is wiped, it stays allocated and linked, *pointer is
// cleared and the result is QUIL_ERROR_INTERNAL.
[[nodiscard]] int32_t krnlMemfree(void** pointer) noexcept;

// Typed forms of the two calls above.
template <typename T>
[[nodiscard]] int32_t krnlMemalloc(T** pointer, int32_t size) noexcept {
  void* block = nullptr;
  const int32_t status = krnlMemalloc(&block, size);
  *pointer = static_cast<T*>(block);
  return status;
}
template <typename T>
[[nodiscard]] int32_t krnlMemfree(T** pointer) noexcept {
  void* block = *pointer;
  const int32_t status = krnlMemfree(&block);
  *pointer = static_cast<T*>(block);
  return status;
}

// Kernel start and stop: an empty list (the lock is made once and never destroyed).
[[nodiscard]] int32_t initAllocation() noexcept;
void endAllocation() noexcept;

// For the fork handlers only: the list lock taken before a fork, left in the parent after it, and
// made anew in the child (a child can't leave a lock its parent took).
void secureMemoryForkEnter() noexcept;
void secureMemoryForkExit() noexcept;
void secureMemoryForkResetInChild() noexcept;

}  // namespace qv
