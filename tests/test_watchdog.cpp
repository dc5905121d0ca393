// A test that hangs (a peer that never answers, a lost wake-up) would otherwise run into the
// suite's time limit with nothing said, since the suite runs with brief output. The watchdog
// names the test that has run too long, kills the processes the test started and aborts, so the
// failure says where it stuck and nothing left behind keeps the runner waiting.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QV_WATCHDOG_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QV_WATCHDOG_SANITIZED 1
#endif
#endif

// The sanitizers slow the heavy tests (large CRLs, every kernel against libcrypto) several
// times over on a loaded machine; the limit stays below the runner's 600 s either way.
#if defined(QV_WATCHDOG_SANITIZED)
constexpr int kDefaultLimitSeconds = 420;
#else
constexpr int kDefaultLimitSeconds = 240;
#endif
constexpr int kStartWaitMilliseconds = 10000;
constexpr int kMaxDescendants = 256;
constexpr int kKillPasses = 8;

// The watchdog thread outlives the listener (gtest deletes its listeners at exit while the
// detached thread still runs), so what it reads has static storage and no destructor.
std::atomic<int64_t> startedSeconds{0};
std::atomic<bool> watching{false};
std::atomic<int> limitSeconds{kDefaultLimitSeconds};
std::mutex nameMutex;
char testName[512];
std::once_flag threadStarted;

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Parent of a process from /proc/<pid>/stat, or -1. Static buffers only: the firing path must
// not allocate, since a hung thread may hold the allocator's lock.
pid_t parentOf(pid_t pid) {
  static char path[64];
  static char stat[512];
  std::snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const ssize_t got = read(fd, stat, sizeof(stat) - 1);
  close(fd);
  if (got <= 0) return -1;
  stat[got] = '\0';
  const char* close_paren = std::strrchr(stat, ')');  // the name may hold spaces and parentheses
  if (close_paren == nullptr) return -1;
  int parent = -1;
  if (std::sscanf(close_paren + 1, " %*c %d", &parent) != 1) return -1;
  return parent;
}

// Every process below this one, found by walking /proc until a pass finds none new.
int findDescendants(pid_t* found, int capacity) {
  static char entries[16384];
  int count = 0;
  for (int pass = 0; pass < kKillPasses; pass++) {
    const int before = count;
    const int dir = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return count;
    for (int batch = 0; batch < 1024; batch++) {
      const long got = syscall(SYS_getdents64, dir, entries, sizeof(entries));
      if (got <= 0) break;
      for (long offset = 0; offset < got;) {
        const auto* entry = reinterpret_cast<const dirent64*>(entries + offset);
        offset += entry->d_reclen;
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0') continue;
        const pid_t parent = parentOf(static_cast<pid_t>(pid));
        bool below = parent == getpid();
        for (int i = 0; i < count && !below; i++) below = found[i] == parent;
        bool known = false;
        for (int i = 0; i < count && !known; i++) known = found[i] == pid;
        if (below && !known && count < capacity) found[count++] = static_cast<pid_t>(pid);
      }
    }
    close(dir);
    if (count == before) break;
  }
  return count;
}

void watch() {
  watching.store(true);
  for (;;) {  // lives as long as the program
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const int64_t started = startedSeconds.load();
    const int limit = limitSeconds.load();
    if (started == 0 || nowSeconds() - started < limit) continue;
    {
      std::lock_guard<std::mutex> guard(nameMutex);
      std::fprintf(stderr, "watchdog: %s still running after %d s\n", testName, limit);
    }
    // A child left running would hold the runner's output pipe open until its own time limit.
    static pid_t descendants[kMaxDescendants];
    const int count = findDescendants(descendants, kMaxDescendants);
    for (int i = 0; i < count; i++) kill(descendants[i], SIGKILL);
    std::fflush(stderr);
    std::abort();
  }
}

class Watchdog : public testing::EmptyTestEventListener {
 public:
  void OnTestProgramStart(const testing::UnitTest&) override {
    // Tests fork. A child forked while this thread is still starting may inherit the
    // allocator's lock held, and hang at its first allocation, so no test begins before the
    // thread is in its loop, where it no longer allocates.
    std::call_once(threadStarted, [] {
      // QV_WATCHDOG_SECONDS shortens the limit, to see the watchdog fire.
      if (const char* setting = std::getenv("QV_WATCHDOG_SECONDS")) {
        const int seconds = std::atoi(setting);
        if (seconds > 0) limitSeconds.store(seconds);
      }
      std::thread(watch).detach();
      for (int waited = 0; waited < kStartWaitMilliseconds && !watching.load(); waited++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  void OnTestStart(const testing::TestInfo& info) override {
    {
      std::lock_guard<std::mutex> guard(nameMutex);
      std::snprintf(testName, sizeof(testName), "%s.%s", info.test_suite_name(), info.name());
    }
    startedSeconds.store(nowSeconds());
  }
  void OnTestEnd(const testing::TestInfo&) override { startedSeconds.store(0); }
};

// Registered before the runner starts; the listener list owns it from then on.
const bool registered = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new Watchdog);
  return true;
}();

}  // namespace
