// Modular exponentiation: our Montgomery paths beside libcrypto's on the same operands, ours on
// each Montgomery kernel the processor has (forced through the kernel switch). Prints rates and
// ratios; asserts nothing.
//
// OpenSSL's bignum header stays out of this file (its macros ignore namespaces): the handful of
// libcrypto entry points used here are declared below with their published signatures.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <x86intrin.h>

#include "bench/kernels.h"
#include "bignum/bignum.h"
#include "bignum/bn_internal.h"

extern "C" {
// Left incomplete, since only pointers to them are passed around. These are global names with C
// linkage, apart from the qv functions of the same names, and the linker does not check the
// parameter types, so each declaration must match the library's.
struct bignum_st;
struct bignum_ctx;
struct bn_mont_ctx_st;
bignum_ctx* BN_CTX_new(void);
void BN_CTX_free(bignum_ctx*);
bignum_st* BN_new(void);
void BN_free(bignum_st*);
bignum_st* BN_bin2bn(const unsigned char*, int, bignum_st*);
int BN_bn2bin(const bignum_st*, unsigned char*);
int BN_num_bits(const bignum_st*);
void BN_set_flags(bignum_st*, int);
int BN_set_bit(bignum_st*, int);
int BN_generate_prime_ex(bignum_st*, int, int, const bignum_st*, const bignum_st*, void*);
bn_mont_ctx_st* BN_MONT_CTX_new(void);
int BN_MONT_CTX_set(bn_mont_ctx_st*, const bignum_st*, bignum_ctx*);
void BN_MONT_CTX_free(bn_mont_ctx_st*);
int BN_mod_exp_mont(bignum_st*, const bignum_st*, const bignum_st*, const bignum_st*, bignum_ctx*,
                    bn_mont_ctx_st*);
int BN_mod_exp_mont_consttime(bignum_st*, const bignum_st*, const bignum_st*, const bignum_st*,
                              bignum_ctx*, bn_mont_ctx_st*);
}

namespace {

// The value of libcrypto's BN_FLG_CONSTTIME, repeated here because its header is not included.
constexpr int OSSL_FLAG_CONSTTIME = 0x04;

using Bytes = std::vector<unsigned char>;

// One line of the result table. constTime marks the exponent as secret on both sides, and
// smallExponent picks 65537 in place of a random exponent as long as the modulus.
struct Case {
  const char* name;
  int modulusBits;
  bool constTime;
  bool smallExponent;
};

constexpr Case kCases[] = {
    {"CRT half of RSA-2048 (1024-bit, constant time)", 1024, true, false},
    {"CRT half of RSA-4096 (2048-bit, constant time)", 2048, true, false},
    {"RSA-2048 public (e = 65537)", 2048, false, true},
    {"RSA-4096 public (e = 65537)", 4096, false, true},
    {"1024-bit full exponent (sliding window)", 1024, false, false},
    {"2048-bit full exponent (sliding window)", 2048, false, false},
};

Bytes toBytes(const bignum_st* b) {
  // Rounds the bit count up to whole bytes: 1024 bits need 128, 17 bits need 3. BN_bn2bin writes
  // no leading zeros, so the result is the shortest form and two results can be compared byte for
  // byte.
  Bytes out(static_cast<size_t>((BN_num_bits(b) + 7) / 8));
  BN_bn2bin(b, out.data());
  return out;
}

// A modulus of exactly `bits` bits: a prime (as a CRT half would be) for the first cases.
Bytes makeModulus(int bits) {
  bignum_st* p = BN_new();
  // libcrypto sets the top bits of the prime, so it has exactly the requested length. It is also
  // odd, which Montgomery arithmetic needs. It comes from libcrypto's own generator and so differs
  // between runs, unlike the operands from the seeded rng.
  BN_generate_prime_ex(p, bits, 0, nullptr, nullptr, nullptr);
  Bytes out = toBytes(p);
  BN_free(p);
  return out;
}

Bytes randomBytes(std::mt19937_64& rng, size_t n) {
  Bytes out(n);
  for (auto& b : out) b = static_cast<unsigned char>(rng());
  // Forces the full bit length, so a random exponent is as long as the modulus; main clears the
  // bit again for the base.
  if (!out.empty()) out[0] |= 0x80;
  return out;
}

template <typename F>
double secondsPerCall(F&& f) {
  // Grow the count until a run takes at least 0.3 s.
  for (int n = 1;; n *= 2) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; i++) f();
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Only the last and longest run gives the average. A 1 ms call doubles up to n = 512, as 256
    // calls take just 0.256 s. The cap of 2^20 calls ends the search for very fast work.
    if (s >= 0.3 || n >= (1 << 20)) return s / n;
  }
}

