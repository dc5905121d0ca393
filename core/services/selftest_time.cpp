// Start-up self-test of the time window and the time-out timers, run on a stand-in clock.
#include "core/kernel/kernel.h"
#include "core/services/services.h"
#include "core/services/services_internal.h"
#include "core/services/test_hooks.h"

namespace qv {

namespace {

constexpr int64_t TEST_START_TIME = 1726445800;

// Restores the real clock however the test ends.
struct TestClock {
  TestClock() noexcept { setTestTimeValue(TEST_START_TIME); }
  ~TestClock() { setTestTimeValue(0); }
  TestClock(const TestClock&) = delete;
  TestClock& operator=(const TestClock&) = delete;
  void set(int64_t offset) noexcept { setTestTimeValue(TEST_START_TIME + offset); }
};

bool isImminent(MonoTimer* timer, int32_t seconds) noexcept {
  return checkMonoTimerExpiryImminent(timer, seconds) == TRUE_WORD;
}
bool isExpired(MonoTimer* timer) noexcept { return checkMonoTimerExpired(timer) == TRUE_WORD; }

bool testTimers() noexcept {
  TestClock clock;
  MonoTimer timer;
  if (statusError(setMonoTimer(&timer, 0)) || !isImminent(&timer, 1)) return false;
  if (statusError(setMonoTimer(&timer, 10)) || isImminent(&timer, 0) || isImminent(&timer, 9) ||
      !isImminent(&timer, 10)) {
    return false;
  }
  if (statusError(setMonoTimer(&timer, 0))) return false;
  extendMonoTimer(&timer, 10);
  if (isExpired(&timer)) return false;

  if (statusError(setMonoTimer(&timer, 10))) return false;
  clock.set(9);
  if (!isImminent(&timer, 1) || isImminent(&timer, 0)) return false;

  // The clock goes back, then jumps far forward: both are re-based on the time left.
  clock.set(0);
  if (statusError(setMonoTimer(&timer, 10))) return false;
  clock.set(-1);
  if (isExpired(&timer)) return false;
  clock.set(0);
  if (statusError(setMonoTimer(&timer, 10))) return false;
  clock.set(2700);
  return !isExpired(&timer);
}

bool testWindow() noexcept {
  using services_detail::approxTimeFromClock;
  using services_detail::timeFromClock;
  constexpr int64_t windowStart = 1726444800;  // 2024-09-16 00:00:00 UTC, just outside
  constexpr int64_t windowEnd = 2081375999;    // 2035-12-15 23:59:59 UTC, the last inside
  return timeFromClock(windowStart) == 0 && timeFromClock(windowEnd + 1) == 0 &&
         timeFromClock(windowEnd) == windowEnd &&
         timeFromClock(windowStart + 1) == windowStart + 1 &&
         approxTimeFromClock(windowStart) == APPROX_TIME_VALUE &&
         approxTimeFromClock(windowEnd + 1) == APPROX_TIME_VALUE;
}

// The first timer case with the wrong expectation: a 10-second timer imminent within 9 seconds.
int32_t timeFromBrokenCase() noexcept {
  TestClock clock;
  MonoTimer timer;
  return (statusOK(setMonoTimer(&timer, 10)) && isImminent(&timer, 9)) ? QUIL_OK
                                                                       : QUIL_ERROR_FAILED;
}

}  // namespace

int32_t testIntTime() noexcept {
  if (testhooks::brokenSelfTestHook != nullptr &&
      testhooks::brokenSelfTestHook() == SELFTEST_INT_TIME) {
    return timeFromBrokenCase();
  }
  const bool timersPass = testTimers();
  return (timersPass && testWindow() && getTestTimeValue() == 0) ? QUIL_OK : QUIL_ERROR_FAILED;
}

}  // namespace qv
