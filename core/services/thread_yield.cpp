#include <atomic>

#include "core/services/services.h"
#include "platform/platform.h"

namespace qv {

namespace {

// 0 until the first call settles it; a race only repeats the same computation.
constinit std::atomic<int32_t> yieldMilliseconds{0};

}  // namespace

int32_t threadYieldMilliseconds() noexcept {
  int32_t sleepTime = yieldMilliseconds.load(std::memory_order_relaxed);
  if (sleepTime == 0) {
    sleepTime = (platform::processorCount() <= 1) ? 1 : 10;
    yieldMilliseconds.store(sleepTime, std::memory_order_relaxed);
  }
  return sleepTime;
}

void threadYield() noexcept { platform::sleepMilliseconds(threadYieldMilliseconds()); }

}  // namespace qv