// Returns seconds per exponentiation, or 0 on failure with an empty result, which main prints as a
// zero rate and a mismatch. Conversion and the Montgomery set-up are done before the clock starts,
// as in timeOpenssl.
double timeOurs(const Case& c, const Bytes& a, const Bytes& p, const Bytes& m, Bytes* result) {
  auto ctx = std::make_unique<qv::BignumCtx>();
  auto nums = std::make_unique<qv::Bignum[]>(4);
  qv::MontgomeryCtx mont;
  qv::BN_CTX_init(ctx.get());
  qv::BN_MONT_CTX_init(&mont);
  for (int i = 0; i < 4; i++) qv::BN_init(&nums[i]);
  qv::Bignum* A = &nums[0];
  qv::Bignum* P = &nums[1];
  qv::Bignum* M = &nums[2];
  qv::Bignum* R = &nums[3];
  if (qv::BN_bin2bn(a.data(), static_cast<int32_t>(a.size()), A) == nullptr ||
      qv::BN_bin2bn(p.data(), static_cast<int32_t>(p.size()), P) == nullptr ||
      qv::BN_bin2bn(m.data(), static_cast<int32_t>(m.size()), M) == nullptr ||
      (qv::BN_MONT_CTX_set(&mont, M, ctx.get()) & 1) == 0) {
    std::printf("  set-up failed\n");
    return 0;
  }
  // Must be set before the timed loop: the flag on the exponent is what asks for the constant-time
  // path.
  if (c.constTime) P->flags |= qv::BN_FLAG_CONSTTIME;
  bool ok = true;
  const double s = secondsPerCall([&] {
    // After a failure the short circuit skips further exponentiations, so the measured time would
    // be meaningless; the function then returns 0 instead of it.
    ok = ok && (qv::BN_mod_exp_mont(R, A, P, M, ctx.get(), &mont) & 1) != 0;
    // Runs after each exponentiation inside the timed loop, so its cost is part of our figure.
    qv::BN_CTX_final(ctx.get());
  });
  // 512 bytes hold 4096 bits, the largest modulus in kCases. A longer modulus there needs a larger
  // buffer here. The resize below then cuts it to the length written.
  result->assign(512, 0);
  const int32_t len = qv::BN_bn2bin(R, result->data());
  result->resize(ok && len >= 0 ? static_cast<size_t>(len) : 0);
  return ok ? s : 0;
}

double timeOpenssl(const Case& c, const Bytes& a, const Bytes& p, const Bytes& m, Bytes* result) {
  bignum_ctx* ctx = BN_CTX_new();
  bignum_st* A = BN_bin2bn(a.data(), static_cast<int>(a.size()), nullptr);
  bignum_st* P = BN_bin2bn(p.data(), static_cast<int>(p.size()), nullptr);
  bignum_st* M = BN_bin2bn(m.data(), static_cast<int>(m.size()), nullptr);
  bignum_st* R = BN_new();
  bn_mont_ctx_st* mont = BN_MONT_CTX_new();
  BN_MONT_CTX_set(mont, M, ctx);
  if (c.constTime) BN_set_flags(P, OSSL_FLAG_CONSTTIME);
  const double s = secondsPerCall([&] {
    // The constant-time function is called by name, and the branch sits inside the timed work,
    // where its cost vanishes beside an exponentiation.
    if (c.constTime) {
      BN_mod_exp_mont_consttime(R, A, P, M, ctx, mont);
    } else {
      BN_mod_exp_mont(R, A, P, M, ctx, mont);
    }
  });
  *result = toBytes(R);
  BN_MONT_CTX_free(mont);
  BN_free(A);
  BN_free(P);
  BN_free(M);
  BN_free(R);
  BN_CTX_free(ctx);
  return s;
}

