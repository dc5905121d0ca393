// Shifts by a bit count.
#include "bignum/bn_internal.h"

namespace qv {

namespace {

// Shifts a number by splitting the count into whole words and leftover bits, so 37 becomes one
// word and 5 bits. Both functions finish their checks before they write, so a refused shift leaves
// r as it was. They then move the words in the direction that lets r be a, and normalise the new
// length.
constexpr int32_t MAX_SHIFT = 4095;

}  // namespace

int32_t BN_lshift(Bignum* r, const Bignum* a, int32_t n) noexcept {
  if (!sanityCheckBignum(r) || !sanityCheckBignum(a) || bnIsStatic(r)) return FALSE_WORD;
  if (n < 1 || n > MAX_SHIFT) return FALSE_WORD;
  if (BN_is_zero(a) && a->negative == FALSE_WORD) return FALSE_WORD;
  const int32_t wordShift = n / 32;
  const int32_t bitShift = n % 32;
  const int32_t aTop = a->top;
  // Index aTop + wordShift is always written, even if it ends up zero, so it must lie inside the
  // record.
  if (aTop + wordShift >= getBNMaxSize(r)) return FALSE_WORD;
  const int32_t oldTop = r->top;
  const int32_t negative = a->negative;
  const uint32_t* aw = bnW(a);
  uint32_t* rw = bnW(r);
  // From the top down, so r may be a.
  rw[aTop + wordShift] = 0;
  // Whole-word shifts get their own loop because shifting a 32-bit word by 32 is undefined.
  if (bitShift == 0) {
    for (int32_t i = aTop - 1; i >= 0; i--) rw[i + wordShift] = aw[i];
  } else {
    for (int32_t i = aTop - 1; i >= 0; i--) {
      // The word above was assigned in the previous pass, or zeroed before the loop, so the
      // spilled bits can be merged in.
      rw[i + wordShift + 1] |= aw[i] >> (32 - bitShift);
      rw[i + wordShift] = aw[i] << bitShift;
    }
  }
  // The low words are cleared last, since they may still be source words when r is a.
  for (int32_t i = 0; i < wordShift; i++) rw[i] = 0;
  r->negative = negative;
  return bnResult(bnSetTopNormalised(r, aTop + wordShift + 1, oldTop));
}

int32_t BN_rshift(Bignum* r, const Bignum* a, int32_t n) noexcept {
  if (!sanityCheckBignum(r) || !sanityCheckBignum(a) || bnIsStatic(r)) return FALSE_WORD;
  if (a->negative != FALSE_WORD || n < 1 || n > MAX_SHIFT) return FALSE_WORD;
  if (BN_is_zero(a)) return BN_set_word(r, 0);
  const int32_t wordShift = n / 32;
  const int32_t bitShift = n % 32;
  const int32_t aTop = a->top;
  // Shifting out every word is refused, not answered with zero: a two-word number can't be shifted
  // by 64.
  if (wordShift >= aTop || aTop >= getBNMaxSize(r)) return FALSE_WORD;
  const int32_t oldTop = r->top;
  const uint32_t* aw = bnW(a);
  uint32_t* rw = bnW(r);
  const int32_t newTop = aTop - wordShift;
  // From the bottom up, so r may be a.
  if (bitShift == 0) {
    for (int32_t i = 0; i < newTop; i++) rw[i] = aw[i + wordShift];
  } else {
    for (int32_t i = 0; i < newTop; i++) {
      const uint32_t high = (i + wordShift + 1 < aTop) ? aw[i + wordShift + 1] : 0;
      rw[i] = (aw[i + wordShift] >> bitShift) | (high << (32 - bitShift));
    }
  }
  r->negative = FALSE_WORD;
  return bnResult(bnSetTopNormalised(r, newTop, oldTop > aTop ? oldTop : aTop));
}

}  // namespace qv
