// A coarse look at the output: no repeats over many requests, and balanced bits.
#include <set>
#include <thread>

#include "tests/randomness/random_test_support.h"

namespace qv::testing_random {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer build makes a tenth of the requests, but the bit check keeps its margin: 1,280,000
// bits give a standard deviation near 0.0004, far inside the 0.01 tolerance.
constexpr int32_t kRequests = 10000;
#else
constexpr int32_t kRequests = 100000;
#endif

TEST_F(RandomPoolTest, NoRepeatsAndBalancedBits) {
  fillPool();
  std::set<std::array<uint8_t, 16>> seen;
  int64_t ones = 0;
  for (int32_t i = 0; i < kRequests; i++) {
    std::array<uint8_t, 16> bytes{};
    ASSERT_EQ(getRandomData(pool, bytes.data(), 16), QUIL_OK);
    ASSERT_TRUE(seen.insert(bytes).second) << "repeat at request " << i;
    for (const uint8_t byte : bytes) ones += __builtin_popcount(byte);
  }
  const double share = static_cast<double>(ones) / (kRequests * 128.0);
  EXPECT_NEAR(share, 0.5, 0.01);
}

// Requests, entropy and polls from several threads at once (run under TSan too).
TEST_F(RandomPoolTest, ConcurrencyRequestsEntropyAndPolls) {
  // Full quality before the threads start, so their first requests needn't wait for a slow poll.
  fillPool();
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  std::vector<std::vector<std::array<uint8_t, 32>>> outputs(kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; i++) {
        std::array<uint8_t, 32> bytes{};
        if (getRandomData(pool, bytes.data(), 32) != QUIL_OK) failures++;
        // No lock needed: the outer vector is sized beforehand and each thread appends only to its
        // own list.
        outputs[t].push_back(bytes);
        const uint8_t entropy[8] = {static_cast<uint8_t>(t), static_cast<uint8_t>(i)};
        if (addEntropyData(pool, entropy, 8) != QUIL_OK) failures++;
        // Rounds 0, 50, 100 and 150 poll, so calls from the four threads can overlap a poll still
        // running.
        if (i % 50 == 0) slowPoll();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Waits only after the joins, when no worker can start another poll.
  ASSERT_EQ(waitforRandomCompletion(FALSE_WORD), QUIL_OK);
  EXPECT_EQ(failures.load(), 0);
  // One set for all 800 outputs, so bytes handed to two threads count as a repeat too.
  std::set<std::array<uint8_t, 32>> seen;
  for (const auto& list : outputs) {
    for (const auto& bytes : list) EXPECT_TRUE(seen.insert(bytes).second);
  }
}

}  // namespace
}  // namespace qv::testing_random
