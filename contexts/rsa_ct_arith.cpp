// Fixed-length Montgomery arithmetic: the private RSA operation's running time and memory
// addresses depend only on the limb counts of n, p and q.
#include "contexts/rsa_ct_arith.h"

#include <cstring>

namespace qv {

namespace {

using u128 = unsigned __int128;

// All ones when x is 1, zero when it is 0.
[[nodiscard]] inline uint64_t maskOfBit(uint64_t x) noexcept { return 0 - (x & 1); }

// r = a - b over n limbs; the borrow out (0 or 1).
inline uint64_t subLimbs(uint64_t* r, const uint64_t* a, const uint64_t* b, int32_t n) noexcept {
  uint64_t borrow = 0;
  for (int32_t i = 0; i < n; i++) {
    const u128 d = static_cast<u128>(a[i]) - b[i] - borrow;
    r[i] = static_cast<uint64_t>(d);
    borrow = static_cast<uint64_t>(d >> 64) & 1;
  }
  return borrow;
}

inline uint64_t addLimbs(uint64_t* r, const uint64_t* a, const uint64_t* b, int32_t n) noexcept {
  uint64_t carry = 0;
  for (int32_t i = 0; i < n; i++) {
    const u128 s = static_cast<u128>(a[i]) + b[i] + carry;
    r[i] = static_cast<uint64_t>(s);
    carry = static_cast<uint64_t>(s >> 64);
  }
  return carry;
}

// r = mask ? a : b
inline void selectLimbs(uint64_t* r, uint64_t mask, const uint64_t* a, const uint64_t* b,
                        int32_t n) noexcept {
  for (int32_t i = 0; i < n; i++) r[i] = (a[i] & mask) | (b[i] & ~mask);
}

void modDouble(uint64_t* a, const CtModulus& m) noexcept {
  const uint64_t carry = addLimbs(a, a, a, m.limbs);
  ctSubtractOnce(a, a, carry, m);
}

[[nodiscard]] uint64_t negInverse64(uint64_t m0) noexcept {
  uint64_t inverse = m0;  // correct to 3 bits for odd m0; each step doubles them
  for (int32_t i = 0; i < 5; i++) inverse *= 2 - m0 * inverse;
  return 0 - inverse;
}

}  // namespace

// The Montgomery kernel is the big-number library's; its work area holds secret products,
// wiped after every call.
void ctMontMul(uint64_t* r, const uint64_t* a, const uint64_t* b, const CtModulus& m) noexcept {
  uint64_t work[BN_LIMBS_WORK];
  bnLimbsMontMul(r, a, b, m.m, m.m0inv, m.limbs, work);
  ctWipe(work, sizeof(uint64_t) * (3 * static_cast<size_t>(m.limbs) + 1));
}

void ctMontSqr(uint64_t* r, const uint64_t* a, const CtModulus& m) noexcept {
  uint64_t work[BN_LIMBS_WORK];
  bnLimbsMontSqr(r, a, m.m, m.m0inv, m.limbs, work);
  ctWipe(work, sizeof(uint64_t) * (3 * static_cast<size_t>(m.limbs) + 1));
}

void ctSubtractOnce(uint64_t* r, const uint64_t* t, uint64_t top, const CtModulus& m) noexcept {
  uint64_t work[BN_LIMBS_WORK];
  bnLimbsSubtractOnce(r, t, top, m.m, m.limbs, work);
  ctWipe(work, sizeof(uint64_t) * static_cast<size_t>(m.limbs));
}

void ctWipe(void* data, size_t length) noexcept {
  std::memset(data, 0, length);
  __asm__ __volatile__("" : : "r"(data) : "memory");
}

bool ctFromBignum(uint64_t* out, int32_t limbs, const Bignum* a) noexcept {
  if (!sanityCheckBignum(a) || limbs < 1 || limbs > RSA_CT_MAX_LIMBS || a->top > 2 * limbs) {
    return false;
  }
  for (int32_t i = 0; i < limbs; i++) {
    const uint64_t low = 2 * i < a->top ? a->words[2 * i] : 0;
    const uint64_t high = 2 * i + 1 < a->top ? a->words[2 * i + 1] : 0;
    out[i] = low | (high << 32);
  }
  return true;
}

bool ctToBignum(Bignum* r, const uint64_t* in, int32_t words) noexcept {
  if (!sanityCheckBignum(r) || words < 1 || words > 2 * RSA_CT_MAX_LIMBS ||
      words > getBNMaxSize(r)) {
    return false;
  }
  BN_clear(r);
  for (int32_t i = 0; i < words; i++) {
    r->words[i] = static_cast<uint32_t>(in[i / 2] >> (32 * (i % 2)));
  }
  r->top = words;
  return true;
}

bool ctModulusFromMont(CtModulus* modulus, const MontgomeryCtx* mont) noexcept {
  // The modulus may be secret (p, q): only its announced length is looked at; the Montgomery
  // set-up has already refused an even or zero one.
  if (modulus == nullptr || mont == nullptr || !sanityCheckBNMontCTX(mont) || mont->n.top < 1) {
    return false;
  }
  const int32_t words = mont->n.top;
  modulus->limbs = (words + 1) / 2;
  if (modulus->limbs > RSA_CT_MAX_LIMBS || !ctFromBignum(modulus->m, modulus->limbs, &mont->n) ||
      !ctFromBignum(modulus->rr, modulus->limbs, &mont->rr)) {
    return false;
  }
  modulus->m0inv = negInverse64(modulus->m[0]);
  // The library's R is 2^(32 * words); with an odd word count ours is 2^32 larger, so R^2 gains
  // a factor 2^64.
  if (words % 2 != 0) {
    for (int32_t i = 0; i < 64; i++) modDouble(modulus->rr, *modulus);
  }
  return true;
}

void ctAddMod(uint64_t* r, const uint64_t* a, const uint64_t* b, const CtModulus& m) noexcept {
  uint64_t t[RSA_CT_MAX_LIMBS];
  const uint64_t carry = addLimbs(t, a, b, m.limbs);
  ctSubtractOnce(r, t, carry, m);
}

void ctSubMod(uint64_t* r, const uint64_t* a, const uint64_t* b, const CtModulus& m) noexcept {
  uint64_t t[RSA_CT_MAX_LIMBS];
  uint64_t u[RSA_CT_MAX_LIMBS];
  const uint64_t borrow = subLimbs(t, a, b, m.limbs);
  (void)addLimbs(u, t, m.m, m.limbs);
  selectLimbs(r, maskOfBit(borrow), u, t, m.limbs);
}

void ctMul(uint64_t* r, const uint64_t* a, int32_t aLimbs, const uint64_t* b,
           int32_t bLimbs) noexcept {
  for (int32_t i = 0; i < aLimbs + bLimbs; i++) r[i] = 0;
  for (int32_t i = 0; i < bLimbs; i++) {
    u128 carry = 0;
    for (int32_t j = 0; j < aLimbs; j++) {
      const u128 s = static_cast<u128>(a[j]) * b[i] + r[i + j] + static_cast<uint64_t>(carry);
      r[i + j] = static_cast<uint64_t>(s);
      carry = s >> 64;
    }
    r[i + aLimbs] = static_cast<uint64_t>(carry);
  }
}

void ctAddInPlace(uint64_t* a, int32_t limbs, const uint64_t* b, int32_t bLimbs) noexcept {
  uint64_t carry = 0;
  for (int32_t i = 0; i < limbs; i++) {
    const u128 s = static_cast<u128>(a[i]) + (i < bLimbs ? b[i] : 0) + carry;
    a[i] = static_cast<uint64_t>(s);
    carry = static_cast<uint64_t>(s >> 64);
  }
}

void ctReduceToMont(uint64_t* r, const uint64_t* a, int32_t aLimbs, const CtModulus& m) noexcept {
  // a = sum of chunks c_i * R^i, each c_i below R: a * R = sum of c_i * R^(i+1), and the
  // Montgomery product of c_i with R^(i+2) gives exactly that term.
  const int32_t n = m.limbs;
  uint64_t chunk[RSA_CT_MAX_LIMBS], power[RSA_CT_MAX_LIMBS], term[RSA_CT_MAX_LIMBS];
  for (int32_t i = 0; i < n; i++) {
    r[i] = 0;
    power[i] = m.rr[i];
  }
  const int32_t chunks = (aLimbs + n - 1) / n;
  for (int32_t c = 0; c < chunks; c++) {
    for (int32_t i = 0; i < n; i++) chunk[i] = c * n + i < aLimbs ? a[c * n + i] : 0;
    ctMontMul(term, chunk, power, m);
    ctAddMod(r, r, term, m);
    if (c + 1 < chunks) ctMontMul(power, power, m.rr, m);
  }
  ctWipe(chunk, sizeof(chunk));
  ctWipe(term, sizeof(term));
}

uint64_t ctWindowValue(const uint64_t* exponent, int32_t bits, int32_t window,
                       int32_t windowBits) noexcept {
  uint64_t index = 0;
  for (int32_t b = windowBits - 1; b >= 0; b--) {
    const int32_t bit = window * windowBits + b;
    const uint64_t value = bit >= 0 && bit < bits ? (exponent[bit / 64] >> (bit % 64)) & 1 : 0;
    index = (index << 1) | value;
  }
  return index;
}

uint64_t ctLessMask(const uint64_t* a, const uint64_t* b, int32_t limbs) noexcept {
  uint64_t difference[RSA_CT_MAX_LIMBS];
  const uint64_t borrow = subLimbs(difference, a, b, limbs);
  ctWipe(difference, sizeof(difference));
  return maskOfBit(borrow);
}

uint64_t ctEqualMask(const uint64_t* a, const uint64_t* b, int32_t limbs) noexcept {
  uint64_t difference = 0;
  for (int32_t i = 0; i < limbs; i++) difference |= a[i] ^ b[i];
  // difference | -difference has its top bit set exactly when difference is non-zero.
  return ((difference | (0 - difference)) >> 63) - 1;
}

}  // namespace qv
