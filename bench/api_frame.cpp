// What the exported frame costs on top of the work: quilEncrypt on a SHA-256 context against
// EVP_DigestUpdate of the same bytes into a running libcrypto SHA-256 state, and the read and
// write probes alone. Reports; asserts nothing. (Target: under 3% from 16 KiB up.)
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/platform.h"
#include "quilvane.h"

namespace {

using Clock = std::chrono::steady_clock;

// The frame is a few percent of the work at most, less than the machine's own drift over a
// long run: both are timed in short batches, one right after the other, and the medians of the
// batch times and of the pairwise differences are reported.
struct Plan {
  int32_t batch;    // calls timed together
  int32_t batches;  // per side
};

Plan planFor(size_t size) {
  if (size <= 1024) return {1000, 201};
  if (size <= 65536) return {20, 251};
  return {1, 101};
}

template <typename Work>
double nsPerCall(int32_t calls, Work work) {
  const auto start = Clock::now();
  for (int32_t i = 0; i < calls; i++) work();
  const auto elapsed = Clock::now() - start;
  return std::chrono::duration<double, std::nano>(elapsed).count() / calls;
}

double median(std::vector<double> values) {
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

struct Timing {
  double first;       // median ns per call
  double second;
  double difference;  // median of first - second, batch by batch
};

template <typename First, typename Second>
Timing timePair(Plan plan, First first, Second second) {
  first();  // warm up: pages touched, code paged in
  second();
  std::vector<double> a, b, d;
  for (int32_t i = 0; i < plan.batches; i++) {
    a.push_back(nsPerCall(plan.batch, first));
    b.push_back(nsPerCall(plan.batch, second));
    d.push_back(a.back() - b.back());
  }
  return {median(a), median(b), median(d)};
}

}  // namespace

int main() {
  if (quilInit() != 0) {
    std::fprintf(stderr, "quilInit failed\n");
    return 1;
  }
  int context = -1;
  if (quilCreateContext(&context, QUIL_UNUSED, QUIL_ALGO_SHA2) != 0) {
    std::fprintf(stderr, "no SHA-256 context\n");
    return 1;
  }
  EVP_MD_CTX* reference = EVP_MD_CTX_new();
  if (reference == nullptr || EVP_DigestInit_ex(reference, EVP_sha256(), nullptr) != 1) return 1;

  std::printf("%10s %14s %14s %8s %12s %12s %12s\n", "bytes", "quilEncrypt", "EVP update", "ratio",
              "frame", "read probe", "write probe");
  const size_t sizes[] = {16, 1024, 65536, 16u << 20};
  int failures = 0;
  for (size_t size : sizes) {
    std::vector<unsigned char> data(size, 0x61);
    const Plan plan = planFor(size);
    const int length = static_cast<int>(size);
    const Timing timed = timePair(
        plan,
        [&] {
          if (quilEncrypt(context, data.data(), length) != 0) failures++;
        },
        [&] {
          if (EVP_DigestUpdate(reference, data.data(), size) != 1) failures++;
        });
    const Timing probes = timePair(
        plan,
        [&] {
          if (!qv::platform::isReadPtrValid(data.data(), size)) failures++;
        },
        [&] {
          if (!qv::platform::isWritePtrValid(data.data(), size)) failures++;
        });
    std::printf("%10zu %11.0f ns %11.0f ns %7.3fx %9.0f ns %9.0f ns %9.0f ns\n", size,
                timed.first, timed.second, 1.0 + timed.difference / timed.second, timed.difference,
                probes.first, probes.second);
  }
  // The kernel probes 4 or 16 bytes on every attribute message: mostly the caller's locals.
  int32_t word = 0;
  std::vector<int32_t> heapWord(1, 0);
  const Timing small = timePair(
      Plan{1000, 1000},
      [&] {
        if (!qv::platform::isReadPtrValid(&word, 4)) failures++;
      },
      [&] {
        if (!qv::platform::isReadPtrValid(heapWord.data(), 4)) failures++;
      });
  std::printf("4-byte read probe: %.0f ns on the stack, %.0f ns on the heap\n", small.first,
              small.second);

  EVP_MD_CTX_free(reference);
  (void)quilDestroyContext(context);
  (void)quilEnd();
  if (failures != 0) std::printf("%d calls failed\n", failures);
  return 0;
}
