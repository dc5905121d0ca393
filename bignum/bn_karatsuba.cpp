// Karatsuba multiplication of two n-word vectors (any n, the halves may differ by a word).
#include "bignum/bn_internal.h"

namespace qv {

namespace {

constexpr int32_t KARATSUBA_MIN = 16;
constexpr int32_t COMBA_SIZE = 8;

// r (m words) = |x - y|, x of xl words and y of yl words, both at most m; returns -1 when y > x.
int32_t absDifference(uint32_t* r, const uint32_t* x, int32_t xl, const uint32_t* y, int32_t yl,
                      int32_t m) noexcept {
  // Copy both into r-sized views: the shorter one's missing words are zero.
  const int32_t cmp = bn_cmp_part_words(x, y, xl < yl ? xl : yl, xl - yl);
  const uint32_t* big = cmp >= 0 ? x : y;
  const uint32_t* small = cmp >= 0 ? y : x;
  const int32_t bigLen = cmp >= 0 ? xl : yl;
  const int32_t smallLen = cmp >= 0 ? yl : xl;
  uint32_t borrow = bn_sub_words(r, big, small, smallLen);
  for (int32_t i = smallLen; i < bigLen; i++) {
    const uint64_t t = static_cast<uint64_t>(big[i]) - borrow;
    r[i] = static_cast<uint32_t>(t);
    borrow = static_cast<uint32_t>(t >> 63);
  }
  for (int32_t i = bigLen; i < m; i++) r[i] = 0;
  return cmp >= 0 ? 1 : -1;
}

// r[0..n) += a[0..an), carrying through the rest of r; returns the final carry.
uint32_t addInto(uint32_t* r, int32_t n, const uint32_t* a, int32_t an) noexcept {
  uint32_t carry = bn_add_words(r, r, a, an);
  for (int32_t i = an; carry != 0 && i < n; i++) {
    r[i] += 1;
    carry = (r[i] == 0) ? 1 : 0;
  }
  return carry;
}

}  // namespace

int32_t bnKaratsubaWork(int32_t n) noexcept {
  int32_t total = 0;
  for (int32_t i = 0; n >= KARATSUBA_MIN && i < FAILSAFE_ITERATIONS_SMALL; i++) {
    const int32_t m = n - n / 2;
    total += 4 * m + 1;
    n = m;
  }
  return total;
}

void bn_mul_recursive(uint32_t* r, const uint32_t* a, const uint32_t* b, int32_t n,
                      uint32_t* work) noexcept {
  if (n == COMBA_SIZE) {
    bn_mul_comba8(r, a, b);
    return;
  }
  if (n < KARATSUBA_MIN) {
    bn_mul_normal(r, a, n, b, n);
    return;
  }
  // a = a1*B^h + a0, b likewise; a0b1 + a1b0 = z0 + z2 + (a0 - a1)(b1 - b0).
  const int32_t h = n / 2;
  const int32_t m = n - h;
  bn_mul_recursive(r, a, b, h, work);                  // z0 into r[0, 2h)
  bn_mul_recursive(r + 2 * h, a + h, b + h, m, work);  // z2 into r[2h, 2n)
  uint32_t* z1 = work;                                 // 2m words
  uint32_t* da = work + 2 * m;                         // m words
  uint32_t* db = work + 3 * m;                         // m words
  uint32_t* middle = work + 2 * m;                     // 2m + 1 words, after da and db are used
  uint32_t* deeper = work + 4 * m + 1;
  const int32_t signA = absDifference(da, a, h, a + h, m, m);
  const int32_t signB = absDifference(db, b + h, m, b, h, m);
  bn_mul_recursive(z1, da, db, m, deeper);
  // middle = z0 + z2 (+ or -) z1; never negative.
  std::memcpy(middle, r + 2 * h, static_cast<size_t>(2 * m) * sizeof(uint32_t));
  middle[2 * m] = 0;
  (void)addInto(middle, 2 * m + 1, r, 2 * h);
  if (signA == signB) {
    (void)addInto(middle, 2 * m + 1, z1, 2 * m);
  } else {
    uint32_t borrow = bn_sub_words(middle, middle, z1, 2 * m);
    middle[2 * m] -= borrow;
  }
  // The middle sum has at most 2m + 1 words; the product fits 2n words, so the carry stops.
  int32_t len = 2 * m + 1;
  if (h + len > 2 * n) len = 2 * n - h;
  (void)addInto(r + h, 2 * n - h, middle, len);
}

}  // namespace qv
