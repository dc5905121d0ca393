// A test that hangs (a peer that never answers, a lost wake-up) would otherwise run into the
// suite's time limit with nothing said, since the suite runs with brief output. The watchdog
// names the test that has run too long and aborts, so the failure says where it stuck.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace {

constexpr int kLimitSeconds = 240;

class Watchdog : public testing::EmptyTestEventListener {
 public:
  void OnTestStart(const testing::TestInfo& info) override {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      name_ = std::string(info.test_suite_name()) + "." + info.name();
    }
    started_.store(nowSeconds());
    startThreadOnce();
  }
  void OnTestEnd(const testing::TestInfo&) override { started_.store(0); }

 private:
  static int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void startThreadOnce() {
    std::call_once(once_, [this] {
      std::thread([this] {
        for (;;) {  // lives as long as the program
          std::this_thread::sleep_for(std::chrono::seconds(1));
          const int64_t started = started_.load();
          if (started == 0 || nowSeconds() - started < kLimitSeconds) continue;
          std::string name;
          {
            std::lock_guard<std::mutex> guard(mutex_);
            name = name_;
          }
          std::fprintf(stderr, "watchdog: %s still running after %d s\n", name.c_str(),
                       kLimitSeconds);
          std::fflush(stderr);
          std::abort();
        }
      }).detach();
    });
  }

  std::atomic<int64_t> started_{0};
  std::mutex mutex_;
  std::string name_;
  std::once_flag once_;
};

// Registered before the runner starts; the listener list owns it from then on.
const bool registered = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new Watchdog);
  return true;
}();

}  // namespace
