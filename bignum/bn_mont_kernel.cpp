// Montgomery multiplication on 64-bit limbs. Every loop runs over the modulus's limb count
// and nothing branches on a value, so the timing depends only on the modulus length.
#include "bignum/bn_internal.h"

namespace qv {

namespace {

constexpr uint64_t LOW_WORD = 0xFFFFFFFFu;

}  // namespace

void bnLoadLimbs(uint64_t* dst, const Bignum* a, int32_t limbs) noexcept {
  const uint32_t* w = bnW(a);
  const int32_t top = a->top;
  for (int32_t i = 0; i < limbs; i++) {
    const uint64_t lo = (2 * i < top) ? w[2 * i] : 0;
    const uint64_t hi = (2 * i + 1 < top) ? w[2 * i + 1] : 0;
    dst[i] = lo | (hi << 32);
  }
}

bool bnStoreLimbs(Bignum* r, const uint64_t* src, int32_t limbs) noexcept {
  uint32_t words[2 * BN_MONT_MAX_LIMBS];
  if (limbs < 0 || limbs > BN_MONT_MAX_LIMBS) return false;
  for (int32_t i = 0; i < limbs; i++) {
    words[2 * i] = static_cast<uint32_t>(src[i]);
    words[2 * i + 1] = static_cast<uint32_t>(src[i] >> 32);
  }
  const bool ok = bnStoreWords(r, words, 2 * limbs);
  bnWipe(words, sizeof(words));
  return ok;
}

bool bnMontLimbsSet(MontLimbs* ml, const MontgomeryCtx* mont) noexcept {
  const int32_t words = mont->n.top;
  if (words < 1 || words > BIGNUM_ALLOC_WORDS || (mont->n.words[0] & 1) == 0) return false;
  ml->words = words;
  ml->limbs = (words + 1) / 2;
  bnLoadLimbs(ml->n, &mont->n, ml->limbs);
  ml->n[ml->limbs] = 0;
  // negInverse is -N^-1 mod 2^32; one Newton step doubles the precision to 64 bits.
  uint64_t x = static_cast<uint32_t>(0u - mont->negInverse);
  x *= 2 - ml->n[0] * x;
  ml->n0 = 0 - x;
  return (ml->n[0] * ml->n0) == ~uint64_t{0};
}

namespace {

// r = v - N when v (L limbs plus the overflow bit, below 2N) is at least N, else v; both are
// computed and one is kept through a mask.
template <int32_t FIXED>
void finalSubtract(uint64_t* r, const uint64_t* v, uint64_t overflow, MontLimbs* ml) noexcept {
  const int32_t L = FIXED != 0 ? FIXED : ml->limbs;
  const uint64_t* n = ml->n;
  uint64_t borrow = 0;
  uint64_t* d = ml->d;
  for (int32_t k = 0; k < L; k++) {
    const u128 diff = static_cast<u128>(v[k]) - n[k] - borrow;
    d[k] = static_cast<uint64_t>(diff);
    borrow = static_cast<uint64_t>(diff >> 64) & 1;
  }
  // Keep the difference unless it borrowed past the overflow bit.
  const uint64_t keepDiff = 0 - (overflow | (borrow ^ 1));
  for (int32_t k = 0; k < L; k++) r[k] = (d[k] & keepDiff) | (v[k] & ~keepDiff);
}

// acc (three words, c2 on top) += x * y.
inline void multiplyAccumulate(u128* acc, uint64_t* c2, uint64_t x, uint64_t y) noexcept {
  const u128 p = static_cast<u128>(x) * y;
  *c2 += __builtin_add_overflow(*acc, p, acc) ? 1 : 0;
}

// a*b/2^(64L) mod N by product scanning with the reduction folded in: column k sums every
// a[i]*b[k-i] and m[i]*n[k-i], and the column's own m clears its low limb. The running sum
// lives in three words, so no carry chain runs along a row.
template <int32_t FIXED>
void montMulColumns(uint64_t* r, const uint64_t* a, const uint64_t* b, MontLimbs* ml) noexcept {
  const int32_t L = FIXED != 0 ? FIXED : ml->limbs;
  const uint64_t* n = ml->n;
  uint64_t* m = ml->t;        // the reduction multipliers
  uint64_t* out = ml->t + L;  // the reduced value
  u128 acc = 0;
  uint64_t c2 = 0;
  for (int32_t k = 0; k < L; k++) {
    for (int32_t i = 0; i < k; i++) {
      multiplyAccumulate(&acc, &c2, a[i], b[k - i]);
      multiplyAccumulate(&acc, &c2, m[i], n[k - i]);
    }
    multiplyAccumulate(&acc, &c2, a[k], b[0]);
    m[k] = static_cast<uint64_t>(acc) * ml->n0;
    multiplyAccumulate(&acc, &c2, m[k], n[0]);
    acc = (acc >> 64) | (static_cast<u128>(c2) << 64);
    c2 = 0;
  }
  for (int32_t k = L; k < 2 * L - 1; k++) {
    for (int32_t i = k - L + 1; i < L; i++) {
      multiplyAccumulate(&acc, &c2, a[i], b[k - i]);
      multiplyAccumulate(&acc, &c2, m[i], n[k - i]);
    }
    out[k - L] = static_cast<uint64_t>(acc);
    acc = (acc >> 64) | (static_cast<u128>(c2) << 64);
    c2 = 0;
  }
  out[L - 1] = static_cast<uint64_t>(acc);
  finalSubtract<FIXED>(r, out, static_cast<uint64_t>(acc >> 64), ml);
}

// Column k of a square: twice the products a[i]*a[k-i] with i < k-i (i from `first`), plus the
// square of a[k/2] when k is even.
inline void addSquareColumn(u128* acc, uint64_t* c2, const uint64_t* a, int32_t k,
                            int32_t first) noexcept {
  u128 cross = 0;
  uint64_t crossTop = 0;
  for (int32_t i = first; i < k - i; i++) multiplyAccumulate(&cross, &crossTop, a[i], a[k - i]);
  crossTop = (crossTop << 1) | static_cast<uint64_t>(cross >> 127);
  cross <<= 1;
  *c2 += crossTop + (__builtin_add_overflow(*acc, cross, acc) ? 1 : 0);
  if ((k & 1) == 0) multiplyAccumulate(acc, c2, a[k / 2], a[k / 2]);
}

// The square by columns: a quarter fewer products than montMulColumns(a, a).
template <int32_t FIXED>
void montSqrColumns(uint64_t* r, const uint64_t* a, MontLimbs* ml) noexcept {
  const int32_t L = FIXED != 0 ? FIXED : ml->limbs;
  const uint64_t* n = ml->n;
  uint64_t* m = ml->t;
  uint64_t* out = ml->t + L;
  u128 acc = 0;
  uint64_t c2 = 0;
  for (int32_t k = 0; k < L; k++) {
    addSquareColumn(&acc, &c2, a, k, 0);
    for (int32_t i = 0; i < k; i++) multiplyAccumulate(&acc, &c2, m[i], n[k - i]);
    m[k] = static_cast<uint64_t>(acc) * ml->n0;
    multiplyAccumulate(&acc, &c2, m[k], n[0]);
    acc = (acc >> 64) | (static_cast<u128>(c2) << 64);
    c2 = 0;
  }
  for (int32_t k = L; k < 2 * L - 1; k++) {
    addSquareColumn(&acc, &c2, a, k, k - L + 1);
    for (int32_t i = k - L + 1; i < L; i++) multiplyAccumulate(&acc, &c2, m[i], n[k - i]);
    out[k - L] = static_cast<uint64_t>(acc);
    acc = (acc >> 64) | (static_cast<u128>(c2) << 64);
    c2 = 0;
  }
  out[L - 1] = static_cast<uint64_t>(acc);
  finalSubtract<FIXED>(r, out, static_cast<uint64_t>(acc >> 64), ml);
}

void montReduce(uint64_t* r, MontLimbs* ml) noexcept {
  const int32_t L = ml->limbs;
  const bool oddWords = (ml->words & 1) != 0;
  uint64_t* t = ml->t;
  const uint64_t* n = ml->n;
  uint64_t extra = 0;
  for (int32_t i = 0; i < L; i++) {
    uint64_t m = t[i] * ml->n0;
    // With an odd word count R is 2^(64L - 32): the last step clears only 32 bits.
    if (oddWords && i == L - 1) m &= LOW_WORD;
    uint64_t carry = 0;
    for (int32_t j = 0; j < L; j++) {
      const u128 p = static_cast<u128>(m) * n[j] + t[i + j] + carry;
      t[i + j] = static_cast<uint64_t>(p);
      carry = static_cast<uint64_t>(p >> 64);
    }
    const u128 s = static_cast<u128>(t[i + L]) + carry + extra;
    t[i + L] = static_cast<uint64_t>(s);
    extra = static_cast<uint64_t>(s >> 64);
  }
  // The reduced value is below 2N; take it out of t, then subtract N once without branching.
  uint64_t overflow = 0;
  uint64_t* res = t;  // the low limbs are no longer needed
  if (oddWords) {
    // Below 2N < 2^(64L - 31): nothing of it lies in the final carry.
    for (int32_t k = 0; k < L; k++) res[k] = (t[L - 1 + k] >> 32) | (t[L + k] << 32);
  } else {
    for (int32_t k = 0; k < L; k++) res[k] = t[L + k];
    overflow = extra;
  }
  finalSubtract<0>(r, res, overflow, ml);
}

// b * 2^32 into ml->s: with an odd word count R is 2^(64L - 32), and a product with the
// shifted operand reduced by 2^(64L) is exactly a*b/R. b < R, so the shift fits L limbs.
void shiftOneWord(MontLimbs* ml, const uint64_t* b) noexcept {
  const int32_t L = ml->limbs;
  for (int32_t i = L - 1; i > 0; i--) ml->s[i] = (b[i] << 32) | (b[i - 1] >> 32);
  ml->s[0] = b[0] << 32;
}

}  // namespace

void bnMontReduce(uint64_t* r, MontLimbs* ml) noexcept { montReduce(r, ml); }

// Common modulus sizes get loops of fixed length, which the compiler unrolls.
void bnMontMul(uint64_t* r, const uint64_t* a, const uint64_t* b, MontLimbs* ml) noexcept {
  if ((ml->words & 1) != 0) {
    shiftOneWord(ml, b);
    b = ml->s;
  }
  switch (ml->limbs) {
    case 8:
      return montMulColumns<8>(r, a, b, ml);
    case 16:
      return montMulColumns<16>(r, a, b, ml);
    case 32:
      return montMulColumns<32>(r, a, b, ml);
    case 64:
      return montMulColumns<64>(r, a, b, ml);
    default:
      return montMulColumns<0>(r, a, b, ml);
  }
}

void bnMontSqr(uint64_t* r, const uint64_t* a, MontLimbs* ml) noexcept {
  if ((ml->words & 1) != 0) return bnMontMul(r, a, a, ml);
  switch (ml->limbs) {
    case 8:
      return montSqrColumns<8>(r, a, ml);
    case 16:
      return montSqrColumns<16>(r, a, ml);
    case 32:
      return montSqrColumns<32>(r, a, ml);
    case 64:
      return montSqrColumns<64>(r, a, ml);
    default:
      return montSqrColumns<0>(r, a, ml);
  }
}

}  // namespace qv
