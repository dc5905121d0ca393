// Operations of a number with one word.
#include "bignum/bn_internal.h"

namespace qv {

namespace {

// Combines a multi-word number with a single 32-bit word, carrying between words in 64-bit
// intermediates. Adding, subtracting and multiplying change the number in place from the lowest
// word up, after this shared check has refused static records, zero, negative numbers and a zero
// word. The remainder only reads the number and works from the highest word down.
[[nodiscard]] bool wordOperandOK(const Bignum* a, uint32_t w) noexcept {
  return sanityCheckBignum(a) && !bnIsStatic(a) && !BN_is_zero(a) && a->negative == FALSE_WORD &&
         w != 0;
}

}  // namespace

int32_t BN_add_word(Bignum* a, uint32_t w) noexcept {
  if (!wordOperandOK(a, w)) return FALSE_WORD;
  uint32_t* aw = bnW(a);
  // A full record that would carry out is refused before it is changed.
  if (a->top >= getBNMaxSize(a)) {
    uint64_t c = w;
    for (int32_t i = 0; c != 0 && i < a->top; i++) c = (static_cast<uint64_t>(aw[i]) + c) >> 32;
    if (c != 0) return FALSE_WORD;
  }
  uint64_t carry = w;
  for (int32_t i = 0; carry != 0 && i < a->top; i++) {
    const uint64_t t = static_cast<uint64_t>(aw[i]) + carry;
    aw[i] = static_cast<uint32_t>(t);
    carry = t >> 32;
  }
  // After the first word the carry is at most 1, so the new top word is 1: 0xFFFFFFFF + 2 gives
  // the words 1 and 1.
  if (carry != 0) aw[a->top++] = 1;
  return bnResult(sanityCheckBignum(a));
}

int32_t BN_sub_word(Bignum* a, uint32_t w) noexcept {
  if (!wordOperandOK(a, w)) return FALSE_WORD;
  uint32_t* aw = bnW(a);
  // Only a one-word number can be smaller than w; an equal one is allowed and gives zero.
  if (a->top == 1 && aw[0] < w) return FALSE_WORD;
  uint32_t borrow = w;
  for (int32_t i = 0; borrow != 0 && i < a->top; i++) {
    const uint64_t t = static_cast<uint64_t>(aw[i]) - borrow;
    aw[i] = static_cast<uint32_t>(t);
    // A negative difference wraps and sets bit 63, so 1 - 2 stores 0xFFFFFFFF and borrows 1.
    borrow = static_cast<uint32_t>(t >> 63);
  }
  return BN_normalise(a);
}

int32_t BN_mul_word(Bignum* a, uint32_t w) noexcept {
  if (!wordOperandOK(a, w)) return FALSE_WORD;
  const int32_t top = a->top;
  if (top > getBNMaxSize(a)) return FALSE_WORD;
  uint32_t* aw = bnW(a);
  // A full record whose product needs another word is refused before it is changed.
  if (top >= getBNMaxSize(a)) {
    uint64_t c = 0;
    for (int32_t i = 0; i < top; i++) c = (static_cast<uint64_t>(aw[i]) * w + c) >> 32;
    if (c != 0) return FALSE_WORD;
  }
  const uint32_t carry = bn_mul_words(aw, aw, top, w);
  if (carry != 0) {
    aw[top] = carry;
    a->top = top + 1;
  }
  return BN_normalise(a);
}

int32_t BN_mod_word(uint32_t* r, const Bignum* a, uint32_t w) noexcept {
  if (r == nullptr) return FALSE_WORD;
  *r = 0;
  if (!sanityCheckBignum(a) || BN_is_zero(a) || a->negative != FALSE_WORD || w == 0)
    return FALSE_WORD;
  const uint32_t* aw = bnW(a);
  uint64_t rem = 0;
  // rem stays below w, so the shifted value fits in 64 bits. For the words {5, 1} and w = 10, rem
  // goes from 1 to 4294967301 % 10 = 1.
  for (int32_t i = a->top - 1; i >= 0; i--) rem = ((rem << 32) | aw[i]) % w;
  *r = static_cast<uint32_t>(rem);
  return TRUE_WORD;
}

}  // namespace qv
