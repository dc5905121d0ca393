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

// acc (three words, top on top) += x * y; the carry is added, never tested.
inline void multiplyAccumulate(u128* acc, uint64_t* top, uint64_t x, uint64_t y) noexcept {
  const u128 product = static_cast<u128>(x) * y;
  *top += static_cast<uint64_t>(__builtin_add_overflow(*acc, product, acc));
}

// acc += (sumTop, sum).
inline void addInto(u128* acc, uint64_t* top, u128 sum, uint64_t sumTop) noexcept {
  *top += sumTop + static_cast<uint64_t>(__builtin_add_overflow(*acc, sum, acc));
}

// The low word of acc leaves the column; the other two move down.
inline void nextColumn(u128* acc, uint64_t* top) noexcept {
  *acc = (*acc >> 64) | (static_cast<u128>(*top) << 64);
  *top = 0;
}

// r = t - n when t (L limbs plus a top limb of 0 or 1, below 2n) is at least n, else t; both
// are computed and one is kept through a mask. r may be t.
template <int32_t FIXED>
void subtractOnce(uint64_t* r, const uint64_t* t, uint64_t top, const uint64_t* n, int32_t limbs,
                  uint64_t* d) noexcept {
  const int32_t L = FIXED != 0 ? FIXED : limbs;
  uint64_t borrow = 0;
  for (int32_t i = 0; i < L; i++) {
    const u128 difference = static_cast<u128>(t[i]) - n[i] - borrow;
    d[i] = static_cast<uint64_t>(difference);
    borrow = static_cast<uint64_t>(difference >> 64) & 1;
  }
  // t >= n exactly when the top limb covers the borrow.
  const uint64_t keepT = 0 - (borrow & ~top & 1);
  for (int32_t i = 0; i < L; i++) r[i] = (t[i] & keepT) | (d[i] & ~keepT);
}

// a * b / 2^(64L) mod n by product scanning with the reduction folded into each column: column
// k sums every a[i] * b[k - i] and q[i] * n[k - i], and the column's own q clears its low limb.
// The running sum lives in three words, so no carry chain runs along a row; two sums per
// column let two chains run side by side. The loops unroll partly: fully unrolled, the code
// outgrows what pays at 32 limbs.
// The reduced value (below 2n) goes to work + L with its top limb returned; the work area is
// apart from the operands, which lets the compiler keep them in registers across the stores.
template <int32_t FIXED>
uint64_t montMulColumns(const uint64_t* __restrict a, const uint64_t* __restrict b,
                        const uint64_t* __restrict n, uint64_t n0, int32_t limbs,
                        uint64_t* __restrict work) noexcept {
  const int32_t L = FIXED != 0 ? FIXED : limbs;
  uint64_t* q = work;        // the reduction multipliers
  uint64_t* out = work + L;  // the reduced value
  u128 acc = 0;
  uint64_t top = 0;
  #pragma GCC unroll 8
  for (int32_t k = 0; k < L; k++) {
    u128 reduction = 0;
    uint64_t reductionTop = 0;
    #pragma GCC unroll 8
    for (int32_t i = 0; i < k; i++) {
      multiplyAccumulate(&acc, &top, a[i], b[k - i]);
      multiplyAccumulate(&reduction, &reductionTop, q[i], n[k - i]);
    }
    multiplyAccumulate(&acc, &top, a[k], b[0]);
    addInto(&acc, &top, reduction, reductionTop);
    q[k] = static_cast<uint64_t>(acc) * n0;
    multiplyAccumulate(&acc, &top, q[k], n[0]);
    nextColumn(&acc, &top);
  }
  #pragma GCC unroll 8
  for (int32_t k = L; k < 2 * L - 1; k++) {
    u128 reduction = 0;
    uint64_t reductionTop = 0;
    #pragma GCC unroll 8
    for (int32_t i = k - L + 1; i < L; i++) {
      multiplyAccumulate(&acc, &top, a[i], b[k - i]);
      multiplyAccumulate(&reduction, &reductionTop, q[i], n[k - i]);
    }
    addInto(&acc, &top, reduction, reductionTop);
    out[k - L] = static_cast<uint64_t>(acc);
    nextColumn(&acc, &top);
  }
  out[L - 1] = static_cast<uint64_t>(acc);
  return static_cast<uint64_t>(acc >> 64);
}

// Column k of a square: twice the products a[i] * a[k - i] with i < k - i (i from `first`),
// plus a[k / 2]^2 when k is even.
inline void addSquareColumn(u128* acc, uint64_t* top, const uint64_t* a, int32_t k,
                            int32_t first) noexcept {
  u128 cross = 0;
  uint64_t crossTop = 0;
  #pragma GCC unroll 32
  for (int32_t i = first; i < k - i; i++) multiplyAccumulate(&cross, &crossTop, a[i], a[k - i]);
  crossTop = (crossTop << 1) | static_cast<uint64_t>(cross >> 127);
  cross <<= 1;
  *top += crossTop + static_cast<uint64_t>(__builtin_add_overflow(*acc, cross, acc));
  if ((k & 1) == 0) multiplyAccumulate(acc, top, a[k / 2], a[k / 2]);
}

