// The kernel's message round trip: an option read as an internal krnlSendMessage and through the
// exported quilGetAttribute, on one thread and on eight. Reports nanoseconds per call.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "core/kernel/kernel.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto RUN_TIME = std::chrono::milliseconds(500);

// Gives back the kernel's status rather than the value read, so measure can count non-zero returns
// as failures; exportedRead has the same signature and convention.
int32_t internalRead() {
  int32_t value = 0;
  return qv::krnlSendMessage(qv::DEFAULT_USER_HANDLE, qv::internalMessage(qv::MSG_GET_ATTRIBUTE),
                             &value, QUIL_ATTR_OPT_PKC_KEYSIZE);
}

int32_t exportedRead() {
  int value = 0;
  return quilGetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_PKC_KEYSIZE, &value);
}

// Runs `call` on `threads` threads for a fixed time; ns per call over all threads.
double measure(int32_t (*call)(), int threads, long* failures) {
  // Shared totals that each worker adds to once, at its end. Counting in locals meanwhile keeps
  // the threads from contending for one cache line and slowing the calls being timed.
  std::atomic<long> calls{0}, failed{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  const auto start = Clock::now();
  for (int t = 0; t < threads; t++) {
    workers.emplace_back([&] {
      long local = 0, localFailed = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        // The stop flag is read once per 64 calls, so its cost hardly shows in the figure; each
        // thread's count is a multiple of 64.
        for (int i = 0; i < 64; i++) {
          if (call() != 0) localFailed++;
        }
        local += 64;
      }
      calls.fetch_add(local);
      failed.fetch_add(localFailed);
    });
  }
  std::this_thread::sleep_for(RUN_TIME);
  stop.store(true);
  for (std::thread& worker : workers) worker.join();
  const double elapsed = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  *failures = failed.load();
  // Elapsed is wall time, not summed thread time: 8 threads making 40,000,000 calls in 500 ms give
  // 12.5 ns per call, though each thread spends 100 ns on one.
  return calls.load() > 0 ? elapsed / static_cast<double>(calls.load()) : 0.0;
}

void report(const char* name, int32_t (*call)(), int threads) {
  long failures = 0;
  const double nsPerCall = measure(call, threads, &failures);
  std::printf("%-40s %d thread%s  %10.1f ns/call  (%ld failed)\n", name, threads,
              threads == 1 ? " " : "s", nsPerCall, failures);
}

}  // namespace

int main() {
  if (quilInit() != 0) {
    std::printf("quilInit failed\n");
    return 1;
  }
  report("krnlSendMessage internal option read", internalRead, 1);
  report("krnlSendMessage internal option read", internalRead, 8);
  report("quilGetAttribute option read", exportedRead, 1);
  report("quilGetAttribute option read", exportedRead, 8);
  const int status = quilEnd();
  return status == 0 ? 0 : 1;
}
