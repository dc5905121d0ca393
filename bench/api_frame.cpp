// What the exported frame costs on top of the work: quilEncrypt on a SHA-256 context against
// EVP_DigestUpdate of the same bytes into a running libcrypto SHA-256 state, and the read and
// write probes alone. Reports; asserts nothing. (Target: under 3% from 16 KiB up.)
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/platform.h"
#include "quilvane.h"

namespace {

using Clock = std::chrono::steady_clock;

template <typename Work>
double nsPerCall(int32_t calls, Work work) {
  work();  // warm up: pages touched, code paged in
  const auto start = Clock::now();
  for (int32_t i = 0; i < calls; i++) work();
  const auto elapsed = Clock::now() - start;
  return std::chrono::duration<double, std::nano>(elapsed).count() / calls;
}

int32_t callsFor(size_t size) {
  if (size <= 1024) return 200000;
  if (size <= 65536) return 5000;
  return 40;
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

  std::printf("%10s %14s %14s %8s %12s %12s\n", "bytes", "quilEncrypt", "EVP update", "ratio",
              "read probe", "write probe");
  const size_t sizes[] = {16, 1024, 65536, 16u << 20};
  int failures = 0;
  for (size_t size : sizes) {
    std::vector<unsigned char> data(size, 0x61);
    const int32_t calls = callsFor(size);
    const int length = static_cast<int>(size);
    const double frame = nsPerCall(calls, [&] {
      if (quilEncrypt(context, data.data(), length) != 0) failures++;
    });
    const double evp = nsPerCall(calls, [&] {
      if (EVP_DigestUpdate(reference, data.data(), size) != 1) failures++;
    });
    const double readProbe = nsPerCall(calls, [&] {
      if (!qv::platform::isReadPtrValid(data.data(), size)) failures++;
    });
    const double writeProbe = nsPerCall(calls, [&] {
      if (!qv::platform::isWritePtrValid(data.data(), size)) failures++;
    });
    std::printf("%10zu %11.0f ns %11.0f ns %7.3fx %9.0f ns %9.0f ns\n", size, frame, evp,
                frame / evp, readProbe, writeProbe);
  }
  // The kernel probes 4 or 16 bytes on every attribute message.
  int32_t word = 0;
  const double small = nsPerCall(1000000, [&] {
    if (!qv::platform::isReadPtrValid(&word, 4)) failures++;
  });
  std::printf("4-byte read probe: %.0f ns\n", small);

  EVP_MD_CTX_free(reference);
  (void)quilDestroyContext(context);
  (void)quilEnd();
  if (failures != 0) std::printf("%d calls failed\n", failures);
  return 0;
}
