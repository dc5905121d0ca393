// Single-number record operations: initialise, clear, copy, words, bits and normalisation.
#include <new>

#include "bignum/bn_internal.h"

namespace qv {

namespace {

// The static flag makes the writing functions here, such as BN_set_word and BN_copy, refuse this
// shared record.
constexpr Bignum kValueOne = {1, FALSE_WORD, BN_FLAG_STATIC, {1}};

}  // namespace

// Reads nothing from the record, so it suits raw storage. It also drops the flags: on a record
// from BN_new, BN_free would no longer delete it.
void BN_init(Bignum* a) noexcept { bnWipe(a, sizeof(Bignum)); }

Bignum* BN_new() noexcept {
  Bignum* a = new (std::nothrow) Bignum;
  if (a == nullptr) return nullptr;
  BN_init(a);
  a->flags = BN_FLAG_HEAP;
  return a;
}

// The heap flag is read first, as the wipe erases it. A record not made by BN_new is cleared but
// its storage stays with its owner.
void BN_free(Bignum* a) noexcept {
  if (a == nullptr) return;
  const bool heap = (a->flags & BN_FLAG_HEAP) != 0;
  if (sanityCheckBignum(a)) BN_clear(a);
  if (heap) {
    bnWipe(a, sizeof(Bignum));
    delete a;
  }
}

// Wipes the whole storage, not just the words below top, which keeps the words above top zero for
// BN_set_bit. BN_FLAG_HEAP survives, so BN_free still works afterwards.
void BN_clear(Bignum* a) noexcept {
  if (!sanityCheckBignum(a) || bnIsStatic(a)) return;
  bnWipe(bnW(a), static_cast<size_t>(bnStorage(a)) * sizeof(uint32_t));
  a->top = 0;
  a->negative = FALSE_WORD;
  a->flags &= ~(BN_FLAG_CONSTTIME | BN_FLAG_SCRATCH);
}

// Returns null, with dst unchanged, when the two are the same record or src does not fit.
Bignum* BN_copy(Bignum* dst, const Bignum* src) noexcept {
  if (dst == src || !sanityCheckBignum(dst) || !sanityCheckBignum(src)) return nullptr;
  if (bnIsStatic(dst) || src->top > getBNMaxSize(dst)) return nullptr;
  BN_clear(dst);
  std::memcpy(bnW(dst), bnW(src), static_cast<size_t>(src->top) * sizeof(uint32_t));
  dst->top = src->top;
  dst->negative = src->negative;
  // Only the constant-time mark travels with the value; the heap and static flags describe the
  // record itself.
  dst->flags |= src->flags & BN_FLAG_CONSTTIME;
  return dst;
}

void BN_swap(Bignum* a, Bignum* b) noexcept {
  if (a == b || !sanityCheckBignum(a) || !sanityCheckBignum(b) || bnIsStatic(a) || bnIsStatic(b))
    return;
  // All three copies are checked for room beforehand, including the one into tmp, so a swap does
  // not stop halfway for lack of space.
  if (a->top > BIGNUM_ALLOC_WORDS || b->top > getBNMaxSize(a) || a->top > getBNMaxSize(b)) return;
  Bignum tmp;
  BN_init(&tmp);
  if (BN_copy(&tmp, a) != nullptr && BN_copy(a, b) != nullptr) (void)BN_copy(b, &tmp);
  BN_clear(&tmp);
}

const Bignum* BN_value_one() noexcept { return &kValueOne; }

// The error value is also a valid word, so a caller cannot tell the two apart. The sign is
// ignored.
uint32_t BN_get_word(const Bignum* a) noexcept {
  if (!sanityCheckBignum(a) || a->top > 1) return 0xFFFFFFFFu;
  return a->top == 0 ? 0 : a->words[0];
}

int32_t BN_set_word(Bignum* a, uint32_t w) noexcept {
  if (!sanityCheckBignum(a) || bnIsStatic(a)) return FALSE_WORD;
  BN_clear(a);
  a->words[0] = w;
  a->top = (w == 0) ? 0 : 1;
  return TRUE_WORD;
}

// Zero is handled apart because __builtin_clz(0) is undefined. For 0x100 it counts 23 zeros,
// giving 9 bits.
int32_t BN_num_bits_word(uint32_t w) noexcept { return w == 0 ? 0 : 32 - __builtin_clz(w); }

// Skips leading zero words without changing a. With top 3 and words {1, 5, 0} the result is 32 + 3
// = 35.
int32_t BN_num_bits(const Bignum* a) noexcept {
  if (!sanityCheckBignum(a)) return QUIL_ERROR_INTERNAL;
  const uint32_t* w = bnW(a);
  int32_t top = a->top;
  for (int32_t i = 0; top > 0 && w[top - 1] == 0; i++) {
    if (i >= getBNMaxSize(a)) return QUIL_ERROR_INTERNAL;
    top--;
  }
  if (top == 0) return 0;
  return (top - 1) * 32 + BN_num_bits_word(w[top - 1]);
}

int32_t BN_set_bit(Bignum* a, int32_t n) noexcept {
  if (!sanityCheckBignum(a) || bnIsStatic(a)) return FALSE_WORD;
  // Bit 70 is bit 6 of word 2, so a one-word number grows to top 3 with word 1 zero.
  if (n < 0 || n >= getBNMaxSize(a) * 32) return FALSE_WORD;
  const int32_t word = n / 32;
  // Words at and above top are already zero, so raising top only exposes zero words.
  if (word >= a->top) a->top = word + 1;
  bnW(a)[word] |= 1u << (n % 32);
  return TRUE_WORD;
}

int32_t BN_is_bit_set(const Bignum* a, int32_t n) noexcept {
  if (!sanityCheckBignum(a) || n < 0) return FALSE_WORD;
  const int32_t word = n / 32;
  if (word >= a->top || word >= getBNMaxSize(a)) return FALSE_WORD;
  return bnResult(((bnW(a)[word] >> (n % 32)) & 1u) != 0);
}

// 0x80 has 8 bits and gives 1; 0x7F has 7 and gives 0, as do zero and an invalid record.
int32_t BN_high_bit(const Bignum* a) noexcept {
  const int32_t bits = BN_num_bits(a);
  if (bits <= 0) return 0;
  // The top bit of the leading byte is set when the bit length is a multiple of eight.
  return (bits % 8 == 0) ? 1 : 0;
}

int32_t BN_set_negative(Bignum* a, int32_t negative) noexcept {
  if (!sanityCheckBignum(a) || bnIsStatic(a)) return 0;
  if (!BN_is_zero(a)) a->negative = (negative != FALSE_WORD) ? TRUE_WORD : FALSE_WORD;
  return BN_cmp_word(a, 0);
}

int32_t BN_normalise(Bignum* a) noexcept {
  if (!sanityCheckBignum(a)) return FALSE_WORD;
  const uint32_t* w = bnW(a);
  for (int32_t i = 0; a->top > 0 && w[a->top - 1] == 0; i++) {
    if (i >= getBNMaxSize(a)) return FALSE_WORD;
    a->top--;
  }
  // Zero has one form only, with top 0 and no sign.
  if (a->top == 0) a->negative = FALSE_WORD;
  return TRUE_WORD;
}

// Call it after lowering top: it zeroes the words from top up to oldTop and leaves top as it is.
int32_t BN_clear_top(Bignum* a, int32_t oldTop) noexcept {
  if (!sanityCheckBignum(a) || oldTop < 0 || oldTop > getBNMaxSize(a)) return FALSE_WORD;
  if (oldTop > a->top) {
    std::memset(bnW(a) + a->top, 0, static_cast<size_t>(oldTop - a->top) * sizeof(uint32_t));
  }
  return TRUE_WORD;
}

// The words dropped are zeroed before normalising, since BN_normalise may lower top further but
// only past words that are already zero.
bool bnSetTopNormalised(Bignum* a, int32_t newTop, int32_t oldTop) noexcept {
  if (newTop < 0 || newTop > getBNMaxSize(a)) return false;
  a->top = newTop;
  if (BN_clear_top(a, oldTop > getBNMaxSize(a) ? getBNMaxSize(a) : oldTop) != TRUE_WORD)
    return false;
  return BN_normalise(a) == TRUE_WORD && sanityCheckBignum(a);
}

// The source must not lie inside r, which is cleared before the copy. The result is non-negative,
// so a caller sets the sign afterwards. A value too long for r is refused before r is touched.
bool bnStoreWords(Bignum* r, const uint32_t* words, int32_t length) noexcept {
  if (!sanityCheckBignum(r) || bnIsStatic(r)) return false;
  int32_t used = length;
  for (int32_t i = 0; used > 0 && words[used - 1] == 0; i++) {
    if (i > length) return false;
    used--;
  }
  if (used > getBNMaxSize(r)) return false;
  // BN_clear drops the constant-time mark, so it is saved here and put back.
  const int32_t keepFlags = r->flags & BN_FLAG_CONSTTIME;
  BN_clear(r);
  r->flags |= keepFlags;
  std::memcpy(bnW(r), words, static_cast<size_t>(used) * sizeof(uint32_t));
  r->top = used;
  return sanityCheckBignum(r);
}

}  // namespace qv
