// RSA private operations (sign) and public operations (verify) per second beside libcrypto's RSA
// on the same keys, and RSA-2048 key generation against `openssl genpkey` over repeated runs.
// Every operation on each Montgomery kernel the processor has (portable, BMI2/ADX, AVX-512
// IFMA), forced through the kernel switch. Reports only. Run from the repository root: ./build/bench_rsa_operations
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/kernels.h"
#include "bench/op_rate.h"
#include "contexts/rsa_ct_arith.h"
#include "contexts/rsa_internal.h"
#include "tests/contexts/rsa_key_text.h"

namespace {

using Clock = std::chrono::steady_clock;
using rsatest::Bytes;

// Rounds per measurement; the best of them is reported.
constexpr int ROUNDS = 3;

// Loads one test key into both libraries, then times the private and public operation of each.
// Ours are repeated for every available Montgomery kernel; libcrypto has one figure per operation,
// which serves as the reference for all of them. The key path is relative, so the program must
// start in the repository root.
void benchmarkOperations(int bits, bool sideChannel) {
  const std::string path = "tests/contexts/data/rsa_openssl_" + std::to_string(bits) + ".pem";
  const RsaKeyComponents record = rsatest::makeRecord(rsatest::readKeyFile(path), false);
  qv::RsaStaticContext rsa{};
  if (qv::openRsaStaticContext(&rsa) != 0) return;
  // The flag is set before the key is loaded, so that loading already sees it. These are the runs
  // printed as blinded.
  if (sideChannel) qv::setContextFlag(&rsa.context, qv::CTXFLAG_SIDECHANNEL);
  if (qv::getRSACapability()->initKeyFunction(&rsa.context, &record, sizeof(record)) != 0) {
    std::printf("RSA-%d: key load failed\n", bits);
    qv::closeRsaStaticContext(&rsa);
    return;
  }
  FILE* file = std::fopen(path.c_str(), "r");
  // Each step passes a null on to the next, so the single test below catches a missing file, an
  // unreadable key and a failed context alike.
  EVP_PKEY* pkey = file != nullptr ? PEM_read_PrivateKey(file, nullptr, nullptr, nullptr) : nullptr;
  if (file != nullptr) std::fclose(file);
  EVP_PKEY_CTX* sign = pkey != nullptr ? EVP_PKEY_CTX_new(pkey, nullptr) : nullptr;
  EVP_PKEY_CTX* verify = pkey != nullptr ? EVP_PKEY_CTX_new(pkey, nullptr) : nullptr;
  // Decrypting and encrypting without padding are the bare private and public RSA operations, the
  // same work as rsaPrivateOperation and rsaPublicOperation. Signing proper would add hashing or
  // padding to libcrypto's side alone.
  if (pkey == nullptr || sign == nullptr || verify == nullptr || EVP_PKEY_decrypt_init(sign) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(sign, RSA_NO_PADDING) <= 0 ||
      EVP_PKEY_encrypt_init(verify) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(verify, RSA_NO_PADDING) <= 0) {
    std::printf("RSA-%d: libcrypto set-up failed\n", bits);
    // The libcrypto free functions accept null, so it does not matter which step failed.
    EVP_PKEY_CTX_free(sign);
    EVP_PKEY_CTX_free(verify);
    EVP_PKEY_free(pkey);
    qv::closeRsaStaticContext(&rsa);
    return;
  }
  // The modulus length in bytes: 256 for RSA-2048, 512 for RSA-4096.
  const int32_t k = bits / 8;
  Bytes block(static_cast<size_t>(k), 0x5A);
  // A zero top byte keeps the block's value below the modulus, which an unpadded operation
  // requires.
  block[0] = 0;
  Bytes work = block;
  Bytes out(static_cast<size_t>(k));
  using OurOperation = int32_t (*)(qv::ContextInfo*, void*, int32_t) noexcept;
  using TheirOperation = int (*)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*,
                                 size_t);
  // A failing operation aborts the run: a rate of 0 would read as a result.
  const auto ours = [&](OurOperation operation) {
    const double rate = benchrate::perSecond([&] {
      // Our operations work in place and overwrite the buffer, so the input is restored before
      // each call. The copy counts in the timing but is tiny beside an RSA operation.
      work = block;
      return operation(&rsa.context, work.data(), k) == 0;
    });
    if (rate == 0) std::abort();
    return rate;
  };
  const auto theirs = [&](TheirOperation operation, EVP_PKEY_CTX* ctx) {
    const double rate = benchrate::perSecond([&] {
      // In and out: the buffer size going in, the bytes written coming back. It is therefore reset
      // for each call.
      size_t length = out.size();
      return operation(ctx, out.data(), &length, block.data(), block.size()) > 0;
    });
    if (rate == 0) std::abort();
    return rate;
  };
  // The machine may be shared: rounds alternate between the two sides and each keeps its best.
  const std::vector<benchkernel::Kernel> kernels = benchkernel::available();
  std::vector<double> oursPrivate(kernels.size(), 0), oursPublic(kernels.size(), 0);
  double theirsPrivate = 0, theirsPublic = 0;
  for (int round = 0; round < ROUNDS; round++) {
    for (size_t i = 0; i < kernels.size(); i++) {
      // The kernel is forced around our measurement alone; libcrypto runs outside the switch and
      // picks its own code.
      oursPrivate[i] = std::max(oursPrivate[i], benchkernel::with(kernels[i], [&] {
                                  return ours(qv::rsaPrivateOperation);
                                }));
      oursPublic[i] = std::max(oursPublic[i], benchkernel::with(kernels[i], [&] {
                                 return ours(qv::rsaPublicOperation);
                               }));
    }
    theirsPrivate = std::max(theirsPrivate, theirs(EVP_PKEY_decrypt, sign));
    theirsPublic = std::max(theirsPublic, theirs(EVP_PKEY_encrypt, verify));
  }
  qv::closeRsaStaticContext(&rsa);
  EVP_PKEY_CTX_free(sign);
  EVP_PKEY_CTX_free(verify);
  EVP_PKEY_free(pkey);
  // Both strings are eight characters wide, so the columns line up.
  const char* mode = sideChannel ? " blinded" : "        ";
  for (size_t i = 0; i < kernels.size(); i++) {
    // Ours over libcrypto's, in operations per second: 1500/s against 1000/s prints 1.50, so above
    // 1 means ours is faster.
    std::printf("RSA-%d%s private %-8s %9.1f/s  libcrypto %9.1f/s  ratio %.2f\n", bits, mode,
                kernels[i].name, oursPrivate[i], theirsPrivate, oursPrivate[i] / theirsPrivate);
  }
  for (size_t i = 0; i < kernels.size(); i++) {
    std::printf("RSA-%d%s public  %-8s %9.1f/s  libcrypto %9.1f/s  ratio %.2f\n", bits, mode,
                kernels[i].name, oursPublic[i], theirsPublic, oursPublic[i] / theirsPublic);
  }
}

