// The safety self-test: the guarded buffers notice a changed neighbouring byte, and the
// control-flow check tells the expected order of checkpoints from any other.
#include <cstdint>

#include "core/kernel/kernel.h"
#include "core/services/services.h"

namespace qv {
namespace {

inline constexpr int32_t TEST_BUFFER_SIZE = 256;
inline constexpr int32_t CFI_SEED = 0x35;
inline constexpr int32_t CFI_STEP1 = 0x03, CFI_STEP2 = 0x1C, CFI_STEP3 = 0x0A;

// value * 32 + checkpoint, three times, in wrapping 32-bit arithmetic.
constexpr int32_t expectedSequence(uint32_t value, uint32_t a, uint32_t b, uint32_t c) noexcept {
  value = value * 32U + a;
  value = value * 32U + b;
  return static_cast<int32_t>(value * 32U + c);
}

[[nodiscard]] bool testGuardedBuffer() noexcept {
  // Guards sit 8 bytes before and right after the buffer; 8 spare bytes follow.
  alignas(8) unsigned char
      storage[SAFEBUFFER_GUARD_SIZE + TEST_BUFFER_SIZE + 2 * SAFEBUFFER_GUARD_SIZE] = {};
  unsigned char* buffer = storage + SAFEBUFFER_GUARD_SIZE;
  safeBufferInit(buffer, TEST_BUFFER_SIZE);
  if (safeBufferCheck(buffer, TEST_BUFFER_SIZE) != TRUE_WORD) return false;
  buffer[-1] ^= 0xFF;
  if (safeBufferCheck(buffer, TEST_BUFFER_SIZE) != FALSE_WORD) return false;
  buffer[-1] ^= 0xFF;
  if (safeBufferCheck(buffer, TEST_BUFFER_SIZE) != TRUE_WORD) return false;
  buffer[TEST_BUFFER_SIZE] ^= 0xFF;
  return safeBufferCheck(buffer, TEST_BUFFER_SIZE) == FALSE_WORD;
}

[[nodiscard]] bool testControlFlowCheck() noexcept {
  const int32_t expected = expectedSequence(CFI_SEED, CFI_STEP1, CFI_STEP2, CFI_STEP3);
  return cfiCheckSequence(CFI_SEED, CFI_STEP1, CFI_STEP2, CFI_STEP3) == expected &&
         cfiCheckSequence(CFI_SEED, CFI_STEP2, CFI_STEP1, CFI_STEP3) != expected &&
         cfiCheckSequence(CFI_SEED, CFI_STEP3, CFI_STEP2, CFI_STEP1) != expected;
}

}  // namespace

bool testSafetyMechanisms() noexcept { return testGuardedBuffer() && testControlFlowCheck(); }

}  // namespace qv
