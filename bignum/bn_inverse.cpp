// Modular inverse (binary, Euclid and a constant-time path for prime moduli) and Stein's GCD.
#include "bignum/bn_internal.h"

namespace qv {

namespace {

constexpr int32_t MAX_STEPS = 2 * 32 * BIGNUM_ALLOC_WORDS + 2;
constexpr int32_t BINARY_INVERSE_MAX_BITS = 2048;

[[nodiscard]] int32_t trailingZeroBits(const Bignum* a) noexcept {
  const uint32_t* w = bnW(a);
  for (int32_t i = 0; i < a->top; i++) {
    if (w[i] != 0) return i * 32 + __builtin_ctz(w[i]);
  }
  return 0;
}

[[nodiscard]] bool shiftOutTwos(Bignum* a) noexcept {
  const int32_t shift = trailingZeroBits(a);
  return shift == 0 || BN_rshift(a, a, shift) == TRUE_WORD;
}

// Halves x modulo the odd n: x/2, or (x + n)/2 when x is odd.
[[nodiscard]] bool halveModulo(Bignum* x, const Bignum* n) noexcept {
  if (BN_is_odd(x) && BN_uadd(x, x, n) != TRUE_WORD) return false;
  return BN_is_zero(x) || BN_rshift(x, x, 1) == TRUE_WORD;
}

// Pool numbers A = n, B = a, X = 1, Y = 0: the start of both extended-GCD variants.
bool startCoefficients(BignumCtx* ctx, Bignum** A, Bignum** B, Bignum** X, Bignum** Y,
                       const Bignum* a, const Bignum* n) noexcept {
  *A = BN_CTX_get(ctx);
  *B = BN_CTX_get(ctx);
  *X = BN_CTX_get(ctx);
  *Y = BN_CTX_get(ctx);
  return *Y != nullptr && BN_copy(*A, n) != nullptr && BN_copy(*B, a) != nullptr &&
         BN_set_word(*X, 1) == TRUE_WORD;
}

// Binary extended GCD for odd n: with X*a = B and -Y*a = A (mod n) throughout, A ends at the
// gcd and the inverse is n - Y.
bool binaryInverse(Bignum* result, const Bignum* a, const Bignum* n, BignumCtx* ctx) noexcept {
  Bignum *A, *B, *X, *Y;
  if (!startCoefficients(ctx, &A, &B, &X, &Y, a, n)) return false;
  for (int32_t step = 0; !BN_is_zero(B); step++) {
    if (step >= MAX_STEPS) return false;
    for (int32_t i = 0; !BN_is_odd(B); i++) {
      if (i >= MAX_STEPS || BN_rshift(B, B, 1) != TRUE_WORD || !halveModulo(X, n)) return false;
    }
    for (int32_t i = 0; !BN_is_odd(A); i++) {
      if (i >= MAX_STEPS || BN_rshift(A, A, 1) != TRUE_WORD || !halveModulo(Y, n)) return false;
    }
    if (BN_ucmp(B, A) >= 0) {
      if (BN_usub(B, B, A) != TRUE_WORD || BN_uadd(X, X, Y) != TRUE_WORD) return false;
    } else {
      if (BN_usub(A, A, B) != TRUE_WORD || BN_uadd(Y, Y, X) != TRUE_WORD) return false;
    }
  }
  if (BN_cmp_word(A, 1) != 0) return false;
  // The inverse is -Y mod n.
  if (BN_ucmp(Y, n) >= 0 && !BN_is_zero(Y) && BN_nnmod(Y, Y, n, ctx) != TRUE_WORD) return false;
  if (BN_is_zero(Y)) return BN_set_word(result, 0) == TRUE_WORD;
  return BN_usub(result, n, Y) == TRUE_WORD;
}

// T = D*X + Y with a full product.
bool multiplyAdd(Bignum* T, const Bignum* D, const Bignum* X, const Bignum* Y,
                 BignumCtx* ctx) noexcept {
  if (BN_is_zero(D) || BN_is_zero(X)) return BN_copy(T, Y) != nullptr;
  return (BN_mul(T, D, X, ctx) & 1) != 0 && BN_add(T, T, Y) == TRUE_WORD;
}

// The same with shortcuts for the common small quotients: shifts for 2 and 4, one word by
// BN_mul_word.
bool cheapMultiplyAdd(Bignum* T, const Bignum* D, const Bignum* X, const Bignum* Y,
                      BignumCtx* ctx) noexcept {
  if (BN_is_zero(D) || BN_is_zero(X)) return BN_copy(T, Y) != nullptr;
  const uint32_t q = BN_get_word(D);
  if (q == 1) return BN_add(T, X, Y) == TRUE_WORD;
  if (q == 2 || q == 4) {
    return BN_lshift(T, X, q == 2 ? 1 : 2) == TRUE_WORD && BN_add(T, T, Y) == TRUE_WORD;
  }
  if (q != 0xFFFFFFFFu) {
    return BN_copy(T, X) != nullptr && BN_mul_word(T, q) == TRUE_WORD &&
           BN_add(T, T, Y) == TRUE_WORD;
  }
  return multiplyAdd(T, D, X, Y, ctx);
}

// A div B into D and M, A > B > 0: equal bit lengths give 1, lengths one apart 1, 2 or 3
// found by comparing, anything else a division. T is a work number.
bool cheapQuotient(Bignum* D, Bignum* M, const Bignum* A, const Bignum* B, Bignum* T,
                   BignumCtx* ctx) noexcept {
  const int32_t aBits = BN_num_bits(A);
  const int32_t bBits = BN_num_bits(B);
  if (aBits < 0 || bBits <= 0) return false;
  if (aBits == bBits && BN_ucmp(A, B) >= 0) {
    return BN_set_word(D, 1) == TRUE_WORD && BN_usub(M, A, B) == TRUE_WORD;
  }
  if (aBits == bBits + 1) {
    // T = 2B: below it the quotient is 1; else compare with 3B.
    if (BN_lshift(T, B, 1) != TRUE_WORD) return false;
    if (BN_ucmp(A, T) < 0) return BN_set_word(D, 1) == TRUE_WORD && BN_usub(M, A, B) == TRUE_WORD;
    if (BN_usub(M, A, T) != TRUE_WORD) return false;
    if (BN_ucmp(M, B) < 0) return BN_set_word(D, 2) == TRUE_WORD;
    return BN_set_word(D, 3) == TRUE_WORD && BN_usub(M, M, B) == TRUE_WORD;
  }
  return BN_div(D, M, A, B, ctx) == TRUE_WORD;
}

// Euclid's algorithm; for a secret operand every step is a full division and product. With
// -sign*X*a = B and sign*Y*a = A (mod n), A ends at the gcd and sign*Y is the inverse.
bool euclidInverse(Bignum* result, const Bignum* a, const Bignum* n, bool fullSteps,
                   BignumCtx* ctx) noexcept {
  Bignum *A, *B, *X, *Y;
  if (!startCoefficients(ctx, &A, &B, &X, &Y, a, n)) return false;
  Bignum* D = BN_CTX_get(ctx);
  Bignum* M = BN_CTX_get(ctx);
  Bignum* T = BN_CTX_get(ctx);
  if (T == nullptr) return false;
  bool negativeSign = true;
  for (int32_t step = 0; !BN_is_zero(B); step++) {
    if (step >= MAX_STEPS) return false;
    if (!(fullSteps ? BN_div(D, M, A, B, ctx) == TRUE_WORD : cheapQuotient(D, M, A, B, T, ctx)))
      return false;
    // T = D*X + Y; then (A, B) = (B, M) and (Y, X) = (X, T).
    if (!(fullSteps ? multiplyAdd(T, D, X, Y, ctx) : cheapMultiplyAdd(T, D, X, Y, ctx)))
      return false;
    Bignum* oldA = A;
    A = B;
    B = M;
    M = oldA;
    Bignum* oldY = Y;
    Y = X;
    X = T;
    T = oldY;
    negativeSign = !negativeSign;
  }
  if (BN_cmp_word(A, 1) != 0) return false;
  if (BN_ucmp(Y, n) >= 0 && BN_nnmod(Y, Y, n, ctx) != TRUE_WORD) return false;
  if (negativeSign && !BN_is_zero(Y)) return BN_usub(result, n, Y) == TRUE_WORD;
  return BN_copy(result, Y) != nullptr;
}

// a^(n-2) mod n through the fixed-window exponentiation, checked by a*x = 1 (mod n): true when
// that holds, which is always the case for a prime n and an a it does not divide.
bool fermatInverse(Bignum* result, const Bignum* a, const Bignum* n, BignumCtx* ctx,
                   bool* found) noexcept {
  *found = false;
  MontgomeryCtx mont;
  BN_MONT_CTX_init(&mont);
  Bignum* exponent = BN_CTX_get(ctx);
  Bignum* x = BN_CTX_get(ctx);
  Bignum* check = BN_CTX_get(ctx);
  bool ok = check != nullptr && BN_MONT_CTX_set(&mont, n, ctx) == TRUE_WORD &&
            BN_copy(exponent, n) != nullptr && BN_sub_word(exponent, 2) == TRUE_WORD;
  if (ok) {
    exponent->flags |= BN_FLAG_CONSTTIME;
    ok = (bnModExpConstTime(x, a, exponent, n, ctx, &mont) & 1) != 0;
  }
  MontLimbs ml;
  if (ok) ok = bnMontLimbsSet(&ml, &mont);
  if (ok) {
    // a*x mod n as montMul(montMul(a, R^2), x), over the modulus's limbs only.
    uint64_t* u = bnLimbView(check);
    uint64_t v[BN_MONT_MAX_LIMBS + 1], rr[BN_MONT_MAX_LIMBS + 1];
    bnLoadLimbs(u, a, ml.limbs);
    bnLoadLimbs(rr, &mont.rr, ml.limbs);
    bnMontMul(u, u, rr, &ml);
    bnLoadLimbs(v, x, ml.limbs);
    bnMontMul(u, u, v, &ml);
    uint64_t diff = u[0] ^ 1;
    for (int32_t i = 1; i < ml.limbs; i++) diff |= u[i];
    bnWipe(v, sizeof(v));
    bnWipe(u, static_cast<size_t>(ml.limbs) * 8);
    // Whether an inverse came out is public; the value is not.
    bnDeclassify(&diff, sizeof(diff));
    *found = diff == 0;
    bnWipe(&ml, sizeof(ml));
  }
  if (ok && *found) ok = BN_copy(result, x) != nullptr;
  BN_MONT_CTX_free(&mont);
  return ok;
}

}  // namespace

Bignum* BN_mod_inverse(Bignum* r, const Bignum* a, const Bignum* n, BignumCtx* ctx) noexcept {
  if (!sanityCheckBignum(a) || !sanityCheckBignum(n) || !sanityCheckBNCTX(ctx)) return nullptr;
  if (BN_is_zero(n) || n->negative != FALSE_WORD || n->top > BIGNUM_ALLOC_WORDS - 1) return nullptr;
  if (r != nullptr && (!sanityCheckBignum(r) || bnIsStatic(r) || r == n)) return nullptr;
  Bignum* result = (r != nullptr) ? r : BN_new();
  if (result == nullptr) return nullptr;

  const bool secret = ((a->flags | n->flags) & BN_FLAG_CONSTTIME) != 0;
  BN_CTX_start(ctx);
  Bignum* reduced = BN_CTX_get(ctx);
  Bignum* value = BN_CTX_get(ctx);
  bool ok = value != nullptr;
  bool found = false;
  // Secret operands with an odd modulus try the constant-time Fermat inverse first; a
  // composite modulus falls back to Euclid.
  if (ok && secret && BN_is_odd(n) && BN_cmp_word(n, 3) >= 0) {
    ok = fermatInverse(value, a, n, ctx, &found);
  }
  if (ok && !found) {
    const Bignum* base = a;
    if (a->negative != FALSE_WORD || BN_ucmp(a, n) >= 0 || a->top > n->top) {
      ok = !BN_is_zero(a) && BN_nnmod(reduced, a, n, ctx) == TRUE_WORD;
      base = reduced;
    }
    if (ok && BN_is_zero(base))
      ok = false;  // includes n = 1: no inverse
    else if (ok && !secret && BN_is_odd(n) && BN_num_bits(n) <= BINARY_INVERSE_MAX_BITS)
      ok = binaryInverse(value, base, n, ctx);
    else if (ok)
      ok = euclidInverse(value, base, n, secret, ctx);
  }
  if (ok) ok = BN_copy(result, value) != nullptr;
  BN_CTX_end(ctx);
  if (!ok) {
    if (result != r) {
      BN_free(result);
    } else {
      BN_clear(result);
    }
    return nullptr;
  }
  return result;
}

int32_t BN_gcd(Bignum* r, const Bignum* a, const Bignum* b, BignumCtx* ctx) noexcept {
  if (!sanityCheckBignum(r) || bnIsStatic(r) || !sanityCheckBignum(a) || !sanityCheckBignum(b) ||
      !sanityCheckBNCTX(ctx))
    return 0;
  BN_CTX_start(ctx);
  Bignum* A = BN_CTX_get(ctx);
  Bignum* B = BN_CTX_get(ctx);
  bool ok = B != nullptr && BN_copy(A, a) != nullptr && BN_copy(B, b) != nullptr;
  if (ok) {
    A->negative = FALSE_WORD;
    B->negative = FALSE_WORD;
  }
  if (ok && (BN_is_zero(A) || BN_is_zero(B))) {
    ok = BN_copy(r, BN_is_zero(A) ? B : A) != nullptr;
    BN_CTX_end(ctx);
    return ok ? 1 : 0;
  }
  // Common factors of two, counted, then odd values only.
  int32_t shifts = 0;
  if (ok) {
    const int32_t ta = trailingZeroBits(A);
    const int32_t tb = trailingZeroBits(B);
    shifts = ta < tb ? ta : tb;
    ok = shiftOutTwos(A) && shiftOutTwos(B);
  }
  for (int32_t step = 0; ok && !BN_is_zero(B); step++) {
    if (step >= MAX_STEPS) {
      ok = false;
      break;
    }
    if (BN_ucmp(A, B) > 0) {
      Bignum* t = A;
      A = B;
      B = t;
    }
    ok = BN_usub(B, B, A) == TRUE_WORD && (BN_is_zero(B) || shiftOutTwos(B));
  }
  if (ok) ok = BN_copy(r, A) != nullptr && (shifts == 0 || BN_lshift(r, r, shifts) == TRUE_WORD);
  BN_CTX_end(ctx);
  if (!ok) BN_clear(r);
  return ok ? 1 : 0;
}

}  // namespace qv
