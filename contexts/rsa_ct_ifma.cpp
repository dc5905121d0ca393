// Fixed-length exponentiation on AVX-512 IFMA: the fixed window for secret exponents, square
// and multiply for public ones. Numbers are held in radix 2^52, one digit per 64-bit lane, and
// multiplied by almost-Montgomery products with R = 2^(52 * digits): for inputs below 2m and
// 4m < R the product (a * b + q * m) / R stays below 2m, so no reduction runs between
// products. Two secret-exponent exponentiations (the CRT halves) run interleaved, which hides
// the latency of the serial step that picks each digit's reduction multiple.
//
// Only the functions marked QV_IFMA contain AVX-512 instructions; they are reached only after
// the processor check. Every loop runs over public counts, the table is read whole for every
// window and every secret-dependent choice is a mask.
#include "contexts/rsa_ct_ifma.h"

#include <immintrin.h>

#include <type_traits>

#define QV_IFMA __attribute__((target("avx512f,avx512ifma,avx512vl")))

namespace qv {

namespace {

constexpr int32_t DIGIT_BITS = 52;
constexpr uint64_t DIGIT_MASK = (uint64_t{1} << DIGIT_BITS) - 1;
constexpr int32_t LANES = 8;
constexpr int32_t MAX_VECTORS = 10;
constexpr int32_t MAX_WAYS = 2;
constexpr int32_t WINDOW_BITS = 5;
constexpr int32_t WINDOW_SIZE = 1 << WINDOW_BITS;

// Digits covering the modulus with two bits to spare (4m < R).
[[nodiscard]] constexpr int32_t digitsFor(int32_t limbs) noexcept {
  return (64 * limbs + 2 + DIGIT_BITS - 1) / DIGIT_BITS;
}
[[nodiscard]] constexpr int32_t vectorsFor(int32_t digits) noexcept {
  return (digits + LANES - 1) / LANES;
}
static_assert(vectorsFor(digitsFor(RSA_CT_MAX_LIMBS)) == MAX_VECTORS);

// A number in radix 2^52, zero above its digits.
struct alignas(64) Digits {
  uint64_t d[LANES * MAX_VECTORS];
};

// A modulus as the products take it.
struct DigitModulus {
  Digits m;
  uint64_t k;  // -m^-1 mod 2^52
};

// One exponentiation's state.
struct Way {
  DigitModulus modulus;
  Digits table[WINDOW_SIZE];  // base^i * R mod m, below 2m
  Digits acc;
  Digits chosen;
  Digits unit;  // the plain value 1
  const uint64_t* exponent;
};

// A public exponentiation's state: no table.
struct PublicWay {
  DigitModulus modulus;
  Digits base;  // base * R mod m
  Digits acc;
  Digits unit;
};

// The operands of one interleaved product: way w computes r[w] = a[w] * b[w] / R.
struct Product {
  Digits* r[MAX_WAYS];
  const Digits* a[MAX_WAYS];
  const Digits* b[MAX_WAYS];
};

void toDigits(Digits* out, const uint64_t* limbs, int32_t count) noexcept {
  for (int32_t j = 0; j < LANES * MAX_VECTORS; j++) {
    const int32_t bit = DIGIT_BITS * j;
    const int32_t limb = bit / 64, shift = bit % 64;
    uint64_t digit = limb < count ? limbs[limb] >> shift : 0;
    if (shift > 64 - DIGIT_BITS && limb + 1 < count) digit |= limbs[limb + 1] << (64 - shift);
    out->d[j] = digit & DIGIT_MASK;
  }
}

// Digits (normalised, value below 2^(64 * count)) back into limbs.
void fromDigits(uint64_t* limbs, int32_t count, const Digits* in) noexcept {
  for (int32_t i = 0; i < count; i++) {
    const int32_t bit = 64 * i;
    const int32_t digit = bit / DIGIT_BITS, shift = bit % DIGIT_BITS;
    uint64_t limb = in->d[digit] >> shift;
    limb |= in->d[digit + 1] << (DIGIT_BITS - shift);
    if (DIGIT_BITS - shift + DIGIT_BITS < 64) limb |= in->d[digit + 2] << (2 * DIGIT_BITS - shift);
    limbs[i] = limb;
  }
}

// x * R52 mod m from x * R64 mod m (below m): R52 / R64 is a power of two, so modular
// doublings, each kept or reduced through a mask.
template <int32_t LIMBS>
void doubleRepeatedly(uint64_t* __restrict x, const uint64_t* __restrict m, int32_t times) noexcept {
  uint64_t value[LIMBS], reduced[LIMBS];
  #pragma GCC unroll 64
  for (int32_t i = 0; i < LIMBS; i++) value[i] = x[i];
  for (int32_t t = 0; t < times; t++) {
    const uint64_t carry = value[LIMBS - 1] >> 63;
    #pragma GCC unroll 64
    for (int32_t i = LIMBS - 1; i > 0; i--) value[i] = (value[i] << 1) | (value[i - 1] >> 63);
    value[0] <<= 1;
    unsigned char borrow = 0;
    #pragma GCC unroll 64
    for (int32_t i = 0; i < LIMBS; i++) {
      unsigned long long difference = 0;
      borrow = _subborrow_u64(borrow, value[i], m[i], &difference);
      reduced[i] = difference;
    }
    // 2x >= m exactly when the doubling carried out or the subtraction did not borrow.
    const uint64_t keepReduced = 0 - (carry | (borrow ^ 1u));
    #pragma GCC unroll 64
    for (int32_t i = 0; i < LIMBS; i++) {
      value[i] = (reduced[i] & keepReduced) | (value[i] & ~keepReduced);
    }
  }
  #pragma GCC unroll 64
  for (int32_t i = 0; i < LIMBS; i++) x[i] = value[i];
  ctWipe(value, sizeof(value));
  ctWipe(reduced, sizeof(reduced));
}

// For the supported lengths: 16, 32 and 64 limbs.
void raiseToDigitRadix(uint64_t* x, const CtModulus& m) noexcept {
  const int32_t shift = DIGIT_BITS * digitsFor(m.limbs) - 64 * m.limbs;
  switch (m.limbs) {
    case 16:
      return doubleRepeatedly<16>(x, m.m, shift);
    case 32:
      return doubleRepeatedly<32>(x, m.m, shift);
    default:
      return doubleRepeatedly<RSA_CT_MAX_LIMBS>(x, m.m, shift);
  }
}

[[nodiscard]] QV_IFMA inline __m512i broadcast(uint64_t x) noexcept {
  return _mm512_set1_epi64(static_cast<long long>(x));
}

// The zero-masked forms with every lane on: the plain ones start from an undefined register,
// which this compiler's -Wuninitialized reports inside its own header.
constexpr __mmask8 ALL_LANES = 0xFF;
template <int32_t COUNT>
[[nodiscard]] QV_IFMA inline __m512i shiftLanesDown(__m512i high, __m512i low) noexcept {
  return _mm512_maskz_alignr_epi64(ALL_LANES, high, low, COUNT);
}
[[nodiscard]] QV_IFMA inline __m512i digitCarries(__m512i x) noexcept {
  return _mm512_maskz_srli_epi64(ALL_LANES, x, DIGIT_BITS);
}
[[nodiscard]] QV_IFMA inline uint64_t lowestLane(__m512i x) noexcept {
  return static_cast<uint64_t>(x[0]);
}

// Carries out of every lane into the next, leaving digits below 2^52. The first pass leaves
// lanes below 2^52 + 2^12, so what remains is a carry of one rippling through lanes that are
// all ones: the masks of lanes that carry (g) and lanes that pass a carry on (p) give the
// lanes that receive one as ((g << 1) + p) ^ p, by a single addition.
template <int32_t V>
QV_IFMA inline void normalise(__m512i* x) noexcept {
  const __m512i mask = broadcast(DIGIT_MASK);
  const __m512i zero = _mm512_setzero_si512();
  __m512i carry[V];
  #pragma GCC unroll 16
  for (int32_t v = 0; v < V; v++) {
    carry[v] = digitCarries(x[v]);
    x[v] = _mm512_and_si512(x[v], mask);
  }
  x[0] = _mm512_add_epi64(x[0], shiftLanesDown<LANES - 1>(carry[0], zero));
  #pragma GCC unroll 16
  for (int32_t v = 1; v < V; v++) {
    x[v] = _mm512_add_epi64(x[v], shiftLanesDown<LANES - 1>(carry[v], carry[v - 1]));
  }
  // One bit per lane: more than 64 lanes take a wider word.
  using LaneBits = std::conditional_t<(LANES * V <= 64), uint64_t, unsigned __int128>;
  static_assert(LANES * V <= 8 * static_cast<int32_t>(sizeof(LaneBits)));
  LaneBits generate = 0, propagate = 0;
  #pragma GCC unroll 16
  for (int32_t v = 0; v < V; v++) {
    generate |= static_cast<LaneBits>(_mm512_cmpgt_epu64_mask(x[v], mask)) << (LANES * v);
    propagate |= static_cast<LaneBits>(_mm512_cmpeq_epu64_mask(x[v], mask)) << (LANES * v);
  }
  const LaneBits receive = ((generate << 1) + propagate) ^ propagate;
  const __m512i one = broadcast(1);
  #pragma GCC unroll 16
  for (int32_t v = 0; v < V; v++) {
    const auto lanes = static_cast<__mmask8>(receive >> (LANES * v));
    x[v] = _mm512_and_si512(_mm512_mask_add_epi64(x[v], lanes, x[v], one), mask);
  }
}

// r = a * b / R mod m, below 2m, for each way; a and b below 2m. Digit by digit of b: add
// a * b_i and q * m, where q makes the lowest digit vanish, and shift one lane down. The low
// halves of the products land in their own lanes before the shift and the high halves, worth
// one digit more, in the same lanes after it. Lanes keep their carries (below 2^61 for 79
// digits) until the end. r may be a or b.
template <int32_t DIGITS, int32_t WAYS>
QV_IFMA void almostMontMul(const Product& p, const DigitModulus* const* moduli) noexcept {
  constexpr int32_t V = vectorsFor(DIGITS);
  const __m512i zero = _mm512_setzero_si512();
  __m512i x[WAYS][V], a[WAYS][V], m[WAYS][V];
  #pragma GCC unroll 16
  for (int32_t w = 0; w < WAYS; w++) {
    #pragma GCC unroll 16
    for (int32_t v = 0; v < V; v++) {
      x[w][v] = zero;
      a[w][v] = _mm512_load_si512(p.a[w]->d + LANES * v);
      m[w][v] = _mm512_load_si512(moduli[w]->m.d + LANES * v);
    }
  }
  for (int32_t i = 0; i < DIGITS; i++) {
    #pragma GCC unroll 16
    for (int32_t w = 0; w < WAYS; w++) {
      const uint64_t bi = p.b[w]->d[i];
      const uint64_t x0 = lowestLane(x[w][0]);
      const uint64_t q = ((x0 + p.a[w]->d[0] * bi) * moduli[w]->k) & DIGIT_MASK;
      const __m512i bv = broadcast(bi), qv = broadcast(q);
      // The high halves gather apart from the low ones: only the low halves wait for q's
      // products before the shift, which keeps the serial path from digit to digit short.
      __m512i high[V];
      #pragma GCC unroll 16
      for (int32_t v = 0; v < V; v++) {
        x[w][v] = _mm512_madd52lo_epu64(x[w][v], a[w][v], bv);
        high[v] = _mm512_madd52hi_epu64(zero, a[w][v], bv);
      }
      #pragma GCC unroll 16
      for (int32_t v = 0; v < V; v++) {
        x[w][v] = _mm512_madd52lo_epu64(x[w][v], m[w][v], qv);
        high[v] = _mm512_madd52hi_epu64(high[v], m[w][v], qv);
      }
      // The lowest lane is now a multiple of 2^52: its carry moves down with the rest.
      high[0] = _mm512_add_epi64(high[0], _mm512_maskz_srli_epi64(1, x[w][0], DIGIT_BITS));
      #pragma GCC unroll 16
      for (int32_t v = 0; v + 1 < V; v++) {
        x[w][v] = _mm512_add_epi64(shiftLanesDown<1>(x[w][v + 1], x[w][v]), high[v]);
      }
      x[w][V - 1] = _mm512_add_epi64(shiftLanesDown<1>(zero, x[w][V - 1]), high[V - 1]);
    }
  }
  #pragma GCC unroll 16
  for (int32_t w = 0; w < WAYS; w++) {
    normalise<V>(x[w]);
    #pragma GCC unroll 16
    for (int32_t v = 0; v < V; v++) _mm512_store_si512(p.r[w]->d + LANES * v, x[w][v]);
  }
}

// The table entry at a secret index: every entry is read and a mask keeps one.
template <int32_t V>
QV_IFMA void gatherEntry(Digits* out, const Digits* table, uint64_t index) noexcept {
  __m512i chosen[V];
  #pragma GCC unroll 16
  for (int32_t v = 0; v < V; v++) chosen[v] = _mm512_setzero_si512();
  for (int32_t e = 0; e < WINDOW_SIZE; e++) {
    // index ^ e is below 32: minus one sets the top bit exactly when it is zero.
    const uint64_t equal = 0 - (((index ^ static_cast<uint64_t>(e)) - 1) >> 63);
    const __m512i mask = broadcast(equal);
    #pragma GCC unroll 16
    for (int32_t v = 0; v < V; v++) {
      // chosen | (entry & mask)
      chosen[v] = _mm512_ternarylogic_epi64(
          chosen[v], _mm512_load_si512(table[e].d + LANES * v), mask, 0xF8);
    }
  }
  #pragma GCC unroll 16
  for (int32_t v = 0; v < V; v++) _mm512_store_si512(out->d + LANES * v, chosen[v]);
}

// acc = base^exponent * R for each way from table[0] = R and table[1] = base * R, then out of
// Montgomery form (a product with 1) into acc, at most m.
template <int32_t DIGITS, int32_t WAYS>
QV_IFMA void modExpWays(Way* const* ways, int32_t expLimbs) noexcept {
  constexpr int32_t V = vectorsFor(DIGITS);
  const DigitModulus* moduli[MAX_WAYS] = {};
  #pragma GCC unroll 16
  for (int32_t w = 0; w < WAYS; w++) moduli[w] = &ways[w]->modulus;
  Product p{};
  for (int32_t e = 2; e < WINDOW_SIZE; e++) {
    #pragma GCC unroll 16
    for (int32_t w = 0; w < WAYS; w++) {
      p.r[w] = &ways[w]->table[e];
      p.a[w] = &ways[w]->table[e - 1];
      p.b[w] = &ways[w]->table[1];
    }
    almostMontMul<DIGITS, WAYS>(p, moduli);
  }
  #pragma GCC unroll 16
  for (int32_t w = 0; w < WAYS; w++) ways[w]->acc = ways[w]->table[0];
  const int32_t bits = 64 * expLimbs;
  const int32_t windows = (bits + WINDOW_BITS - 1) / WINDOW_BITS;
  for (int32_t window = windows - 1; window >= 0; window--) {
    #pragma GCC unroll 16
    for (int32_t w = 0; w < WAYS; w++) p.a[w] = p.b[w] = p.r[w] = &ways[w]->acc;
    for (int32_t s = 0; s < WINDOW_BITS; s++) almostMontMul<DIGITS, WAYS>(p, moduli);
    #pragma GCC unroll 16
    for (int32_t w = 0; w < WAYS; w++) {
      gatherEntry<V>(&ways[w]->chosen, ways[w]->table,
                     ctWindowValue(ways[w]->exponent, bits, window, WINDOW_BITS));
      p.b[w] = &ways[w]->chosen;
    }
    almostMontMul<DIGITS, WAYS>(p, moduli);
  }
  #pragma GCC unroll 16
  for (int32_t w = 0; w < WAYS; w++) {
    p.r[w] = &ways[w]->acc;
    p.a[w] = &ways[w]->acc;
    p.b[w] = &ways[w]->unit;
  }
  almostMontMul<DIGITS, WAYS>(p, moduli);
}

template <int32_t DIGITS>
void modExpCount(Way* const* ways, int32_t count, int32_t expLimbs) noexcept {
  if (count == 2) return modExpWays<DIGITS, 2>(ways, expLimbs);
  return modExpWays<DIGITS, 1>(ways, expLimbs);
}

// acc = base^e mod m (at most m) from base * R for a public e: square and multiply on its
// bits, then out of Montgomery form.
template <int32_t DIGITS>
QV_IFMA void modExpPublicWay(PublicWay* way, uint32_t e) noexcept {
  const DigitModulus* moduli[1] = {&way->modulus};
  Product p{};
  p.r[0] = &way->acc;
  p.a[0] = &way->acc;
  way->acc = way->base;
  const int32_t top = 31 - __builtin_clz(e | 1);
  for (int32_t bit = top - 1; bit >= 0; bit--) {
    p.b[0] = &way->acc;
    almostMontMul<DIGITS, 1>(p, moduli);
    if (((e >> bit) & 1) != 0) {  // e is public
      p.b[0] = &way->base;
      almostMontMul<DIGITS, 1>(p, moduli);
    }
  }
  p.b[0] = &way->unit;
  almostMontMul<DIGITS, 1>(p, moduli);
}

void loadModulus(DigitModulus* modulus, Digits* unit, const CtModulus& m) noexcept {
  const uint64_t one[1] = {1};
  toDigits(&modulus->m, m.m, m.limbs);
  modulus->k = m.m0inv & DIGIT_MASK;
  toDigits(unit, one, 1);
}

// x * R52 mod m as digits, from x below m.
void digitMontgomeryForm(Digits* out, const uint64_t* x, const CtModulus& m) noexcept {
  uint64_t value[RSA_CT_MAX_LIMBS];
  ctMontMul(value, x, m.rr, m);
  raiseToDigitRadix(value, m);
  toDigits(out, value, m.limbs);
  ctWipe(value, sizeof(value));
}

}  // namespace

bool ifmaAvailable() noexcept { return (bnCpuFeatures() & BN_CPU_IFMA) != 0; }

bool ifmaSupportsLimbs(int32_t limbs) noexcept { return limbs == 16 || limbs == 32; }

bool ifmaSupportsPublicLimbs(int32_t limbs) noexcept {
  return ifmaSupportsLimbs(limbs) || limbs == 64;
}

void ifmaModExpFixedWindow(const CtExpJob* jobs, int32_t count) noexcept {
  static thread_local Way state[MAX_WAYS];
  Way* ways[MAX_WAYS] = {&state[0], &state[1]};
  const int32_t limbs = jobs[0].m->limbs;
  for (int32_t w = 0; w < count; w++) {
    const CtModulus& m = *jobs[w].m;
    Way* way = ways[w];
    uint64_t value[RSA_CT_MAX_LIMBS] = {1};
    loadModulus(&way->modulus, &way->unit, m);
    ctMontMul(value, value, m.rr, m);  // R64 mod m
    raiseToDigitRadix(value, m);
    toDigits(&way->table[0], value, limbs);
    for (int32_t i = 0; i < limbs; i++) value[i] = jobs[w].baseMont[i];
    raiseToDigitRadix(value, m);
    toDigits(&way->table[1], value, limbs);
    way->exponent = jobs[w].exponent;
    ctWipe(value, sizeof(value));
  }
  if (limbs == 16) {
    modExpCount<digitsFor(16)>(ways, count, jobs[0].expLimbs);
  } else {
    modExpCount<digitsFor(32)>(ways, count, jobs[0].expLimbs);
  }
  for (int32_t w = 0; w < count; w++) {
    // At most m: one conditional subtraction leaves it below.
    fromDigits(jobs[w].r, limbs, &ways[w]->acc);
    ctSubtractOnce(jobs[w].r, jobs[w].r, 0, *jobs[w].m);
  }
  for (int32_t w = 0; w < count; w++) ctWipe(ways[w], sizeof(Way));
}

void ifmaModExpPublic(uint64_t* r, const uint64_t* base, uint32_t e, const CtModulus& m) noexcept {
  static thread_local PublicWay state;
  loadModulus(&state.modulus, &state.unit, m);
  digitMontgomeryForm(&state.base, base, m);
  switch (m.limbs) {
    case 16:
      modExpPublicWay<digitsFor(16)>(&state, e);
      break;
    case 32:
      modExpPublicWay<digitsFor(32)>(&state, e);
      break;
    default:
      modExpPublicWay<digitsFor(64)>(&state, e);
      break;
  }
  fromDigits(r, m.limbs, &state.acc);
  ctSubtractOnce(r, r, 0, m);
  ctWipe(&state, sizeof(state));
}

}  // namespace qv