// The square by columns: about a quarter fewer products than montMulColumns(a, a).
template <int32_t FIXED>
uint64_t montSqrColumns(const uint64_t* __restrict a, const uint64_t* __restrict n, uint64_t n0,
                        int32_t limbs, uint64_t* __restrict work) noexcept {
  const int32_t L = FIXED != 0 ? FIXED : limbs;
  uint64_t* q = work;
  uint64_t* out = work + L;
  u128 acc = 0;
  uint64_t top = 0;
  #pragma GCC unroll 32
  for (int32_t k = 0; k < L; k++) {
    addSquareColumn(&acc, &top, a, k, 0);
    #pragma GCC unroll 32
    for (int32_t i = 0; i < k; i++) multiplyAccumulate(&acc, &top, q[i], n[k - i]);
    q[k] = static_cast<uint64_t>(acc) * n0;
    multiplyAccumulate(&acc, &top, q[k], n[0]);
    nextColumn(&acc, &top);
  }
  #pragma GCC unroll 32
  for (int32_t k = L; k < 2 * L - 1; k++) {
    addSquareColumn(&acc, &top, a, k, k - L + 1);
    #pragma GCC unroll 32
    for (int32_t i = k - L + 1; i < L; i++) multiplyAccumulate(&acc, &top, q[i], n[k - i]);
    out[k - L] = static_cast<uint64_t>(acc);
    nextColumn(&acc, &top);
  }
  out[L - 1] = static_cast<uint64_t>(acc);
  return static_cast<uint64_t>(acc >> 64);
}

template <int32_t FIXED>
void montMul(uint64_t* r, const uint64_t* a, const uint64_t* b, const uint64_t* n, uint64_t n0,
             int32_t limbs, uint64_t* work) noexcept {
  const int32_t L = FIXED != 0 ? FIXED : limbs;
  const uint64_t top = montMulColumns<FIXED>(a, b, n, n0, limbs, work);
  subtractOnce<FIXED>(r, work + L, top, n, L, work + 2 * L);
}

template <int32_t FIXED>
void montSqr(uint64_t* r, const uint64_t* a, const uint64_t* n, uint64_t n0, int32_t limbs,
             uint64_t* work) noexcept {
  const int32_t L = FIXED != 0 ? FIXED : limbs;
  const uint64_t top = montSqrColumns<FIXED>(a, n, n0, limbs, work);
  subtractOnce<FIXED>(r, work + L, top, n, L, work + 2 * L);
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
  subtractOnce<0>(r, res, overflow, ml->n, L, ml->d);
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

// The limb count and the processor are public: choosing a kernel or a fixed-length copy by
// them reveals nothing. Common modulus
// sizes get loops of fixed length, which the compiler unrolls.
void bnLimbsMontMul(uint64_t* r, const uint64_t* a, const uint64_t* b, const uint64_t* n,
                    uint64_t n0, int32_t limbs, uint64_t* work) noexcept {
  // With BMI2/ADX: the register-block kernel for 8, 16 and 32 limbs; 64 limbs multiply as fast
  // on the unrolled portable code; other lengths take the row-by-row BMI2/ADX kernel.
  if ((bnCpuFeatures() & BN_CPU_ADX) != 0 && limbs != 64) {
    if (bnAdxMontMulBlocks(r, a, b, n, n0, limbs, work)) return;
    return bnAdxMontMul(r, a, b, n, n0, limbs, work);
  }
  switch (limbs) {
    case 8:
      return montMul<8>(r, a, b, n, n0, limbs, work);
    case 16:
      return montMul<16>(r, a, b, n, n0, limbs, work);
    case 32:
      return montMul<32>(r, a, b, n, n0, limbs, work);
    case 64:
      return montMul<64>(r, a, b, n, n0, limbs, work);
    default:
      return montMul<0>(r, a, b, n, n0, limbs, work);
  }
}

// 64 limbs take the general loop: a fully unrolled 64-limb square pushes the file past the
// compiler's growth limits, and the 32-limb one loses its unrolling (a third slower).
void bnLimbsMontSqr(uint64_t* r, const uint64_t* a, const uint64_t* n, uint64_t n0,
                    int32_t limbs, uint64_t* work) noexcept {
  // With BMI2/ADX, as measured: the register-block square for 16 and 32 limbs; 8 limbs square
  // fastest as a register-block product a * a, whose blocks all run full; every other length on
  // the row-by-row square.
  if ((bnCpuFeatures() & BN_CPU_ADX) != 0) {
    if (bnAdxMontSqrBlocks(r, a, n, n0, limbs, work)) return;
    if (bnAdxMontMulBlocks(r, a, a, n, n0, limbs, work)) return;
    return bnAdxMontSqr(r, a, n, n0, limbs, work);
  }
  switch (limbs) {
    case 8:
      return montSqr<8>(r, a, n, n0, limbs, work);
    case 16:
      return montSqr<16>(r, a, n, n0, limbs, work);
    case 32:
      return montSqr<32>(r, a, n, n0, limbs, work);
    default:
      return montSqr<0>(r, a, n, n0, limbs, work);
  }
}

void bnLimbsSubtractOnce(uint64_t* r, const uint64_t* t, uint64_t top, const uint64_t* n,
                         int32_t limbs, uint64_t* work) noexcept {
  subtractOnce<0>(r, t, top, n, limbs, work);
}

void bnMontMul(uint64_t* r, const uint64_t* a, const uint64_t* b, MontLimbs* ml) noexcept {
  if ((ml->words & 1) != 0) {
    shiftOneWord(ml, b);
    b = ml->s;
  }
  bnLimbsMontMul(r, a, b, ml->n, ml->n0, ml->limbs, ml->t);
}

void bnMontSqr(uint64_t* r, const uint64_t* a, MontLimbs* ml) noexcept {
  if ((ml->words & 1) != 0) return bnMontMul(r, a, a, ml);
  bnLimbsMontSqr(r, a, ml->n, ml->n0, ml->limbs, ml->t);
}

}  // namespace qv
