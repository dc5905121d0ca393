// The private RSA operation through the CRT, in fixed-length arithmetic: the reductions mod p
// and q, both exponentiations, the recombination, the blinding and the check with e run over
// the limb counts of n, p and q and never branch on or index by a secret.
#include "contexts/rsa_internal.h"

#include <cstring>

#include "contexts/rsa_ct_arith.h"

namespace qv {

namespace {

struct CrtWork {
  CtModulus n, p, q;
  uint64_t x[RSA_CT_MAX_LIMBS];       // input, blinded when blinding is on
  uint64_t e1[RSA_CT_MAX_LIMBS];
  uint64_t e2[RSA_CT_MAX_LIMBS];
  uint64_t u[RSA_CT_MAX_LIMBS];
  uint64_t qValue[RSA_CT_MAX_LIMBS];
  uint64_t blind[RSA_CT_MAX_LIMBS];
  uint64_t unblind[RSA_CT_MAX_LIMBS];
  uint64_t m1[RSA_CT_MAX_LIMBS];
  uint64_t m2[RSA_CT_MAX_LIMBS];
  uint64_t t[RSA_CT_MAX_LIMBS];
  uint64_t t2[RSA_CT_MAX_LIMBS];
  uint64_t y[2 * RSA_CT_MAX_LIMBS];   // h * q + m2
  uint64_t check[RSA_CT_MAX_LIMBS];
};

// a * b mod m for plain a and b: two Montgomery products, the second undoing R^-1.
void modMulPlain(uint64_t* r, const uint64_t* a, const uint64_t* b, const CtModulus& m) noexcept {
  ctMontMul(r, a, b, m);
  ctMontMul(r, r, m.rr, m);
}

[[nodiscard]] bool loadWork(CrtWork* w, PkcInfo* pkc, const Bignum* x, bool blinding) noexcept {
  if (!ctModulusFromMont(&w->n, &pkc->montgomery[0]) ||
      !ctModulusFromMont(&w->p, &pkc->montgomery[1]) ||
      !ctModulusFromMont(&w->q, &pkc->montgomery[2])) {
    return false;
  }
  const int32_t pl = w->p.limbs, ql = w->q.limbs;
  if (ql > pl || pl > w->n.limbs || pl + ql < w->n.limbs) return false;
  bool ok = ctFromBignum(w->x, w->n.limbs, x) &&
            ctFromBignum(w->e1, pl, &pkc->components[RSA_E1]) &&
            ctFromBignum(w->e2, ql, &pkc->components[RSA_E2]) &&
            ctFromBignum(w->u, pl, &pkc->components[RSA_U]) &&
            ctFromBignum(w->qValue, ql, &pkc->components[RSA_Q]);
  if (ok && blinding) {
    ok = ctFromBignum(w->blind, w->n.limbs, &pkc->blind) &&
         ctFromBignum(w->unblind, w->n.limbs, &pkc->unblind);
  }
  return ok;
}

// p > q, compared without a branch on either; only the verdict (always the same for a checked
// key) becomes public.
[[nodiscard]] bool primesOrdered(CrtWork* w) noexcept {
  for (int32_t i = w->q.limbs; i < w->p.limbs; i++) w->t[i] = 0;
  for (int32_t i = 0; i < w->q.limbs; i++) w->t[i] = w->q.m[i];
  uint64_t ordered = ctLessMask(w->t, w->p.m, w->p.limbs);
  ctDeclassify(&ordered, sizeof(ordered));
  return ordered != 0;
}

// y = x^d mod n from x (both n.limbs long) by the CRT; true when y^e mod n gives x back.
[[nodiscard]] bool crtExponentiate(CrtWork* w, uint32_t e) noexcept {
  const int32_t pl = w->p.limbs, ql = w->q.limbs, nl = w->n.limbs;
  ctReduceToMont(w->t, w->x, nl, w->p);
  ctReduceToMont(w->t2, w->x, nl, w->q);
  ctModExpFixedWindowPair({w->m1, w->t, w->e1, pl, &w->p}, {w->m2, w->t2, w->e2, ql, &w->q});
  // h = (m1 - m2) * u mod p, with m2 < q < p widened to p's length
  for (int32_t i = ql; i < pl; i++) w->m2[i] = 0;
  ctSubMod(w->m1, w->m1, w->m2, w->p);
  modMulPlain(w->m1, w->m1, w->u, w->p);
  ctMul(w->y, w->m1, pl, w->qValue, ql);
  ctAddInPlace(w->y, pl + ql, w->m2, ql);
  ctModExpPublic(w->check, w->y, e, w->n);
  uint64_t matches = ctEqualMask(w->check, w->x, nl);
  ctDeclassify(&matches, sizeof(matches));
  return matches != 0;
}

}  // namespace

int32_t rsaPrivateCRT(PkcInfo* pkcInfo, Bignum* x, bool blinding) noexcept {
  if (pkcInfo == nullptr || !sanityCheckBignum(x)) return QUIL_ERROR_INTERNAL;
  const Bignum* eNumber = &pkcInfo->components[RSA_E];
  if (eNumber->top != 1) return QUIL_ERROR_INTERNAL;
  static thread_local CrtWork work;
  CrtWork* w = &work;
  int32_t status = QUIL_ERROR_FAILED;
  const bool loaded = loadWork(w, pkcInfo, x, blinding);
  if (loaded && !primesOrdered(w)) {
    ctWipe(w, sizeof(CrtWork));
    return QUIL_ERROR_INTERNAL;
  }
  if (loaded) {
    const int32_t nl = w->n.limbs;
    // The blinding pair is in Montgomery form: one product applies each.
    if (blinding) ctMontMul(w->x, w->x, w->blind, w->n);
    if (crtExponentiate(w, BN_get_word(eNumber))) {
      status = QUIL_OK;
      if (blinding) {
        ctMontMul(w->y, w->y, w->unblind, w->n);
        // Fresh values for the next operation: (r^e)^2 and (r^-1)^2 belong to r^2.
        ctMontSqr(w->blind, w->blind, w->n);
        ctMontSqr(w->unblind, w->unblind, w->n);
        const int32_t words = pkcInfo->components[RSA_N].top;
        if (!ctToBignum(&pkcInfo->blind, w->blind, words) ||
            !ctToBignum(&pkcInfo->unblind, w->unblind, words)) {
          status = QUIL_ERROR_FAILED;
        }
      }
      ctDeclassify(w->y, sizeof(uint64_t) * static_cast<size_t>(nl));
      if (statusOK(status) &&
          (!ctToBignum(x, w->y, pkcInfo->components[RSA_N].top) || !bnOK(BN_normalise(x)))) {
        status = QUIL_ERROR_FAILED;
      }
    }
  }
  ctWipe(w, sizeof(CrtWork));
  return status;
}

}  // namespace qv
