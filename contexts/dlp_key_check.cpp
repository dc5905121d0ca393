// The checks of discrete-log domain parameters and key values, and the check that completes a
// loaded key: built-in groups recognised, missing values made, x marked secret, checksum stored.
#include <initializer_list>

#include "contexts/dlp_internal.h"

namespace qv {

namespace {

// Without q the order of g cannot be tested, so checkDLPDomainParameters then takes only a
// generator of at most 8 bits, 2 to 255.
constexpr int32_t MAX_NOQ_GENERATOR_BITS = 8;

// A composite n gives QUIL_ARGERROR_STR1, while a failure of the test itself keeps its own status.
// The Montgomery context passed in must already be set for n.
[[nodiscard]] int32_t fermatPasses(PkcInfo* pkc, const Bignum* n,
                                   const MontgomeryCtx* montgomery) noexcept {
  bool isPrime = false;
  const int32_t status = primeProbableFermat(pkc, n, montgomery, &isPrime);
  if (statusError(status)) return status;
  return isPrime ? QUIL_OK : QUIL_ARGERROR_STR1;
}

// g^q mod p == 1 over the first Montgomery context.
[[nodiscard]] int32_t generatorHasOrderQ(PkcInfo* pkc) noexcept {
  Bignum* t = &pkc->temporaries[0];
  if (!bnOK(BN_mod_exp_mont(t, dlpParamG(pkc), dlpParamQ(pkc), dlpParamP(pkc), &pkc->bnCtx,
                            &pkc->montgomery[0]))) {
    return QUIL_ERROR_FAILED;
  }
  return BN_cmp_word(t, 1) == 0 ? QUIL_OK : QUIL_ARGERROR_STR1;
}

// Call it only once the built-in group has been settled: dlpParamP changes its answer when
// domainParams is set, and every later power in the key check relies on this context matching that
// p.
[[nodiscard]] int32_t setMontgomeryP(PkcInfo* pkc) noexcept {
  BN_MONT_CTX_free(&pkc->montgomery[0]);
  return bnOK(BN_MONT_CTX_set(&pkc->montgomery[0], dlpParamP(pkc), &pkc->bnCtx))
             ? QUIL_OK
             : QUIL_ARGERROR_STR1;
}

[[nodiscard]] bool hasX(const PkcInfo* pkc) noexcept { return !BN_is_zero(&pkc->components[DLP_X]); }

// Steps before the Montgomery context: presence of values and the built-in group.
[[nodiscard]] int32_t checkPresence(PkcInfo* pkc, int32_t algo, bool noQ,
                                    bool isPrivate) noexcept {
  if (pkc->domainParams != nullptr) {
    // Only DH may come without x here, because initCheckDLPkey makes one for it. A private DSA or
    // Elgamal key has to bring its own.
    if (algo != QUIL_ALGO_DH && isPrivate && !hasX(pkc)) return QUIL_ARGERROR_STR1;
    return QUIL_OK;
  }
  if (BN_is_zero(&pkc->components[DLP_P]) || BN_is_zero(&pkc->components[DLP_G]) ||
      (!noQ && BN_is_zero(&pkc->components[DLP_Q]))) {
    return QUIL_ARGERROR_STR1;
  }
  if (algo != QUIL_ALGO_DH && isPrivate && !hasX(pkc)) return QUIL_ARGERROR_STR1;
  const DhDomainParams* params = nullptr;
  const int32_t status = checkFixedDHparams(pkc, &params);
  // The special status means the loaded numbers are a known group. The context's own p, q and g
  // are then cleared, and dlpParamP, dlpParamQ and dlpParamG read the group's values instead.
  if (status == QUIL_STATUS_SPECIAL) {
    pkc->domainParams = params;
    for (int32_t slot : {DLP_P, DLP_Q, DLP_G}) BN_clear(&pkc->components[slot]);
    return QUIL_OK;
  }
  if (statusError(status)) return status;
  // The short form is enough here: initCheckDLPkey runs the Fermat test of p and the order test of
  // g itself, once the Montgomery context exists.
  return checkDLPDomainParameters(pkc, noQ, false);
}

}  // namespace

int32_t checkDLPDomainParameters(PkcInfo* pkc, bool noQ, bool full) noexcept {
  const Bignum* p = dlpParamP(pkc);
  const Bignum* g = dlpParamG(pkc);
  const Bignum* q = dlpParamQ(pkc);
  const int32_t gBits = BN_num_bits(g);
  if (gBits < 1 || gBits > MAX_PKCSIZE_BITS) return QUIL_ERROR_INTERNAL;
  const int32_t pBytes = (BN_num_bits(p) + 7) / 8;
  // Too small but recognisable sizes get their own error: a 512-bit p (64 bytes) or a 1000-bit p
  // (125 bytes) is reported as not secure, a 400-bit p (50 bytes) as a bad argument, and 1008 bits
  // (126 bytes) is the first size to go on to the sieve.
  if (pBytes >= 63 && pBytes <= 125) return QUIL_ERROR_NOSECURE;
  if (pBytes < 126 || pBytes > MAX_PKCSIZE || !primeSieve(p)) return QUIL_ARGERROR_STR1;
  // Only a full check builds the first Montgomery context; a short one leaves it untouched.
  if (full) {
    BN_MONT_CTX_free(&pkc->montgomery[0]);
    if (!bnOK(BN_MONT_CTX_set(&pkc->montgomery[0], p, &pkc->bnCtx))) return QUIL_ERROR_FAILED;
    const int32_t status = fermatPasses(pkc, p, &pkc->montgomery[0]);
    if (statusError(status)) return status;
  }
  // 1 < g < p - 1
  Bignum* pMinusOne = &pkc->temporaries[1];
  if (BN_copy(pMinusOne, p) == nullptr || !bnOK(BN_sub_word(pMinusOne, 1))) {
    return QUIL_ERROR_FAILED;
  }
  // 1 and p - 1 generate groups of order 1 and 2, so both are shut out. BN_ucmp compares
  // magnitudes, hence the separate sign test.
  const bool gInRange = (gBits + 7) / 8 <= MAX_PKCSIZE && BN_cmp_word(g, 1) > 0 &&
                        BN_ucmp(g, pMinusOne) < 0 && !BN_is_negative(g);
  BN_clear(pMinusOne);
  if (!gInRange || (noQ && gBits > MAX_NOQ_GENERATOR_BITS)) return QUIL_ARGERROR_STR1;
  if (noQ) return QUIL_OK;
  const int32_t qBytes = (BN_num_bits(q) + 7) / 8;
  if (qBytes < 16 || qBytes > MAX_PKCSIZE || !primeSieve(q)) return QUIL_ARGERROR_STR1;
  BN_MONT_CTX_free(&pkc->montgomery[1]);
  if (!bnOK(BN_MONT_CTX_set(&pkc->montgomery[1], q, &pkc->bnCtx))) return QUIL_ARGERROR_STR1;
  // q gets its Fermat test in both forms, but the order test of g needs the first Montgomery
  // context set for p, which is certain at this point only after a full check.
  int32_t status = fermatPasses(pkc, q, &pkc->montgomery[1]);
  if (statusOK(status) && full) status = generatorHasOrderQ(pkc);
  return status;
}

// The fixed floor of 125 bytes means y must have at least 993 bits, whatever the size of p, which
// rules out 0, 1 and other tiny values. With q, y^q mod p == 1 also shows that y lies in the
// subgroup of order q. Needs the first Montgomery context set for p.
int32_t checkDLPPublicKey(PkcInfo* pkc, bool noQ) noexcept {
  const Bignum* y = &pkc->components[DLP_Y];
  const int32_t yBytes = (BN_num_bits(y) + 7) / 8;
  if (yBytes < DLP_MIN_PUBLIC_BYTES || yBytes > MAX_PKCSIZE ||
      BN_ucmp(y, dlpParamP(pkc)) >= 0) {
    return QUIL_ARGERROR_STR1;
  }
  if (noQ) return QUIL_OK;
  Bignum* t = &pkc->temporaries[0];
  if (!bnOK(BN_mod_exp_mont(t, y, dlpParamQ(pkc), dlpParamP(pkc), &pkc->bnCtx,
                            &pkc->montgomery[0]))) {
    return QUIL_ERROR_FAILED;
  }
  return BN_cmp_word(t, 1) == 0 ? QUIL_OK : QUIL_ARGERROR_STR1;
}

// Recomputes g^x mod p and compares it with the stored y, so y must be in place and x already
// marked by markPrivateValue. The 16-byte floor asks for at least 121 bits in x.
int32_t checkDLPPrivateKey(PkcInfo* pkc) noexcept {
  const Bignum* x = &pkc->components[DLP_X];
  const int32_t xBytes = (BN_num_bits(x) + 7) / 8;
  if (xBytes < 16 || xBytes > MAX_PKCSIZE) return QUIL_ARGERROR_STR1;
  Bignum* t = &pkc->temporaries[0];
  if (!bnOK(BN_mod_exp_mont(t, dlpParamG(pkc), x, dlpParamP(pkc), &pkc->bnCtx,
                            &pkc->montgomery[0]))) {
    return QUIL_ERROR_FAILED;
  }
  const bool matches = BN_ucmp(t, &pkc->components[DLP_Y]) == 0;
  // After a mismatch t is a power of the secret that is not the public y, so it is not left in the
  // shared temporaries.
  BN_clear(t);
  return matches ? QUIL_OK : QUIL_ARGERROR_STR1;
}

int32_t initCheckDLPkey(ContextInfo* context, bool noQ) noexcept {
  if (context == nullptr || context->ctxType != CTXTYPE_PKC || context->typeInfo == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  const CapabilityInfo* capability = contextCapability(context);
  if (capability == nullptr) return QUIL_ERROR_INTERNAL;
  const int32_t algo = capability->algo;
  if (algo != QUIL_ALGO_DH && algo != QUIL_ALGO_DSA && algo != QUIL_ALGO_ELGAMAL) {
    return QUIL_ERROR_INTERNAL;
  }
  PkcInfo* pkc = pkcInfo(context);
  bool isPrivate = !hasContextFlag(context, CTXFLAG_PUBLIC_ONLY);
  int32_t status = checkPresence(pkc, algo, noQ, isPrivate);
  if (statusError(status)) return status;
  const bool usesBuiltIn = pkc->domainParams != nullptr;
  status = setMontgomeryP(pkc);
  if (statusError(status)) return status;
  const int32_t pBits = BN_num_bits(dlpParamP(pkc));
  // A built-in group skips checkDLPDomainParameters, so for it this is the only size check.
  if (pBits < DLP_MIN_KEYSIZE_BITS || pBits > DLP_MAX_KEYSIZE_BITS) return QUIL_ERROR_INTERNAL;
  pkc->keySize = pBits;
  if (!usesBuiltIn) {
    status = fermatPasses(pkc, dlpParamP(pkc), &pkc->montgomery[0]);
    if (statusOK(status) && !noQ) status = generatorHasOrderQ(pkc);
    if (statusError(status)) return status;
  }
  // x only ever takes the fixed-window path.
  markPrivateValue(pkc);
  // A DH context given domain parameters alone makes its own key pair.
  if (algo == QUIL_ALGO_DH && !hasX(pkc)) {
    status = generateDLPPrivateValue(pkc);
    if (statusError(status)) return status;
    // The earlier marking skipped x while it was still zero, so the new x is marked here, before
    // generateDLPPublicValue raises g to it.
    markPrivateValue(pkc);
    clearContextFlag(context, CTXFLAG_PUBLIC_ONLY);
    isPrivate = true;
    // Replaces any y that was loaded without its x.
    status = generateDLPPublicValue(pkc);
  } else if (BN_is_zero(&pkc->components[DLP_Y])) {
    // A missing y can be derived only from x; a public key without y is refused.
    status = hasX(pkc) ? generateDLPPublicValue(pkc) : QUIL_ARGERROR_STR1;
  }
  if (statusOK(status)) status = checkDLPPublicKey(pkc, noQ);
  if (statusOK(status) && isPrivate) status = checkDLPPrivateKey(pkc);
  if (statusError(status)) return status;
  // Cleared only after all checks have passed, so that a new checksum is taken over the completed
  // key, including any x and y made above.
  pkc->checksum = 0;
  return checksumContextData(pkc, algo, isPrivate) == QUIL_OK ? QUIL_OK : QUIL_ERROR_FAILED;
}

}  // namespace qv
