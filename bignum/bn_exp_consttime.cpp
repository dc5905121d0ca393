// Fixed-window exponentiation for secret exponents. The sequence of operations and of memory
// addresses depends only on the modulus length and the exponent's announced word length:
// every window costs k squarings and one multiplication, and each power is gathered by a
// masked read of every table entry.
#include <new>

#include "bignum/bn_internal.h"

namespace qv {

namespace {

constexpr size_t TABLE_ALIGN = 64;
constexpr int32_t MAX_WINDOW_BITS = 6;  // the longest window bnFixedWindowBits gives

// All ones when x == y, else zero, without a branch.
[[nodiscard]] inline uint64_t equalMask(uint64_t x, uint64_t y) noexcept {
  const uint64_t d = x ^ y;
  return ((d | (0 - d)) >> 63) - 1;
}

// Limb j of power i sits at table[j * entries + i]: a gather reads, for each limb, one run of
// every entry's words in the same order and keeps one through the masks, so neither the
// addresses nor the branches depend on the index, and the sum stays in a register.
void storePower(uint64_t* table, int32_t entries, int32_t index, const uint64_t* power,
                int32_t limbs) noexcept {
  for (int32_t j = 0; j < limbs; j++) table[static_cast<size_t>(j) * entries + index] = power[j];
}

// A power whose index is public (the table build).
void loadPower(uint64_t* power, const uint64_t* table, int32_t entries, int32_t index,
               int32_t limbs) noexcept {
  for (int32_t j = 0; j < limbs; j++) power[j] = table[static_cast<size_t>(j) * entries + index];
}

void gatherPower(uint64_t* __restrict out, const uint64_t* __restrict table, int32_t entries,
                 uint64_t index, int32_t limbs, uint64_t* __restrict masks) noexcept {
  for (int32_t i = 0; i < entries; i++) masks[i] = equalMask(static_cast<uint64_t>(i), index);
  for (int32_t j = 0; j < limbs; j++) {
    const uint64_t* __restrict run = table + static_cast<size_t>(j) * entries;
    uint64_t sum = 0;
    for (int32_t i = 0; i < entries; i++) sum |= run[i] & masks[i];
    out[j] = sum;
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
  if (k < 1 || k > MAX_WINDOW_BITS) return FALSE_WORD;
  const int32_t entries = 1 << k;
  uint64_t masks[1 << MAX_WINDOW_BITS];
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
    // Powers 0 .. 2^k - 1 in Montgomery form; an even power is the square of its half, which
    // costs less than a product.
    bnMontOne(power, &ml, mont);
    storePower(table, entries, 0, power, limbs);
    bnLoadLimbs(acc, base, limbs);
    bnLoadLimbs(power, &mont->rr, limbs);
    bnMontMul(first, acc, power, &ml);
    storePower(table, entries, 1, first, limbs);
    for (int32_t i = 2; i < entries; i++) {
      if (i % 2 == 0) {
        loadPower(power, table, entries, i / 2, limbs);
        bnMontSqr(power, power, &ml);
      } else {
        bnMontMul(power, power, first, &ml);
      }
      storePower(table, entries, i, power, limbs);
    }
    // From the top window down; the top window's power starts the accumulator, as squaring
    // one would change nothing.
    const int32_t windows = (bits + k - 1) / k;
    // An exponent of no words is zero: the power is one.
    const uint64_t topIndex = windows > 0 ? windowValue(p, (windows - 1) * k, k, bits) : 0;
    gatherPower(acc, table, entries, topIndex, limbs, masks);
    for (int32_t win = windows - 2; win >= 0; win--) {
      for (int32_t s = 0; s < k; s++) bnMontSqr(acc, acc, &ml);
      gatherPower(power, table, entries, windowValue(p, win * k, k, bits), limbs, masks);
      bnMontMul(acc, acc, power, &ml);
    }
    ok = bnMontResult(r, acc, power, &ml);
  }
  bnWipe(table, tableBytes);
  bnWipe(masks, sizeof(masks));
  delete[] storage;
  bnWipe(&ml, sizeof(ml));
  BN_CTX_end(ctx);
  return ok && sanityCheckBignum(r) ? 1 : FALSE_WORD;
}

}  // namespace qv
