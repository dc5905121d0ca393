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

// Holders that keep the lock for milliseconds push every waiter past its spin into sleep; each
// release must wake one, or a round would hang. Every thread comes through every round, alone.
TEST(KernelScaleLockConcurrency, SleepingWaitersAreAllWokenInTurn) {
  static platform::FastLock lock;
  constexpr int32_t threads = 12;
  constexpr int32_t rounds = 6;
  std::atomic<int32_t> inside{0};
  std::atomic<int32_t> overlaps{0};
  int64_t entries = 0;  // plain: only the lock keeps it whole
  std::vector<std::thread> workers;
  for (int32_t t = 0; t < threads; t++) {
    workers.emplace_back([&] {
      for (int32_t i = 0; i < rounds; i++) {
        platform::enterFastLock(&lock);
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        entries++;
        platform::sleepMilliseconds(1);
        inside.fetch_sub(1);
        platform::leaveFastLock(&lock);
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(entries, int64_t{threads} * rounds);
  // Free again: a fresh thread takes it at once.
  std::thread late([] {
    platform::enterFastLock(&lock);
    platform::leaveFastLock(&lock);
  });
  late.join();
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
