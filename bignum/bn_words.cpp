// Word-vector primitives: 32-bit words with 64-bit intermediates. The multiply loops take two
// words at a time as one 64-bit limb with a 128-bit product; the results are the same words.
#include "bignum/bn_internal.h"

namespace qv {

namespace {

[[nodiscard]] inline uint64_t pairAt(const uint32_t* a, int32_t i) noexcept {
  return static_cast<uint64_t>(a[i]) | (static_cast<uint64_t>(a[i + 1]) << 32);
}
inline void storePair(uint32_t* r, int32_t i, uint64_t v) noexcept {
  r[i] = static_cast<uint32_t>(v);
  r[i + 1] = static_cast<uint32_t>(v >> 32);
}

}  // namespace

uint32_t bn_mul_add_words(uint32_t* r, const uint32_t* a, int32_t n, uint32_t w) noexcept {
  uint64_t carry = 0;
  int32_t i = 0;
  // a pair times a word is at most 96 bits; the high 32 bits carry on.
  for (; i + 1 < n; i += 2) {
    const u128 t = static_cast<u128>(pairAt(a, i)) * w + pairAt(r, i) + carry;
    storePair(r, i, static_cast<uint64_t>(t));
    carry = static_cast<uint64_t>(t >> 64);
  }
  for (; i < n; i++) {
    const uint64_t t = static_cast<uint64_t>(a[i]) * w + r[i] + carry;
    r[i] = static_cast<uint32_t>(t);
    carry = t >> 32;
  }
  return static_cast<uint32_t>(carry);
}

uint32_t bn_mul_words(uint32_t* r, const uint32_t* a, int32_t n, uint32_t w) noexcept {
  uint64_t carry = 0;
  int32_t i = 0;
  for (; i + 1 < n; i += 2) {
    const u128 t = static_cast<u128>(pairAt(a, i)) * w + carry;
    storePair(r, i, static_cast<uint64_t>(t));
    carry = static_cast<uint64_t>(t >> 64);
  }
  for (; i < n; i++) {
    const uint64_t t = static_cast<uint64_t>(a[i]) * w + carry;
    r[i] = static_cast<uint32_t>(t);
    carry = t >> 32;
  }
  return static_cast<uint32_t>(carry);
}

void bn_sqr_words(uint32_t* r, const uint32_t* a, int32_t n) noexcept {
  for (int32_t i = 0; i < n; i++) {
    const uint64_t t = static_cast<uint64_t>(a[i]) * a[i];
    r[2 * i] = static_cast<uint32_t>(t);
    r[2 * i + 1] = static_cast<uint32_t>(t >> 32);
  }
}

uint32_t bn_div_words(uint32_t h, uint32_t l, uint32_t d) noexcept {
  if (d == 0) return 0xFFFFFFFFu;
  const uint64_t q = ((static_cast<uint64_t>(h) << 32) | l) / d;
  return q > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(q);
}

uint32_t bn_add_words(uint32_t* r, const uint32_t* a, const uint32_t* b, int32_t n) noexcept {
  uint64_t carry = 0;
  for (int32_t i = 0; i < n; i++) {
    const uint64_t t = static_cast<uint64_t>(a[i]) + b[i] + carry;
    r[i] = static_cast<uint32_t>(t);
    carry = t >> 32;
  }
  return static_cast<uint32_t>(carry);
}

uint32_t bn_sub_words(uint32_t* r, const uint32_t* a, const uint32_t* b, int32_t n) noexcept {
  uint32_t borrow = 0;
  for (int32_t i = 0; i < n; i++) {
    const uint64_t t = static_cast<uint64_t>(a[i]) - b[i] - borrow;
    r[i] = static_cast<uint32_t>(t);
    borrow = static_cast<uint32_t>(t >> 63);
  }
  return borrow;
}

// Column-wise product: each result word is the sum of its column's products, with a
// three-word accumulator, on 64-bit limbs (4 x 4 limbs = 8 x 8 words).
void bn_mul_comba8(uint32_t* r, const uint32_t* a, const uint32_t* b) noexcept {
  uint64_t al[4], bl[4], out[8];
  for (int32_t i = 0; i < 4; i++) {
    al[i] = pairAt(a, 2 * i);
    bl[i] = pairAt(b, 2 * i);
  }
  u128 acc = 0;
  uint64_t accHigh = 0;
  for (int32_t col = 0; col < 7; col++) {
    const int32_t first = col < 4 ? 0 : col - 3;
    const int32_t last = col < 4 ? col : 3;
    for (int32_t i = first; i <= last; i++) {
      const u128 p = static_cast<u128>(al[i]) * bl[col - i];
      acc += p;
      accHigh += (acc < p) ? 1 : 0;
    }
    out[col] = static_cast<uint64_t>(acc);
    acc = (acc >> 64) | (static_cast<u128>(accHigh) << 64);
    accHigh = 0;
  }
  out[7] = static_cast<uint64_t>(acc);
  for (int32_t i = 0; i < 8; i++) storePair(r, 2 * i, out[i]);
}

// Schoolbook product of na and nb words into na + nb words.
void bn_mul_normal(uint32_t* r, const uint32_t* a, int32_t na, const uint32_t* b,
                   int32_t nb) noexcept {
  if (na < nb) {
    const uint32_t* t = a;
    a = b;
    b = t;
    const int32_t tn = na;
    na = nb;
    nb = tn;
  }
  if (nb <= 0) {
    std::memset(r, 0, static_cast<size_t>(na) * sizeof(uint32_t));
    return;
  }
  r[na] = bn_mul_words(r, a, na, b[0]);
  for (int32_t i = 1; i < nb; i++) r[na + i] = bn_mul_add_words(r + i, a, na, b[i]);
}

}  // namespace qv
