// The fixed-length exponentiation's three kernels (portable 64-bit limbs, BMI2/ADX products and
// AVX-512 IFMA in radix 2^52), each forced through the kernel switch, against libcrypto's BN_mod_exp over a table of moduli, bases and exponents with the edge
// values: secret exponents singly and as the interleaved pair of the CRT, and public ones.
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "contexts/rsa_ct_arith.h"

namespace {

using Limbs = std::vector<uint64_t>;

// Each kernel and the mask that forces it; a kernel the processor lacks is skipped.
struct Kernel {
  const char* name;
  const char* mask;
  uint32_t needs;
};
constexpr Kernel kKernels[] = {
    {"portable", "all", 0}, {"adx", "ifma", qv::BN_CPU_ADX}, {"ifma", "", qv::BN_CPU_IFMA}};

bool available(const Kernel& k) {
  if ((qv::bnCpuFeaturesDetected() & k.needs) == k.needs) return true;
  static bool said[3] = {};
  const size_t index = static_cast<size_t>(&k - kKernels);
  if (!said[index]) std::printf("this processor lacks the %s kernel: skipped\n", k.name);
  said[index] = true;
  return false;
}

// Forces a kernel for its lifetime.
struct Forced {
  explicit Forced(const Kernel& k) { EXPECT_TRUE(qv::bnCpuMaskSet(k.mask)); }
  ~Forced() { EXPECT_TRUE(qv::bnCpuMaskSet(nullptr)); }
};

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn toBn(const Limbs& x) {
  return Bn(BN_lebin2bn(reinterpret_cast<const unsigned char*>(x.data()),
                        static_cast<int>(8 * x.size()), nullptr));
}

Limbs fromBn(const BIGNUM* b, size_t limbs) {
  Limbs x(limbs);
  EXPECT_GT(BN_bn2lebinpad(b, reinterpret_cast<unsigned char*>(x.data()),
                           static_cast<int>(8 * limbs)),
            0);
  return x;
}

struct Modulus {
  qv::CtModulus ct{};
  Bn value;
};

// The set-up the CRT code gets from a Montgomery context, made here from libcrypto's numbers.
Modulus makeModulus(const Limbs& m) {
  Modulus out;
  out.value = toBn(m);
  const int32_t limbs = static_cast<int32_t>(m.size());
  out.ct.limbs = limbs;
  for (int32_t i = 0; i < limbs; i++) out.ct.m[i] = m[static_cast<size_t>(i)];
  Bn rr(BN_new());
  BN_CTX* ctx = BN_CTX_new();
  EXPECT_EQ(BN_set_bit(rr.get(), 128 * limbs), 1);
  EXPECT_EQ(BN_mod(rr.get(), rr.get(), out.value.get(), ctx), 1);
  BN_CTX_free(ctx);
  const Limbs rrLimbs = fromBn(rr.get(), m.size());
  for (int32_t i = 0; i < limbs; i++) out.ct.rr[i] = rrLimbs[static_cast<size_t>(i)];
  uint64_t inverse = m[0];
  for (int i = 0; i < 6; i++) inverse *= 2 - m[0] * inverse;
  out.ct.m0inv = 0 - inverse;
  return out;
}

// base * 2^(64 * limbs) mod m, the Montgomery form the exponentiation takes.
Limbs montgomeryForm(const Limbs& base, const Modulus& m) {
  Bn x = toBn(base);
  BN_CTX* ctx = BN_CTX_new();
  EXPECT_EQ(BN_lshift(x.get(), x.get(), 64 * m.ct.limbs), 1);
  EXPECT_EQ(BN_mod(x.get(), x.get(), m.value.get(), ctx), 1);
  BN_CTX_free(ctx);
  return fromBn(x.get(), static_cast<size_t>(m.ct.limbs));
}

Limbs expected(const Limbs& base, const Limbs& exponent, const Modulus& m) {
  Bn b = toBn(base), e = toBn(exponent), r(BN_new());
  BN_CTX* ctx = BN_CTX_new();
  EXPECT_EQ(BN_mod_exp(r.get(), b.get(), e.get(), m.value.get(), ctx), 1);
  BN_CTX_free(ctx);
  return fromBn(r.get(), static_cast<size_t>(m.ct.limbs));
}

enum class ModulusKind { Random, AllOnes, TopBitOnly, ShortTop };
enum class BaseKind { Zero, One, MinusOne, Random };
struct ExponentCase {
  const char* name;
  int32_t limbs;  // 0: the modulus's
  int kind;       // 0: zero, 1: one, 2: all ones, 3: random
};

constexpr ExponentCase kExponents[] = {
    {"zero", 1, 0}, {"one", 1, 1}, {"one, full length", 0, 1},
    {"all ones", 0, 2}, {"random", 0, 3}, {"random word", 1, 3},
};

Limbs modulusOf(ModulusKind kind, int32_t limbs, std::mt19937_64& rng) {
  Limbs m(static_cast<size_t>(limbs));
  for (auto& x : m) x = rng();
  switch (kind) {
    case ModulusKind::AllOnes:  // the largest: tests the 4m < R margin
      for (auto& x : m) x = ~uint64_t{0};
      break;
    case ModulusKind::TopBitOnly:
      for (auto& x : m) x = 0;
      m.back() = uint64_t{1} << 63;
      break;
    case ModulusKind::ShortTop:  // announced length above the value's
      m.back() = 1;
      break;
    case ModulusKind::Random:
      m.back() |= uint64_t{1} << 63;
      break;
  }
  m[0] |= 1;
  return m;
}

// A base below m.
Limbs baseOf(BaseKind kind, const Modulus& m, std::mt19937_64& rng) {
  const size_t limbs = static_cast<size_t>(m.ct.limbs);
  Limbs b(limbs, 0);
  switch (kind) {
    case BaseKind::Zero:
      break;
    case BaseKind::One:
      b[0] = 1;
      break;
    case BaseKind::MinusOne:
      b.assign(m.ct.m, m.ct.m + limbs);
      b[0] -= 1;  // m is odd
      break;
    case BaseKind::Random: {
      for (auto& x : b) x = rng();
      Bn x = toBn(b);
      BN_CTX* ctx = BN_CTX_new();
      EXPECT_EQ(BN_nnmod(x.get(), x.get(), m.value.get(), ctx), 1);
      BN_CTX_free(ctx);
      b = fromBn(x.get(), limbs);
      break;
    }
  }
  return b;
}

Limbs exponentOf(const ExponentCase& c, int32_t modulusLimbs, std::mt19937_64& rng) {
  Limbs e(static_cast<size_t>(c.limbs == 0 ? modulusLimbs : c.limbs), 0);
  if (c.kind == 1) e[0] = 1;
  if (c.kind == 2) {
    for (auto& x : e) x = ~uint64_t{0};
  }
  if (c.kind == 3) {
    for (auto& x : e) x = rng();
  }
  return e;
}

// The result of one exponentiation on the chosen kernel.
Limbs exponentiate(const Limbs& baseMont, const Limbs& e, const Modulus& m, const Kernel& k) {
  const Forced forced(k);
  Limbs r(static_cast<size_t>(m.ct.limbs), ~uint64_t{0});
  qv::ctModExpFixedWindow(r.data(), baseMont.data(), e.data(), static_cast<int32_t>(e.size()),
                          m.ct);
  return r;
}

std::string hex(const Limbs& x) {
  std::string out;
  char buffer[17];
  for (size_t i = x.size(); i-- > 0;) {
    std::snprintf(buffer, sizeof(buffer), "%016llx", static_cast<unsigned long long>(x[i]));
    out += buffer;
  }
  return out;
}

class CtKernels : public ::testing::TestWithParam<int32_t> {};

TEST_P(CtKernels, EveryKernelMatchesLibcrypto) {
  const int32_t limbs = GetParam();
  std::mt19937_64 rng(0x5eed0000u + static_cast<uint64_t>(limbs));
  for (ModulusKind mk : {ModulusKind::Random, ModulusKind::AllOnes, ModulusKind::TopBitOnly,
                         ModulusKind::ShortTop}) {
    const Modulus m = makeModulus(modulusOf(mk, limbs, rng));
    for (BaseKind bk : {BaseKind::Zero, BaseKind::One, BaseKind::MinusOne, BaseKind::Random}) {
      const Limbs b = baseOf(bk, m, rng);
      const Limbs baseMont = montgomeryForm(b, m);
      for (const ExponentCase& ec : kExponents) {
        SCOPED_TRACE("modulus kind " + std::to_string(static_cast<int>(mk)) + ", base kind " +
                     std::to_string(static_cast<int>(bk)) + ", exponent " + ec.name);
        const Limbs e = exponentOf(ec, limbs, rng);
        const Limbs want = expected(b, e, m);
        for (const Kernel& k : kKernels) {
          if (!available(k)) continue;
          EXPECT_EQ(hex(exponentiate(baseMont, e, m, k)), hex(want)) << k.name;
        }
      }
    }
  }
}

// The CRT's pair: two moduli of the same length, each result as its single exponentiation.
TEST_P(CtKernels, PairMatchesSingles) {
  const int32_t limbs = GetParam();
  std::mt19937_64 rng(0xba1a0000u + static_cast<uint64_t>(limbs));
  for (int round = 0; round < 3; round++) {
    const Modulus p = makeModulus(modulusOf(ModulusKind::Random, limbs, rng));
    const Modulus q = makeModulus(modulusOf(round == 1 ? ModulusKind::AllOnes : ModulusKind::Random,
                                            limbs, rng));
    const Limbs b1 = baseOf(BaseKind::Random, p, rng);
    const Limbs b2 = baseOf(round == 2 ? BaseKind::Zero : BaseKind::Random, q, rng);
    const Limbs m1 = montgomeryForm(b1, p), m2 = montgomeryForm(b2, q);
    const Limbs e1 = exponentOf(kExponents[4], limbs, rng);
    const Limbs e2 = exponentOf(kExponents[round == 0 ? 3 : 4], limbs, rng);
    for (const Kernel& k : kKernels) {
      if (!available(k)) continue;
      SCOPED_TRACE(k.name);
      Limbs r1(static_cast<size_t>(limbs)), r2(static_cast<size_t>(limbs));
      {
        const Forced forced(k);
        qv::ctModExpFixedWindowPair({r1.data(), m1.data(), e1.data(), limbs, &p.ct},
                                    {r2.data(), m2.data(), e2.data(), limbs, &q.ct});
      }
      EXPECT_EQ(hex(r1), hex(expected(b1, e1, p)));
      EXPECT_EQ(hex(r2), hex(expected(b2, e2, q)));
    }
  }
}

// Public exponents (square and multiply on e's bits; even ones end without a product with the
// base) on every kernel against libcrypto.
class CtPublicKernels : public ::testing::TestWithParam<int32_t> {};

TEST_P(CtPublicKernels, EveryKernelMatchesLibcrypto) {
  const int32_t limbs = GetParam();
  std::mt19937_64 rng(0x9ab10000u + static_cast<uint64_t>(limbs));
  for (ModulusKind mk : {ModulusKind::Random, ModulusKind::AllOnes, ModulusKind::ShortTop}) {
    const Modulus m = makeModulus(modulusOf(mk, limbs, rng));
    for (BaseKind bk : {BaseKind::Zero, BaseKind::One, BaseKind::MinusOne, BaseKind::Random}) {
      const Limbs b = baseOf(bk, m, rng);
      for (const uint32_t e : {1u, 2u, 3u, 17u, 65536u, 65537u, 0x7FFFFFFFu, 0x80000000u}) {
        SCOPED_TRACE("modulus kind " + std::to_string(static_cast<int>(mk)) + ", base kind " +
                     std::to_string(static_cast<int>(bk)) + ", e " + std::to_string(e));
        const Limbs want = expected(b, Limbs{e}, m);
        for (const Kernel& k : kKernels) {
          if (!available(k)) continue;
          Limbs r(static_cast<size_t>(limbs), ~uint64_t{0});
          {
            const Forced forced(k);
            qv::ctModExpPublic(r.data(), b.data(), e, m.ct);
          }
          EXPECT_EQ(hex(r), hex(want)) << k.name;
        }
      }
    }
  }
}

// 16 and 32 limbs have the IFMA kernel, 64 too for public exponents; 8 and 24 take the portable
// one on every processor.
INSTANTIATE_TEST_SUITE_P(Limbs, CtKernels, ::testing::Values(8, 16, 24, 32));
INSTANTIATE_TEST_SUITE_P(Limbs, CtPublicKernels, ::testing::Values(8, 16, 32, 64));

}  // namespace
