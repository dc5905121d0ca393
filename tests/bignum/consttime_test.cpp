// Timing harness: under valgrind's memcheck the secret operands are marked undefined, so any
// branch or address that depends on them is reported. The fixed-window exponentiation and the
// constant-time inverse must stay clean; the sliding window must not, which shows the harness
// sees a secret-dependent branch. Outside valgrind these tests skip. Run as
//   valgrind --error-exitcode=0 ./test_bignum --gtest_filter='BignumConstTime*'
#include <valgrind/memcheck.h>
#include <valgrind/valgrind.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bignum/bn_internal.h"
#include "bn_test_util.h"
#include "tests/bignum/host_adx.h"

namespace {

using namespace bntest;

void markSecret(Bignum* a) {
  (void)VALGRIND_MAKE_MEM_UNDEFINED(a->words, static_cast<size_t>(a->top) * sizeof(uint32_t));
}
void markPublic(Bignum* a) {
  (void)VALGRIND_MAKE_MEM_DEFINED(a->words, static_cast<size_t>(a->top) * sizeof(uint32_t));
}

// Errors memcheck has reported so far.
long errorCount() { return static_cast<long>(VALGRIND_COUNT_ERRORS); }

struct Modulus {
  Numbers n;
  qv::MontgomeryCtx mont;
  explicit Modulus(const oracle::Num& m) {
    setNum(n[0], m);
    qv::BN_MONT_CTX_init(&mont);
    EXPECT_TRUE(ok(qv::BN_MONT_CTX_set(&mont, n[0], n.pool())));
  }
};

using hostcpu::assumeHostAdx;

// Each kernel of the products (as valgrind presents the processor, BMI2/ADX as the host has it), through the kernel switch.
TEST(BignumConstTime, FixedWindowExponentiationIsClean) {
  if (!RUNNING_ON_VALGRIND) GTEST_SKIP() << "needs valgrind's memcheck";
  struct Kernel {
    const char* name;
    const char* mask;
    uint32_t needs;
  };
  const Kernel kernels[] = {{"portable", "all", 0}, {"adx", "ifma", qv::BN_CPU_ADX}};
  assumeHostAdx();
  for (const Kernel& k : kernels) {
    if ((qv::bnCpuFeaturesDetected() & k.needs) != k.needs) {
      std::printf("the processor lacks the %s kernel: skipped\n", k.name);
      continue;
    }
    ASSERT_TRUE(qv::bnCpuMaskSet(k.mask));
    Rng rng(11);
    for (int32_t words : {5, 16, 17, 32, 64, 128}) {
      SCOPED_TRACE(std::string(k.name) + " " + std::to_string(words * 32));
      Modulus m(rng.odd(words));
      Numbers& n = m.n;
      setNum(n[1], rng.num(words - 1));                 // base
      setNum(n[2], rng.num(words <= 32 ? words : 64));  // exponent: full or CRT-sized
      n[2]->flags |= qv::BN_FLAG_CONSTTIME;
      ASSERT_TRUE(ok(qv::BN_mod_exp_mont(n[4], n[1], n[2], n[0], n.pool(), &m.mont)));
      markSecret(n[1]);
      markSecret(n[2]);
      const long before = errorCount();
      ASSERT_TRUE(ok(qv::BN_mod_exp_mont(n[3], n[1], n[2], n[0], n.pool(), &m.mont)));
      EXPECT_EQ(errorCount(), before);
      markPublic(n[1]);
      markPublic(n[2]);
      EXPECT_EQ(toNum(n[3]), toNum(n[4]));
    }
  }
  ASSERT_TRUE(qv::bnCpuMaskSet(nullptr));
}

// The limb squares and products on their own, each kernel, at the lengths with their own
// BMI2/ADX code and one without: the operand secret, the result compared after.
TEST(BignumConstTime, LimbProductsAreClean) {
  if (!RUNNING_ON_VALGRIND) GTEST_SKIP() << "needs valgrind's memcheck";
  assumeHostAdx();
  std::mt19937_64 gen(14);
  for (const char* mask : {"all", "ifma"}) {
    ASSERT_TRUE(qv::bnCpuMaskSet(mask));
    for (int32_t limbs : {8, 12, 16, 32}) {
      SCOPED_TRACE(std::string(qv::bnMontKernelName(qv::bnCpuFeatures())) + " " +
                   std::to_string(limbs));
      std::vector<uint64_t> n(static_cast<size_t>(limbs)), a(n.size()), b(n.size()),
          r(n.size()), s(n.size()), work(qv::BN_LIMBS_WORK);
      for (size_t i = 0; i < n.size(); i++) {
        n[i] = gen();
        a[i] = gen();
        b[i] = gen();
      }
      n[0] |= 1;
      n.back() |= uint64_t{1} << 63;
      a.back() >>= 1;
      b.back() >>= 1;
      uint64_t x = 1;
      for (int i = 0; i < 6; i++) x *= 2 - n[0] * x;
      const uint64_t n0 = 0 - x;
      (void)VALGRIND_MAKE_MEM_UNDEFINED(a.data(), a.size() * sizeof(uint64_t));
      (void)VALGRIND_MAKE_MEM_UNDEFINED(b.data(), b.size() * sizeof(uint64_t));
      const long before = errorCount();
      qv::bnLimbsMontSqr(r.data(), a.data(), n.data(), n0, limbs, work.data());
      qv::bnLimbsMontMul(s.data(), a.data(), b.data(), n.data(), n0, limbs, work.data());
      qv::bnLimbsMontMul(b.data(), a.data(), a.data(), n.data(), n0, limbs, work.data());
      EXPECT_EQ(errorCount(), before);
      (void)VALGRIND_MAKE_MEM_DEFINED(r.data(), r.size() * sizeof(uint64_t));
      (void)VALGRIND_MAKE_MEM_DEFINED(b.data(), b.size() * sizeof(uint64_t));
      EXPECT_EQ(r, b) << "the square and the product a * a";
      std::printf("%s kernel, %d limbs: checked\n", qv::bnMontKernelName(qv::bnCpuFeatures()),
                  limbs);
    }
  }
  ASSERT_TRUE(qv::bnCpuMaskSet(nullptr));
}

TEST(BignumConstTime, InverseModuloPrimeIsClean) {
  if (!RUNNING_ON_VALGRIND) GTEST_SKIP() << "needs valgrind's memcheck";
  Rng rng(12);
  for (int bits : {160, 256, 1024}) {
    SCOPED_TRACE(bits);
    Numbers n;
    setNum(n[0], oracle::randomPrime(bits));
    setNum(n[1], rng.num(bits / 32 - 1));
    n[1]->flags |= qv::BN_FLAG_CONSTTIME;
    markSecret(n[1]);
    const long before = errorCount();
    ASSERT_NE(qv::BN_mod_inverse(n[2], n[1], n[0], n.pool()), nullptr);
    EXPECT_EQ(errorCount(), before);
    markPublic(n[1]);
    EXPECT_EQ(toNum(n[2]), [&] {
      oracle::Num r;
      EXPECT_TRUE(oracle::compute(oracle::Op::ModInverse, toNum(n[1]), {}, toNum(n[0]), &r));
      return r;
    }());
  }
}

TEST(BignumConstTime, SlidingWindowIsCaught) {
  if (!RUNNING_ON_VALGRIND) GTEST_SKIP() << "needs valgrind's memcheck";
  Rng rng(13);
  Modulus m(rng.odd(16));
  Numbers& n = m.n;
  setNum(n[1], rng.num(15));
  setNum(n[2], rng.num(16));
  markSecret(n[2]);
  const long before = errorCount();
  (void)qv::BN_mod_exp_mont(n[3], n[1], n[2], n[0], n.pool(), &m.mont);
  EXPECT_GT(errorCount(), before);
  markPublic(n[2]);
}

}  // namespace
