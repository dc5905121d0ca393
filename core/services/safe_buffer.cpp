// Guarded buffers: guard words that depend on their own position frame each buffer, so an
// overrun, an underrun or a block copied elsewhere is seen by the next check.
#include <cstring>

#include "core/services/services.h"
#include "platform/platform.h"

namespace qv {

namespace {

constexpr uint64_t GUARD_MASK = 0xAAFFAAFF;

// Mixing in the address makes each guard unique to its place: a buffer at 0x1000 gets 0xAAFFBAFF,
// so the same bytes copied to another address no longer match.
uint64_t guardFor(uintptr_t position) noexcept {
  return static_cast<uint64_t>(position) ^ GUARD_MASK;
}

// Copied bytewise because the trailing guard follows a buffer of any size and may be unaligned.
uint64_t readGuard(const unsigned char* at) noexcept {
  uint64_t value = 0;
  std::memcpy(&value, at, sizeof(value));
  return value;
}

// Writes outside the buffer on both sides, so the memory before it and after it must belong to the
// same block.
void writeGuards(unsigned char* buffer, int32_t size) noexcept {
  const auto start = reinterpret_cast<uintptr_t>(buffer);
  const uint64_t leading = guardFor(start);
  const uint64_t trailing = guardFor(start + static_cast<uintptr_t>(size));
  std::memcpy(buffer - SAFEBUFFER_GUARD_SIZE, &leading, sizeof(leading));
  std::memcpy(buffer + size, &trailing, sizeof(trailing));
}

bool leadingGuardIntact(const unsigned char* buffer) noexcept {
  return readGuard(buffer - SAFEBUFFER_GUARD_SIZE) == guardFor(reinterpret_cast<uintptr_t>(buffer));
}

}  // namespace

// The returned pointer lies SAFEBUFFER_GUARD_SIZE bytes into the heap block, so it must be
// released with safeBufferFree and not passed to the heap directly.
void* safeBufferAlloc(int32_t size) noexcept {
  if (size < MIN_SAFEBUFFER_ALLOC || size > MAX_BUFFER_SIZE) {
    return nullptr;
  }
  auto* block = static_cast<unsigned char*>(
      platform::heapAlloc(static_cast<size_t>(size) + SAFEBUFFER_OVERHEAD));
  if (block == nullptr) {
    return nullptr;
  }
  unsigned char* buffer = block + SAFEBUFFER_GUARD_SIZE;
  writeGuards(buffer, size);
  return buffer;
}

// For storage the caller already owns, with room for both guards around the buffer. Such a buffer
// must not go to safeBufferFree, which would hand it to the heap.
void safeBufferInit(void* buffer, int32_t size) noexcept {
  if (buffer == nullptr || size < MIN_SAFEBUFFER_INIT || size > MAX_BUFFER_SIZE) {
    return;
  }
  writeGuards(static_cast<unsigned char*>(buffer), size);
}

// The size must be the one the guards were written with, as it both locates the trailing guard and
// enters its expected value.
int32_t safeBufferCheck(const void* buffer, int32_t size) noexcept {
  if (buffer == nullptr || size < 5 || size > MAX_BUFFER_SIZE) {
    return FALSE_WORD;
  }
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  const auto start = reinterpret_cast<uintptr_t>(bytes);
  if (!leadingGuardIntact(bytes) ||
      readGuard(bytes + size) != guardFor(start + static_cast<uintptr_t>(size))) {
    return FALSE_WORD;
  }
  return TRUE_WORD;
}

// With no size given, only the leading guard can be tested here; call safeBufferCheck first to
// detect an overrun.
void safeBufferFree(void* buffer) noexcept {
  if (buffer == nullptr) {
    return;
  }
  auto* bytes = static_cast<unsigned char*>(buffer);
  if (!leadingGuardIntact(bytes)) {
    return;  // a damaged block: freeing it could damage the heap
  }
  // These buffers carry plaintext.
  platform::heapFreeWiped(bytes - SAFEBUFFER_GUARD_SIZE);
}

}  // namespace qv
