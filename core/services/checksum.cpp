#include "core/services/services.h"

namespace qv {

int32_t checksumData(const void* data, int32_t dataLength) noexcept {
  if (data == nullptr || dataLength < 1 || dataLength > MAX_BUFFER_SIZE) {
    return QUIL_ERROR_INTERNAL;
  }
  const auto* bytes = static_cast<const unsigned char*>(data);
  uint16_t sumA = 1;
  uint16_t sumB = 0;
  for (int32_t i = 0; i < dataLength; i++) {
    if (i >= FAILSAFE_ITERATIONS_LARGE - 1) {
      return QUIL_ERROR_INTERNAL;
    }
    sumA = static_cast<uint16_t>(sumA + bytes[i]);
    sumB = static_cast<uint16_t>(sumB + sumA);
  }
  return static_cast<int32_t>((static_cast<uint32_t>(sumB & 0x7FFF) << 16) | sumA);
}

}  // namespace qv
