// PBKDF2-HMAC-SHA256 iterations per second: ours through MSG_DEV_DERIVE to the system device,
// beside libcrypto's PKCS5_PBKDF2_HMAC in the same process on the same parameters (50000
// iterations, 32-byte output, 16-byte salt), and the openssl command line for reference.
// Reports the figures and their ratio; asserts nothing.
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/kernel/kernel.h"
#include "devices/devices.h"
#include "mechanisms/mechanism.h"

using qv::QUIL_OK;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int32_t ITERATIONS = 50000;
constexpr int RUNS = 20;
const char kPassword[] = "correct horse battery staple";
const unsigned char kSalt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Iterations per second of `derive` over RUNS calls; 0 when a call fails.
template <typename F>
double rate(F derive) {
  const auto start = Clock::now();
  for (int i = 0; i < RUNS; i++) {
    if (!derive()) return 0;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(ITERATIONS) * RUNS / seconds;
}

}  // namespace

int main() {
  if (quilInit() != QUIL_OK) {
    std::printf("quilInit failed\n");
    return 1;
  }
  unsigned char ours[32], theirs[32];
  const double ourRate = rate([&] {
    qv::MechanismDeriveInfo info{ours, 32, kPassword, static_cast<int32_t>(strlen(kPassword)),
                                 QUIL_ALGO_HMAC_SHA2, 0, kSalt, 16, ITERATIONS};
    return qv::krnlSendMessage(qv::SYSTEM_DEVICE_HANDLE, qv::internalMessage(qv::MSG_DEV_DERIVE),
                               &info, qv::MECHANISM_DERIVE_PBKDF2) == QUIL_OK;
  });
  const double libRate = rate([&] {
    return PKCS5_PBKDF2_HMAC(kPassword, static_cast<int>(strlen(kPassword)), kSalt, 16,
                             ITERATIONS, EVP_sha256(), 32, theirs) == 1;
  });
  std::printf("PBKDF2-HMAC-SHA256, %d iterations, 32-byte output, 16-byte salt\n", ITERATIONS);
  std::printf("  ours (MSG_DEV_DERIVE to the system device): %.0f iterations/s%s\n", ourRate,
              ourRate == 0 ? " (the message failed)" : "");
  std::printf("  libcrypto PKCS5_PBKDF2_HMAC: %.0f iterations/s\n", libRate);
  std::printf("  ratio ours/libcrypto: %.2f (target 0.8 or more)\n",
              libRate > 0 ? ourRate / libRate : 0.0);
  std::printf("  outputs %s\n", std::memcmp(ours, theirs, 32) == 0 ? "agree" : "DIFFER");
  const auto start = Clock::now();
  const int rc = std::system(
      "openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt pass:x -kdfopt hexsalt:"
      "0102030405060708090a0b0c0d0e0f10 -kdfopt iter:50000 PBKDF2 >/dev/null 2>&1");
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (rc == 0) {
    std::printf("  openssl kdf (one process, start-up included): %.0f iterations/s\n",
                ITERATIONS / seconds);
  }
  return quilEnd() == QUIL_OK ? 0 : 1;
}
