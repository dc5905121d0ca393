// Forks taken while library threads hold the pool's and the kernel's locks: every child must get
// its own random data at once, never hang on a lock held by a thread it doesn't have.
#include <poll.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/kernel/kernel.h"
#include "core/memory/secure_memory.h"
#include "tests/randomness/random_test_support.h"

namespace qv::testing_random {
namespace {

inline constexpr int32_t FORKS = 20;
inline constexpr int32_t CHILD_LIMIT_MS = 10000;  // a hang guard, far above any real run

struct ChildReport {
  int32_t status;
  int32_t endStatus;  // the child's shutdown: it must not wait for the parent's poll thread
  int32_t memoryStatus;  // a key-memory block taken and given back in the child
  uint8_t bytes[32];
};

// Reads the child's report and reaps it; a child that isn't done within the limit is killed.
std::string collectChild(pid_t child, int fd, ChildReport* report) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(CHILD_LIMIT_MS);
  size_t got = 0;
  auto* out = reinterpret_cast<uint8_t*>(report);
  while (got < sizeof(*report) && std::chrono::steady_clock::now() < deadline) {
    pollfd wait = {fd, POLLIN, 0};
    if (poll(&wait, 1, 100) <= 0) continue;
    const ssize_t n = read(fd, out + got, sizeof(*report) - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  int status = 0;
  pid_t reaped = 0;
  while ((reaped = waitpid(child, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (reaped != child) {
    kill(child, SIGKILL);
    (void)waitpid(child, &status, 0);
    return "child hung";
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return got == sizeof(*report) ? std::string() : std::string("child sent no report");
}

std::string forkDuringPolls() {
  int32_t status = initQuilvane();
  if (status != QUIL_OK) return "start: " + std::to_string(status);
  // A full pool first: the children then need no poll thread of their own.
  uint8_t warm[32];
  status = requestRandom(warm, 32);
  if (status != QUIL_OK) return "first request: " + std::to_string(status);

  // A second thread keeps the pool's mutex and the object table busy across the forks.
  std::atomic<bool> stop{false};
  std::thread churn([&stop] {
    uint8_t bytes[16];
    while (!stop.load()) {
      (void)requestRandom(bytes, 16);
      (void)requestPoll(false);
    }
  });
  // A third keeps the secure-memory list's lock busy.
  std::thread allocate([&stop] {
    while (!stop.load()) {
      void* block = nullptr;
      if (krnlMemalloc(&block, 64) == QUIL_OK) (void)krnlMemfree(&block);
    }
  });
  std::string verdict;
  for (int32_t i = 0; i < FORKS && verdict.empty(); i++) {
    status = requestPoll(true);  // a background poll runs during the fork
    if (status != QUIL_OK) {
      verdict = "slow poll: " + std::to_string(status);
      break;
    }
    int fds[2];
    if (pipe(fds) != 0) {
      verdict = "pipe";
      break;
    }
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
      close(fds[0]);
      ChildReport report{};
      report.status = requestRandom(report.bytes, 32);
      void* block = nullptr;
      report.memoryStatus = krnlMemalloc(&block, 64);
      if (report.memoryStatus == QUIL_OK) report.memoryStatus = krnlMemfree(&block);
      report.endStatus = endQuilvane();
      const bool written = write(fds[1], &report, sizeof(report)) == sizeof(report);
      _exit(written ? 0 : 2);
    }
    close(fds[1]);
    if (child < 0) {
      close(fds[0]);
      verdict = "fork failed";
      break;
    }
    ChildReport report{};
    verdict = collectChild(child, fds[0], &report);
    close(fds[0]);
    uint8_t parentNext[32];
    status = requestRandom(parentNext, 32);
    if (!verdict.empty()) {
      verdict += " at fork " + std::to_string(i);
    } else if (report.status != QUIL_OK) {
      verdict = "child request at fork " + std::to_string(i) + ": " + std::to_string(report.status);
    } else if (report.memoryStatus != QUIL_OK) {
      verdict = "child key memory at fork " + std::to_string(i) + ": " +
                std::to_string(report.memoryStatus);
    } else if (report.endStatus != QUIL_OK) {
      verdict = "child end at fork " + std::to_string(i) + ": " + std::to_string(report.endStatus);
    } else if (status != QUIL_OK) {
      verdict = "parent request: " + std::to_string(status);
    } else if (allZero(report.bytes, 32) || std::memcmp(report.bytes, parentNext, 32) == 0) {
      verdict = "child repeated the parent at fork " + std::to_string(i);
    }
  }
  stop.store(true);
  churn.join();
  allocate.join();
  status = endQuilvane();
  if (verdict.empty() && status != QUIL_OK) verdict = "end: " + std::to_string(status);
  return verdict;
}

TEST(ForkSafety, ForkWhileBackgroundPollRuns) {
  bool exitedCleanly = false;
  EXPECT_EQ(runInChild(forkDuringPolls, &exitedCleanly), "");
  EXPECT_TRUE(exitedCleanly);
}

}  // namespace
}  // namespace qv::testing_random
