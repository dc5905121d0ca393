// Fixed-window exponentiation for secret exponents. The sequence of operations and of memory
// addresses depends only on the modulus length and the exponent's announced word length:
// every window costs k squarings and one multiplication, and each power is gathered by a
// masked read of every table entry.
#include <new>

#include "bignum/bn_internal.h"

namespace qv {

namespace {

constexpr size_t TABLE_ALIGN = 64;

// All ones when x == y, else zero, without a branch.
[[nodiscard]] inline uint64_t equalMask(uint64_t x, uint64_t y) noexcept {
  const uint64_t d = x ^ y;
  return ((d | (0 - d)) >> 63) - 1;
}

// Power i occupies limbs [i * limbs, (i + 1) * limbs) of the table. Every gather reads the
// whole table in the same order and keeps one entry through a mask, so neither the addresses
// nor the branches depend on the index.
void storePower(uint64_t* table, int32_t index, const uint64_t* power, int32_t limbs) noexcept {
  std::memcpy(table + static_cast<size_t>(index) * limbs, power, static_cast<size_t>(limbs) * 8);
}

void gatherPower(uint64_t* __restrict out, const uint64_t* __restrict table, int32_t entries,
                 uint64_t index, int32_t limbs) noexcept {
  for (int32_t j = 0; j < limbs; j++) out[j] = 0;
  for (int32_t i = 0; i < entries; i++) {
    const uint64_t mask = equalMask(static_cast<uint64_t>(i), index);
    const uint64_t* __restrict entry = table + static_cast<size_t>(i) * limbs;
    // Two limbs per step: the loop stays short and the compiler keeps it in registers.
    int32_t j = 0;
    for (; j + 1 < limbs; j += 2) {
      out[j] |= entry[j] & mask;
      out[j + 1] |= entry[j + 1] & mask;
    }
    if (j < limbs) out[j] |= entry[j] & mask;
  }
}

// Bits [pos, pos + k) of the exponent, bits at and above `limit` read as zero. The word
// positions come from public counts only.
[[nodiscard]] uint64_t windowValue(const Bignum* p, int32_t pos, int32_t k,
                                   int32_t limit) noexcept {
  uint64_t value = 0;
  for (int32_t b = k - 1; b >= 0; b--) {
    const int32_t bit = pos + b;
    const uint64_t w = (bit < limit) ? bnW(p)[bit / 32] : 0;
    value = (value << 1) | ((w >> (bit % 32)) & 1u);
  }
  return value;
}

}  // namespace

int32_t bnModExpConstTime(Bignum* r, const Bignum* a, const Bignum* p, const Bignum* m,
                          BignumCtx* ctx, const MontgomeryCtx* mont) noexcept {
  if (!sanityCheckBignum(r) || bnIsStatic(r) || !sanityCheckBignum(a) || !sanityCheckBignum(p) ||
      !sanityCheckBignum(m) || !sanityCheckBNCTX(ctx) || p->negative != FALSE_WORD)
    return FALSE_WORD;
  if (!BN_is_odd(m) || !bnMontMatches(mont, m) || r == m || r == p) return FALSE_WORD;
  if (p->top > BIGNUM_ALLOC_WORDS) return FALSE_WORD;

  MontLimbs ml;
  if (!bnMontLimbsSet(&ml, mont)) return FALSE_WORD;
  const int32_t limbs = ml.limbs;
  // The exponent's announced length, never its bit length, sets the windows.
  const int32_t bits = p->top * 32;
  const int32_t k = bnFixedWindowBits(bits);
  const int32_t entries = 1 << k;
  const size_t tableBytes = static_cast<size_t>(entries) * static_cast<size_t>(limbs) * 8;
  uint8_t* storage = new (std::nothrow) uint8_t[tableBytes + TABLE_ALIGN];
  if (storage == nullptr) {
    bnWipe(&ml, sizeof(ml));
    return FALSE_WORD;
  }
  const uintptr_t misalign = reinterpret_cast<uintptr_t>(storage) % TABLE_ALIGN;
  uint64_t* table =
      reinterpret_cast<uint64_t*>(storage + (misalign == 0 ? 0 : TABLE_ALIGN - misalign));
  bnWipe(table, tableBytes);

  BN_CTX_start(ctx);
  Bignum* baseNum = BN_CTX_get(ctx);
  Bignum* accNum = BN_CTX_get(ctx);
  Bignum* powNum = BN_CTX_get(ctx);
  bool ok = baseNum != nullptr && accNum != nullptr && powNum != nullptr;
  // Only a base longer than the modulus or a negative one needs reducing first (a decision on
  // public lengths and signs); any base below R works in the Montgomery product as it is.
  const Bignum* base = a;
  if (ok && (a->negative != FALSE_WORD || a->top > ml.words)) {
    ok = BN_is_zero(a) ? BN_set_word(baseNum, 0) == TRUE_WORD
                       : BN_nnmod(baseNum, a, m, ctx) == TRUE_WORD;
    base = baseNum;
  }
  if (ok) {
    uint64_t* acc = bnLimbView(accNum);
    uint64_t* power = bnLimbView(powNum);
    uint64_t* first = bnLimbView(baseNum);
    // Powers 0 .. 2^k - 1 in Montgomery form.
    bnMontOne(power, &ml, mont);
    storePower(table, 0, power, limbs);
    bnLoadLimbs(acc, base, limbs);
    bnLoadLimbs(power, &mont->rr, limbs);
    bnMontMul(first, acc, power, &ml);
    for (int32_t i = 1; i < entries; i++) {
      if (i == 1) {
        std::memcpy(power, first, static_cast<size_t>(limbs) * 8);
      } else {
        bnMontMul(power, power, first, &ml);
      }
      storePower(table, i, power, limbs);
    }
    // From the top window down; the first window's squarings of one are kept for uniformity.
    const int32_t windows = (bits + k - 1) / k;
    bnMontOne(acc, &ml, mont);
    for (int32_t win = windows - 1; win >= 0; win--) {
      for (int32_t s = 0; s < k; s++) bnMontSqr(acc, acc, &ml);
      gatherPower(power, table, entries, windowValue(p, win * k, k, bits), limbs);
      bnMontMul(acc, acc, power, &ml);
    }
    ok = bnMontResult(r, acc, power, &ml);
  }
  bnWipe(table, tableBytes);
  delete[] storage;
  bnWipe(&ml, sizeof(ml));
  BN_CTX_end(ctx);
  return ok && sanityCheckBignum(r) ? 1 : FALSE_WORD;
}

}  // namespace qv
