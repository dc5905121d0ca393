// Montgomery set-up, multiplication, conversion in and reduction out.
#include "bignum/bn_internal.h"

namespace qv {

namespace {

// Zero is refused, while a value equal to n passes: the product is then at most n * n, still below
// n * R.
[[nodiscard]] bool operandBelowModulus(const Bignum* a, const Bignum* n) noexcept {
  return sanityCheckBignum(a) && !BN_is_zero(a) && a->negative == FALSE_WORD && a->top <= n->top &&
         BN_ucmp(a, n) <= 0;
}

}  // namespace

int32_t BN_MONT_CTX_set(MontgomeryCtx* mont, const Bignum* n, BignumCtx* ctx) noexcept {
  if (mont == nullptr || !sanityCheckBNMontCTX(mont) || !sanityCheckBignum(n) ||
      !sanityCheckBNCTX(ctx))
    return FALSE_WORD;
  // An even modulus has no inverse modulo 2^32. The context's own n is refused because mont is
  // reinitialised before n's words are copied.
  if (BN_is_zero(n) || n->negative != FALSE_WORD || !BN_is_odd(n) || &mont->n == n)
    return FALSE_WORD;
  if (!BN_is_zero(&mont->n) && BN_ucmp(&mont->n, n) == 0) return FALSE_WORD;
  const int32_t nBits = BN_num_bits(n);
  if (nBits <= 0) return FALSE_WORD;
  const int32_t words = (nBits + 31) / 32;
  if (words > BIGNUM_ALLOC_WORDS - 1) return FALSE_WORD;

  // Carried across the init, so the caller's flags survive it.
  const int32_t flags = mont->flags;
  BN_MONT_CTX_init(mont);
  mont->flags = flags;
  if (!bnStoreWords(&mont->n, bnW(n), words)) return FALSE_WORD;

  // -N^-1 mod 2^32 by Newton's iteration: each step doubles the bits of the inverse.
  const uint32_t n0 = bnW(n)[0];
  uint32_t inverse = n0;  // correct to 3 bits for any odd n0
  // The square of an odd number is 1 mod 8, so n0 starts as its own inverse to 3 bits; four steps
  // give 6, 12, 24, then 48 bits, and three would stop short of 32. For n0 = 3 the first step
  // gives 3 * (2 - 9) = -21, and 3 * -21 = -63 is 1 mod 64.
  for (int32_t i = 0; i < 4; i++) inverse *= 2 - n0 * inverse;
  mont->negInverse = 0u - inverse;

  // R^2 mod N with R = 2^(32w), by one division.
  BN_CTX_start(ctx);
  // R^2 is bit 64 * words alone, one word more than twice the modulus: 64 words set bit 4096, in
  // word 129.
  Bignum* rSquared = BN_CTX_get_ext(ctx, BIGNUM_EXT_MONT);
  bool ok = rSquared != nullptr && BN_set_bit(rSquared, 64 * words) == TRUE_WORD &&
            BN_div(nullptr, &mont->rr, rSquared, &mont->n, ctx) == TRUE_WORD;
  BN_CTX_end_ext(ctx, BIGNUM_EXT_MONT);
  if (!ok || n0 * inverse != 1u) {
    BN_MONT_CTX_free(mont);
    return FALSE_WORD;
  }
  return bnResult(sanityCheckBNMontCTX(mont));
}

int32_t BN_mod_mul_montgomery(Bignum* r, const Bignum* a, const Bignum* b,
                              const MontgomeryCtx* mont, BignumCtx* ctx) noexcept {
  if (!sanityCheckBignum(r) || bnIsStatic(r) || mont == nullptr || !sanityCheckBNMontCTX(mont) ||
      !sanityCheckBNCTX(ctx) || BN_is_zero(&mont->n))
    return FALSE_WORD;
  if (!operandBelowModulus(a, &mont->n) || !operandBelowModulus(b, &mont->n)) return FALSE_WORD;
  MontLimbs ml;
  bool ok = bnMontLimbsSet(&ml, mont);
  if (ok) {
    uint64_t x[BN_MONT_MAX_LIMBS + 1], y[BN_MONT_MAX_LIMBS + 1];
    bnLoadLimbs(x, a, ml.limbs);
    bnLoadLimbs(y, b, ml.limbs);
    // Compares addresses, not values; equal numbers in two objects take the general product. Both
    // operands are already in local arrays, so r may be a or b.
    if (a == b) {
      bnMontSqr(x, x, &ml);
    } else {
      bnMontMul(x, x, y, &ml);
    }
    ok = bnStoreLimbs(r, x, ml.limbs);
    bnWipe(x, sizeof(x));
    bnWipe(y, sizeof(y));
  }
  bnWipe(&ml, sizeof(ml));
  return bnResult(ok && sanityCheckBignum(r));
}

int32_t BN_to_montgomery(Bignum* r, const Bignum* a, const MontgomeryCtx* mont,
                         BignumCtx* ctx) noexcept {
  if (mont == nullptr || !sanityCheckBNMontCTX(mont)) return FALSE_WORD;
  // Multiplying by R^2 and dividing by R leaves a * R mod n. As a toy case, n = 7 and R = 16 give
  // R^2 = 4 and 1/R = 4, so 3 becomes 3 * 4 * 4 = 6 mod 7, the same as 3 * 16.
  return BN_mod_mul_montgomery(r, a, &mont->rr, mont, ctx);
}

// Computes t / R mod n and consumes t: past the argument checks it is cleared on success and
// failure alike, hence r must be another object.
int32_t BN_from_montgomery(Bignum* r, Bignum* t, const MontgomeryCtx* mont,
                           BignumCtx* ctx) noexcept {
  if (r == t || !sanityCheckBignum(r) || bnIsStatic(r) || !sanityCheckBignum(t) || bnIsStatic(t) ||
      mont == nullptr || !sanityCheckBNMontCTX(mont) || !sanityCheckBNCTX(ctx))
    return FALSE_WORD;
  if (BN_is_zero(t) || t->negative != FALSE_WORD || BN_is_zero(&mont->n)) return FALSE_WORD;
  MontLimbs ml;
  bool ok = bnMontLimbsSet(&ml, mont) && t->top <= 2 * ml.words;
  if (ok) {
    uint64_t x[BN_MONT_MAX_LIMBS + 1];
    bnLoadLimbs(ml.t, t, 2 * ml.limbs);
    bnMontReduce(x, &ml);
    ok = bnStoreLimbs(r, x, ml.limbs);
    bnWipe(x, sizeof(x));
    // Only t < N*R reduces below N; anything else was not a valid input.
    if (ok && BN_ucmp(r, &mont->n) >= 0) {
      BN_clear(r);
      ok = false;
    }
  }
  bnWipe(&ml, sizeof(ml));
  BN_clear(t);
  return bnResult(ok && sanityCheckBignum(r));
}

}  // namespace qv
