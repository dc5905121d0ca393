// The Montgomery product and square behind the private RSA operation. Product scanning with the
// reduction folded into each column: the running sum lives in three words, so no carry chain
// runs along a row, and the common lengths get loops of fixed count that the compiler unrolls.
// Every loop runs over the limb count and nothing branches on or indexes by a value.
#include "contexts/rsa_ct_arith.h"

namespace qv {

namespace {

using u128 = unsigned __int128;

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

template <int32_t FIXED>
void subtractOnce(uint64_t* r, const uint64_t* t, uint64_t top, const CtModulus& m) noexcept {
  const int32_t n = FIXED != 0 ? FIXED : m.limbs;
  uint64_t d[RSA_CT_MAX_LIMBS];
  uint64_t borrow = 0;
  for (int32_t i = 0; i < n; i++) {
    const u128 difference = static_cast<u128>(t[i]) - m.m[i] - borrow;
    d[i] = static_cast<uint64_t>(difference);
    borrow = static_cast<uint64_t>(difference >> 64) & 1;
  }
  // t >= m exactly when the top limb covers the borrow.
  const uint64_t keepT = 0 - (borrow & ~top & 1);
  for (int32_t i = 0; i < n; i++) r[i] = (t[i] & keepT) | (d[i] & ~keepT);
}

// Column k of a * b plus the reduction multiples q[i] * m[k - i]; the column's own q clears
// its low word. Columns from n on form the result. The loops unroll: fully for the square,
// partly here, where full unrolling grows the code past what pays at 32 limbs.
template <int32_t FIXED>
void montMulColumns(uint64_t* r, const uint64_t* a, const uint64_t* b,
                    const CtModulus& m) noexcept {
  const int32_t n = FIXED != 0 ? FIXED : m.limbs;
  uint64_t q[RSA_CT_MAX_LIMBS], out[RSA_CT_MAX_LIMBS];
  u128 acc = 0;
  uint64_t top = 0;
  #pragma GCC unroll 8
  for (int32_t k = 0; k < n; k++) {
    // Two sums per column so that two carry chains run side by side.
    u128 reduction = 0;
    uint64_t reductionTop = 0;
    #pragma GCC unroll 8
    for (int32_t i = 0; i < k; i++) {
      multiplyAccumulate(&acc, &top, a[i], b[k - i]);
      multiplyAccumulate(&reduction, &reductionTop, q[i], m.m[k - i]);
    }
    multiplyAccumulate(&acc, &top, a[k], b[0]);
    addInto(&acc, &top, reduction, reductionTop);
    q[k] = static_cast<uint64_t>(acc) * m.m0inv;
    multiplyAccumulate(&acc, &top, q[k], m.m[0]);
    nextColumn(&acc, &top);
  }
  #pragma GCC unroll 8
  for (int32_t k = n; k < 2 * n - 1; k++) {
    u128 reduction = 0;
    uint64_t reductionTop = 0;
    #pragma GCC unroll 8
    for (int32_t i = k - n + 1; i < n; i++) {
      multiplyAccumulate(&acc, &top, a[i], b[k - i]);
      multiplyAccumulate(&reduction, &reductionTop, q[i], m.m[k - i]);
    }
    addInto(&acc, &top, reduction, reductionTop);
    out[k - n] = static_cast<uint64_t>(acc);
    nextColumn(&acc, &top);
  }
  out[n - 1] = static_cast<uint64_t>(acc);
  subtractOnce<FIXED>(r, out, static_cast<uint64_t>(acc >> 64), m);
  ctWipe(q, sizeof(uint64_t) * static_cast<size_t>(n));
  ctWipe(out, sizeof(uint64_t) * static_cast<size_t>(n));
}

// Column k of a square: twice the products a[i] * a[k - i] with i < k - i (i from `first`),
// plus a[k / 2]^2 when k is even.
inline void addSquareColumn(u128* acc, uint64_t* top, const uint64_t* a, int32_t k,
                            int32_t first) noexcept {
  u128 cross = 0;
  uint64_t crossTop = 0;
  #pragma GCC unroll 32
  for (int32_t i = first; i < k - i; i++) {
    multiplyAccumulate(&cross, &crossTop, a[i], a[k - i]);
  }
  crossTop = (crossTop << 1) | static_cast<uint64_t>(cross >> 127);
  cross <<= 1;
  *top += crossTop + static_cast<uint64_t>(__builtin_add_overflow(*acc, cross, acc));
  if ((k & 1) == 0) multiplyAccumulate(acc, top, a[k / 2], a[k / 2]);
}

// The square by columns: about a quarter fewer products than montMulColumns(a, a).
template <int32_t FIXED>
void montSqrColumns(uint64_t* r, const uint64_t* a, const CtModulus& m) noexcept {
  const int32_t n = FIXED != 0 ? FIXED : m.limbs;
  uint64_t q[RSA_CT_MAX_LIMBS], out[RSA_CT_MAX_LIMBS];
  u128 acc = 0;
  uint64_t top = 0;
  #pragma GCC unroll 32
  for (int32_t k = 0; k < n; k++) {
    addSquareColumn(&acc, &top, a, k, 0);
    #pragma GCC unroll 32
    for (int32_t i = 0; i < k; i++) {
      multiplyAccumulate(&acc, &top, q[i], m.m[k - i]);
    }
    q[k] = static_cast<uint64_t>(acc) * m.m0inv;
    multiplyAccumulate(&acc, &top, q[k], m.m[0]);
    nextColumn(&acc, &top);
  }
  #pragma GCC unroll 32
  for (int32_t k = n; k < 2 * n - 1; k++) {
    addSquareColumn(&acc, &top, a, k, k - n + 1);
    #pragma GCC unroll 32
    for (int32_t i = k - n + 1; i < n; i++) {
      multiplyAccumulate(&acc, &top, q[i], m.m[k - i]);
    }
    out[k - n] = static_cast<uint64_t>(acc);
    nextColumn(&acc, &top);
  }
  out[n - 1] = static_cast<uint64_t>(acc);
  subtractOnce<FIXED>(r, out, static_cast<uint64_t>(acc >> 64), m);
  ctWipe(q, sizeof(uint64_t) * static_cast<size_t>(n));
  ctWipe(out, sizeof(uint64_t) * static_cast<size_t>(n));
}

}  // namespace

// The limb count is public: choosing a fixed-length copy by it reveals nothing.
void ctMontMul(uint64_t* r, const uint64_t* a, const uint64_t* b, const CtModulus& m) noexcept {
  switch (m.limbs) {
    case 8:
      return montMulColumns<8>(r, a, b, m);
    case 16:
      return montMulColumns<16>(r, a, b, m);
    case 32:
      return montMulColumns<32>(r, a, b, m);
    default:
      return montMulColumns<0>(r, a, b, m);
  }
}

void ctMontSqr(uint64_t* r, const uint64_t* a, const CtModulus& m) noexcept {
  switch (m.limbs) {
    case 8:
      return montSqrColumns<8>(r, a, m);
    case 16:
      return montSqrColumns<16>(r, a, m);
    case 32:
      return montSqrColumns<32>(r, a, m);
    default:
      return montSqrColumns<0>(r, a, m);
  }
}

void ctSubtractOnce(uint64_t* r, const uint64_t* t, uint64_t top, const CtModulus& m) noexcept {
  subtractOnce<0>(r, t, top, m);
}

}  // namespace qv
