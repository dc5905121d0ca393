// The Montgomery products of each kernel (portable and BMI2/ADX; the IFMA kernel has no
// single products and serves only the fixed-length RSA path), forced through the kernel switch,
// against libcrypto's BN_mod_mul_montgomery and BN_mod_exp_mont on a table of moduli from 512
// to 4096 bits with edge shapes, and edge bases and exponents.
#include <cstdio>
#include <string>
#include <vector>

#include "bn_test_util.h"

namespace {

using namespace bntest;
using oracle::Num;
using oracle::Op;

// Runs the Montgomery product and exponentiation once per kernel and compares each result with a
// value from the oracle, then tests the mask switch itself. For each modulus a test builds one
// MontgomeryCtx, computes the expected value before the kernel loop, and then lets each available
// kernel work on the same operands. A kernel is chosen by hiding CPU features: a Forced guard sets
// the mask for one pass and lifts it at the end of the scope. The mask outlives a single call, so
// it has to be lifted before the next kernel or test runs.
struct Kernel {
  const char* name;
  const char* mask;
  uint32_t needs;
};
// The mask names what is hidden, not what is wanted: "all" hides ADX and IFMA, which leaves the
// portable code, while "ifma" hides IFMA alone so that ADX is still there to be picked.
constexpr Kernel kKernels[] = {{"portable", "all", 0}, {"adx", "ifma", qv::BN_CPU_ADX}};

// Compares against the detected features, not the masked ones, so a mask in force doesn't matter.
// A kernel with needs of 0 passes on any processor, since x & 0 == 0.
bool available(const Kernel& k) {
  if ((qv::bnCpuFeaturesDetected() & k.needs) == k.needs) return true;
  std::printf("this processor lacks the %s kernel: skipped\n", k.name);
  return false;
}

// Scope guard for the mask. The destructor also runs when an ASSERT returns early from the test,
// so a failure under one kernel doesn't leave its mask on for later tests. The constructor uses
// EXPECT because ASSERT returns from the function, which a constructor can't do.
struct Forced {
  explicit Forced(const Kernel& k) { EXPECT_TRUE(qv::bnCpuMaskSet(k.mask)); }
  ~Forced() { EXPECT_TRUE(qv::bnCpuMaskSet(nullptr)); }
};

// Gives 2^bits - 1. The bytes are big-endian, so only mag[0] can be partial: 511 bits take 64
// bytes and the first becomes (1 << 7) - 1 = 0x7F.
Num allOnes(int32_t bits) {
  Num n;
  n.mag.assign(static_cast<size_t>((bits + 7) / 8), 0xFF);
  if (bits % 8 != 0) n.mag[0] = static_cast<uint8_t>((1u << (bits % 8)) - 1);
  return n;
}

Num randomBits(Rng& rng, int32_t bits) {
  Num n;
  n.mag.resize(static_cast<size_t>((bits + 7) / 8));
  for (auto& b : n.mag) b = static_cast<uint8_t>(rng.next());
  // Clears what lies above the wanted width before the top bit is set; without it a width that
  // isn't a multiple of 8 could come out too long.
  if (bits % 8 != 0) n.mag[0] &= static_cast<uint8_t>((1u << (bits % 8)) - 1);
  // (bits + 7) % 8 is the place of the top bit within the first byte: 7 for 512 bits (0x80), 6 for
  // 511 bits (0x40).
  n.mag[0] |= static_cast<uint8_t>(1u << ((bits + 7) % 8));  // exactly `bits` bits
  return n;
}

// When the oracle refuses, this records a failure and hands back an empty Num, which reads as
// zero; the calling test goes on.
Num want(Op op, const Num& a, const Num& b, const Num& m) {
  Num r;
  EXPECT_TRUE(oracle::compute(op, a, b, m, &r));
  return r;
}

enum class Shape { Random, AllOnes, TopBitOnly };

struct ModulusCase {
  int32_t bits;
  Shape shape;
};
// Short top limbs: 544, 992, 1056, 2016, 2080 and 4064 bits end in half a limb (an odd word
// count, where R is 2^32 short of a whole limb); 992 and 2016 bits take the 16- and 32-limb
// kernels that way.
constexpr ModulusCase kModuli[] = {
    {512, Shape::Random},     {512, Shape::AllOnes},    {512, Shape::TopBitOnly},
    {544, Shape::Random},     {992, Shape::Random},     {992, Shape::AllOnes},
    {1024, Shape::Random},    {1024, Shape::AllOnes},   {1056, Shape::Random},
    {1056, Shape::TopBitOnly}, {2016, Shape::Random},   {2016, Shape::TopBitOnly},
    {2048, Shape::Random},    {2048, Shape::AllOnes},   {2048, Shape::TopBitOnly},
    {2080, Shape::Random},    {3072, Shape::Random},    {4064, Shape::Random},
    {4096, Shape::Random},    {4096, Shape::AllOnes},   {4096, Shape::TopBitOnly},
};

Num modulusOf(const ModulusCase& c, Rng& rng) {
  switch (c.shape) {
    case Shape::AllOnes:
      return allOnes(c.bits);
    case Shape::TopBitOnly: {
      Num n = allOnes(c.bits);
      // allOnes is used only to get the right byte count. The result is 2^(bits-1) + 1, nearly all
      // zero limbs between the two set bits.
      for (auto& b : n.mag) b = 0;
      n.mag[0] = static_cast<uint8_t>(1u << ((c.bits + 7) % 8));
      n.mag.back() |= 1;
      return n;
    }
    default: {
      Num n = randomBits(rng, c.bits);
      // Montgomery reduction needs a modulus that is invertible modulo a power of two, so it has
      // to be odd.
      n.mag.back() |= 1;
      return n;
    }
  }
}

// 0, 1, n-1, all ones below n and a random value below n.
std::vector<std::pair<std::string, Num>> operandsFor(const Num& m, int32_t bits, Rng& rng) {
  Num one;
  one.mag = {1};
  // All ones is one bit shorter than n, so it stays below it: 2^(bits-1) - 1 < 2^(bits-1) <= n.
  // The exponentiation test relies on this order: it replaces entry 3 and treats entry 4 as the
  // random value.
  return {{"0", Num{}},
          {"1", one},
          {"n-1", want(Op::Sub, m, one, {})},
          {"all ones", allOnes(bits - 1)},
          {"random", want(Op::NnMod, randomBits(rng, bits), {}, m)}};
}

TEST(BignumKernels, MontgomeryProductsMatchLibcrypto) {
  Rng rng(0xad0001);
  Numbers n;
  for (const ModulusCase& c : kModuli) {
    const Num m = modulusOf(c, rng);
    SCOPED_TRACE(std::to_string(c.bits) + " bits, shape " + std::to_string(static_cast<int>(c.shape)));
    qv::MontgomeryCtx mont;
    setNum(n[2], m);
    qv::BN_MONT_CTX_init(&mont);
    // Set up once per modulus and outside any Forced guard, so both kernels must give the right
    // result from the same precomputed context.
    ASSERT_TRUE(ok(qv::BN_MONT_CTX_set(&mont, n[2], n.pool())));
    const auto operands = operandsFor(m, c.bits, rng);
    const Num other = want(Op::NnMod, randomBits(rng, c.bits), {}, m);
    for (const auto& [name, a] : operands) {
      if (a.mag.empty()) continue;  // zero is refused as an operand
      const Num square = want(Op::MontMulMont, a, a, m);
      const Num product = want(Op::MontMulMont, a, other, m);
      for (const Kernel& k : kKernels) {
        if (!available(k)) continue;
        SCOPED_TRACE(std::string(k.name) + ", operand " + name);
        const Forced forced(k);
        setNum(n[0], a);
        setNum(n[1], other);
        // Passing n[0] twice covers a square with aliased operands; the next product uses two
        // separate numbers.
        ASSERT_TRUE(ok(qv::BN_mod_mul_montgomery(n[3], n[0], n[0], &mont, n.pool())));
        EXPECT_EQ(toNum(n[3]), square) << "square";
        ASSERT_TRUE(ok(qv::BN_mod_mul_montgomery(n[3], n[0], n[1], &mont, n.pool())));
        EXPECT_EQ(toNum(n[3]), product) << "product";
      }
    }
    n.resetPool();
  }
}

TEST(BignumKernels, ExponentiationMatchesLibcrypto) {
  Rng rng(0xad0002);
  Numbers n;
  for (const ModulusCase& c : kModuli) {
    const Num m = modulusOf(c, rng);
    SCOPED_TRACE(std::to_string(c.bits) + " bits, shape " + std::to_string(static_cast<int>(c.shape)));
    qv::MontgomeryCtx mont;
    setNum(n[2], m);
    qv::BN_MONT_CTX_init(&mont);
    ASSERT_TRUE(ok(qv::BN_MONT_CTX_set(&mont, n[2], n.pool())));
    const auto operands = operandsFor(m, c.bits, rng);
    std::vector<std::pair<std::string, Num>> exponents = operandsFor(m, c.bits, rng);
    // An exponent needn't be below the modulus, so this entry grows to the full width, 2^bits - 1,
    // where every exponent bit is set.
    exponents[3].second = allOnes(c.bits);
    // The large moduli take fewer pairs: each exponentiation costs milliseconds.
    const bool large = c.bits > 2100;
    for (size_t bi = 0; bi < operands.size(); bi++) {
      for (size_t ei = 0; ei < exponents.size(); ei++) {
        // Keeps equal indexes and each pair with a random member (index 4): 5 + 4 + 4 = 13 of the
        // 25 pairs. The 2080-bit modulus is still under the limit and runs all 25.
        if (large && bi != ei && bi != 4 && ei != 4) continue;
        const Num& a = operands[bi].second;
        const Num& p = exponents[ei].second;
        const Num expected = want(Op::ModExpMont, a, p, m);
        for (const Kernel& k : kKernels) {
          if (!available(k)) continue;
          SCOPED_TRACE(std::string(k.name) + ", base " + operands[bi].first + ", exponent " +
                       exponents[ei].first);
          const Forced forced(k);
          setNum(n[0], a);
          setNum(n[1], p);
          ASSERT_TRUE(ok(qv::BN_mod_exp_mont(n[3], n[0], n[1], n[2], n.pool(), &mont)));
          EXPECT_EQ(toNum(n[3]), expected) << "sliding window";
          // Repeats the same exponentiation with the exponent marked constant-time, so both window
          // methods are held to one expected value.
          n[1]->flags |= qv::BN_FLAG_CONSTTIME;
          ASSERT_TRUE(ok(qv::BN_mod_exp_mont(n[3], n[0], n[1], n[2], n.pool(), &mont)));
          EXPECT_EQ(toNum(n[3]), expected) << "fixed window";
        }
      }
    }
    n.resetPool();
  }
}

// The switch takes the documented names and refuses anything else without changing the choice.
TEST(BignumKernels, MaskSwitch) {
  const uint32_t detected = qv::bnCpuFeaturesDetected();
  struct Case {
    const char* mask;
    bool accepted;
    uint32_t hidden;
  };
  // Names are matched whole and by case, so "adxx" and "ADX" are refused, while spaces around a
  // name and the order of names don't matter.
  const Case cases[] = {{"", true, 0},
                        {"all", true, qv::BN_CPU_ADX | qv::BN_CPU_IFMA},
                        {"adx", true, qv::BN_CPU_ADX},
                        {"ifma", true, qv::BN_CPU_IFMA},
                        {"adx,ifma", true, qv::BN_CPU_ADX | qv::BN_CPU_IFMA},
                        {" ifma , adx ", true, qv::BN_CPU_ADX | qv::BN_CPU_IFMA},
                        {"avx2", false, 0},
                        {"adxx", false, 0},
                        {"ADX", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    // Puts a known mask in place before each case. A refused name must leave exactly this one,
    // which is why the expected hidden set falls back to IFMA below.
    ASSERT_TRUE(qv::bnCpuMaskSet("ifma"));
    EXPECT_EQ(qv::bnCpuMaskSet(c.mask), c.accepted);
    const uint32_t hidden = c.accepted ? c.hidden : qv::BN_CPU_IFMA;
    EXPECT_EQ(qv::bnCpuFeatures(), detected & ~hidden);
  }
  EXPECT_TRUE(qv::bnCpuMaskSet("all"));
  // With all optional features hidden, the choice must be portable on any processor.
  EXPECT_STREQ(qv::bnMontKernelName(qv::bnCpuFeatures()), "portable");
  EXPECT_TRUE(qv::bnCpuMaskSet(nullptr));
  // Asks only for a subset of the detected features, so the check holds whatever default the null
  // mask brings back.
  EXPECT_EQ(qv::bnCpuFeatures() & ~detected, 0u);
}

}  // namespace