struct Spread {
  double minimum, median, maximum;
};
// Takes a copy so that sorting leaves the caller's order alone. The list must not be empty. With
// 15 values the median is index 7, the true middle; an even count gives the upper of the two
// middle values.
Spread spreadOf(std::vector<double> seconds) {
  std::sort(seconds.begin(), seconds.end());
  return {seconds.front(), seconds[seconds.size() / 2], seconds.back()};
}

// Alternates one key of ours with one of openssl, so that changes in machine load fall on both.
// Generation time varies widely with the luck of the prime search, hence minimum, median and
// maximum instead of a mean.
void benchmarkGeneration(int runs) {
  std::vector<double> ours, theirs;
  for (int i = 0; i < runs; i++) {
    // A fresh context per run, as a generated key stays in its context. Opening and closing it are
    // outside the timed span.
    qv::RsaStaticContext rsa{};
    if (qv::openRsaStaticContext(&rsa) != 0) return;
    qv::setContextFlag(&rsa.context, qv::CTXFLAG_SIDECHANNEL);
    const auto start = Clock::now();
    const int32_t status = qv::getRSACapability()->generateKeyFunction(&rsa.context, 2048);
    ours.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    qv::closeRsaStaticContext(&rsa);
    if (status != 0) {
      std::printf("RSA-2048 generation failed: %d\n", status);
      return;
    }
    const auto peerStart = Clock::now();
    // This time includes starting the process, which ours does not have.
    rsatest::run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out /dev/null");
    theirs.push_back(std::chrono::duration<double>(Clock::now() - peerStart).count());
  }
  // These are seconds, not rates, so here a ratio above 1 means ours is slower, the reverse of the
  // operation tables.
  const Spread a = spreadOf(ours), b = spreadOf(theirs);
  std::printf("RSA-2048 generation (%d runs): ours min/median/max %.3f/%.3f/%.3f s, "
              "openssl genpkey %.3f/%.3f/%.3f s, median ratio %.2f\n",
              runs, a.minimum, a.median, a.maximum, b.minimum, b.median, b.maximum,
              a.median / b.median);
}

}  // namespace

int main() {
  const int32_t status = qv::initQuilvane();
  // A library that was already initialised is as good as one started here.
  const bool kernel = status == 0 || status == QUIL_ERROR_INITED;
  benchkernel::noteLibcryptoKernel();
  for (int bits : {2048, 4096}) {
    benchmarkOperations(bits, false);
    // Blinded runs and generation need the started library; the plain runs go ahead without it, so
    // a failed start still yields some figures.
    if (kernel) benchmarkOperations(bits, true);
  }
  if (!kernel) {
    std::printf("no kernel (%d): blinded runs and generation skipped\n", status);
    return 0;
  }
  benchmarkGeneration(15);
  (void)qv::endQuilvane();
  return 0;
}
