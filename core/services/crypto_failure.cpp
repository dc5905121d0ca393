// Throttling of repeated cryptographic failures (bad MACs, signatures, padding, passwords): a
// decaying failure count chooses a random sleep. The count lives under MUTEX_CRYPTOFAILURE; the
// sleep happens with no lock held, so failing threads sleep in parallel and nothing else waits.
#include "core/services/services.h"
#include "core/services/services_internal.h"
#include "core/sync/sync.h"

namespace qv {

using namespace services_detail;

namespace {

constexpr int64_t FAILURE_INTERVAL = 300;  // seconds per halving of the count
constexpr int64_t BURST_INTERVAL = 120;    // failures this close keep the interval open
constexpr int64_t MAX_DECAY_PERIODS = 20;  // this many quiet periods start afresh
constexpr int32_t MIN_DELAY = 5;

// {failures below, random range, added base}
struct DelayBand {
  int32_t failuresBelow;
  int32_t range;
  int32_t base;
};
constexpr DelayBand delayBands[] = {
    {10, 500, 0}, {50, 1000, 0}, {100, 2000, 1000}, {500, 2000, 3000}, {INT32_MAX, 5000, 5000}};

int32_t randomDelay(int32_t randomValue, int32_t range) noexcept {
  const int32_t delay = randomValue % (range + 1);
  return (delay < MIN_DELAY) ? MIN_DELAY : delay;
}

// Read and written only under MUTEX_CRYPTOFAILURE.
CryptoFailureState failureState{0, APPROX_TIME_VALUE};

void runTwoSpins() noexcept { (void)insertCryptoDelay(); }

}  // namespace

namespace services_detail {

void updateCryptoFailureState(CryptoFailureState* state, int64_t now) noexcept {
  const int64_t elapsed = now - state->intervalStartTime;
  if (elapsed >= FAILURE_INTERVAL) {
    const int64_t periods = elapsed / FAILURE_INTERVAL;
    state->intervalStartTime = now;
    if (periods >= MAX_DECAY_PERIODS) {
      state->failures = 1;
      return;
    }
    state->failures >>= periods;
  } else if (elapsed <= BURST_INTERVAL) {
    state->intervalStartTime = now;
  }
  if (state->failures < MAX_CRYPTO_FAILURES) {
    state->failures++;
  }
}

int32_t cryptoFailureDelay(int32_t failures, int32_t randomValue) noexcept {
  for (const DelayBand& band : delayBands) {
    if (failures < band.failuresBelow) {
      return randomDelay(randomValue, band.range) + band.base;
    }
  }
  return randomDelay(randomValue, delayBands[0].range);  // can't be reached
}

int32_t fallbackFailureDelay(int32_t randomValue) noexcept {
  return randomDelay(randomValue, delayBands[0].range);
}

CryptoFailureState readCryptoFailureState() noexcept {
  if (statusError(krnlEnterMutex(MUTEX_CRYPTOFAILURE))) {
    return CryptoFailureState{-1, 0};
  }
  const CryptoFailureState copy = failureState;
  krnlExitMutex(MUTEX_CRYPTOFAILURE);
  return copy;
}

void resetCryptoFailureState() noexcept {
  if (statusError(krnlEnterMutex(MUTEX_CRYPTOFAILURE))) {
    return;
  }
  failureState = CryptoFailureState{0, APPROX_TIME_VALUE};
  krnlExitMutex(MUTEX_CRYPTOFAILURE);
}

}  // namespace services_detail

void registerCryptoFailure() noexcept {
  const int64_t now = getTime();
  if (now == 0 || statusError(krnlEnterMutex(MUTEX_CRYPTOFAILURE))) {
    throttleSleep(fallbackFailureDelay(getRandomInteger()));
    runTwoSpins();
    return;
  }
  updateCryptoFailureState(&failureState, now);
  const int32_t failures = failureState.failures;
  krnlExitMutex(MUTEX_CRYPTOFAILURE);

  throttleSleep(cryptoFailureDelay(failures, getRandomInteger()));
  runTwoSpins();
}

}  // namespace qv
