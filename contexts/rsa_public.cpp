// The public RSA operation x := x^e mod n. A one-word e goes through the fixed-length arithmetic
// (the IFMA kernel where it takes the length), which carries less bookkeeping per operation than
// the library's sliding window; a longer e through the sliding window.
#include "contexts/rsa_internal.h"

#include "contexts/rsa_ct_arith.h"

namespace qv {

namespace {

struct PublicWork {
  CtModulus n;
  uint64_t x[RSA_CT_MAX_LIMBS];
  uint64_t y[RSA_CT_MAX_LIMBS];
};

[[nodiscard]] bool fixedLengthPower(PkcInfo* pkc, Bignum* x) noexcept {
  static thread_local PublicWork work;
  PublicWork* w = &work;
  const int32_t words = pkc->components[RSA_N].top;
  const bool ok = ctModulusFromMont(&w->n, &pkc->montgomery[0]) &&
                  ctFromBignum(w->x, w->n.limbs, x);
  if (ok) ctModExpPublic(w->y, w->x, BN_get_word(&pkc->components[RSA_E]), w->n);
  const bool stored = ok && ctToBignum(x, w->y, words) && bnOK(BN_normalise(x));
  ctWipe(w->x, sizeof(w->x));
  ctWipe(w->y, sizeof(w->y));
  return stored;
}

}  // namespace

int32_t rsaPublicPower(PkcInfo* pkcInfo, Bignum* x) noexcept {
  if (pkcInfo == nullptr || !sanityCheckBignum(x)) return QUIL_ERROR_INTERNAL;
  const Bignum* n = &pkcInfo->components[RSA_N];
  if (pkcInfo->components[RSA_E].top == 1) {
    return fixedLengthPower(pkcInfo, x) ? QUIL_OK : QUIL_ERROR_FAILED;
  }
  Bignum* result = &pkcInfo->temporaries[1];
  if (!bnOK(BN_mod_exp_mont(result, x, &pkcInfo->components[RSA_E], n, &pkcInfo->bnCtx,
                            &pkcInfo->montgomery[0])) ||
      BN_copy(x, result) == nullptr) {
    return QUIL_ERROR_FAILED;
  }
  return QUIL_OK;
}

}  // namespace qv
