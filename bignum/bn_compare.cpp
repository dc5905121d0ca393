// Comparisons of numbers and of word vectors.
#include "bignum/bn_internal.h"

namespace qv {

int32_t bn_cmp_words(const uint32_t* a, const uint32_t* b, int32_t n) noexcept {
  if (n < 1 || n > BIGNUM_ALLOC_WORDS) return 0;
  for (int32_t i = n - 1; i >= 0; i--) {
    if (a[i] != b[i]) return a[i] > b[i] ? 1 : -1;
  }
  return 0;
}

int32_t bn_cmp_part_words(const uint32_t* a, const uint32_t* b, int32_t cl, int32_t dl) noexcept {
  constexpr int32_t MAX_PART = BIGNUM_ALLOC_WORDS_EXT - 1;
  if (cl < 0 || cl > MAX_PART || dl > MAX_PART || dl < -MAX_PART) return 0;
  if (cl > BIGNUM_ALLOC_WORDS) return 0;
  // a has cl + dl words when dl > 0, b has cl - dl words when dl < 0: any non-zero word in the
  // extra part decides.
  if (dl < 0) {
    for (int32_t i = dl; i < 0; i++) {
      if (b[cl - i - 1] != 0) return -1;
    }
  } else {
    for (int32_t i = dl; i > 0; i--) {
      if (a[cl + i - 1] != 0) return 1;
    }
  }
  return cl == 0 ? 0 : bn_cmp_words(a, b, cl);
}

int32_t BN_ucmp(const Bignum* a, const Bignum* b) noexcept {
  if (a == b || !sanityCheckBignum(a) || !sanityCheckBignum(b)) return 0;
  if (a->top < 0 || a->top >= getBNMaxSize(a) || a->top > BIGNUM_ALLOC_WORDS) return 0;
  if (b->top > BIGNUM_ALLOC_WORDS) return -1;
  // Words above top are zero, so comparing over the longer length needs no special case.
  const int32_t n = a->top > b->top ? a->top : b->top;
  return n == 0 ? 0 : bn_cmp_words(bnW(a), bnW(b), n);
}

int32_t BN_cmp_word(const Bignum* a, uint32_t w) noexcept {
  if (!sanityCheckBignum(a)) return 0;
  if (BN_is_zero(a)) return w == 0 ? 0 : -1;
  if (a->negative != FALSE_WORD) return -1;
  int32_t top = a->top;
  const uint32_t* aw = bnW(a);
  for (int32_t i = 0; top > 1 && aw[top - 1] == 0; i++) {
    if (i >= getBNMaxSize(a)) return 0;
    top--;
  }
  if (top > 1) return 1;
  if (aw[0] == w) return 0;
  return aw[0] > w ? 1 : -1;
}

}  // namespace qv
