// The polls on this machine: what each source credits, one background thread at most, and a
// stop that never leaves the thread behind.
#include <atomic>
#include <chrono>
#include <thread>

#include "platform/entropy_sources.h"
#include "platform/platform.h"
#include "randomness/poll_sources.h"
#include "randomness/poll_state.h"
#include "tests/randomness/random_test_support.h"

namespace qv::testing_random {
namespace {

// Holds the background thread inside its first entropy send until released (or told to stop).
std::atomic<bool> holdBackground{false};
std::atomic<bool> backgroundHeld{false};
std::thread::id mainThread;
int32_t holdingSink(void* context, const void* data, int32_t length) {
  if (std::this_thread::get_id() != mainThread) {
    while (holdBackground.load() && !pollShouldStop()) {
      backgroundHeld.store(true);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return sinkData(context, data, length);
}
const EntropySink holdingSinkRecord = {holdingSink, sinkQuality, &capture()};

// Starts a slow poll whose background thread stays inside its first send.
void startHeldPoll() {
  mainThread = std::this_thread::get_id();
  randomSeams.sink = &holdingSinkRecord;
  holdBackground.store(true);
  backgroundHeld.store(false);
  slowPoll();
  for (int i = 0; i < 5000 && !backgroundHeld.load(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(backgroundHeld.load());
}

TEST_F(RandomPoolTest, FreshPoolReachesFullQuality) {
  slowPoll();
  ASSERT_EQ(waitforRandomCompletion(FALSE_WORD), QUIL_OK);
  int32_t total = 0;
  std::lock_guard<std::mutex> guard(capture().lock);
  for (const SourceLine& line : capture().lines) {
    std::printf(
        "  %-36s %6d %s, quality %d\n", line.source.c_str(), line.bytes,
        line.source.find("statistics") != std::string::npos || line.source == "kernel information"
            ? "files"
            : "bytes",
        line.quality);
    total += line.quality;
  }
  EXPECT_EQ(pool->quality, 100);
  EXPECT_GE(total, 100);
  bool systemRng = false;
  for (const SourceLine& line : capture().lines) {
    if (line.source == "getrandom") systemRng = line.quality == 60 && line.bytes == 64;
  }
  EXPECT_TRUE(systemRng);
}

TEST_F(RandomPoolTest, OneBackgroundThreadAtATime) {
  const int32_t before = taskCount();
  startHeldPoll();
  slowPoll();  // while the first runs: no second thread
  slowPoll();
  EXPECT_EQ(taskCount(), before + 1);
  EXPECT_TRUE(backgroundPollRunning());
  holdBackground.store(false);
  ASSERT_EQ(waitforRandomCompletion(FALSE_WORD), QUIL_OK);
  EXPECT_FALSE(backgroundPollRunning());
  EXPECT_EQ(taskCountAfterJoin(before), before);
  EXPECT_EQ(waitforRandomCompletion(2), QUIL_ERROR_INTERNAL);
}

// Shutdown with the background poll stuck: the 2 s wait gives up, the stop flag and the join end
// the thread, and no poll thread is left.
TEST_F(RandomPoolTest, EndDuringBackgroundPollLeavesNoThread) {
  const int32_t before = taskCount();
  startHeldPoll();
  EXPECT_EQ(taskCount(), before + 1);
  endRandomInfo(&pool);
  EXPECT_EQ(taskCountAfterJoin(before), before);
  holdBackground.store(false);
  EXPECT_FALSE(backgroundPollRunning());
  // Polls after the end start nothing.
  slowPoll();
  EXPECT_EQ(taskCount(), before);
  EXPECT_EQ(fastPoll(), QUIL_ERROR_PERMISSION);
}

TEST_F(RandomPoolTest, RepeatedStartAndStopWithPolls) {
  const int32_t before = taskCount();
  // The library-level run (SystemDeviceRandom.RepeatedStartPollEnd) does 50 rounds.
  for (int round = 0; round < 10; round++) {
    slowPoll();
    endRandomInfo(&pool);
    ASSERT_EQ(taskCountAfterJoin(before), before) << "round " << round;
    ASSERT_EQ(initRandomInfo(&pool), QUIL_OK);
    std::lock_guard<std::mutex> guard(capture().lock);
    capture().pool = pool;
  }
}

// The fallback when the kernel's statistics files give too little: every process's files.
TEST_F(RandomPoolTest, ProcessStatisticsCreditFull) {
  PollScratch scratch = {static_cast<uint8_t*>(platform::heapAlloc(POLL_FILE_BUFFER))};
  ASSERT_NE(scratch.buffer, nullptr);
  markSystemRngContribution();
  pollProcesses(&scratch);
  platform::heapFreeWiped(scratch.buffer);
  std::lock_guard<std::mutex> guard(capture().lock);
  ASSERT_EQ(capture().lines.size(), 1u);
  EXPECT_EQ(capture().lines[0].source, "process statistics");
  EXPECT_GT(capture().lines[0].bytes, 0);
  EXPECT_EQ(capture().lines[0].quality, 100);
  EXPECT_EQ(pool->quality, 100);
}

TEST(EntropySources, ReadersSkipWhatIsMissing) {
  uint8_t buffer[64];
  EXPECT_EQ(platform::entropyReadFile("/nonexistent/quilvane", buffer, 64), -1);
  EXPECT_EQ(platform::entropyReadFile("/proc/self/stat", buffer, 0), -1);
  EXPECT_GT(platform::entropyReadFile("/proc/self/stat", buffer, 64), 0);
  EXPECT_EQ(platform::entropyListDirectory(
                "/nonexistent", [](void*, const char*) { return true; }, nullptr, 10),
            -1);
  EXPECT_EQ(platform::entropyGetrandom(buffer, 0), -1);
  EXPECT_EQ(platform::entropyGetrandom(buffer, 257), -1);
  EXPECT_EQ(platform::entropyGetrandom(buffer, 64), 64);
  EXPECT_EQ(platform::entropyHardwareRandom(buffer, 12), -1);
  if (platform::entropyHardwareSource() != nullptr) {
    EXPECT_EQ(platform::entropyHardwareRandom(buffer, 64), 64);
  }
}

}  // namespace
}  // namespace qv::testing_random
