#include "core/services/services.h"

namespace qv {

namespace {

// Byte i goes into sumA once and into sumB (n - i) times, all modulo 2^16. Over rows of 16 bytes
// the columns are summed in 16-bit lanes (col), and pre adds each column's sum once per later
// row; the weights then follow in closed form, with no carried dependency between bytes.
inline constexpr int32_t LANES = 16;

}  // namespace

int32_t checksumData(const void* data, int32_t dataLength) noexcept {
  // The byte-serial form stopped at its loop bound, so lengths from that bound on stay refused.
  if (data == nullptr || dataLength < 1 || dataLength > MAX_BUFFER_SIZE ||
      dataLength >= FAILSAFE_ITERATIONS_LARGE) {
    return QUIL_ERROR_INTERNAL;
  }
  const auto* bytes = static_cast<const unsigned char*>(data);
  const int32_t rows = dataLength / LANES;
  uint16_t col[LANES] = {}, pre[LANES] = {};
  for (int32_t r = 0; r < rows; r++) {
    for (int32_t j = 0; j < LANES; j++) {
      pre[j] = static_cast<uint16_t>(pre[j] + col[j]);
      col[j] = static_cast<uint16_t>(col[j] + bytes[r * LANES + j]);
    }
  }
  // Byte j of a row counts (LANES - j) times in its own row and LANES times in every later one;
  // the 1 that sumA starts from counts once per byte.
  uint16_t sumA = 1;
  auto sumB = static_cast<uint16_t>(rows * LANES);
  for (int32_t j = 0; j < LANES; j++) {
    sumA = static_cast<uint16_t>(sumA + col[j]);
    sumB = static_cast<uint16_t>(sumB + LANES * pre[j] + (LANES - j) * col[j]);
  }
  for (int32_t i = rows * LANES; i < dataLength; i++) {
    sumA = static_cast<uint16_t>(sumA + bytes[i]);
    sumB = static_cast<uint16_t>(sumB + sumA);
  }
  return static_cast<int32_t>((static_cast<uint32_t>(sumB & 0x7FFF) << 16) | sumA);
}

}  // namespace qv
