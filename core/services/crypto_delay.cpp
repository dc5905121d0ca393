// CPU-burning delays that blur the timing of private-key operations and failed logins.
#include <atomic>
#include <bit>

#include "core/services/services.h"
#include "core/services/services_internal.h"
#include "core/services/test_hooks.h"
#include "core/sync/sync.h"

namespace qv {

using namespace services_detail;

namespace {

// Each "until bit 11 is set" loop needs at most about 2048 steps with these constants (K3's low
// 12 bits step through every even value, K4's through every value); the cap is far above that.
constexpr int32_t MAX_BIT_SEARCH = FAILSAFE_ITERATIONS_LARGE;
constexpr uint64_t BIT_11 = uint64_t{1} << 11;

constexpr int32_t MIN_DELAY = 5;
constexpr int32_t MAX_RANDOM_DELAY = 3000;

// Fed through the spin function by the delay functions; any value will do.
constinit std::atomic<int32_t> seed{1};

uint64_t addUntilBit11(uint64_t value, uint64_t increment) noexcept {
  for (int32_t i = 0; i < MAX_BIT_SEARCH && (value & BIT_11) == 0; i++) {
    value += increment;
  }
  return value;
}

// The remainder, with a zero divisor (which the loops above rule out) taken as no remainder.
uint64_t modOrZero(uint64_t value, uint64_t divisor) noexcept {
  return (divisor == 0) ? 0 : value % divisor;
}

}  // namespace

int32_t merdeMerdeHash(int32_t count, int32_t seedValue) noexcept {
  if (count <= 0) {
    return seedValue & 0x7FFF;
  }
  uint64_t b = static_cast<uint64_t>(static_cast<int64_t>(seedValue));
  uint64_t c = static_cast<uint64_t>(count);
  for (int32_t i = 0; i < count && i <= 0x7FFF; i++) {
    c = c * (b + SPIN_K1);
    b = b * (c + SPIN_K2);
    b = addUntilBit11(b, SPIN_K3);
    c = std::rotl(b, 13) + modOrZero(c, b / 16);
    c = addUntilBit11(c, SPIN_K4);
    b = std::rotl(c, 13) + modOrZero(b, c / 16);
  }
  uint64_t d = c;
  const uint64_t rounds = c & 0x7FFF;
  for (uint64_t i = 0; i < rounds; i++) {
    d += std::rotl(b, 23);
    b += std::rotl(d, 23);
  }
  return static_cast<int32_t>((b + d) & 0x7FFF);
}

int32_t insertCryptoDelay() noexcept {
  const int32_t first = merdeMerdeHash(getRandomInteger(), seed.load(std::memory_order_relaxed));
  seed.store(first, std::memory_order_relaxed);
  return merdeMerdeHash(getRandomInteger(), first);
}

namespace services_detail {

void throttleSleep(int32_t milliseconds) noexcept {
  if (testhooks::throttleSleepHook != nullptr) {
    milliseconds = testhooks::throttleSleepHook(milliseconds);
    if (milliseconds < 1) {
      return;
    }
  }
  (void)krnlWait(milliseconds);
}

}  // namespace services_detail

void delayRandom() noexcept {
  int32_t delay = getRandomInteger() % (MAX_RANDOM_DELAY + 1);
  if (delay < MIN_DELAY) {
    delay = MIN_DELAY;
  }
  throttleSleep(delay);
  (void)insertCryptoDelay();
}

}  // namespace qv
