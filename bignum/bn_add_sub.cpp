// Addition and subtraction of magnitudes and of signed values.
#include "bignum/bn_internal.h"

namespace qv {

namespace {

// r = |a| + |b| over the longer length; the carry word lands in the storage slack before the
// length is checked against r's class.
bool addMagnitudes(Bignum* r, const Bignum* a, const Bignum* b) noexcept {
  const int32_t n = a->top > b->top ? a->top : b->top;
  if (n > getBNMaxSize(r) || n > getBNMaxSize(a) || n > getBNMaxSize(b)) return false;
  const int32_t oldTop = r->top;
  const uint32_t* aw = bnW(a);
  const uint32_t* bw = bnW(b);
  // A sum that would carry out of a full record is refused before r (perhaps a or b) changes.
  if (n == getBNMaxSize(r)) {
    uint64_t c = 0;
    for (int32_t i = 0; i < n; i++) c = (static_cast<uint64_t>(aw[i]) + bw[i] + c) >> 32;
    if (c != 0) return false;
  }
  uint32_t* rw = bnW(r);
  const uint32_t carry = bn_add_words(rw, aw, bw, n);
  rw[n] = carry;
  r->negative = FALSE_WORD;
  return bnSetTopNormalised(r, n + (carry != 0 ? 1 : 0), oldTop);
}

// r = |a| - |b| for |a| >= |b|.
bool subMagnitudes(Bignum* r, const Bignum* a, const Bignum* b) noexcept {
  const int32_t n = a->top > b->top ? a->top : b->top;
  if (n > getBNMaxSize(r) || n > getBNMaxSize(a) || n > getBNMaxSize(b)) return false;
  const int32_t oldTop = r->top;
  if (bn_sub_words(bnW(r), bnW(a), bnW(b), n) != 0) return false;
  r->negative = FALSE_WORD;
  return bnSetTopNormalised(r, n, oldTop);
}

[[nodiscard]] int32_t magnitudeCompare(const Bignum* a, const Bignum* b) noexcept {
  const int32_t n = a->top > b->top ? a->top : b->top;
  return n == 0 ? 0 : bn_cmp_part_words(bnW(a), bnW(b), n > BIGNUM_ALLOC_WORDS ? 0 : n, 0);
}

[[nodiscard]] bool operandsSane(const Bignum* r, const Bignum* a, const Bignum* b) noexcept {
  return sanityCheckBignum(r) && sanityCheckBignum(a) && sanityCheckBignum(b) && !bnIsStatic(r) &&
         a->top <= BIGNUM_ALLOC_WORDS && b->top <= BIGNUM_ALLOC_WORDS;
}

}  // namespace

int32_t BN_uadd(Bignum* r, const Bignum* a, const Bignum* b) noexcept {
  if (!operandsSane(r, a, b)) return FALSE_WORD;
  return bnResult(addMagnitudes(r, a, b));
}

int32_t BN_usub(Bignum* r, const Bignum* a, const Bignum* b) noexcept {
  if (!operandsSane(r, a, b) || magnitudeCompare(a, b) < 0) return FALSE_WORD;
  return bnResult(subMagnitudes(r, a, b));
}

int32_t BN_add(Bignum* r, const Bignum* a, const Bignum* b) noexcept {
  if (!operandsSane(r, a, b) || b->negative != FALSE_WORD) return FALSE_WORD;
  if (a->negative == FALSE_WORD) return bnResult(addMagnitudes(r, a, b));
  // a < 0: b - |a|, refused when that is negative.
  if (magnitudeCompare(b, a) < 0) return FALSE_WORD;
  return bnResult(subMagnitudes(r, b, a));
}

int32_t BN_sub(Bignum* r, const Bignum* a, const Bignum* b) noexcept {
  if (!operandsSane(r, a, b) || a->negative != FALSE_WORD || b->negative != FALSE_WORD)
    return FALSE_WORD;
  if (magnitudeCompare(a, b) >= 0) return bnResult(subMagnitudes(r, a, b));
  if (!subMagnitudes(r, b, a)) return FALSE_WORD;
  if (!BN_is_zero(r)) r->negative = TRUE_WORD;
  return TRUE_WORD;
}

}  // namespace qv
