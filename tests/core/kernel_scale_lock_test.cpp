// The kernel's spinning lock: mutual exclusion under many threads, nesting by its owner, and a
// release by a thread that doesn't hold it changing nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace qv {
namespace {

TEST(KernelScaleLockConcurrency, ExcludesOtherThreadsAndNests) {
  static platform::FastLock lock;
  constexpr int32_t threads = 16;
  constexpr int32_t rounds = 3000;
  int64_t counter = 0;  // plain: only the lock keeps it whole
  std::vector<std::thread> workers;
  for (int32_t t = 0; t < threads; t++) {
    workers.emplace_back([&counter] {
      for (int32_t i = 0; i < rounds; i++) {
        platform::enterFastLock(&lock);
        platform::enterFastLock(&lock);  // its owner may take it again
        counter++;
        platform::leaveFastLock(&lock);
        // Still held after the inner release.
        const int64_t seen = counter;
        std::this_thread::yield();
        if (counter == seen) counter++;
        platform::leaveFastLock(&lock);
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  EXPECT_EQ(counter, int64_t{2} * threads * rounds);
  EXPECT_FALSE(platform::fastLockHeldByCaller(&lock));
}

TEST(KernelScaleLockConcurrency, AReleaseByAnotherThreadIsIgnored) {
  static platform::FastLock lock;
  platform::enterFastLock(&lock);
  EXPECT_TRUE(platform::fastLockHeldByCaller(&lock));
  std::atomic<bool> entered{false};
  std::thread other([&] {
    EXPECT_FALSE(platform::fastLockHeldByCaller(&lock));
    platform::leaveFastLock(&lock);  // not its lock
    platform::enterFastLock(&lock);  // so this waits for the owner
    entered.store(true);
    platform::leaveFastLock(&lock);
  });
  for (int32_t i = 0; i < 50; i++) {
    std::this_thread::yield();
    platform::sleepMilliseconds(1);
  }
  EXPECT_FALSE(entered.load());
  platform::leaveFastLock(&lock);
  other.join();
  EXPECT_TRUE(entered.load());
  // A leave with nothing held is refused too.
  platform::leaveFastLock(&lock);
  EXPECT_FALSE(platform::fastLockHeldByCaller(&lock));
}

}  // namespace
}  // namespace qv
