// Fixed-length modular arithmetic for the RSA private operation: 64-bit limbs, least significant
// first, every loop over the announced limb count and no branch or address on a value. Moduli
// are odd and at most RSA_CT_MAX_LIMBS long; operands are below the modulus unless stated. The
// Montgomery products are the big-number library's limb kernel; the exponentiations take an
// AVX-512 IFMA kernel where that is in use and the length is supported. bnCpuMaskSet (or the
// QV_CPU_MASK environment variable) chooses between them.
#pragma once

#include <cstdint>

#include "bignum/bignum.h"

#if defined(__has_include)
#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define QV_RSA_HAVE_MEMCHECK 1
#endif
#endif

namespace qv {

inline constexpr int32_t RSA_CT_MAX_LIMBS = 64;  // 4096 bits
static_assert(RSA_CT_MAX_LIMBS <= BN_MONT_MAX_LIMBS);

struct CtModulus {
  uint64_t m[RSA_CT_MAX_LIMBS];
  uint64_t rr[RSA_CT_MAX_LIMBS];  // R^2 mod m, R = 2^(64 * limbs)
  uint64_t m0inv;                 // -m^-1 mod 2^64
  int32_t limbs;
};

// From a Montgomery context of the big-number library (whose R may be 2^32 smaller).
[[nodiscard]] bool ctModulusFromMont(CtModulus* modulus, const MontgomeryCtx* mont) noexcept;

// The value's words into `limbs` limbs (zero-padded); false when it does not fit.
[[nodiscard]] bool ctFromBignum(uint64_t* out, int32_t limbs, const Bignum* a) noexcept;
// Into r with top = the given word count, unnormalised (the length stays announced).
[[nodiscard]] bool ctToBignum(Bignum* r, const uint64_t* in, int32_t words) noexcept;

// a * b * R^-1 mod m; needs a * b < m * R. r may alias a or b.
void ctMontMul(uint64_t* r, const uint64_t* a, const uint64_t* b, const CtModulus& m) noexcept;
// a * a * R^-1 mod m, a below m; r may alias a.
void ctMontSqr(uint64_t* r, const uint64_t* a, const CtModulus& m) noexcept;
// t (m.limbs limbs plus a top limb of 0 or 1) below 2m: r = t mod m. r may alias t.
void ctSubtractOnce(uint64_t* r, const uint64_t* t, uint64_t top, const CtModulus& m) noexcept;
// (a + b) mod m and (a - b) mod m, both below m.
void ctAddMod(uint64_t* r, const uint64_t* a, const uint64_t* b, const CtModulus& m) noexcept;
void ctSubMod(uint64_t* r, const uint64_t* a, const uint64_t* b, const CtModulus& m) noexcept;
// r (aLimbs + bLimbs limbs) = a * b.
void ctMul(uint64_t* r, const uint64_t* a, int32_t aLimbs, const uint64_t* b,
           int32_t bLimbs) noexcept;
// a += b over `limbs` limbs (b zero-extended from bLimbs); the carry out is dropped.
void ctAddInPlace(uint64_t* a, int32_t limbs, const uint64_t* b, int32_t bLimbs) noexcept;
// a * R mod m (a in Montgomery form) for a of any length up to RSA_CT_MAX_LIMBS limbs.
void ctReduceToMont(uint64_t* r, const uint64_t* a, int32_t aLimbs, const CtModulus& m) noexcept;
// base^exponent mod m, base in Montgomery form, result in plain form; the exponent's windows
// cover all expLimbs limbs whatever their value.
void ctModExpFixedWindow(uint64_t* r, const uint64_t* baseMont, const uint64_t* exponent,
                         int32_t expLimbs, const CtModulus& m) noexcept;
// The fixed-window exponentiations' window: bits [window * windowBits, (window + 1) *
// windowBits) of the exponent, those at and above `bits` read as zero. Only public lengths pick
// the positions.
[[nodiscard]] uint64_t ctWindowValue(const uint64_t* exponent, int32_t bits, int32_t window,
                                     int32_t windowBits) noexcept;
// One exponentiation of ctModExpFixedWindow's kind.
struct CtExpJob {
  uint64_t* r;
  const uint64_t* baseMont;
  const uint64_t* exponent;
  int32_t expLimbs;
  const CtModulus* m;
};
// Both jobs, as two calls of ctModExpFixedWindow would. With AVX-512 IFMA and moduli of the
// same supported length they run interleaved in radix 2^52; otherwise one after the other.
void ctModExpFixedWindowPair(const CtExpJob& first, const CtExpJob& second) noexcept;
// Whether an exponentiation of moduli of `limbs` limbs takes the IFMA kernel now: with a
// secret exponent, and with a public one.
[[nodiscard]] bool ctIfmaInUse(int32_t limbs) noexcept;
[[nodiscard]] bool ctIfmaPublicInUse(int32_t limbs) noexcept;
// base^e mod m for a public exponent (branching on its bits), base and result in plain form.
void ctModExpPublic(uint64_t* r, const uint64_t* base, uint32_t e, const CtModulus& m) noexcept;
// All ones when a < b over `limbs` limbs, else 0.
[[nodiscard]] uint64_t ctLessMask(const uint64_t* a, const uint64_t* b, int32_t limbs) noexcept;
// All ones when equal over `limbs` limbs, else 0.
[[nodiscard]] uint64_t ctEqualMask(const uint64_t* a, const uint64_t* b, int32_t limbs) noexcept;

void ctWipe(void* data, size_t length) noexcept;

// Marks a value derived from secrets as public from here on (an operation's output or its
// success bit). Only the memcheck-based timing harness sees it.
inline void ctDeclassify(const void* data, size_t length) noexcept {
#ifdef QV_RSA_HAVE_MEMCHECK
  (void)VALGRIND_MAKE_MEM_DEFINED(data, length);
#else
  (void)data;
  (void)length;
#endif
}

}  // namespace qv
