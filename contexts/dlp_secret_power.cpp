// Powers with a secret exponent for Diffie-Hellman and DSA: the fixed-length arithmetic, whose
// AVX-512 IFMA kernel is faster than the big-number products, where that kernel takes the
// modulus length; the big-number library's fixed-window path otherwise. Only the modulus
// length and the processor choose.
#include "contexts/dlp_internal.h"

#include "contexts/rsa_ct_arith.h"

namespace qv {

namespace {

struct PowerWork {
  CtModulus m;
  uint64_t base[RSA_CT_MAX_LIMBS];
  uint64_t exponent[RSA_CT_MAX_LIMBS];
  uint64_t result[RSA_CT_MAX_LIMBS];
};

// The exponent's announced length sets the windows, as on the big-number path.
[[nodiscard]] bool fixedLengthPower(Bignum* r, const Bignum* base, const Bignum* exponent,
                                    const Bignum* p, const MontgomeryCtx* mont) noexcept {
  static thread_local PowerWork work;
  PowerWork* w = &work;
  const int32_t expLimbs = exponent->top < 1 ? 1 : (exponent->top + 1) / 2;
  bool ok = expLimbs <= RSA_CT_MAX_LIMBS && ctModulusFromMont(&w->m, mont) &&
            ctFromBignum(w->base, w->m.limbs, base) &&
            ctFromBignum(w->exponent, expLimbs, exponent);
  if (ok) {
    // Any base below R: the product with R^2 reduces it.
    ctMontMul(w->base, w->base, w->m.rr, w->m);
    ctModExpFixedWindow(w->result, w->base, w->exponent, expLimbs, w->m);
    // The power is the caller's output from here on, as on the big-number path.
    ctDeclassify(w->result, sizeof(uint64_t) * static_cast<size_t>(w->m.limbs));
    ok = ctToBignum(r, w->result, p->top) && bnOK(BN_normalise(r));
  }
  ctWipe(w, sizeof(PowerWork));
  return ok;
}

}  // namespace

int32_t dlpSecretPower(Bignum* r, const Bignum* base, const Bignum* exponent, const Bignum* p,
                       BignumCtx* ctx, const MontgomeryCtx* mont) noexcept {
  if (!sanityCheckBignum(r) || !sanityCheckBignum(base) || !sanityCheckBignum(exponent) ||
      !sanityCheckBignum(p) || mont == nullptr || !sanityCheckBNMontCTX(mont)) {
    return FALSE_WORD;
  }
  // Lengths, signs and the public modulus only.
  const bool fixedLength = ctIfmaInUse((p->top + 1) / 2) && BN_is_odd(p) &&
                           BN_ucmp(&mont->n, p) == 0 && base->negative == FALSE_WORD &&
                           exponent->negative == FALSE_WORD && base->top <= p->top + 1 &&
                           r != base && r != exponent && r != p;
  if (fixedLength) return fixedLengthPower(r, base, exponent, p, mont) ? TRUE_WORD : FALSE_WORD;
  return BN_mod_exp_mont(r, base, exponent, p, ctx, mont);
}

}  // namespace qv
