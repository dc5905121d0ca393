// Private to bignum/: word-vector primitives, limb helpers and the Montgomery kernel.
#pragma once

#include <cstring>

#if defined(__has_include)
#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define QV_HAVE_MEMCHECK 1
#endif
#endif

#include "bignum/bignum.h"

namespace qv {

using u128 = unsigned __int128;

// Words of any class. Always index through this pointer: the larger classes share the
// standard header, so a->words[i] with i beyond the standard storage would be out of type.
[[nodiscard]] inline uint32_t* bnW(Bignum* a) noexcept { return a->words; }
[[nodiscard]] inline const uint32_t* bnW(const Bignum* a) noexcept { return a->words; }

[[nodiscard]] inline bool bnIsStatic(const Bignum* a) noexcept {
  return (a->flags & BN_FLAG_STATIC) != 0;
}
[[nodiscard]] inline int32_t bnStorage(const Bignum* a) noexcept {
  return getBNMaxSize(a) + BIGNUM_STORAGE_SLACK;
}
// Results are TRUE_WORD or FALSE_WORD.
[[nodiscard]] constexpr int32_t bnResult(bool ok) noexcept { return ok ? TRUE_WORD : FALSE_WORD; }

// Wipes memory that may have held secrets; the barrier keeps the stores.
inline void bnWipe(void* p, size_t n) noexcept {
  std::memset(p, 0, n);
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

// Marks a value derived from secrets as public from here on: the result of a constant-time
// operation, whose length the record then shows. Only the memcheck-based timing harness sees
// it; elsewhere it does nothing.
inline void bnDeclassify(const void* p, size_t n) noexcept {
#ifdef QV_HAVE_MEMCHECK
  (void)VALGRIND_MAKE_MEM_DEFINED(p, n);
#else
  (void)p;
  (void)n;
#endif
}

// Sets top to the new length, zeroes words between it and the old top and normalises.
[[nodiscard]] bool bnSetTopNormalised(Bignum* a, int32_t newTop, int32_t oldTop) noexcept;
// Length of a word vector without its leading zero words.
[[nodiscard]] inline int32_t bnUsedWords(const uint32_t* w, int32_t n) noexcept {
  while (n > 0 && w[n - 1] == 0) n--;
  return n;
}
// Writes `length` words into `r` (cleared first) and normalises: the common result store.
[[nodiscard]] bool bnStoreWords(Bignum* r, const uint32_t* words, int32_t length) noexcept;

// ---- Word vectors (32-bit words, 64-bit intermediates) ----
uint32_t bn_mul_add_words(uint32_t* r, const uint32_t* a, int32_t n, uint32_t w) noexcept;
uint32_t bn_mul_words(uint32_t* r, const uint32_t* a, int32_t n, uint32_t w) noexcept;
void bn_sqr_words(uint32_t* r, const uint32_t* a, int32_t n) noexcept;
[[nodiscard]] uint32_t bn_div_words(uint32_t h, uint32_t l, uint32_t d) noexcept;
uint32_t bn_add_words(uint32_t* r, const uint32_t* a, const uint32_t* b, int32_t n) noexcept;
uint32_t bn_sub_words(uint32_t* r, const uint32_t* a, const uint32_t* b, int32_t n) noexcept;
void bn_mul_comba8(uint32_t* r, const uint32_t* a, const uint32_t* b) noexcept;
void bn_mul_normal(uint32_t* r, const uint32_t* a, int32_t na, const uint32_t* b,
                   int32_t nb) noexcept;
// Karatsuba product of two n-word vectors into 2n words, work area of bnKaratsubaWork(n).
void bn_mul_recursive(uint32_t* r, const uint32_t* a, const uint32_t* b, int32_t n,
                      uint32_t* work) noexcept;
[[nodiscard]] int32_t bnKaratsubaWork(int32_t n) noexcept;

// ---- Montgomery kernel on 64-bit limbs ----
// A modulus of w words is handled as L = ceil(w/2) limbs; R stays 2^(32w), so results equal
// the 32-bit definition bit for bit. Every routine runs over L limbs only, with no branch on
// the values: the constant-time exponentiation relies on that.
static_assert(BN_MONT_MAX_LIMBS == (BIGNUM_ALLOC_WORDS + 1) / 2);

struct MontLimbs {
  uint64_t n[BN_MONT_MAX_LIMBS + 1];
  uint64_t n0;  // -N^-1 mod 2^64
  int32_t limbs;
  int32_t words;
  // Work areas of the kernel, so that no secret product stays behind on the stack: the owner
  // wipes the whole record when it is done. t is also the limb kernel's work area.
  uint64_t t[BN_LIMBS_WORK];
  uint64_t d[BN_MONT_MAX_LIMBS + 1];
  uint64_t s[BN_MONT_MAX_LIMBS + 1];
};

// From a set context (its modulus of at most 132 words).
[[nodiscard]] bool bnMontLimbsSet(MontLimbs* ml, const MontgomeryCtx* mont) noexcept;
// Limbs from the low 2*limbs words of a number; words at and above top read as zero.
void bnLoadLimbs(uint64_t* dst, const Bignum* a, int32_t limbs) noexcept;
// Stores limbs as a normalised number.
[[nodiscard]] bool bnStoreLimbs(Bignum* r, const uint64_t* src, int32_t limbs) noexcept;
// r = a*b/R mod N for a, b < R with a*b < N*R; r may be a or b.
void bnMontMul(uint64_t* r, const uint64_t* a, const uint64_t* b, MontLimbs* ml) noexcept;
void bnMontSqr(uint64_t* r, const uint64_t* a, MontLimbs* ml) noexcept;
// r = t/R mod N for the 2L limbs in ml->t (t < N*R); ml->t is used up.
void bnMontReduce(uint64_t* r, MontLimbs* ml) noexcept;
// The BMI2/ADX products, as bnLimbsMontMul/Sqr; callable only when bnCpuFeatures() has
// BN_CPU_ADX. work: 3 * limbs + 1 limbs.
void bnAdxMontMul(uint64_t* r, const uint64_t* a, const uint64_t* b, const uint64_t* n,
                  uint64_t n0, int32_t limbs, uint64_t* work) noexcept;
void bnAdxMontSqr(uint64_t* r, const uint64_t* a, const uint64_t* n, uint64_t n0, int32_t limbs,
                  uint64_t* work) noexcept;
// The product for 8, 16 and 32 limbs and the square for 16 and 32, the products and the
// reduction in register blocks of eight rows; false (nothing done) for any other length. work:
// 3 * limbs + 1 limbs.
[[nodiscard]] bool bnAdxMontMulBlocks(uint64_t* r, const uint64_t* a, const uint64_t* b,
                                      const uint64_t* n, uint64_t n0, int32_t limbs,
                                      uint64_t* work) noexcept;
[[nodiscard]] bool bnAdxMontSqrBlocks(uint64_t* r, const uint64_t* a, const uint64_t* n,
                                     uint64_t n0, int32_t limbs, uint64_t* work) noexcept;

// ---- Exponentiation helpers ----
// Window sizes by the exponent's bit length (sliding) or its announced length (fixed).
[[nodiscard]] int32_t bnSlidingWindowBits(int32_t bits) noexcept;
[[nodiscard]] int32_t bnFixedWindowBits(int32_t bits) noexcept;
// A pool number's storage as limbs (the frame's end wipes it).
[[nodiscard]] inline uint64_t* bnLimbView(Bignum* a) noexcept {
  return reinterpret_cast<uint64_t*>(a->words);
}
static_assert(sizeof(Bignum{}.words) >= BN_MONT_MAX_LIMBS * sizeof(uint64_t));
// The context must hold exactly the modulus m.
[[nodiscard]] bool bnMontMatches(const MontgomeryCtx* mont, const Bignum* m) noexcept;
// x = R mod N, the Montgomery form of one.
void bnMontOne(uint64_t* x, MontLimbs* ml, const MontgomeryCtx* mont) noexcept;
// Out of Montgomery form (a product with one) into r; the result's value is no longer secret
// to the timing harness, since the record shows its length.
[[nodiscard]] bool bnMontResult(Bignum* r, uint64_t* acc, uint64_t* scratch,
                                MontLimbs* ml) noexcept;
[[nodiscard]] int32_t bnModExpConstTime(Bignum* r, const Bignum* a, const Bignum* p,
                                        const Bignum* m, BignumCtx* ctx,
                                        const MontgomeryCtx* mont) noexcept;

}  // namespace qv
