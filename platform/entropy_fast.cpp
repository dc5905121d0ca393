// The fast poll's reads: clocks, identifiers and resource counters of the running process. It runs
// on every random request, so each source is read once per poll: each system call costs more than
// everything else in the poll.
#include <sys/auxv.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iterator>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

#include "platform/entropy_sources.h"

extern char** environ;

namespace qv::platform {

namespace {

template <typename T>
void consumeValue(EntropyConsumer consume, void* context, const T& value) noexcept {
  consume(context, &value, static_cast<int32_t>(sizeof(value)));
}

}  // namespace

int64_t entropyProcessId() noexcept { return static_cast<int64_t>(getpid()); }

namespace {

// One poll's values, one read of each source. Only fields that move go in, widened to 64 bits,
// so that a poll stays well inside one pass over the pool.
struct FastValues {
  uint64_t clocks[5];  // nanoseconds
  uint64_t processId;
  uint64_t threadId;
  uint64_t usage[9];   // the calling thread's getrusage
  uint64_t system[9];  // sysinfo
  uint64_t stamp;
  uint64_t stackAddress;
  uint64_t heapAddress;
};
static_assert(sizeof(FastValues) == 224);

// Wall, monotonic, raw, boot and process CPU time. The thread's CPU time comes with its
// getrusage, so its clock (a system call, like the process clock) isn't read again.
constexpr clockid_t kClocks[] = {CLOCK_REALTIME, CLOCK_MONOTONIC, CLOCK_MONOTONIC_RAW,
                                 CLOCK_BOOTTIME, CLOCK_PROCESS_CPUTIME_ID};
static_assert(std::size(kClocks) == std::size(FastValues{}.clocks));

[[nodiscard]] uint64_t microseconds(const timeval& time) noexcept {
  return static_cast<uint64_t>(time.tv_sec) * 1000000u + static_cast<uint64_t>(time.tv_usec);
}

[[nodiscard]] uint64_t widened(long value) noexcept { return static_cast<uint64_t>(value); }

// A source that fails leaves its fields zero.
void readUsage(uint64_t (&out)[9]) noexcept {
  rusage usage{};
  if (getrusage(RUSAGE_THREAD, &usage) != 0) return;
  // The other fields are never filled in on Linux.
  const uint64_t fields[] = {
      microseconds(usage.ru_utime), microseconds(usage.ru_stime), widened(usage.ru_maxrss),
      widened(usage.ru_minflt),     widened(usage.ru_majflt),     widened(usage.ru_inblock),
      widened(usage.ru_oublock),    widened(usage.ru_nvcsw),      widened(usage.ru_nivcsw)};
  static_assert(sizeof(fields) == sizeof(out));
  std::memcpy(out, fields, sizeof(out));
}

void readSystem(uint64_t (&out)[9]) noexcept {
  struct sysinfo system {};
  if (sysinfo(&system) != 0) return;
  // The totals are fixed for the machine's life.
  const uint64_t fields[] = {widened(system.uptime), system.loads[0], system.loads[1],
                             system.loads[2],        system.freeram,  system.sharedram,
                             system.bufferram,       system.freeswap, system.procs};
  static_assert(sizeof(fields) == sizeof(out));
  std::memcpy(out, fields, sizeof(out));
}

}  // namespace

void entropyFastValues(EntropyConsumer consume, void* context, int64_t processId) noexcept {
  FastValues values{};
  for (size_t i = 0; i < std::size(kClocks); i++) {
    timespec now{};
    if (clock_gettime(kClocks[i], &now) != 0) continue;
    values.clocks[i] =
        static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
  }
  values.processId = static_cast<uint64_t>(processId);
  values.threadId = static_cast<uint64_t>(gettid());
  readUsage(values.usage);
  readSystem(values.system);
#if defined(__x86_64__) || defined(__i386__)
  values.stamp = __rdtsc();
#endif
  // Where the stack and the heap lie this time (address-space layout randomisation).
  values.stackAddress = reinterpret_cast<uintptr_t>(&values);
  void* block = std::malloc(16);
  values.heapAddress = reinterpret_cast<uintptr_t>(block);
  std::free(block);
  consumeValue(consume, context, values);
}

void entropyStartupValues(EntropyConsumer consume, void* context) noexcept {
  const auto* kernelRandom = reinterpret_cast<const unsigned char*>(getauxval(AT_RANDOM));
  if (kernelRandom != nullptr) consume(context, kernelRandom, 16);
  const uintptr_t addresses[] = {reinterpret_cast<uintptr_t>(environ),
                                 environ != nullptr ? reinterpret_cast<uintptr_t>(environ[0]) : 0,
                                 static_cast<uintptr_t>(getauxval(AT_EXECFN)),
                                 static_cast<uintptr_t>(getauxval(AT_SYSINFO_EHDR)),
                                 static_cast<uintptr_t>(getauxval(AT_PHDR)),
                                 static_cast<uintptr_t>(getppid())};
  consume(context, addresses, static_cast<int32_t>(sizeof(addresses)));
}

}  // namespace qv::platform
