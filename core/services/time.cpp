// The clock is read through the C library's time(), so tests can move it with faketime.
#include <atomic>
#include <ctime>

#include "core/services/services.h"
#include "core/services/services_internal.h"

namespace qv {

namespace {

// Written by the time self-test while other threads may read it: a relaxed atomic.
constinit std::atomic<int64_t> testTimeValue{0};

int64_t systemTime() noexcept { return static_cast<int64_t>(std::time(nullptr)); }

bool inWindow(int64_t value) noexcept { return value >= MIN_TIME_VALUE && value <= MAX_TIME_VALUE; }

}  // namespace

namespace services_detail {

int64_t timeFromClock(int64_t clockValue) noexcept { return inWindow(clockValue) ? clockValue : 0; }

int64_t approxTimeFromClock(int64_t clockValue) noexcept {
  return inWindow(clockValue) ? clockValue : APPROX_TIME_VALUE;
}

}  // namespace services_detail

int64_t getTime() noexcept { return services_detail::timeFromClock(systemTime()); }

int64_t getApproxTime() noexcept {
  const int64_t testTime = testTimeValue.load(std::memory_order_relaxed);
  if (testTime != 0) {
    return testTime;
  }
  return services_detail::approxTimeFromClock(systemTime());
}

void setTestTimeValue(int64_t value) noexcept {
  testTimeValue.store(value, std::memory_order_relaxed);
}

int64_t getTestTimeValue() noexcept { return testTimeValue.load(std::memory_order_relaxed); }

}  // namespace qv
