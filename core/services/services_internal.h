// Private to core/services (and its tests): the pure parts of failure throttling, the spin
// function's constants and the shared sleep of the delay functions.
#pragma once

#include <cstdint>

#include "core/common.h"

namespace qv::services_detail {

// SHA-256's initial hash values H0..H7 taken in pairs.
inline constexpr uint64_t SPIN_K1 = 0x6A09E667BB67AE85ULL;
inline constexpr uint64_t SPIN_K2 = 0x3C6EF372A54FF53AULL;
inline constexpr uint64_t SPIN_K3 = 0x510E527F9B05688CULL;
inline constexpr uint64_t SPIN_K4 = 0x1F83D9AB5BE0CD19ULL;

struct CryptoFailureState {
  int32_t failures;           // 0..50000
  int64_t intervalStartTime;  // start of the current counting interval
};
inline constexpr int32_t MAX_CRYPTO_FAILURES = 50000;

// Counts one failure at time `now` (inside the valid window).
void updateCryptoFailureState(CryptoFailureState* state, int64_t now) noexcept;
// The sleep for the current count and a random value r (0..32767), in milliseconds.
[[nodiscard]] int32_t cryptoFailureDelay(int32_t failures, int32_t randomValue) noexcept;
// The sleep when the clock or the mutex can't be had.
[[nodiscard]] int32_t fallbackFailureDelay(int32_t randomValue) noexcept;
// A copy of the library-wide state, and its reset to the initial values (tests).
[[nodiscard]] CryptoFailureState readCryptoFailureState() noexcept;
void resetCryptoFailureState() noexcept;

// The sleep of the delay functions (5..10000 ms).
void throttleSleep(int32_t milliseconds) noexcept;

// The time functions on a given clock value.
[[nodiscard]] int64_t timeFromClock(int64_t clockValue) noexcept;
[[nodiscard]] int64_t approxTimeFromClock(int64_t clockValue) noexcept;

}  // namespace qv::services_detail
