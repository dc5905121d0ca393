// DSA signing in fixed-length arithmetic mod q: k reduced, inverted (k^(q-2)) and combined with
// x, r and h without a branch or address that depends on k or x; g^k takes the fixed-window path
// over q's length. Only r and s, the outputs, become public.
#include <cstring>

#include "contexts/dlp_internal.h"
#include "contexts/rsa_ct_arith.h"

namespace qv {

namespace {

// Produces a DSA signature from a hash and the private key in a context. dsaSign checks the
// request, draws k and calls dsaSignValues, which lends signWith a work area and wipes it
// afterwards; the result is then encoded by the installed codec. Inside signWith the order is
// fixed: k is reduced first, r is computed from it, and combine needs both to form s. Secrets move
// between Bignum and limb arrays through ctFromBignum and ctToBignum, and ctDeclassify marks the
// points where a value may become public.
constexpr int32_t K_EXTRA_BITS = 64;
// How many bytes shorter than q either r or s may be before signWith rejects the signature.
constexpr int32_t MAX_SHORT_BYTES = 10;

// Scratch for one signature. Arithmetic modulo q uses the first q.limbs limbs of an array; k can
// need more, being drawn longer than q. It holds k and x, so it must be wiped after use.
struct SignWork {
  CtModulus q;
  uint64_t k[RSA_CT_MAX_LIMBS];       // the drawn k, 8 |q| + 64 bits
  uint64_t kMont[RSA_CT_MAX_LIMBS];   // k mod q in Montgomery form
  uint64_t kPlain[RSA_CT_MAX_LIMBS];
  uint64_t kInverse[RSA_CT_MAX_LIMBS];
  uint64_t qMinusTwo[RSA_CT_MAX_LIMBS];
  uint64_t one[RSA_CT_MAX_LIMBS];
  uint64_t x[RSA_CT_MAX_LIMBS];
  uint64_t r[RSA_CT_MAX_LIMBS];
  uint64_t h[RSA_CT_MAX_LIMBS];
  uint64_t xMont[RSA_CT_MAX_LIMBS];
  uint64_t rMont[RSA_CT_MAX_LIMBS];
  uint64_t hMont[RSA_CT_MAX_LIMBS];
  // Holds x r, then x r + h, and at the end s.
  uint64_t t[RSA_CT_MAX_LIMBS];
};

[[nodiscard]] bool setQMontgomery(PkcInfo* pkc, const Bignum* q) noexcept {
  // The Montgomery data for q is kept in the context and rebuilt only when its modulus differs
  // from q.
  if (BN_ucmp(&pkc->montgomery[1].n, q) == 0) return true;
  BN_MONT_CTX_free(&pkc->montgomery[1]);
  return bnOK(BN_MONT_CTX_set(&pkc->montgomery[1], q, &pkc->bnCtx));
}

[[nodiscard]] int32_t drawK(Bignum* k, const DlpParams* params, int32_t qBytes) noexcept {
  if (params->input2Length == DLPPARAM_SELFTEST_K) return getDSASelfTestK(k);
  if (qBytes < 20) return QUIL_ERROR_INTERNAL;
  // The 64 extra bits make the bias from reducing modulo q negligible, about 2^-64. A 20-byte q
  // gives a 224-bit draw.
  return generateBignumEx(k, 8 * qBytes + K_EXTRA_BITS, 0x80, 0, params->input1,
                          params->input1Length, nullptr);
}

// k mod q, and whether it has more than 64 bits (the only fact about k that is let out).
[[nodiscard]] bool reduceK(SignWork* w, const Bignum* kDrawn) noexcept {
  const int32_t limbs = w->q.limbs;
  // Two Bignum words make one limb, rounded up: 7 words need 4 limbs.
  const int32_t kLimbs = (kDrawn->top + 1) / 2;
  if (kLimbs > RSA_CT_MAX_LIMBS || !ctFromBignum(w->k, kLimbs < 1 ? 1 : kLimbs, kDrawn)) {
    return false;
  }
  ctReduceToMont(w->kMont, w->k, kLimbs < 1 ? 1 : kLimbs, w->q);
  std::memset(w->one, 0, sizeof(w->one));
  w->one[0] = 1;
  // A Montgomery product with plain 1 removes the Montgomery factor, leaving k mod q.
  ctMontMul(w->kPlain, w->kMont, w->one, w->q);
  uint64_t high = 0;
  for (int32_t i = 1; i < limbs; i++) high |= w->kPlain[i];
  // Turns "any bit set" into 0 or 1 without a branch: for nonzero high, either high or its
  // negation has the top bit set; for 0 neither has.
  uint64_t large = (high | (0 - high)) >> 63;
  ctDeclassify(&large, sizeof(large));
  return large != 0;
}

// s = k^-1 (x r + h) mod q, all operands below q.
void combine(SignWork* w) noexcept {
  // By Fermat's theorem k^(q-2) is the inverse of k modulo q, provided q is prime. The exponent is
  // public, so it reveals nothing about k.
  ctModExpFixedWindow(w->kInverse, w->kMont, w->qMinusTwo, w->q.limbs, w->q);
  ctReduceToMont(w->xMont, w->x, w->q.limbs, w->q);
  ctReduceToMont(w->rMont, w->r, w->q.limbs, w->q);
  ctReduceToMont(w->hMont, w->h, w->q.limbs, w->q);
  ctMontMul(w->t, w->xMont, w->rMont, w->q);
  // x r + h: the one conditional subtraction runs whatever the sum.
  ctAddMod(w->t, w->t, w->hMont, w->q);
  // The sum carries one Montgomery factor and this product removes it, so t ends as plain s, given
  // that kInverse is in plain form.
  ctMontMul(w->t, w->t, w->kInverse, w->q);
}

[[nodiscard]] int32_t signWith(SignWork* w, PkcInfo* pkc, const DlpParams* params, Bignum* k,
                               Bignum* r, Bignum* s) noexcept {
  const Bignum* p = dlpParamP(pkc);
  const Bignum* q = dlpParamQ(pkc);
  const Bignum* g = dlpParamG(pkc);
  const int32_t qBytes = (BN_num_bits(q) + 7) / 8;
  if (qBytes < 16 || qBytes > MAX_PKCSIZE || !setQMontgomery(pkc, q)) return QUIL_ERROR_INTERNAL;
  Bignum* work = &pkc->temporaries[1];
  if (!ctModulusFromMont(&w->q, &pkc->montgomery[1])) return QUIL_ERROR_INTERNAL;
  const int32_t limbs = w->q.limbs;
  const int32_t qWords = q->top;
  if (!reduceK(w, k)) return QUIL_ERROR_INTERNAL;
  // r = (g^k mod p) mod q, k announced at q's length.
  if (!ctToBignum(k, w->kPlain, qWords)) return QUIL_ERROR_INTERNAL;
  // Set before the power is computed, so that k is treated as a secret exponent.
  k->flags |= BN_FLAG_CONSTTIME;
  if (!bnOK(dlpSecretPower(work, g, k, p, &pkc->bnCtx, &pkc->montgomery[0]))) {
    return QUIL_ERROR_FAILED;
  }
  ctDeclassify(work->words, sizeof(work->words));
  ctDeclassify(&work->top, sizeof(work->top));
  // Normalising drops leading zero words, which depends on the value, so it comes after the
  // declassification. work is then free to take the hash.
  if (!bnOK(BN_normalise(work)) || !bnOK(BN_nnmod(r, work, q, &pkc->bnCtx))) {
    return QUIL_ERROR_FAILED;
  }
  int32_t status = hashToBignum(work, params->input1, params->input1Length, q);
  if (statusError(status)) return status;
  // s serves as scratch for q - 2 here; its real value is written after combine.
  if (BN_copy(s, q) == nullptr || !bnOK(BN_sub_word(s, 2)) ||
      !ctFromBignum(w->qMinusTwo, limbs, s) || !ctFromBignum(w->x, limbs, &pkc->components[DLP_X]) ||
      !ctFromBignum(w->r, limbs, r) || !ctFromBignum(w->h, limbs, work)) {
    return QUIL_ERROR_INTERNAL;
  }
  combine(w);
  ctDeclassify(w->t, sizeof(uint64_t) * static_cast<size_t>(limbs));
  if (!ctToBignum(s, w->t, qWords) || !bnOK(BN_normalise(s))) return QUIL_ERROR_FAILED;
  if (BN_is_zero(r) || BN_is_zero(s)) return QUIL_ERROR_INTERNAL;
  // With a 20-byte q the floor is 10 bytes, so an r or s of 9 bytes is rejected as bad data.
  const int32_t floor = qBytes - MAX_SHORT_BYTES;
  if ((BN_num_bits(r) + 7) / 8 < floor || (BN_num_bits(s) + 7) / 8 < floor) {
    return QUIL_ERROR_BADDATA;
  }
  return QUIL_OK;
}

}  // namespace

int32_t dsaSignValues(PkcInfo* pkc, const DlpParams* params, Bignum* k, Bignum* r,
                      Bignum* s) noexcept {
  if (pkc == nullptr || params == nullptr || !sanityCheckBignum(k)) return QUIL_ERROR_INTERNAL;
  // One area per thread keeps this large structure off the stack and lets threads sign at the same
  // time. The wipe below runs on failure too, since signWith returns here.
  static thread_local SignWork work;
  const int32_t status = signWith(&work, pkc, params, k, r, s);
  ctWipe(&work, sizeof(work));
  return status;
}

int32_t dsaSign(ContextInfo* context, void* buffer, int32_t length) noexcept {
  if (context == nullptr || context->ctxType != CTXTYPE_PKC || context->typeInfo == nullptr ||
      buffer == nullptr || length != static_cast<int32_t>(sizeof(DlpParams))) {
    return QUIL_ERROR_INTERNAL;
  }
  auto* params = static_cast<DlpParams*>(buffer);
  PkcInfo* pkc = pkcInfo(context);
  const EncodeDLValuesFunction encode = checkedGet(pkc->encodeDLValuesFunction);
  if (params->input1 == nullptr || params->input1Length < DSA_MIN_HASH_BYTES ||
      params->input1Length > DSA_MAX_HASH_BYTES || params->input2 != nullptr ||
      (params->input2Length != 0 && params->input2Length != DLPPARAM_SELFTEST_K) ||
      params->output == nullptr || params->outputLength < 2 * params->input1Length + 4 ||
      params->outputLength >= MAX_INTLENGTH_SHORT + 1 || encode == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  Bignum* r = &pkc->components[DSA_R];
  Bignum* s = &pkc->components[DSA_S];
  // dsaSignValues overwrites k with k mod q; clearTempBignums at the end removes it.
  Bignum* k = &pkc->temporaries[0];
  const int32_t qBytes = (BN_num_bits(dlpParamQ(pkc)) + 7) / 8;
  int32_t status = drawK(k, params, qBytes);
  if (statusOK(status)) status = dsaSignValues(pkc, params, k, r, s);
  if (statusOK(status)) {
    // outputLength goes in by value as the buffer size and by address for the result, so after
    // encoding it holds the signature's length.
    status = encode(static_cast<uint8_t*>(params->output), params->outputLength,
                    &params->outputLength, r, s, params->formatType);
  }
  BN_clear(r);
  BN_clear(s);
  clearTempBignums(pkc);
  if (statusOK(status) && !sanityCheckPKCInfo(pkc)) status = QUIL_ERROR_INTERNAL;
  return status;
}

}  // namespace qv