// One Montgomery product of `limbs` limbs on random operands below a random odd modulus, in
// time-stamp counter ticks per call and per 64-bit product it computes (a square of L limbs
// takes L(L + 1)/2 + L^2 of them, a product 2L^2).
struct LimbKernel {
  const char* name;
  // Processor feature bits the kernel requires; 0 means it can run anywhere.
  uint32_t needs;
  // Set for kernels that ignore b and square a. It also selects the product count used for the
  // last column.
  bool square;
  // The common shape for all rows: n0 is -n^-1 mod 2^64, and work is scratch space that
  // timeLimbKernels allocates with BN_LIMBS_WORK limbs.
  void (*run)(uint64_t* r, const uint64_t* a, const uint64_t* b, const uint64_t* n, uint64_t n0,
              int32_t limbs, uint64_t* work);
};

// The portable rows set the processor mask inside each call, so that call is part of their ticks;
// timeLimbKernels puts the mask back after timing each row.
const LimbKernel kLimbKernels[] = {
    {"portable product", 0, false,
     [](uint64_t* r, const uint64_t* a, const uint64_t* b, const uint64_t* n, uint64_t n0,
        int32_t limbs, uint64_t* work) {
       (void)qv::bnCpuMaskSet("all");
       qv::bnLimbsMontMul(r, a, b, n, n0, limbs, work);
     }},
    {"portable square", 0, true,
     [](uint64_t* r, const uint64_t* a, const uint64_t*, const uint64_t* n, uint64_t n0,
        int32_t limbs, uint64_t* work) {
       (void)qv::bnCpuMaskSet("all");
       qv::bnLimbsMontSqr(r, a, n, n0, limbs, work);
     }},
    {"adx product, rows in memory", qv::BN_CPU_ADX, false,
     [](uint64_t* r, const uint64_t* a, const uint64_t* b, const uint64_t* n, uint64_t n0,
        int32_t limbs, uint64_t* work) { qv::bnAdxMontMul(r, a, b, n, n0, limbs, work); }},
    {"adx product, register blocks", qv::BN_CPU_ADX, false,
     [](uint64_t* r, const uint64_t* a, const uint64_t* b, const uint64_t* n, uint64_t n0,
        int32_t limbs, uint64_t* work) {
       // The block kernel reports false for a size it does not handle. The row then measures the
       // in-memory version, so equal figures in the two product rows can mean the fallback ran.
       if (!qv::bnAdxMontMulBlocks(r, a, b, n, n0, limbs, work)) {
         qv::bnAdxMontMul(r, a, b, n, n0, limbs, work);
       }
     }},
    {"adx square, rows in memory", qv::BN_CPU_ADX, true,
     [](uint64_t* r, const uint64_t* a, const uint64_t*, const uint64_t* n, uint64_t n0,
        int32_t limbs, uint64_t* work) { qv::bnAdxMontSqr(r, a, n, n0, limbs, work); }},
    {"adx square, register blocks", qv::BN_CPU_ADX, true,
     [](uint64_t* r, const uint64_t* a, const uint64_t*, const uint64_t* n, uint64_t n0,
        int32_t limbs, uint64_t* work) {
       // 8 limbs: the product a * a, as the kernel choice takes it.
       if (!qv::bnAdxMontSqrBlocks(r, a, n, n0, limbs, work)) {
         (void)qv::bnAdxMontMulBlocks(r, a, a, n, n0, limbs, work);
       }
     }},
};

