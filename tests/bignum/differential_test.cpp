// Our arithmetic against libcrypto's on random operands of every length from 1 to 132 words.
#include <memory>

#include "bignum/bn_internal.h"
#include "bn_test_util.h"

namespace {

using namespace bntest;
using oracle::Num;
using oracle::Op;

// Draws operands from a seeded generator, runs them through the qv big-number routines and
// compares each result with the oracle's answer for the same values. setNum loads the operands
// into records and toNum reads results back as big-endian bytes without leading zeros, so a
// comparison sees the value and its sign. Each test owns its Numbers and seeds its Rng with kSeed
// plus a different offset, so its operands repeat whichever other tests run. Results and dividends
// too long for a standard record go through WideNumber. The Montgomery tests prepare their context
// again for each modulus before using it.
constexpr uint64_t kSeed = 0x5157'4C56'414E'4531ull;

// A double-extended record for products and dividends beyond the standard class.
struct WideNumber {
  std::unique_ptr<qv::BignumExt2> storage = std::make_unique<qv::BignumExt2>();
  // The flag has to follow the memset, which would otherwise wipe it.
  WideNumber() {
    std::memset(storage.get(), 0, sizeof(qv::BignumExt2));
    storage->flags = qv::BN_FLAG_EXT2;
  }
  // The pointer is a view into storage, so it is valid only while this WideNumber lives.
  Bignum* get() { return qv::bnAsBignum(storage.get()); }
};

// A failed oracle call is recorded without stopping the test, so this can be nested inside other
// expressions; r is returned even then. The modulus is the fourth argument, so operations with one
// operand pass {} for b. A non-null rem receives the remainder of a division.
Num expect(Op op, const Num& a, const Num& b, const Num& m = {}, Num* rem = nullptr) {
  Num r;
  EXPECT_TRUE(oracle::compute(op, a, b, m, &r, rem));
  return r;
}

// Prints the base seed only; to replay a case, add the offset its test passes to Rng.
#define CASE_NOTE(a, b) "a=" << oracle::hex(a) << " b=" << oracle::hex(b) << " " << seedNote(kSeed)

TEST(BignumDifferential, AddSubThroughEveryLength) {
  Numbers n;
  Rng rng(kSeed);
  // Stops at 131 words because the sum of two such numbers can carry into a 132nd word.
  for (int32_t al = 1; al <= 131; al++) {
    for (int32_t bl : {1, al > 1 ? al - 1 : 1, al, al < 131 ? al + 1 : al}) {
      const Num a = rng.num(al, true), b = rng.num(bl);
      setNum(n[0], a);
      setNum(n[1], b);
      // a + b with a possibly negative: refused exactly when the sum would be negative.
      Num sum;
      ASSERT_TRUE(oracle::compute(Op::Add, a, b, {}, &sum));
      // With a = -5 and b = 3 the sum is -2 and the call must refuse; with a = -3 and b = 5 it
      // must succeed and give 2.
      const int32_t added = qv::BN_add(n[2], n[0], n[1]);
      if (sum.negative) {
        EXPECT_FALSE(ok(added)) << CASE_NOTE(a, b);
      } else {
        ASSERT_TRUE(ok(added)) << CASE_NOTE(a, b);
        EXPECT_EQ(toNum(n[2]), sum) << CASE_NOTE(a, b);
      }
      // |a| - b, signed result.
      Num absA = a;
      absA.negative = false;
      setNum(n[0], absA);
      // The difference goes to n[3] so that n[0] still holds the absolute value of a for the
      // in-place addition below.
      ASSERT_TRUE(ok(qv::BN_sub(n[3], n[0], n[1]))) << CASE_NOTE(a, b);
      EXPECT_EQ(toNum(n[3]), expect(Op::Sub, absA, b)) << CASE_NOTE(a, b);
      // In place: r = a.
      ASSERT_TRUE(ok(qv::BN_uadd(n[0], n[0], n[1])));
      EXPECT_EQ(toNum(n[0]), expect(Op::Add, absA, b)) << CASE_NOTE(a, b);
    }
  }
}

TEST(BignumDifferential, MultiplyAndSquare) {
  Numbers n;
  Rng rng(kSeed + 1);
  WideNumber wide;
  // An ASSERT in this lambda leaves only the lambda, so the loops below go on to the next pair of
  // lengths after a failure.
  auto checkMul = [&](int32_t al, int32_t bl) {
    const Num a = rng.num(al, true), b = rng.num(bl, true);
    setNum(n[0], a);
    setNum(n[1], b);
    const Num want = expect(Op::Mul, a, b);
    // A product may need al + bl words, up to 264 for two 132-word factors, which is why the long
    // ones are built in the wide record.
    Bignum* r = (al + bl <= qv::BIGNUM_ALLOC_WORDS) ? n[2] : wide.get();
    ASSERT_TRUE(ok(qv::BN_mul(r, n[0], n[1], n.pool())))
        << al << "x" << bl << " " << CASE_NOTE(a, b);
    EXPECT_EQ(toNum(r), want) << al << "x" << bl << " " << CASE_NOTE(a, b);
    // In place the product has to fit n[0], a standard record, so the long products are left out.
    // n[0] is overwritten here, and the next call loads it again.
    if (al + bl <= qv::BIGNUM_ALLOC_WORDS) {
      // r = a: the product is built in a pool number.
      ASSERT_TRUE(ok(qv::BN_mul(n[0], n[0], n[1], n.pool()))) << al << "x" << bl;
      EXPECT_EQ(toNum(n[0]), want) << CASE_NOTE(a, b);
    }
  };
  for (int32_t al = 1; al <= 132; al++) {
    checkMul(al, 1);
    checkMul(al, (al + 1) / 2);
    checkMul(al, al);
    if (al > 1) checkMul(al, al - 1);
  }
  // Karatsuba boundaries: 16 words, lengths one apart, powers of two and not.
  for (int32_t al :
       {15, 16, 17, 24, 31, 32, 33, 48, 63, 64, 65, 66, 67, 100, 127, 128, 129, 131, 132}) {
    for (int32_t d : {-1, 0, 1}) {
      if (al + d >= 1 && al + d <= 132) checkMul(al, al + d);
    }
  }
  for (int32_t len = 1; len <= 131; len++) {
    const Num a = rng.num(len);
    setNum(n[0], a);
    const Num want = expect(Op::Sqr, a, {});
    Bignum* r = (2 * len <= qv::BIGNUM_ALLOC_WORDS) ? n[2] : wide.get();
    ASSERT_TRUE(ok(qv::BN_sqr(r, n[0], n.pool()))) << len << " " << CASE_NOTE(a, a);
    EXPECT_EQ(toNum(r), want) << CASE_NOTE(a, a);
    ASSERT_TRUE(ok(qv::BN_mul(r, n[0], n[0], n.pool())));  // same record: squaring
    EXPECT_EQ(toNum(r), want) << CASE_NOTE(a, a);
  }
}

TEST(BignumDifferential, DivisionAndReduction) {
  Numbers n;
  Rng rng(kSeed + 2);
  WideNumber wide;
  for (int32_t dl = 1; dl <= 130; dl++) {
    // These lengths run from a quotient of at most one word (al = dl) to one longer than the
    // divisor (2 * dl + 1).
    for (int32_t al : {dl, dl + 1, dl + 7, 132, 2 * dl + 1}) {
      if (al > 262) continue;
      const Num a = rng.num(al, true), d = rng.num(dl);
      Bignum* dividend = al <= 132 ? n[0] : wide.get();
      setNum(dividend, a);
      setNum(n[1], d);
      Num wantRem;
      const Num wantQ = expect(Op::Div, a, d, {}, &wantRem);
      // A quotient of al words by dl words has at most al - dl + 1 words and must fit n[2]. The
      // longest cases reach exactly 132: 132 words by 1, and 261 words by 130.
      const bool fits = (al - dl + 1) <= 132;
      if (!fits) continue;
      ASSERT_TRUE(ok(qv::BN_div(n[2], n[3], dividend, n[1], n.pool())))
          << al << "/" << dl << " " << CASE_NOTE(a, d);
      EXPECT_EQ(toNum(n[2]), wantQ) << CASE_NOTE(a, d);
      EXPECT_EQ(toNum(n[3]), wantRem) << CASE_NOTE(a, d);
      // A longer dividend sits in the wide record, and n[0] would then hold a value from an
      // earlier pass. The residue here is non-negative even for a negative a: -7 modulo 3 is 2,
      // where a truncating division leaves -1.
      if (al <= 132) {
        ASSERT_TRUE(ok(qv::BN_nnmod(n[4], n[0], n[1], n.pool())));
        EXPECT_EQ(toNum(n[4]), expect(Op::NnMod, a, {}, d)) << CASE_NOTE(a, d);
      }
    }
  }
  // Quotient digits that need the add-back step: divisors whose second word makes the
  // estimate one too large, from a fixed set of classic cases.
  const char* cases[][2] = {
      {"800000000000000000000003", "200000000000000000000001"},
      {"7FFFFFFF800000010000000000000000", "800000008000000200000005"},
      {"8000000000000000FFFFFFFF00000000", "80000000000000010000000000000000"},
      {"000000010000000000000000000000000000000000000000", "00000001000000000000000000000001"},
      {"FFFFFFFFFFFFFFFFFFFFFFFF", "FFFFFFFF0000000000000001"},
  };
  // In the first pair the top words suggest 0x80000000 / 0x20000000 = 4, but 4 * d ends in 4 and
  // exceeds a by one, so the true quotient is 3.
  for (auto& c : cases) {
    const Num a = hexNum(c[0]), d = hexNum(c[1]);
    setNum(n[0], a);
    setNum(n[1], d);
    Num wantRem;
    const Num wantQ = expect(Op::Div, a, d, {}, &wantRem);
    ASSERT_TRUE(ok(qv::BN_div(n[2], n[3], n[0], n[1], n.pool()))) << CASE_NOTE(a, d);
    EXPECT_EQ(toNum(n[2]), wantQ) << CASE_NOTE(a, d);
    EXPECT_EQ(toNum(n[3]), wantRem) << CASE_NOTE(a, d);
  }
}

TEST(BignumDifferential, ModularProducts) {
  Numbers n;
  Rng rng(kSeed + 3);
  // Factors of 66 words give products of up to 132 words before reduction. The modulus may be
  // even, and a is not reduced first, so it can exceed m.
  for (int32_t ml = 1; ml <= 66; ml++) {
    const Num m = rng.num(ml);
    const Num a = rng.num(ml), b = rng.num(ml > 1 ? ml - 1 : 1);
    setNum(n[0], a);
    setNum(n[1], b);
    setNum(n[2], m);
    ASSERT_TRUE(ok(qv::BN_mod_mul(n[3], n[0], n[1], n[2], n.pool()))) << CASE_NOTE(a, b);
    EXPECT_EQ(toNum(n[3]), expect(Op::ModMul, a, b, m)) << CASE_NOTE(a, b);
    ASSERT_TRUE(ok(qv::BN_mod_sqr(n[3], n[0], n[2], n.pool())));
    EXPECT_EQ(toNum(n[3]), expect(Op::ModSqr, a, {}, m)) << CASE_NOTE(a, a);
  }
}

TEST(BignumDifferential, MontgomeryProducts) {
  Numbers n;
  Rng rng(kSeed + 4);
  qv::MontgomeryCtx mont;
  for (int32_t ml = 1; ml <= 130; ml++) {
    // Montgomery reduction needs a modulus prime to the power of two R, hence an odd one.
    const Num m = rng.odd(ml);
    setNum(n[2], m);
    qv::BN_MONT_CTX_init(&mont);
    ASSERT_TRUE(ok(qv::BN_MONT_CTX_set(&mont, n[2], n.pool()))) << oracle::hex(m);
    Num a = rng.num(ml), b = rng.num(ml);
    // Both factors are brought below m first, the range in which Montgomery products are defined.
    a = expect(Op::NnMod, a, {}, m);
    b = expect(Op::NnMod, b, {}, m);
    // A zero operand arises when m is 1 or divides the drawn value. Skipping it keeps n[4]
    // non-zero after the conversion below, so the final zero check means something.
    if (a.mag.empty() || b.mag.empty()) continue;
    setNum(n[0], a);
    setNum(n[1], b);
    ASSERT_TRUE(ok(qv::BN_mod_mul_montgomery(n[3], n[0], n[1], &mont, n.pool())))
        << CASE_NOTE(a, b);
    EXPECT_EQ(toNum(n[3]), expect(Op::MontMul, a, b, m)) << ml << " " << CASE_NOTE(a, b);
    ASSERT_TRUE(ok(qv::BN_mod_mul_montgomery(n[3], n[0], n[0], &mont, n.pool())));
    EXPECT_EQ(toNum(n[3]), expect(Op::MontMul, a, a, m)) << CASE_NOTE(a, a);
    // Into Montgomery form and back out.
    ASSERT_TRUE(ok(qv::BN_to_montgomery(n[4], n[0], &mont, n.pool())));
    ASSERT_TRUE(ok(qv::BN_from_montgomery(n[5], n[4], &mont, n.pool())));
    EXPECT_EQ(toNum(n[5]), a) << CASE_NOTE(a, a);
    // The conversion back uses up its input: n[4] must be left zero.
    EXPECT_TRUE(qv::BN_is_zero(n[4]));
  }
}

TEST(BignumDifferential, ExponentiationBothPaths) {
  Numbers n;
  Rng rng(kSeed + 5);
  qv::MontgomeryCtx mont;
  std::vector<int32_t> lengths;
  for (int32_t i = 1; i <= 24; i++) lengths.push_back(i);
  for (int32_t i : {31, 32, 33, 47, 64, 65, 96, 128}) lengths.push_back(i);
  for (int32_t ml : lengths) {
    const Num m = rng.odd(ml);
    setNum(n[2], m);
    qv::BN_MONT_CTX_init(&mont);
    ASSERT_TRUE(ok(qv::BN_MONT_CTX_set(&mont, n[2], n.pool())));
    const int32_t rounds = ml <= 32 ? 3 : 1;
    for (int32_t round = 0; round < rounds; round++) {
      // The base can be one word longer than the modulus, and in round 1 it may be negative, so
      // the exponentiation has to reduce it itself. Moduli above 32 words get round 0 only and
      // thus no negative base.
      const Num a = rng.num(static_cast<int32_t>(1 + rng.next() % (ml + 1)), round == 1);
      const Num p = rng.num(static_cast<int32_t>(1 + rng.next() % ml));
      setNum(n[0], a);
      setNum(n[1], p);
      const Num want = expect(Op::ModExp, expect(Op::NnMod, a, {}, m), p, m);
      ASSERT_TRUE(ok(qv::BN_mod_exp_mont(n[3], n[0], n[1], n[2], n.pool(), &mont)))
          << ml << " " << CASE_NOTE(a, p);
      EXPECT_EQ(toNum(n[3]), want) << "sliding " << ml << " " << CASE_NOTE(a, p);
      // The mark on the exponent selects the fixed-window path; base, exponent and expected value
      // stay the same, so both paths must agree.
      n[1]->flags |= qv::BN_FLAG_CONSTTIME;
      ASSERT_TRUE(ok(qv::BN_mod_exp_mont(n[4], n[0], n[1], n[2], n.pool(), &mont)));
      EXPECT_EQ(toNum(n[4]), want) << "fixed " << ml << " " << CASE_NOTE(a, p);
      // Removed so that the mark cannot carry over to the next round's first call, which is meant
      // for the sliding window.
      n[1]->flags &= ~qv::BN_FLAG_CONSTTIME;
    }
  }
}

TEST(BignumDifferential, SimultaneousExponentiation) {
  Numbers n;
  Rng rng(kSeed + 6);
  qv::MontgomeryCtx mont;
  for (int32_t ml : {1, 2, 5, 8, 16, 32, 64}) {
    const Num m = rng.odd(ml);
    setNum(n[0], m);
    qv::BN_MONT_CTX_init(&mont);
    ASSERT_TRUE(ok(qv::BN_MONT_CTX_set(&mont, n[0], n.pool())));
    // At most 8 words, which is 256 bits, even under a 64-word modulus.
    const int32_t pl = ml < 8 ? ml : 8;  // DSA-sized exponents
    const int32_t shorter = pl > 1 ? pl - 1 : 1;
    // Exponent word counts: either one the longer (its windows start first), both alike, or
    // one of them zero.
    const int32_t shapes[][2] = {{pl, shorter}, {shorter, pl}, {pl, pl}, {0, pl}, {pl, 0}};
    for (const auto& shape : shapes) {
      const Num a1 = rng.num(ml), a2 = rng.num(ml);
      // An empty Num loads as a record with top 0, the zero exponent, whose power is 1 modulo m.
      const Num p1 = shape[0] == 0 ? Num{} : rng.num(shape[0]);
      const Num p2 = shape[1] == 0 ? Num{} : rng.num(shape[1]);
      setNum(n[1], a1);
      setNum(n[2], p1);
      setNum(n[3], a2);
      setNum(n[4], p2);
      const Num x1 = expect(Op::ModExp, expect(Op::NnMod, a1, {}, m), p1, m);
      const Num x2 = expect(Op::ModExp, expect(Op::NnMod, a2, {}, m), p2, m);
      // A zero power makes the whole product zero, so the oracle is not asked for it; with m = 1
      // both powers are zero.
      Num want = x1.mag.empty() || x2.mag.empty() ? Num{} : expect(Op::ModMul, x1, x2, m);
      ASSERT_TRUE(
          ok(qv::BN_mod_exp2_mont(n[5], n[1], n[2], n[3], n[4], n[0], n.pool(), &mont)));
      EXPECT_EQ(toNum(n[5]), want) << ml << " " << shape[0] << "/" << shape[1] << " "
                                   << CASE_NOTE(a1, a2);
    }
  }
}

TEST(BignumDifferential, InverseAndGcd) {
  Numbers n;
  Rng rng(kSeed + 7);
  for (int32_t ml = 1; ml <= 100; ml += (ml < 20 ? 1 : 9)) {
    for (int32_t round = 0; round < 4; round++) {
      // Even rounds force an odd modulus, while odd rounds take either parity and so also reach
      // even moduli.
      Num m = round % 2 == 0 ? rng.odd(ml) : rng.num(ml);
      const Num a = rng.num(static_cast<int32_t>(1 + rng.next() % (ml + 1)));
      if (m.mag.size() == 1 && m.mag[0] == 1) continue;
      setNum(n[0], a);
      setNum(n[1], m);
      Num want;
      // The oracle is called directly because a false return is a valid outcome here, as for a = 2
      // and m = 4; expect would report it as a failure.
      const bool exists = oracle::compute(Op::ModInverse, a, {}, m, &want);
      Bignum* got = qv::BN_mod_inverse(n[2], n[0], n[1], n.pool());
      if (exists) {
        ASSERT_NE(got, nullptr) << ml << " m=" << oracle::hex(m) << " " << CASE_NOTE(a, a);
        EXPECT_EQ(toNum(n[2]), want) << ml << " m=" << oracle::hex(m) << " " << CASE_NOTE(a, a);
      } else {
        EXPECT_EQ(got, nullptr) << ml << " m=" << oracle::hex(m) << " " << CASE_NOTE(a, a);
      }
      // The marked operand takes the constant-time path (or Euclid for a composite modulus).
      n[0]->flags |= qv::BN_FLAG_CONSTTIME;
      got = qv::BN_mod_inverse(n[3], n[0], n[1], n.pool());
      n[0]->flags &= ~qv::BN_FLAG_CONSTTIME;
      if (exists) {
        ASSERT_NE(got, nullptr) << "marked " << CASE_NOTE(a, m);
        EXPECT_EQ(toNum(n[3]), want) << "marked " << CASE_NOTE(a, m);
      } else {
        EXPECT_EQ(got, nullptr) << "marked " << CASE_NOTE(a, m);
      }
      // Uses the same records as both inversions, so it also relies on those calls leaving n[0]
      // and n[1] unchanged.
      ASSERT_EQ(qv::BN_gcd(n[4], n[0], n[1], n.pool()), 1);
      EXPECT_EQ(toNum(n[4]), expect(Op::Gcd, a, m)) << CASE_NOTE(a, m);
    }
  }
  // Prime moduli of DSA and RSA sizes through the constant-time inverse.
  for (int bits : {160, 256, 1024, 2048}) {
    const Num p = oracle::randomPrime(bits);
    // One word shorter than the prime and never zero, so a lies between 0 and p and its inverse
    // must exist; for 160 bits that is 4 words against 5.
    const Num a = rng.num(bits / 32 - 1);
    setNum(n[0], a);
    setNum(n[1], p);
    n[0]->flags |= qv::BN_FLAG_CONSTTIME;
    ASSERT_NE(qv::BN_mod_inverse(n[2], n[0], n[1], n.pool()), nullptr) << CASE_NOTE(a, p);
    n[0]->flags &= ~qv::BN_FLAG_CONSTTIME;
    EXPECT_EQ(toNum(n[2]), expect(Op::ModInverse, a, {}, p)) << CASE_NOTE(a, p);
  }
}

}  // namespace
