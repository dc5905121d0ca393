// Long division (Knuth's algorithm D) and the modular operations built on it.
#include "bignum/bn_internal.h"

namespace qv {

namespace {

// Divides multi-word numbers and reduces products modulo a number. BN_div checks the operands and
// settles a dividend with fewer bits than the divisor itself; otherwise divideMagnitudes scales
// both numbers in pool storage, lets divideNormalised find the digits and the remainder, scales
// the remainder back and stores the results. The digit work ignores signs, and BN_div puts them
// back: quotient and remainder take the dividend's sign, so -7 / 3 gives -2 and -1. The modular
// functions get their remainders from BN_div.
constexpr int32_t MAX_DIVISOR_WORDS = BIGNUM_ALLOC_WORDS - 1;  // the normalised divisor's room

// q (qLen words, may be null) and the remainder in u[0, n) of u (m + n + 1 words) / v (n words,
// top bit set). u is overwritten.
void divideNormalised(uint32_t* q, uint32_t* u, int32_t m, const uint32_t* v, int32_t n) noexcept {
  // The set top bit keeps vTop at 2^31 or more, which bounds the error of a digit estimated from
  // the top words. A one-word divisor has no second word; zeros take its place and the first
  // estimate is exact.
  const uint64_t vTop = v[n - 1];
  const uint64_t vNext = n >= 2 ? v[n - 2] : 0;
  for (int32_t j = m; j >= 0; j--) {
    const uint64_t numerator = (static_cast<uint64_t>(u[j + n]) << 32) | u[j + n - 1];
    uint64_t qhat = numerator / vTop;
    uint64_t rhat = numerator % vTop;
    const uint64_t uNext = (n >= 2) ? u[j + n - 2] : 0;
    // At most two corrections bring the estimate to the true digit or one above it.
    for (int32_t k = 0; k < 2; k++) {
      // The range test comes first so that qhat * vNext cannot overflow 64 bits. Once rhat passes
      // 32 bits the shift would lose its top and no further correction can be due, so the loop
      // stops.
      if (qhat > 0xFFFFFFFFu || qhat * vNext > ((rhat << 32) | uNext)) {
        qhat--;
        rhat += vTop;
        if (rhat <= 0xFFFFFFFFu) continue;
      }
      break;
    }
    // u[j, j + n] -= qhat * v.
    uint64_t carry = 0;
    uint32_t borrow = 0;
    for (int32_t i = 0; i < n; i++) {
      const uint64_t p = qhat * v[i] + carry;
      carry = p >> 32;
      // A difference below zero wraps in 64 bits and sets bit 63, the next word's borrow: 0 - 1
      // leaves 0xFFFFFFFF in the word and a borrow of 1.
      const uint64_t t = static_cast<uint64_t>(u[i + j]) - static_cast<uint32_t>(p) - borrow;
      u[i + j] = static_cast<uint32_t>(t);
      borrow = static_cast<uint32_t>(t >> 63);
    }
    const uint64_t t = static_cast<uint64_t>(u[j + n]) - carry - borrow;
    u[j + n] = static_cast<uint32_t>(t);
    if ((t >> 63) != 0) {
      // The estimate was one too large: add v back once.
      qhat--;
      uint64_t c = 0;
      for (int32_t i = 0; i < n; i++) {
        const uint64_t s = static_cast<uint64_t>(u[i + j]) + v[i] + c;
        u[i + j] = static_cast<uint32_t>(s);
        c = s >> 32;
      }
      // The carry out of this word can be dropped because it cancels the borrow that showed qhat
      // to be too large.
      u[j + n] = static_cast<uint32_t>(u[j + n] + c);
    }
    if (q != nullptr) q[j] = static_cast<uint32_t>(qhat);
  }
}

// Shifts n words left by s bits (0..31) into r, which gets n + 1 words.
void shiftWordsLeft(uint32_t* r, const uint32_t* a, int32_t n, int32_t s) noexcept {
  // With s = 0 the code below would shift a 32-bit word by 32, which is undefined.
  if (s == 0) {
    std::memcpy(r, a, static_cast<size_t>(n) * sizeof(uint32_t));
    r[n] = 0;
    return;
  }
  r[n] = a[n - 1] >> (32 - s);
  for (int32_t i = n - 1; i > 0; i--) r[i] = (a[i] << s) | (a[i - 1] >> (32 - s));
  r[0] = a[0] << s;
}

// Here r may be a: the loop goes upwards, so a[i + 1] is read before it is overwritten, and the
// plain copy uses memmove. The value must fit in n words, as a remainder below the divisor does.
void shiftWordsRight(uint32_t* r, const uint32_t* a, int32_t n, int32_t s) noexcept {
  if (s == 0) {
    std::memmove(r, a, static_cast<size_t>(n) * sizeof(uint32_t));
    return;
  }
  for (int32_t i = 0; i < n - 1; i++) r[i] = (a[i] >> s) | (a[i + 1] << (32 - s));
  r[n - 1] = a[n - 1] >> s;
}

// Works on absolute values. The caller must ensure that a has at least as many bits as d, or m
// would be negative.
bool divideMagnitudes(Bignum* q, Bignum* r, const Bignum* a, const Bignum* d,
                      BignumCtx* ctx) noexcept {
  const int32_t dBits = BN_num_bits(d);
  const int32_t aBits = BN_num_bits(a);
  if (dBits <= 0 || aBits < 0) return false;
  const int32_t n = (dBits + 31) / 32;
  const int32_t aWords = (aBits + 31) / 32;
  // The normalised divisor gains a whole word when its bit length is a multiple of 32.
  if (n + (dBits % 32 == 0 ? 1 : 0) > MAX_DIVISOR_WORDS) return false;
  if (aWords + 2 + (dBits % 32 == 0 ? 1 : 0) > BIGNUM_ALLOC_WORDS_EXT) return false;
  const int32_t m = aWords - n;
  if (q != nullptr && m + 1 > BIGNUM_ALLOC_WORDS) return false;

  BN_CTX_start(ctx);
  Bignum* vNum = BN_CTX_get(ctx);
  Bignum* qNum = BN_CTX_get(ctx);
  Bignum* uNum = BN_CTX_get_ext(ctx, BIGNUM_EXT_MUL1);
  bool ok = vNum != nullptr && qNum != nullptr && uNum != nullptr;
  if (ok) {
    // Shifts d until its top bit is set: 40 bits give n = 2 and s = 24, 64 bits give s = 0.
    // Scaling a by the same 2^s keeps the quotient and multiplies the remainder by 2^s, which the
    // right shift undoes.
    const int32_t s = (32 - dBits % 32) % 32;
    uint32_t* v = bnW(vNum);
    uint32_t* u = bnW(uNum);
    shiftWordsLeft(v, bnW(d), n, s);  // v[n] is the zero overflow word
    shiftWordsLeft(u, bnW(a), aWords, s);
    divideNormalised(bnW(qNum), u, m, v, n);
    shiftWordsRight(u, u, n, s);
    const int32_t qTop = bnUsedWords(bnW(qNum), m + 1);
    const int32_t rTop = bnUsedWords(u, n);
    // Both results are complete in pool storage before either is stored, so q or r may be a.
    if (q != nullptr) ok = bnStoreWords(q, bnW(qNum), qTop);
    if (ok && r != nullptr) ok = bnStoreWords(r, u, rTop);
    bnWipe(u, static_cast<size_t>(aWords + 1) * sizeof(uint32_t));
    bnWipe(v, static_cast<size_t>(n + 1) * sizeof(uint32_t));
    bnWipe(bnW(qNum), static_cast<size_t>(m + 1) * sizeof(uint32_t));
  }
  BN_CTX_end_ext(ctx, BIGNUM_EXT_MUL1);
  return ok;
}

}  // namespace

int32_t BN_div(Bignum* q, Bignum* r, const Bignum* a, const Bignum* d, BignumCtx* ctx) noexcept {
  if ((q == nullptr && r == nullptr) || q == r || !sanityCheckBignum(a) || !sanityCheckBignum(d) ||
      !sanityCheckBNCTX(ctx))
    return FALSE_WORD;
  if ((q != nullptr && (!sanityCheckBignum(q) || bnIsStatic(q))) ||
      (r != nullptr && (!sanityCheckBignum(r) || bnIsStatic(r))))
    return FALSE_WORD;
  if (BN_is_zero(d) || d->negative != FALSE_WORD) return FALSE_WORD;
  if (q == d || r == d || d->top > BIGNUM_ALLOC_WORDS) return FALSE_WORD;
  // Read before any store, because q or r may be a.
  const int32_t negative = a->negative;
  const int32_t aBits = BN_num_bits(a);
  const int32_t dBits = BN_num_bits(d);
  if (aBits < 0 || dBits <= 0) return FALSE_WORD;
  if (aBits < dBits) {
    // |d| > |a|: q = 0, r = a.
    if (r != nullptr && r != a) {
      if (!bnStoreWords(r, bnW(a), (aBits + 31) / 32)) return FALSE_WORD;
      if (!BN_is_zero(r)) r->negative = negative;
    }
    // Zeroed only after r has taken a's words, since q may be a.
    if (q != nullptr && BN_set_word(q, 0) != TRUE_WORD) return FALSE_WORD;
    return bnResult((q == nullptr || sanityCheckBignum(q)) &&
                    (r == nullptr || sanityCheckBignum(r)));
  }
  if (!divideMagnitudes(q, r, a, d, ctx)) {
    if (q != nullptr && q != a) BN_clear(q);
    if (r != nullptr && r != a) BN_clear(r);
    return FALSE_WORD;
  }
  if (q != nullptr && !BN_is_zero(q)) q->negative = negative;
  // A zero remainder gets no sign. BN_nnmod relies on this: -6 mod 3 must end as 0, not as 3 - 0.
  if (r != nullptr && !BN_is_zero(r)) r->negative = negative;
  return TRUE_WORD;
}

// Brings the remainder into 0 to m - 1: -7 mod 3 first gives -1, then 2. A non-negative zero a
// fails instead of giving 0, so callers must handle it first, as reduceBase does.
int32_t BN_nnmod(Bignum* r, const Bignum* a, const Bignum* m, BignumCtx* ctx) noexcept {
  if (!sanityCheckBignum(r) || !sanityCheckBignum(a) || !sanityCheckBignum(m)) return FALSE_WORD;
  if ((BN_is_zero(a) && a->negative == FALSE_WORD) || BN_is_zero(m) || m->negative != FALSE_WORD ||
      r == m)
    return FALSE_WORD;
  if (BN_div(nullptr, r, a, m, ctx) != TRUE_WORD) return FALSE_WORD;
  if (r->negative == FALSE_WORD) return TRUE_WORD;
  // A negative remainder -x becomes m - x.
  r->negative = FALSE_WORD;
  return BN_usub(r, m, r);
}

int32_t BN_mod_mul(Bignum* r, const Bignum* a, const Bignum* b, const Bignum* m,
                   BignumCtx* ctx) noexcept {
  if (!sanityCheckBignum(r) || !sanityCheckBignum(a) || !sanityCheckBignum(b) ||
      !sanityCheckBignum(m) || !sanityCheckBNCTX(ctx))
    return FALSE_WORD;
  if (BN_is_zero(a) || BN_is_zero(b) || BN_is_zero(m) || a->negative != FALSE_WORD ||
      b->negative != FALSE_WORD || m->negative != FALSE_WORD || r == m)
    return FALSE_WORD;
  // Negative operands were refused above, so equal magnitudes mean equal values.
  if (a == b || BN_ucmp(a, b) == 0) return BN_mod_sqr(r, a, m, ctx);
  BN_CTX_start(ctx);
  Bignum* product = BN_CTX_get(ctx);
  bool ok = product != nullptr && (BN_mul(product, a, b, ctx) & 1) != 0;
  if (ok) ok = BN_div(nullptr, r, product, m, ctx) == TRUE_WORD;
  BN_CTX_end(ctx);
  return bnResult(ok);
}

int32_t BN_mod_sqr(Bignum* r, const Bignum* a, const Bignum* m, BignumCtx* ctx) noexcept {
  if (!sanityCheckBignum(r) || !sanityCheckBignum(a) || !sanityCheckBignum(m)) return FALSE_WORD;
  if (BN_is_zero(a) || BN_is_zero(m) || a->negative != FALSE_WORD || m->negative != FALSE_WORD ||
      r == m)
    return FALSE_WORD;
  // r holds the whole square until the division reduces it, so r must not be m: the modulus would
  // be overwritten before its use.
  if (BN_sqr(r, a, ctx) != TRUE_WORD) return FALSE_WORD;
  return BN_div(nullptr, r, r, m, ctx);
}

}  // namespace qv
