// Fixed-capacity big numbers: what the rest of the library may call.
//
// Numbers are 32-bit words, least significant first, with a separate sign. Nothing allocates
// on the way except BN_new, the constant-time exponentiation's power table and the inverse
// when it is given no result record. Results that would not fit their record are refused.
//
// Success is TRUE_WORD (a few operations return 1); failure is FALSE_WORD (0). Callers test
// only the low bit. The names match the usual big-number vocabulary, so they must stay inside
// namespace qv and OpenSSL's bignum header must stay out of every file that includes this one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/common.h"

namespace qv {

// Size classes: capacity in words. Storage carries four extra words for a carry written just
// past a full number before the result is refused.
inline constexpr int32_t BIGNUM_ALLOC_WORDS = 132;       // standard: 4224 bits
inline constexpr int32_t BIGNUM_ALLOC_WORDS_EXT = 264;   // extended: 8448 bits
inline constexpr int32_t BIGNUM_ALLOC_WORDS_EXT2 = 528;  // double extended: 16896 bits
inline constexpr int32_t BIGNUM_STORAGE_SLACK = 4;

inline constexpr int32_t BN_FLAG_HEAP = 0x01;       // allocated by BN_new, released by BN_free
inline constexpr int32_t BN_FLAG_STATIC = 0x02;     // read-only constant: never cleared or written
inline constexpr int32_t BN_FLAG_CONSTTIME = 0x04;  // secret value: side-channel-resistant paths
inline constexpr int32_t BN_FLAG_SCRATCH = 0x08;    // work area in use by an operation
inline constexpr int32_t BN_FLAG_EXT = 0x10;        // extended class
inline constexpr int32_t BN_FLAG_EXT2 = 0x20;       // double-extended class
inline constexpr int32_t BN_FLAG_MAX = 0x40;        // every flags word lies below this

// A standard number. The words are 8-byte aligned so the inner loops can read pairs of words
// as 64-bit limbs; the padding before them is not part of the value.
struct Bignum {
  int32_t top;       // words in use, 0..capacity
  int32_t negative;  // FALSE_WORD or TRUE_WORD, TRUE only for a non-zero value
  int32_t flags;     // BN_FLAG_*, below BN_FLAG_MAX
  alignas(8) uint32_t words[BIGNUM_ALLOC_WORDS + BIGNUM_STORAGE_SLACK];
};

// The larger classes share the standard header layout and are used through a Bignum pointer
// (see bnAsBignum); they exist only inside BignumCtx.
struct BignumExt {
  int32_t top;
  int32_t negative;
  int32_t flags;
  alignas(8) uint32_t words[BIGNUM_ALLOC_WORDS_EXT + BIGNUM_STORAGE_SLACK];
};
struct BignumExt2 {
  int32_t top;
  int32_t negative;
  int32_t flags;
  alignas(8) uint32_t words[BIGNUM_ALLOC_WORDS_EXT2 + BIGNUM_STORAGE_SLACK];
};

inline constexpr int32_t BN_CTX_ARRAY_SIZE = 40;  // pool numbers and frame positions

// Scratch pool with frames. `used` is a high-water mark: one pool serves at most 40 numbers
// between two BN_CTX_init/BN_CTX_final calls.
struct BignumCtx {
  Bignum pool[BN_CTX_ARRAY_SIZE];
  int32_t used;  // 0..40
  BignumExt ext;
  BignumExt2 ext2[2];
  int32_t frames[BN_CTX_ARRAY_SIZE];  // frames[d]: next free position of frame depth d
  int32_t depth;                      // 0..39
};

// Kinds for BN_CTX_get_ext / BN_CTX_end_ext.
inline constexpr int32_t BIGNUM_EXT_MONT = 1;  // get: the extended number; end: clear it
inline constexpr int32_t BIGNUM_EXT_MUL1 = 2;  // get: first double-extended; end: clear both
inline constexpr int32_t BIGNUM_EXT_MUL2 = 3;  // get: second double-extended; end: nothing extra

// Montgomery form of one odd modulus; embedded, never allocated.
struct MontgomeryCtx {
  Bignum rr;            // R^2 mod N, R = 2^(32w), w the word length of N
  Bignum n;             // N; zero when the context is not set
  uint32_t negInverse;  // -N^-1 mod 2^32
  int32_t flags;        // always 0 (the check accepts 0 and 1)
};

// The larger classes are handled through the standard record's header.
[[nodiscard]] inline Bignum* bnAsBignum(BignumExt* bn) noexcept {
  return reinterpret_cast<Bignum*>(bn);
}
[[nodiscard]] inline Bignum* bnAsBignum(BignumExt2* bn) noexcept {
  return reinterpret_cast<Bignum*>(bn);
}

// ---- Record and pool (one number at a time) ----
// Inline: a key record checks every number it holds on each message to the key.
[[nodiscard]] inline int32_t getBNMaxSize(const Bignum* a) noexcept {
  if ((a->flags & BN_FLAG_EXT2) != 0) return BIGNUM_ALLOC_WORDS_EXT2;
  if ((a->flags & BN_FLAG_EXT) != 0) return BIGNUM_ALLOC_WORDS_EXT;
  return BIGNUM_ALLOC_WORDS;
}
[[nodiscard]] inline bool sanityCheckBignum(const Bignum* a) noexcept {
  if (a == nullptr) return false;
  if (a->flags < 0 || a->flags >= BN_FLAG_MAX) return false;
  if (a->top < 0 || a->top > getBNMaxSize(a)) return false;
  return a->negative == FALSE_WORD || a->negative == TRUE_WORD;
}
[[nodiscard]] bool sanityCheckBNCTX(const BignumCtx* ctx) noexcept;
[[nodiscard]] inline bool sanityCheckBNMontCTX(const MontgomeryCtx* mont) noexcept {
  return mont != nullptr && sanityCheckBignum(&mont->rr) && sanityCheckBignum(&mont->n) &&
         mont->flags >= 0 && mont->flags < 2;
}

void BN_init(Bignum* a) noexcept;
[[nodiscard]] Bignum* BN_new() noexcept;
void BN_free(Bignum* a) noexcept;
void BN_clear(Bignum* a) noexcept;
[[nodiscard]] Bignum* BN_copy(Bignum* dst, const Bignum* src) noexcept;
void BN_swap(Bignum* a, Bignum* b) noexcept;
[[nodiscard]] const Bignum* BN_value_one() noexcept;
[[nodiscard]] uint32_t BN_get_word(const Bignum* a) noexcept;
[[nodiscard]] int32_t BN_set_word(Bignum* a, uint32_t w) noexcept;
[[nodiscard]] int32_t BN_num_bits_word(uint32_t w) noexcept;
[[nodiscard]] int32_t BN_num_bits(const Bignum* a) noexcept;  // or QUIL_ERROR_INTERNAL
[[nodiscard]] int32_t BN_set_bit(Bignum* a, int32_t n) noexcept;
[[nodiscard]] int32_t BN_is_bit_set(const Bignum* a, int32_t n) noexcept;
[[nodiscard]] int32_t BN_high_bit(const Bignum* a) noexcept;
int32_t BN_set_negative(Bignum* a, int32_t negative) noexcept;  // returns BN_cmp_word(a, 0)
[[nodiscard]] int32_t BN_normalise(Bignum* a) noexcept;
[[nodiscard]] int32_t BN_clear_top(Bignum* a, int32_t oldTop) noexcept;

void BN_CTX_init(BignumCtx* ctx) noexcept;
void BN_CTX_final(BignumCtx* ctx) noexcept;
void BN_CTX_start(BignumCtx* ctx) noexcept;
[[nodiscard]] Bignum* BN_CTX_get(BignumCtx* ctx) noexcept;
void BN_CTX_end(BignumCtx* ctx) noexcept;
[[nodiscard]] Bignum* BN_CTX_get_ext(BignumCtx* ctx, int32_t kind) noexcept;
void BN_CTX_end_ext(BignumCtx* ctx, int32_t kind) noexcept;

void BN_MONT_CTX_init(MontgomeryCtx* mont) noexcept;
void BN_MONT_CTX_free(MontgomeryCtx* mont) noexcept;
[[nodiscard]] MontgomeryCtx* BN_MONT_CTX_new() noexcept;  // always nullptr

[[nodiscard]] inline bool BN_is_zero(const Bignum* a) noexcept {
  return a->top == 0 || (a->top == 1 && a->words[0] == 0);
}
[[nodiscard]] inline bool BN_is_odd(const Bignum* a) noexcept {
  return a->top > 0 && (a->words[0] & 1) != 0;
}
[[nodiscard]] inline bool BN_is_negative(const Bignum* a) noexcept {
  return a->negative != FALSE_WORD;
}

// ---- Comparisons ----
[[nodiscard]] int32_t BN_cmp_word(const Bignum* a, uint32_t w) noexcept;
[[nodiscard]] int32_t BN_ucmp(const Bignum* a, const Bignum* b) noexcept;
[[nodiscard]] int32_t bn_cmp_words(const uint32_t* a, const uint32_t* b, int32_t n) noexcept;
[[nodiscard]] int32_t bn_cmp_part_words(const uint32_t* a, const uint32_t* b, int32_t cl,
                                        int32_t dl) noexcept;

// ---- Addition, subtraction, shifts and single words ----
[[nodiscard]] int32_t BN_uadd(Bignum* r, const Bignum* a, const Bignum* b) noexcept;
[[nodiscard]] int32_t BN_usub(Bignum* r, const Bignum* a, const Bignum* b) noexcept;
[[nodiscard]] int32_t BN_add(Bignum* r, const Bignum* a, const Bignum* b) noexcept;
[[nodiscard]] int32_t BN_sub(Bignum* r, const Bignum* a, const Bignum* b) noexcept;
[[nodiscard]] int32_t BN_lshift(Bignum* r, const Bignum* a, int32_t n) noexcept;
[[nodiscard]] int32_t BN_rshift(Bignum* r, const Bignum* a, int32_t n) noexcept;
[[nodiscard]] int32_t BN_add_word(Bignum* a, uint32_t w) noexcept;
[[nodiscard]] int32_t BN_sub_word(Bignum* a, uint32_t w) noexcept;
[[nodiscard]] int32_t BN_mul_word(Bignum* a, uint32_t w) noexcept;
[[nodiscard]] int32_t BN_mod_word(uint32_t* r, const Bignum* a, uint32_t w) noexcept;

// ---- Multiplication, division and reduction ----
[[nodiscard]] int32_t BN_mul(Bignum* r, const Bignum* a, const Bignum* b, BignumCtx* ctx) noexcept;
[[nodiscard]] int32_t BN_sqr(Bignum* r, const Bignum* a, BignumCtx* ctx) noexcept;
[[nodiscard]] int32_t BN_div(Bignum* q, Bignum* r, const Bignum* a, const Bignum* d,
                             BignumCtx* ctx) noexcept;
[[nodiscard]] int32_t BN_nnmod(Bignum* r, const Bignum* a, const Bignum* m,
                               BignumCtx* ctx) noexcept;
[[nodiscard]] int32_t BN_mod_mul(Bignum* r, const Bignum* a, const Bignum* b, const Bignum* m,
                                 BignumCtx* ctx) noexcept;
[[nodiscard]] int32_t BN_mod_sqr(Bignum* r, const Bignum* a, const Bignum* m,
                                 BignumCtx* ctx) noexcept;

// ---- Fixed-length Montgomery kernel on 64-bit limbs ----
// Numbers of `limbs` limbs (least significant first, at most BN_MONT_MAX_LIMBS), modulus n odd,
// n0 = -n^-1 mod 2^64, R = 2^(64 * limbs). Every loop runs over the limb count and nothing
// branches on or is addressed by a value, so secrets may pass through. work holds
// BN_LIMBS_WORK limbs; the caller wipes it when secrets passed.
inline constexpr int32_t BN_MONT_MAX_LIMBS = 66;
inline constexpr int32_t BN_LIMBS_WORK = 3 * BN_MONT_MAX_LIMBS + 2;
// r = a * b / R mod n for a * b < n * R; r may be a or b.
void bnLimbsMontMul(uint64_t* r, const uint64_t* a, const uint64_t* b, const uint64_t* n,
                    uint64_t n0, int32_t limbs, uint64_t* work) noexcept;
// r = a * a / R mod n for a below n; r may be a.
void bnLimbsMontSqr(uint64_t* r, const uint64_t* a, const uint64_t* n, uint64_t n0,
                    int32_t limbs, uint64_t* work) noexcept;
// r = t mod n for t (limbs limbs plus a top limb of 0 or 1) below 2n; r may be t.
void bnLimbsSubtractOnce(uint64_t* r, const uint64_t* t, uint64_t top, const uint64_t* n,
                         int32_t limbs, uint64_t* work) noexcept;

// ---- Kernel choice ----
// Processor features the Montgomery kernels use. bnLimbsMontMul/Sqr take the BMI2/ADX kernel
// when BN_CPU_ADX is active; the fixed-length RSA exponentiation takes the AVX-512 IFMA kernel
// for the lengths it has when BN_CPU_IFMA is active, the BMI2/ADX or portable products otherwise.
inline constexpr uint32_t BN_CPU_ADX = 1;   // BMI2 and ADX
inline constexpr uint32_t BN_CPU_IFMA = 2;  // AVX-512F, VL and IFMA, saved by the system
// Names features to hide, separated by commas: "adx", "ifma" or "all". Unset (or not
// understood), every feature the processor has is used. "ifma" forces the BMI2/ADX kernel where
// the processor has it, "all" (or "adx,ifma") the portable one.
inline constexpr const char* BN_CPU_MASK_VARIABLE = "QV_CPU_MASK";
[[nodiscard]] uint32_t bnCpuFeaturesDetected() noexcept;
// Test seam for the timing harness only: valgrind's processor model hides BMI2/ADX, which it
// runs. Takes these features as detected; the library never calls it.
void bnCpuFeaturesAssume(uint32_t features) noexcept;
// The detected features less the hidden ones.
[[nodiscard]] uint32_t bnCpuFeatures() noexcept;
// The switch for tests and benchmarks: hides the features named as in QV_CPU_MASK; nullptr
// goes back to the environment's mask. False (nothing changed) on a name it does not know.
[[nodiscard]] bool bnCpuMaskSet(const char* mask) noexcept;
// "ifma", "adx" or "portable": the fastest kernel the features allow.
[[nodiscard]] const char* bnMontKernelName(uint32_t features) noexcept;

// ---- Montgomery arithmetic ----
[[nodiscard]] int32_t BN_MONT_CTX_set(MontgomeryCtx* mont, const Bignum* n,
                                      BignumCtx* ctx) noexcept;
[[nodiscard]] int32_t BN_mod_mul_montgomery(Bignum* r, const Bignum* a, const Bignum* b,
                                            const MontgomeryCtx* mont, BignumCtx* ctx) noexcept;
[[nodiscard]] int32_t BN_to_montgomery(Bignum* r, const Bignum* a, const MontgomeryCtx* mont,
                                       BignumCtx* ctx) noexcept;
// t is consumed: it is left zero.
[[nodiscard]] int32_t BN_from_montgomery(Bignum* r, Bignum* t, const MontgomeryCtx* mont,
                                         BignumCtx* ctx) noexcept;

// ---- Exponentiation, inverse and GCD ----
// An exponent marked BN_FLAG_CONSTTIME takes the fixed-window path. Its windows cover the
// exponent's announced length, 32 * top bits, never its bit length: a caller whose secret has
// a public bound (q for DSA's k) may pad top with zero words up to that bound.
[[nodiscard]] int32_t BN_mod_exp_mont(Bignum* r, const Bignum* a, const Bignum* p, const Bignum* m,
                                      BignumCtx* ctx, const MontgomeryCtx* mont) noexcept;
[[nodiscard]] int32_t BN_mod_exp_mont_word(Bignum* r, uint32_t w, const Bignum* p, const Bignum* m,
                                           BignumCtx* ctx, const MontgomeryCtx* mont) noexcept;
[[nodiscard]] int32_t BN_mod_exp2_mont(Bignum* r, const Bignum* a1, const Bignum* p1,
                                       const Bignum* a2, const Bignum* p2, const Bignum* m,
                                       BignumCtx* ctx, const MontgomeryCtx* mont) noexcept;
// Returns r (or a BN_new record when r is null, to be released with BN_free), null when no
// inverse exists. A marked operand with a prime modulus takes a constant-time path.
[[nodiscard]] Bignum* BN_mod_inverse(Bignum* r, const Bignum* a, const Bignum* n,
                                     BignumCtx* ctx) noexcept;
[[nodiscard]] int32_t BN_gcd(Bignum* r, const Bignum* a, const Bignum* b, BignumCtx* ctx) noexcept;

// ---- Byte strings ----
// Up to 520 big-endian bytes into a (cleared first); returns a or null.
[[nodiscard]] Bignum* BN_bin2bn(const uint8_t* data, int32_t length, Bignum* a) noexcept;
// Minimal big-endian form (at most 512 bytes) into buffer; its length or QUIL_ERROR_INTERNAL.
[[nodiscard]] int32_t BN_bn2bin(const Bignum* a, uint8_t* buffer) noexcept;

// ---- Self-test ----
[[nodiscard]] bool bnmathSelfTest() noexcept;
[[nodiscard]] bool testIntBN() noexcept;  // run by the start-up functionality test

}  // namespace qv
