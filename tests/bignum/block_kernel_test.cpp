// The limb-level Montgomery squares and products of each kernel (forced through the kernel
// switch) for the lengths with their own BMI2/ADX register-block code, against libcrypto's
// BN_mod_mul_montgomery, the portable kernel and each other, on edge moduli and operands. The
// same file runs at -O0 in the sanitizer build, so the portable reference is checked at both
// optimisation levels.
#include <cstdio>
#include <string>
#include <vector>

#include "bignum/bn_internal.h"
#include "bn_test_util.h"

namespace {

using namespace bntest;
using Limbs = std::vector<uint64_t>;

oracle::Num toNumLimbs(const Limbs& x) {
  oracle::Num n;
  for (size_t i = x.size(); i-- > 0;) {
    for (int32_t b = 7; b >= 0; b--) {
      const uint8_t byte = static_cast<uint8_t>(x[i] >> (8 * b));
      if (n.mag.empty() && byte == 0) continue;
      n.mag.push_back(byte);
    }
  }
  return n;
}

Limbs fromNum(const oracle::Num& n, size_t limbs) {
  Limbs x(limbs, 0);
  for (size_t i = 0; i < n.mag.size(); i++) {
    const size_t fromEnd = n.mag.size() - 1 - i;
    x[fromEnd / 8] |= static_cast<uint64_t>(n.mag[i]) << (8 * (fromEnd % 8));
  }
  return x;
}

uint64_t negInverse(uint64_t n) {
  uint64_t x = 1;
  for (int i = 0; i < 6; i++) x *= 2 - n * x;  // Newton: 1, 2, 4, ... 64 bits
  return 0 - x;
}

enum class Shape { Random, AllOnes, TopBitOnly, ShortTop, TopLimbOne };

Limbs modulusOf(Shape shape, size_t L, Rng& rng) {
  Limbs n(L, 0);
  for (auto& x : n) x = rng.next();
  switch (shape) {
    case Shape::AllOnes:
      for (auto& x : n) x = ~uint64_t{0};
      break;
    case Shape::TopBitOnly:
      for (auto& x : n) x = 0;
      n[L - 1] = uint64_t{1} << 63;
      break;
    case Shape::ShortTop:  // a 33-bit top limb: R is still a whole number of limbs above n
      n[L - 1] = (uint64_t{1} << 32) | (rng.next() & 0xFFFFFFFFu);
      break;
    case Shape::TopLimbOne:
      n[L - 1] = 1;
      break;
    case Shape::Random:
      n[L - 1] |= uint64_t{1} << 63;
      break;
  }
  n[0] |= 1;
  return n;
}

// 0, 1, n - 1, all-ones limbs below n's top limb, a top bit only below n, random below n.
std::vector<std::pair<const char*, Limbs>> operandsFor(const Limbs& n, Rng& rng) {
  const size_t L = n.size();
  Limbs zero(L, 0), one(L, 0), nMinus1 = n, lowOnes(L, ~uint64_t{0}), topBit(L, 0);
  one[0] = 1;
  nMinus1[0] -= 1;  // n is odd
  lowOnes[L - 1] = 0;
  size_t bit = 63;
  while (bit > 0 && (n[L - 1] >> bit) == 0) bit--;
  if (bit > 0) {
    topBit[L - 1] = uint64_t{1} << (bit - 1);
  } else {
    topBit[L - 2] = uint64_t{1} << 63;
  }
  oracle::Num reduced;
  Limbs wide(L + 1);
  for (auto& x : wide) x = rng.next();
  EXPECT_TRUE(oracle::compute(oracle::Op::NnMod, toNumLimbs(wide), {}, toNumLimbs(n), &reduced));
  return {{"0", zero},          {"1", one},           {"n-1", nMinus1},
          {"low ones", lowOnes}, {"top bit", topBit}, {"random", fromNum(reduced, L)}};
}

struct Kernel {
  const char* name;
  const char* mask;
  uint32_t needs;
};
constexpr Kernel kKernels[] = {{"portable", "all", 0}, {"adx", "ifma", qv::BN_CPU_ADX}};

// The square a * a, or the product a * b when b is given, on kernel k.
Limbs montWith(const Kernel& k, const Limbs& a, const Limbs* b, const Limbs& n, uint64_t n0) {
  Limbs r(a.size()), work(3 * a.size() + 1);  // exactly what the kernels may use
  const auto limbs = static_cast<int32_t>(a.size());
  EXPECT_TRUE(qv::bnCpuMaskSet(k.mask));
  if (b == nullptr) {
    qv::bnLimbsMontSqr(r.data(), a.data(), n.data(), n0, limbs, work.data());
  } else {
    qv::bnLimbsMontMul(r.data(), a.data(), b->data(), n.data(), n0, limbs, work.data());
  }
  EXPECT_TRUE(qv::bnCpuMaskSet(nullptr));
  return r;
}

bool hasAdx() { return (qv::bnCpuFeaturesDetected() & qv::BN_CPU_ADX) != 0; }

TEST(BignumBlockKernel, EdgeModuliAndOperands) {
  Rng rng(0x5a0001);
  const Shape shapes[] = {Shape::Random, Shape::AllOnes, Shape::TopBitOnly, Shape::ShortTop,
                          Shape::TopLimbOne};
  for (size_t L : {8u, 16u, 32u}) {
    for (Shape shape : shapes) {
      const Limbs n = modulusOf(shape, L, rng);
      const uint64_t n0 = negInverse(n[0]);
      // libcrypto's R is 2^(64 L) when n's top limb takes more than one word.
      const bool oracleFits = n[L - 1] > 0xFFFFFFFFu;
      const auto operands = operandsFor(n, rng);
      for (const auto& [name, a] : operands) {
        // b = a (the square and the product a * a), then b = n - 1 and b = random.
        for (const Limbs* b : {&a, &operands[2].second, &operands[5].second}) {
          SCOPED_TRACE(std::to_string(L) + " limbs, shape " +
                       std::to_string(static_cast<int>(shape)) + ", operand " + name);
          oracle::Num expected;
          if (oracleFits) {
            ASSERT_TRUE(oracle::compute(oracle::Op::MontMulMont, toNumLimbs(a), toNumLimbs(*b),
                                        toNumLimbs(n), &expected));
          }
          for (const Kernel& k : kKernels) {
            if ((qv::bnCpuFeaturesDetected() & k.needs) != k.needs) {
              std::printf("this processor lacks the %s kernel: skipped\n", k.name);
              continue;
            }
            const Limbs product = montWith(k, a, b, n, n0);
            if (oracleFits) {
              EXPECT_EQ(toNumLimbs(product), expected) << k.name << " product";
            } else {
              EXPECT_EQ(product, montWith(kKernels[0], a, b, n, n0)) << k.name << " product";
            }
            if (b == &a) {
              EXPECT_EQ(montWith(k, a, nullptr, n, n0), product) << k.name << " square";
            }
          }
          if (!hasAdx()) continue;
          // Each BMI2/ADX product on its own, whichever the switch picks.
          Limbs blocks(L), rows(L), work(3 * L + 1);
          const auto limbs = static_cast<int32_t>(L);
          ASSERT_TRUE(qv::bnAdxMontMulBlocks(blocks.data(), a.data(), b->data(), n.data(), n0,
                                             limbs, work.data()));
          qv::bnAdxMontMul(rows.data(), a.data(), b->data(), n.data(), n0, limbs, work.data());
          EXPECT_EQ(blocks, rows);
          if (b == &a && L != 8) {
            ASSERT_TRUE(qv::bnAdxMontSqrBlocks(blocks.data(), a.data(), n.data(), n0, limbs,
                                               work.data()));
            EXPECT_EQ(blocks, rows);
          }
        }
      }
    }
  }
}

// Many random operands, the result fed back as the next operand (as an exponentiation does):
// the BMI2/ADX register-block square and product agree with the portable ones limb for limb,
// and r may be a or b.
TEST(BignumBlockKernel, RandomChainsAgreeWithPortable) {
  if (!hasAdx()) GTEST_SKIP() << "this processor lacks the adx kernel";
  Rng rng(0x5a0002);
  for (size_t L : {8u, 16u, 32u}) {
    for (int32_t round = 0; round < 40; round++) {
      const Limbs n = modulusOf(round % 3 == 0 ? Shape::ShortTop : Shape::Random, L, rng);
      const uint64_t n0 = negInverse(n[0]);
      Limbs a = operandsFor(n, rng).back().second;
      const Limbs b = operandsFor(n, rng).back().second;
      Limbs square = a, product = a, work(3 * L + 1);
      const auto limbs = static_cast<int32_t>(L);
      SCOPED_TRACE(std::to_string(L) + " limbs, round " + std::to_string(round));
      for (int32_t step = 0; step < 16; step++) {
        const Limbs portableSquare = montWith(kKernels[0], square, nullptr, n, n0);
        const Limbs portableProduct = montWith(kKernels[0], b, &product, n, n0);
        if (L == 8) {
          square = montWith(kKernels[1], square, nullptr, n, n0);
        } else {
          ASSERT_TRUE(qv::bnAdxMontSqrBlocks(square.data(), square.data(), n.data(), n0, limbs,
                                              work.data()));
        }
        ASSERT_TRUE(qv::bnAdxMontMulBlocks(product.data(), b.data(), product.data(), n.data(),
                                           n0, limbs, work.data()));
        ASSERT_EQ(square, portableSquare) << "square, step " << step;
        ASSERT_EQ(product, portableProduct) << "product, step " << step;
      }
    }
  }
}

}  // namespace