void timeLimbKernels(std::mt19937_64& rng) {
  std::printf("\n%-30s %6s %14s %16s\n", "Montgomery kernel", "limbs", "ticks / call",
              "ticks / product");
  // Limbs are 64 bits wide, so these are moduli of 512, 1024 and 2048 bits.
  for (int32_t limbs : {8, 16, 32}) {
    std::vector<uint64_t> n(static_cast<size_t>(limbs)), a(n.size()), b(n.size()),
        work(qv::BN_LIMBS_WORK);
    for (auto& x : n) x = rng();
    // An odd modulus is needed for the inverse modulo 2^64 computed below.
    n[0] |= 1;
    // With the top bit set here and cleared in a and b, both operands are below the modulus.
    n.back() |= uint64_t{1} << 63;
    for (size_t i = 0; i < n.size(); i++) {
      a[i] = rng();
      b[i] = rng();
    }
    a.back() >>= 1;
    b.back() >>= 1;
    uint64_t x = 1;  // -n^-1 mod 2^64 by Newton steps
    // For odd n, x = 1 is right in the lowest bit, and each step doubles the number of correct
    // bits: 1, 2, 4, 8, 16, 32, 64. Six steps are therefore just enough.
    for (int i = 0; i < 6; i++) x *= 2 - n[0] * x;
    const uint64_t n0 = 0 - x;
    for (const LimbKernel& k : kLimbKernels) {
      if ((qv::bnCpuFeaturesDetected() & k.needs) != k.needs) continue;
      constexpr int kCalls = 20000;
      // The fastest of five rounds is kept, since interruptions by other work can only add ticks.
      uint64_t best = ~uint64_t{0};
      for (int round = 0; round < 5; round++) {
        const uint64_t start = __rdtsc();
        // The result goes back into a, so each call waits for the one before and the figure is
        // latency, not overlapped throughput. It also means a kernel must accept its output in the
        // same place as its input.
        for (int i = 0; i < kCalls; i++) k.run(a.data(), a.data(), b.data(), n.data(), n0, limbs,
                                               work.data());
        const uint64_t ticks = __rdtsc() - start;
        if (ticks < best) best = ticks;
      }
      (void)qv::bnCpuMaskSet(nullptr);
      const double perCall = static_cast<double>(best) / kCalls;
      // For 8 limbs a square counts 36 + 64 = 100 products and a general multiplication 2 * 64 =
      // 128.
      const double products = k.square ? limbs * (limbs + 1) / 2.0 + limbs * limbs
                                       : 2.0 * limbs * limbs;
      std::printf("%-30s %6d %14.0f %16.2f\n", k.name, limbs, perCall, perCall / products);
    }
  }
}

}  // namespace

int main() {
  // The fixed seed repeats the limb operands, bases and exponents from run to run.
  std::mt19937_64 rng(20261226);
  benchkernel::noteLibcryptoKernel();
  timeLimbKernels(rng);
  // The presence of the variable is enough, whatever its value, to stop after the limb kernels.
  if (std::getenv("QV_BENCH_KERNELS_ONLY") != nullptr) return 0;
  std::printf("\n%-50s %-8s %12s %12s %8s\n", "modular exponentiation", "kernel", "ours /s",
              "libcrypto /s", "ratio");
  for (const Case& c : kCases) {
    // Operands are made once per case and shared by each kernel, so the rows of a case differ only
    // in the code that ran.
    const Bytes m = makeModulus(c.modulusBits);
    Bytes a = randomBytes(rng, m.size());
    // The modulus has its top bit set and the same byte length, so clearing this bit puts the base
    // below it.
    a[0] &= 0x7F;  // below the modulus
    const Bytes p = c.smallExponent ? Bytes{0x01, 0x00, 0x01} : randomBytes(rng, m.size());
    // libcrypto is timed again beside each kernel: on a shared machine, figures taken apart in
    // time are not comparable.
    for (const benchkernel::Kernel& k : benchkernel::available()) {
      Bytes ours, theirs;
      const double tTheirs = timeOpenssl(c, a, p, m, &theirs);
      // The forced kernel applies around our timing only; the libcrypto run just before it is
      // outside the switch.
      const double tOurs = benchkernel::with(k, [&] { return timeOurs(c, a, p, m, &ours); });
      // Both results are in shortest big-endian form, so plain equality compares the numbers. A
      // failed run of ours left an empty vector and shows up as a difference.
      const bool same = ours == theirs;
      std::printf("%-50s %-8s %12.1f %12.1f %7.2fx%s\n", c.name, k.name,
                  tOurs > 0 ? 1 / tOurs : 0.0, 1 / tTheirs, tOurs > 0 ? tTheirs / tOurs : 0.0,
                  same ? "" : "  RESULTS DIFFER");
    }
  }
  return 0;
}
