// A test that hangs (a peer that never answers, a lost wake-up) would otherwise run into the
// suite's time limit with nothing said, since the suite runs with brief output. The watchdog
// names the test that has run too long and aborts, so the failure says where it stuck.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace {

constexpr int kLimitSeconds = 240;

// The watchdog thread outlives the listener (gtest deletes its listeners at exit while the
// detached thread still runs), so what it reads has static storage and no destructor.
std::atomic<int64_t> startedSeconds{0};
std::mutex nameMutex;
char testName[512];
std::once_flag threadStarted;

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void watch() {
  for (;;) {  // lives as long as the program
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const int64_t started = startedSeconds.load();
    if (started == 0 || nowSeconds() - started < kLimitSeconds) continue;
    {
      std::lock_guard<std::mutex> guard(nameMutex);
      std::fprintf(stderr, "watchdog: %s still running after %d s\n", testName, kLimitSeconds);
    }
    std::fflush(stderr);
    std::abort();
  }
}

class Watchdog : public testing::EmptyTestEventListener {
 public:
  void OnTestStart(const testing::TestInfo& info) override {
    {
      std::lock_guard<std::mutex> guard(nameMutex);
      std::snprintf(testName, sizeof(testName), "%s.%s", info.test_suite_name(), info.name());
    }
    startedSeconds.store(nowSeconds());
    std::call_once(threadStarted, [] { std::thread(watch).detach(); });
  }
  void OnTestEnd(const testing::TestInfo&) override { startedSeconds.store(0); }
};

// Registered before the runner starts; the listener list owns it from then on.
const bool registered = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new Watchdog);
  return true;
}();

}  // namespace
