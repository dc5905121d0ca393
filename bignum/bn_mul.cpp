// Multiplication and squaring of numbers.
#include "bignum/bn_internal.h"

namespace qv {

namespace {

// Both lengths must reach this and differ by at most one word: 16 by 17 words goes to Karatsuba,
// 16 by 18 to bn_mul_normal.
constexpr int32_t KARATSUBA_MIN = 16;

// The product of al and bl words into `product` (storage for at least 2*max(al, bl) words).
bool multiplyWords(uint32_t* product, const uint32_t* a, int32_t al, const uint32_t* b, int32_t bl,
                   BignumCtx* ctx) noexcept {
  if (al == 8 && bl == 8) {
    bn_mul_comba8(product, a, b);
    return true;
  }
  const int32_t diff = al - bl;
  if (al >= KARATSUBA_MIN && bl >= KARATSUBA_MIN && diff <= 1 && diff >= -1) {
    const int32_t n = al > bl ? al : bl;
    const int32_t workWords = bnKaratsubaWork(n);
    Bignum* work = nullptr;
    // The work area comes from the caller's open BN_CTX frame, so BN_mul ends it. If it is missing
    // or too small the product fails; there is no fallback to bn_mul_normal.
    if (workWords <= BIGNUM_ALLOC_WORDS) {
      work = BN_CTX_get(ctx);
    } else {
      work = BN_CTX_get_ext(ctx, BIGNUM_EXT_MUL2);
      if (work != nullptr && workWords > BIGNUM_ALLOC_WORDS_EXT2) work = nullptr;
    }
    if (work == nullptr) return false;
    // Operands are read over n words: the shorter one's extra word is zero.
    bn_mul_recursive(product, a, b, n, bnW(work));
    // The work area holds partial products of the operands, so the words used are wiped before the
    // slot goes back.
    bnWipe(bnW(work), static_cast<size_t>(workWords) * sizeof(uint32_t));
    return true;
  }
  bn_mul_normal(product, a, al, b, bl);
  return true;
}

}  // namespace

int32_t BN_mul(Bignum* r, const Bignum* a, const Bignum* b, BignumCtx* ctx) noexcept {
  if (!sanityCheckBignum(r) || !sanityCheckBignum(a) || !sanityCheckBignum(b) ||
      !sanityCheckBNCTX(ctx) || bnIsStatic(r))
    return FALSE_WORD;
  // This compares addresses, not values: equal numbers in two records take the general path. The
  // limits checked by BN_sqr then apply instead of those below.
  if (a == b) return BN_sqr(r, a, ctx);
  const int32_t al = a->top;
  const int32_t bl = b->top;
  if (BN_is_zero(a) || BN_is_zero(b)) return bnResult(BN_set_word(r, 0) == TRUE_WORD);
  if (al > BIGNUM_ALLOC_WORDS || bl > BIGNUM_ALLOC_WORDS) return FALSE_WORD;
  // The product has al + bl or al + bl - 1 words.
  if (al + bl - 1 > getBNMaxSize(r)) return FALSE_WORD;
  // Taken before r is written, because r may be a or b and bnStoreWords resets its sign.
  const int32_t negative =
      ((a->negative != FALSE_WORD) != (b->negative != FALSE_WORD)) ? TRUE_WORD : FALSE_WORD;

  // From here on a failure must run through to BN_CTX_end_ext rather than return, so that the
  // frame is closed and the product wiped.
  BN_CTX_start(ctx);
  Bignum* product = nullptr;
  // Karatsuba writes 2 * max(al, bl) words, one more than al + bl when the lengths differ.
  const int32_t productWords =
      (al > bl ? al - bl : bl - al) <= 1 ? 2 * (al > bl ? al : bl) : al + bl;
  if (r == a || r == b) {
    product = BN_CTX_get(ctx);
    if (product != nullptr && productWords > BIGNUM_ALLOC_WORDS + BIGNUM_STORAGE_SLACK)
      product = nullptr;
  } else {
    product = BN_CTX_get_ext(ctx, BIGNUM_EXT_MUL1);
  }
  bool ok = product != nullptr && multiplyWords(bnW(product), bnW(a), al, bnW(b), bl, ctx);
  // Both operands have been read in full by now, so r may be one of them. Leading zero words are
  // dropped before the size check on r.
  if (ok) ok = bnStoreWords(r, bnW(product), bnUsedWords(bnW(product), productWords));
  // Set after the store, which leaves r non-negative; a zero result gets no minus sign.
  if (ok && !BN_is_zero(r)) r->negative = negative;
  if (product != nullptr) {
    bnWipe(bnW(product), static_cast<size_t>(productWords) * sizeof(uint32_t));
    BN_clear(product);
  }
  BN_CTX_end_ext(ctx, BIGNUM_EXT_MUL1);
  if (!ok) return FALSE_WORD;
  return sanityCheckBignum(r) ? 1 : FALSE_WORD;
}

// Squares by rows: the products of unequal words once, doubled, plus each word's own square. For
// words {3, 2} the cross product 6 lands in word 1 and doubles to 12; the squares 9 and 4 go to
// words 0 and 2, giving {9, 12, 4, 0} and a length of 3.
int32_t BN_sqr(Bignum* r, const Bignum* a, BignumCtx* ctx) noexcept {
  if (!sanityCheckBignum(r) || !sanityCheckBignum(a) || !sanityCheckBNCTX(ctx) || bnIsStatic(r))
    return FALSE_WORD;
  const int32_t n = a->top;
  if (BN_is_zero(a) || a->negative != FALSE_WORD || n > BIGNUM_ALLOC_WORDS - 1) return FALSE_WORD;
  if (getBNMaxSize(r) < 2 * n) return FALSE_WORD;

  BN_CTX_start(ctx);
  // The square is built directly in r unless r is a, whose words the memset below would destroy
  // before they are read.
  Bignum* square = (r == a) ? BN_CTX_get(ctx) : r;
  Bignum* diagonal = BN_CTX_get_ext(ctx, BIGNUM_EXT_MUL1);
  bool ok = square != nullptr && diagonal != nullptr;
  if (ok && 2 * n > bnStorage(square)) ok = false;
  if (ok) {
    const uint32_t* aw = bnW(a);
    uint32_t* sw = bnW(square);
    const int32_t oldTop = square->top;
    // Cross products a[i]*a[j], i < j, row by row.
    std::memset(sw, 0, static_cast<size_t>(2 * n) * sizeof(uint32_t));
    if (n > 1) {
      sw[n] = bn_mul_words(sw + 1, aw + 1, n - 1, aw[0]);
      for (int32_t i = 1; i < n - 1; i++) {
        // Row i starts at word 2i + 1 and its carry goes to word n + i, which no earlier row has
        // touched, so plain assignment is enough. With n = 4, row 1 adds into words 3 and 4 and
        // sets word 5.
        sw[n + i] = bn_mul_add_words(sw + 2 * i + 1, aw + i + 1, n - i - 1, aw[i]);
      }
    }
    // Doubled, then the diagonal squares added: neither may carry out of 2n words.
    uint32_t* dw = bnW(diagonal);
    bn_sqr_words(dw, aw, n);
    // Twice the cross products is at most a squared, which is below 2^(64n), so a carry can only
    // mean a wrong result.
    ok = bn_add_words(sw, sw, sw, 2 * n) == 0 && bn_add_words(sw, sw, dw, 2 * n) == 0;
    const int32_t used = bnUsedWords(sw, 2 * n);
    if (ok && square == r) {
      ok = used <= getBNMaxSize(r);
      if (ok) {
        r->top = used;
        r->negative = FALSE_WORD;
        // r may have been longer before: with an old length of 12 and a new one of 7, words 7 to
        // 11 are zeroed.
        ok = BN_clear_top(r, oldTop > used ? oldTop : used) == TRUE_WORD;
      }
    } else if (ok) {
      ok = bnStoreWords(r, sw, used);
    }
  }
  // r may hold a partial square, so it becomes zero. Its old value is lost even when only the
  // scratch was unavailable; the argument checks above leave r alone.
  if (!ok && square == r) {
    r->top = 0;
    BN_clear(r);
  }
  if (square != nullptr && square != r) {
    bnWipe(bnW(square), static_cast<size_t>(2 * n) * sizeof(uint32_t));
    BN_clear(square);
  }
  BN_CTX_end_ext(ctx, BIGNUM_EXT_MUL1);
  return bnResult(ok && sanityCheckBignum(r));
}

}  // namespace qv
