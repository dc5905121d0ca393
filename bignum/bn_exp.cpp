// Sliding-window Montgomery exponentiation, the word-base variant and the two-base product.
// These paths branch on the exponent's bits: secret exponents take the fixed-window path.
#include "bignum/bn_internal.h"

namespace qv {

namespace {

// Raises numbers to powers modulo an odd number, scanning exponent bits from the top with the
// running result in Montgomery form. One routine multiplies in table powers for odd windows of the
// exponent, one gathers a small base's factors in a plain word, and one runs two exponents over a
// single chain of squarings. After its checks each sets up a MontLimbs record, opens a pool frame
// and from there leaves through one exit that wipes the record and ends the frame.
constexpr int32_t MAX_EXPONENT_BITS = BIGNUM_ALLOC_WORDS * 32;

// Positions outside the stored words read as zero.
[[nodiscard]] inline bool bitSet(const Bignum* p, int32_t i) noexcept {
  return i >= 0 && i < p->top * 32 && ((bnW(p)[i / 32] >> (i % 32)) & 1u) != 0;
}

// The odd powers a, a^3, ..., a^(2^w - 1) in Montgomery form, one pool number each.
struct OddPowers {
  // entry[i] holds a^(2i + 1), so an odd value v is found at v >> 1: a^5 is entry[2]. The longest
  // window, 6, needs 2^5 = 32 entries.
  uint64_t* entry[32];
  int32_t count;
};

// The entries come from the caller's open pool frame and stay usable until the caller ends it.
// scratch holds rr first and the square of the base afterwards, so it must not be one of the
// entries.
bool buildOddPowers(OddPowers* powers, const Bignum* base, int32_t window, MontLimbs* ml,
                    const MontgomeryCtx* mont, BignumCtx* ctx, uint64_t* scratch) noexcept {
  powers->count = 1 << (window - 1);
  for (int32_t i = 0; i < powers->count; i++) {
    Bignum* bn = BN_CTX_get(ctx);
    if (bn == nullptr) return false;
    powers->entry[i] = bnLimbView(bn);
  }
  uint64_t* v0 = powers->entry[0];
  bnLoadLimbs(v0, base, ml->limbs);
  bnLoadLimbs(scratch, &mont->rr, ml->limbs);
  // The product with rr, divided by R, leaves base * R mod N, the form the later products expect.
  bnMontMul(v0, v0, scratch, ml);
  if (powers->count > 1) {
    bnMontSqr(scratch, v0, ml);  // a^2
    for (int32_t i = 1; i < powers->count; i++) {
      bnMontMul(powers->entry[i], powers->entry[i - 1], scratch, ml);
    }
  }
  return true;
}

// The odd window starting at bit i (set): its value and its lowest bit position.
void findWindow(const Bignum* p, int32_t i, int32_t window, int32_t* value, int32_t* low) noexcept {
  int32_t start = i - window + 1;
  if (start < 0) start = 0;
  // Low zero bits are left out so that the value is odd and has a table entry: p = 12, i = 3 and
  // window 3 move start from 1 to 2, giving value 3 and low 2. Bit i is set, so the search ends
  // there at the latest.
  for (int32_t k = 0; k < window && !bitSet(p, start); k++) start++;
  int32_t v = 0;
  for (int32_t k = i; k >= start; k--) v = (v << 1) | (bitSet(p, k) ? 1 : 0);
  *value = v;
  *low = start;
}

// Reduced base: a copy, or a mod m when a is negative or not below m.
bool reduceBase(Bignum* out, const Bignum* a, const Bignum* m, BignumCtx* ctx) noexcept {
  if (a->negative != FALSE_WORD || BN_ucmp(a, m) >= 0 || a->top > m->top) {
    // BN_nnmod refuses a non-negative zero, so zero is answered here.
    if (BN_is_zero(a)) return BN_set_word(out, 0) == TRUE_WORD;
    return BN_nnmod(out, a, m, ctx) == TRUE_WORD;
  }
  return BN_copy(out, a) != nullptr;
}

// m must already have passed sanityCheckBignum, since BN_is_odd reads it before bnMontMatches
// checks it. Montgomery reduction needs an inverse of the modulus modulo a power of two, which an
// even modulus lacks.
[[nodiscard]] bool expOperandsOK(const Bignum* r, const Bignum* p, const Bignum* m,
                                 const BignumCtx* ctx, const MontgomeryCtx* mont) noexcept {
  return sanityCheckBignum(r) && !bnIsStatic(r) && sanityCheckBignum(p) &&
         p->negative == FALSE_WORD && sanityCheckBNCTX(ctx) && BN_is_odd(m) &&
         bnMontMatches(mont, m);
}

}  // namespace

int32_t BN_mod_exp_mont(Bignum* r, const Bignum* a, const Bignum* p, const Bignum* m,
                        BignumCtx* ctx, const MontgomeryCtx* mont) noexcept {
  if (!sanityCheckBignum(a) || !sanityCheckBignum(p) || !sanityCheckBignum(m)) return FALSE_WORD;
  // Decided before the window code, which branches on the exponent's bits.
  if ((p->flags & BN_FLAG_CONSTTIME) != 0) return bnModExpConstTime(r, a, p, m, ctx, mont);
  if (!expOperandsOK(r, p, m, ctx, mont) || r == m || r == p) return FALSE_WORD;
  // x^0 is 1, which is 0 modulo 1.
  if (BN_is_zero(p)) return BN_set_word(r, BN_cmp_word(m, 1) == 0 ? 0 : 1);
  const int32_t bits = BN_num_bits(p);
  if (bits <= 0 || bits > MAX_EXPONENT_BITS) return FALSE_WORD;

  MontLimbs ml;
  if (!bnMontLimbsSet(&ml, mont)) return FALSE_WORD;
  BN_CTX_start(ctx);
  Bignum* base = BN_CTX_get(ctx);
  Bignum* accNum = BN_CTX_get(ctx);
  Bignum* scratchNum = BN_CTX_get(ctx);
  bool ok =
      base != nullptr && accNum != nullptr && scratchNum != nullptr && reduceBase(base, a, m, ctx);
  bool zeroBase = ok && BN_is_zero(base);
  OddPowers powers;
  const int32_t window = bnSlidingWindowBits(bits);
  if (ok && !zeroBase) {
    ok = buildOddPowers(&powers, base, window, &ml, mont, ctx, bnLimbView(scratchNum));
  }
  if (ok && !zeroBase) {
    uint64_t* acc = bnLimbView(accNum);
    bool accIsOne = true;
    int32_t i = bits - 1;
    // Each pass lowers i by at least one, so guard is only a cap; the i < 0 test afterwards turns
    // an early stop into a failure.
    for (int32_t guard = 0; i >= 0 && guard <= MAX_EXPONENT_BITS; guard++) {
      if (!bitSet(p, i)) {
        if (!accIsOne) bnMontSqr(acc, acc, &ml);
        i--;
        continue;
      }
      int32_t value = 0, low = 0;
      findWindow(p, i, window, &value, &low);
      if (accIsOne) {
        std::memcpy(acc, powers.entry[value >> 1], static_cast<size_t>(ml.limbs) * 8);
        accIsOne = false;
      } else {
        // One squaring per bit of the window makes room for its value. With p = 44 and a window of
        // 3, the windows 101 and 1 and then two zero bits give a^5, a^11, a^22 and a^44.
        for (int32_t k = low; k <= i; k++) bnMontSqr(acc, acc, &ml);
        bnMontMul(acc, acc, powers.entry[value >> 1], &ml);
      }
      i = low - 1;
    }
    ok = i < 0 && bnMontResult(r, acc, bnLimbView(scratchNum), &ml);
  }
  // Zero to a positive power is zero; p = 0 has already returned.
  if (ok && zeroBase) ok = BN_set_word(r, 0) == TRUE_WORD;
  bnWipe(&ml, sizeof(ml));
  BN_CTX_end(ctx);
  return bnResult(ok && sanityCheckBignum(r));
}

int32_t BN_mod_exp_mont_word(Bignum* r, uint32_t w, const Bignum* p, const Bignum* m,
                             BignumCtx* ctx, const MontgomeryCtx* mont) noexcept {
  if (!sanityCheckBignum(p) || !sanityCheckBignum(m) || (p->flags & BN_FLAG_CONSTTIME) != 0)
    return FALSE_WORD;
  if (!expOperandsOK(r, p, m, ctx, mont) || r == m || r == p) return FALSE_WORD;
  // A normalised modulus of two or more words is above any 32-bit w, so only a one-word modulus
  // calls for a reduction.
  if (m->top == 1) w %= bnW(m)[0];
  if (BN_is_zero(p)) return BN_set_word(r, BN_cmp_word(m, 1) == 0 ? 0 : 1);
  if (w == 0) return BN_set_word(r, 0);
  const int32_t bits = BN_num_bits(p);
  if (bits <= 0 || bits > MAX_EXPONENT_BITS) return FALSE_WORD;

  MontLimbs ml;
  if (!bnMontLimbsSet(&ml, mont)) return FALSE_WORD;
  BN_CTX_start(ctx);
  Bignum* acc = BN_CTX_get(ctx);
  Bignum* limbsNum = BN_CTX_get(ctx);
  Bignum* scratchNum = BN_CTX_get(ctx);
  bool ok = acc != nullptr && limbsNum != nullptr && scratchNum != nullptr;
  // The Montgomery value stays in limbs between folds; wAcc is a plain word factor still to
  // be multiplied in, by one word product and one division when it would overflow.
  uint64_t* accLimbs = ok ? bnLimbView(limbsNum) : nullptr;
  // The running result is accLimbs times wAcc. Starting from one and w accounts for the exponent's
  // top bit, so the loop begins at bits - 2.
  if (ok) bnMontOne(accLimbs, &ml, mont);
  uint64_t wAcc = w;
  // A Montgomery value xR times the word w is (xw)R, so the reduced product is still in Montgomery
  // form. The lambda leaves wAcc unchanged; the loop must reset it after a fold.
  auto foldWord = [&]() -> bool {
    if (wAcc == 1) return true;
    if (!bnStoreLimbs(acc, accLimbs, ml.limbs)) return false;
    if (BN_is_zero(acc)) return true;
    if (BN_mul_word(acc, static_cast<uint32_t>(wAcc)) != TRUE_WORD ||
        BN_div(nullptr, acc, acc, m, ctx) != TRUE_WORD)
      return false;
    bnLoadLimbs(accLimbs, acc, ml.limbs);
    return true;
  };
  for (int32_t b = bits - 2; ok && b >= 0; b--) {
    // A word whose square would pass 32 bits must be folded before bnMontSqr below, so that it is
    // squared along with the limbs. With w = 3, p = 5 and a large modulus, wAcc goes 3, 9, 81, 243
    // and the limbs stay at one until the last fold.
    if (wAcc * wAcc > 0xFFFFFFFFu) {
      ok = foldWord();
      wAcc = 1;
    } else {
      wAcc *= wAcc;
    }
    bnMontSqr(accLimbs, accLimbs, &ml);
    if (ok && bitSet(p, b)) {
      // The limbs are already squared here, so the fold takes in the old word and w carries on
      // alone as the pending factor.
      if (wAcc * w > 0xFFFFFFFFu) {
        ok = foldWord();
        wAcc = w;
      } else {
        wAcc *= w;
      }
    }
  }
  if (ok) ok = foldWord() && bnMontResult(r, accLimbs, bnLimbView(scratchNum), &ml);
  bnWipe(&ml, sizeof(ml));
  BN_CTX_end(ctx);
  return bnResult(ok && sanityCheckBignum(r));
}

// r may be a1 or a2, since both bases go into pool numbers before the result is stored, but it
// must not be m or an exponent.
int32_t BN_mod_exp2_mont(Bignum* r, const Bignum* a1, const Bignum* p1, const Bignum* a2,
                         const Bignum* p2, const Bignum* m, BignumCtx* ctx,
                         const MontgomeryCtx* mont) noexcept {
  if (!sanityCheckBignum(a1) || !sanityCheckBignum(a2) || !sanityCheckBignum(p2) ||
      !sanityCheckBignum(m) || p2->negative != FALSE_WORD)
    return FALSE_WORD;
  if (!expOperandsOK(r, p1, m, ctx, mont) || r == m || r == p1 || r == p2) return FALSE_WORD;
  const int32_t bits1 = BN_num_bits(p1);
  const int32_t bits2 = BN_num_bits(p2);
  if (bits1 < 0 || bits2 < 0 || bits1 > MAX_EXPONENT_BITS || bits2 > MAX_EXPONENT_BITS)
    return FALSE_WORD;
  if (bits1 == 0 && bits2 == 0) return BN_set_word(r, 1);

  MontLimbs ml;
  if (!bnMontLimbsSet(&ml, mont)) return FALSE_WORD;
  BN_CTX_start(ctx);
  Bignum* base1 = BN_CTX_get(ctx);
  Bignum* base2 = BN_CTX_get(ctx);
  Bignum* accNum = BN_CTX_get(ctx);
  Bignum* scratchNum = BN_CTX_get(ctx);
  bool ok = base1 != nullptr && base2 != nullptr && accNum != nullptr && scratchNum != nullptr &&
            reduceBase(base1, a1, m, ctx) && reduceBase(base2, a2, m, ctx);
  const bool zeroBase = ok && (BN_is_zero(base1) || BN_is_zero(base2));
  const int32_t window1 = bnSlidingWindowBits(bits1);
  const int32_t window2 = bnSlidingWindowBits(bits2);
  OddPowers powers1, powers2;
  if (ok && !zeroBase) {
    // scratchNum can serve both tables because the first is finished before the second is begun.
    ok = buildOddPowers(&powers1, base1, window1, &ml, mont, ctx, bnLimbView(scratchNum)) &&
         buildOddPowers(&powers2, base2, window2, &ml, mont, ctx, bnLimbView(scratchNum));
  }
  if (ok && !zeroBase) {
    uint64_t* acc = bnLimbView(accNum);
    // Until the first window is taken the accumulator is one: no squaring, and the first
    // product is a copy.
    bool accIsOne = true;
    const auto multiply = [&](const uint64_t* power) {
      if (accIsOne) {
        std::memcpy(acc, power, static_cast<size_t>(ml.limbs) * 8);
        accIsOne = false;
      } else {
        bnMontMul(acc, acc, power, &ml);
      }
    };
    // A nonzero value marks an open window whose power is still due at its low bit. Window values
    // are odd, so zero can stand for none.
    int32_t value1 = 0, low1 = 0, value2 = 0, low2 = 0;
    const int32_t bits = bits1 > bits2 ? bits1 : bits2;
    for (int32_t b = bits - 1; b >= 0; b--) {
      // One squaring per bit serves both exponents. For p1 = 5 and p2 = 3, with one-bit windows,
      // acc goes from a1 to a1^2 * a2 and then to a1^5 * a2^3.
      if (!accIsOne) bnMontSqr(acc, acc, &ml);
      // No new window is sought while one is open, or its bits would count twice.
      if (value1 == 0 && bitSet(p1, b)) findWindow(p1, b, window1, &value1, &low1);
      if (value2 == 0 && bitSet(p2, b)) findWindow(p2, b, window2, &value2, &low2);
      // Multiplying at the low bit leaves low1 squarings to come, which raise the exponent's share
      // to value1 * 2^low1.
      if (value1 != 0 && b == low1) {
        multiply(powers1.entry[value1 >> 1]);
        value1 = 0;
      }
      if (value2 != 0 && b == low2) {
        multiply(powers2.entry[value2 >> 1]);
        value2 = 0;
      }
    }
    if (accIsOne) bnMontOne(acc, &ml, mont);
    ok = bnMontResult(r, acc, bnLimbView(scratchNum), &ml);
  }
  if (ok && zeroBase) ok = BN_set_word(r, 0) == TRUE_WORD;
  bnWipe(&ml, sizeof(ml));
  BN_CTX_end(ctx);
  return bnResult(ok && sanityCheckBignum(r));
}

}  // namespace qv
