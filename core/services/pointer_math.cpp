/*
 * Does pointer arithmetic on integer addresses, rounding one up to a power-of-two boundary or
 * measuring the gap between two in either order.
 */
#include "core/services/services.h"

namespace qv {

void* ptr_align(const void* pointer, int32_t alignment) noexcept {
  const auto value = reinterpret_cast<uintptr_t>(pointer);
  if (alignment <= 0 || (alignment & (alignment - 1)) != 0) {
    return const_cast<void*>(pointer);
  }
  // With alignment 8 the mask is 7, so 0x1003 becomes 0x100A and then 0x1008.
  const auto mask = static_cast<uintptr_t>(alignment) - 1;
  return reinterpret_cast<void*>((value + mask) & ~mask);
}

int32_t ptr_diff(const void* pointer1, const void* pointer2) noexcept {
  const auto value1 = reinterpret_cast<uintptr_t>(pointer1);
  const auto value2 = reinterpret_cast<uintptr_t>(pointer2);
  const uintptr_t distance = (value1 >= value2) ? value1 - value2 : value2 - value1;
  return (distance < 0x7FEFFFFF) ? static_cast<int32_t>(distance) : -1;
}

}  // namespace qv
