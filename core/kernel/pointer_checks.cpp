// Caller pointers: present only above the first 64 KiB, and probed before use so that a bad
// pointer is refused instead of crashing the library.
#include "core/kernel/kernel_internal.h"
#include "platform/platform.h"

namespace qv {

bool isReadPtrSize(const void* ptr, int32_t size) noexcept {
  return isPresentPtr(ptr) && size >= 0 && platform::isReadPtrValid(ptr, static_cast<size_t>(size));
}

bool isWritePtrSize(void* ptr, int32_t size) noexcept {
  return isPresentPtr(ptr) && size >= 0 &&
         platform::isWritePtrValid(ptr, static_cast<size_t>(size));
}

}  // namespace qv
