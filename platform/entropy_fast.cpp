// The fast poll's reads: clocks, identifiers and resource counters of the running process.
#include <sys/auxv.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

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

void entropyFastValues(EntropyConsumer consume, void* context) noexcept {
  static constexpr clockid_t kClocks[] = {CLOCK_REALTIME,           CLOCK_MONOTONIC,
                                          CLOCK_MONOTONIC_RAW,      CLOCK_BOOTTIME,
                                          CLOCK_PROCESS_CPUTIME_ID, CLOCK_THREAD_CPUTIME_ID};
  for (const clockid_t clock : kClocks) {
    timespec now{};
    if (clock_gettime(clock, &now) == 0) consumeValue(consume, context, now);
  }
  consumeValue(consume, context, getpid());
  consumeValue(consume, context, getppid());
  consumeValue(consume, context, gettid());
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) == 0) consumeValue(consume, context, usage);
  if (getrusage(RUSAGE_THREAD, &usage) == 0) consumeValue(consume, context, usage);
  struct sysinfo system {};
  if (sysinfo(&system) == 0) consumeValue(consume, context, system);
#if defined(__x86_64__) || defined(__i386__)
  const unsigned long long stamp = __rdtsc();
  consumeValue(consume, context, stamp);
#endif
  // Where the stack and the heap lie this time (address-space layout randomisation).
  const auto stackAddress = reinterpret_cast<uintptr_t>(&usage);
  consumeValue(consume, context, stackAddress);
  void* block = std::malloc(16);
  const auto heapAddress = reinterpret_cast<uintptr_t>(block);
  std::free(block);
  consumeValue(consume, context, heapAddress);
}

void entropyStartupValues(EntropyConsumer consume, void* context) noexcept {
  const auto* kernelRandom = reinterpret_cast<const unsigned char*>(getauxval(AT_RANDOM));
  if (kernelRandom != nullptr) consume(context, kernelRandom, 16);
  const uintptr_t addresses[] = {reinterpret_cast<uintptr_t>(environ),
                                 environ != nullptr ? reinterpret_cast<uintptr_t>(environ[0]) : 0,
                                 static_cast<uintptr_t>(getauxval(AT_EXECFN)),
                                 static_cast<uintptr_t>(getauxval(AT_SYSINFO_EHDR)),
                                 static_cast<uintptr_t>(getauxval(AT_PHDR))};
  consume(context, addresses, static_cast<int32_t>(sizeof(addresses)));
}

}  // namespace qv::platform
