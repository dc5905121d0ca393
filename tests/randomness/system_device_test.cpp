// The pool behind the running library: the system device's random request, its polls and
// shutdown. Each case runs in a child process of its own, since the library starts and stops
// once per case and the fixture tests above feed a pool without it.
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "core/kernel/kernel.h"
#include "tests/randomness/random_test_support.h"

namespace qv::testing_random {
namespace {

// Runs the case in a child; it answers "" for success, else the failure.
void expectChildPasses(const std::function<std::string()>& body) {
  bool exitedCleanly = false;
  EXPECT_EQ(runInChild(body, &exitedCleanly), "");
  EXPECT_TRUE(exitedCleanly);
}

std::string failed(const char* what, int32_t status) {
  return std::string(what) + ": " + std::to_string(status);
}

TEST(SystemDeviceRandom, FreshProcessGetsRandomData) {
  expectChildPasses([] {
    int32_t status = initQuilvane();
    if (status != QUIL_OK) return failed("start", status);
    uint8_t first[64] = {}, second[64] = {};
    status = requestRandom(first, 64);  // polls until the pool is full, then answers
    if (status != QUIL_OK) return failed("first request", status);
    status = requestRandom(second, 64);
    if (status != QUIL_OK) return failed("second request", status);
    if (std::memcmp(first, second, 64) == 0 || allZero(first, 64)) return std::string("same bytes");
    status = requestPoll(false);
    if (status != QUIL_OK) return failed("fast poll", status);
    status = endQuilvane();
    return status == QUIL_OK ? std::string() : failed("end", status);
  });
}

TEST(SystemDeviceRandom, EndDuringBackgroundPollLeavesNoThread) {
  expectChildPasses([] {
    const int32_t before = taskCount();
    int32_t status = initQuilvane();
    if (status != QUIL_OK) return failed("start", status);
    status = requestPoll(true);
    if (status != QUIL_OK) return failed("slow poll", status);
    const auto start = std::chrono::steady_clock::now();
    status = endQuilvane();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("  shutdown during a background poll took %.3f s\n", seconds);
    if (status != QUIL_OK) return failed("end", status);
    const int32_t after = taskCountAfterJoin(before);
    if (after != before)
      return "threads before " + std::to_string(before) + ", after " + std::to_string(after);
    return std::string();
  });
}

TEST(SystemDeviceRandom, RepeatedStartPollEnd) {
  expectChildPasses([] {
    const int32_t before = taskCount();
    for (int round = 0; round < 50; round++) {
      int32_t status = initQuilvane();
      if (status != QUIL_OK) return failed("start", status);
      status = requestPoll(true);
      if (status != QUIL_OK) return failed("slow poll", status);
      if (round % 10 == 0) {
        uint8_t bytes[32];
        status = requestRandom(bytes, 32);
        if (status != QUIL_OK) return failed("request", status);
      }
      status = endQuilvane();
      if (status != QUIL_OK) return failed("end", status);
      if (taskCountAfterJoin(before) != before) {
        return "thread left after round " + std::to_string(round);
      }
    }
    return std::string();
  });
}

}  // namespace
}  // namespace qv::testing_random
