// Discrete-log key generation: domain parameters of the requested size, the private value x and
// the public value y, and the full checks of the result before it may be used.
#include "contexts/dlp_internal.h"

namespace qv {

namespace {

constexpr int32_t X_HIGH_PATTERN = 0xC0;
// How many bits x may lose in the reduction by q - 2 before it is drawn again: with a 160-bit q,
// an x below 155 bits is replaced.
constexpr int32_t X_SHORTFALL_BITS = 5;

// A DSA request is rounded down to a standard pair, so 2000 bits gives p of 1024 and q of 160. DH
// and Elgamal keep the size asked for: 2048 bits gives a q of 225.
[[nodiscard]] int32_t domainSizes(int32_t algo, int32_t bits, int32_t* pBits,
                                  int32_t* qBits) noexcept {
  if (algo == QUIL_ALGO_DSA) return getDSAdomainSizes(bits, pBits, qBits);
  *pBits = bits;
  *qBits = getDLPexpSize(bits);
  return statusError(*qBits) ? *qBits : QUIL_OK;
}

[[nodiscard]] int32_t generateKeyValues(ContextInfo* context, PkcInfo* pkc, int32_t algo,
                                        int32_t bits) noexcept {
  int32_t pBits = 0, qBits = 0;
  int32_t status = domainSizes(algo, bits, &pBits, &qBits);
  if (statusError(status)) return status;
  pkc->keySize = pBits;
  // A group left from an earlier key would make dlpParamP and its siblings ignore the numbers
  // about to be generated.
  pkc->domainParams = nullptr;
  status = generateDLPPublicValues(pkc, pBits, qBits, algo == QUIL_ALGO_DSA);
  if (statusOK(status)) status = generateDLPPrivateValue(pkc);
  if (statusError(status)) return status;
  markPrivateValue(pkc);
  // A Lim-Lee p has only about the requested size, so its real length is checked and becomes the
  // key size.
  const int32_t realBits = BN_num_bits(&pkc->components[DLP_P]);
  if (realBits < DLP_MIN_KEYSIZE_BITS || realBits > DLP_MAX_KEYSIZE_BITS) {
    return QUIL_ERROR_INTERNAL;
  }
  pkc->keySize = realBits;
  // Uses the first Montgomery context, which generateDLPPublicValues has to leave set for the new
  // p, as nothing here builds it before the full check below.
  status = generateDLPPublicValue(pkc);
  if (statusError(status)) return status;
  clearContextFlag(context, CTXFLAG_PUBLIC_ONLY);
  // The checksum is taken before the checks and compared again after them, so a value that changes
  // while they run makes the generation fail.
  pkc->checksum = 0;
  if (checksumContextData(pkc, algo, true) != QUIL_OK) return QUIL_ERROR_FAILED;
  status = checkDLPDomainParameters(pkc, false, true);
  if (statusOK(status)) status = checkDLPPublicKey(pkc, false);
  if (statusOK(status)) status = checkDLPPrivateKey(pkc);
  if (statusError(status)) return status;
  return checksumContextData(pkc, algo, true) == QUIL_OK ? QUIL_OK : QUIL_ERROR_FAILED;
}

}  // namespace

int32_t generateDLPPrivateValue(PkcInfo* pkc) noexcept {
  Bignum* x = &pkc->components[DLP_X];
  const Bignum* q = dlpParamQ(pkc);
  const int32_t qBits = BN_is_zero(q) ? 0 : BN_num_bits(q);
  if (qBits == 0 || pkc->domainParams != nullptr) {
    // No usable subgroup order (a built-in group's q is (p - 1) / 2): x sized by p.
    const int32_t xBits = getDLPexpSize(BN_num_bits(dlpParamP(pkc)));
    if (statusError(xBits)) return xBits;
    return generateBignum(x, xBits, X_HIGH_PATTERN, 0);
  }
  if (qBits < 160 || qBits > MAX_PKCSIZE_BITS) return QUIL_ERROR_INTERNAL;
  int32_t status = generateBignum(x, qBits, X_HIGH_PATTERN, 0);
  if (statusError(status)) return status;
  Bignum* qMinusTwo = &pkc->temporaries[0];
  if (BN_copy(qMinusTwo, q) == nullptr || !bnOK(BN_sub_word(qMinusTwo, 2))) {
    return QUIL_ERROR_FAILED;
  }
  // The drawn x has as many bits as q and may exceed it, so it is brought below q - 2 by a
  // reduction.
  if (BN_ucmp(x, qMinusTwo) > 0) {
    if (!bnOK(BN_nnmod(x, x, qMinusTwo, &pkc->bnCtx))) return QUIL_ERROR_FAILED;
    if (BN_num_bits(x) < qBits - X_SHORTFALL_BITS) {
      // One bit shorter than q, the new x is below q without another reduction: 159 bits against a
      // 160-bit q.
      status = generateBignum(x, qBits - 1, X_HIGH_PATTERN, 0);
    }
  }
  BN_clear(qMinusTwo);
  return status;
}

// The caller must have set the first Montgomery context for p and marked x, or the power would not
// take the fixed-window path.
int32_t generateDLPPublicValue(PkcInfo* pkc) noexcept {
  return bnOK(BN_mod_exp_mont(&pkc->components[DLP_Y], dlpParamG(pkc), &pkc->components[DLP_X],
                              dlpParamP(pkc), &pkc->bnCtx, &pkc->montgomery[0]))
             ? QUIL_OK
             : QUIL_ERROR_FAILED;
}

int32_t generateDLPkey(ContextInfo* context, int32_t bits) noexcept {
  if (context == nullptr || context->ctxType != CTXTYPE_PKC || context->typeInfo == nullptr ||
      bits < DLP_MIN_KEYSIZE_BITS || bits > DLP_MAX_KEYSIZE_BITS) {
    return QUIL_ERROR_INTERNAL;
  }
  const CapabilityInfo* capability = contextCapability(context);
  if (capability == nullptr) return QUIL_ERROR_INTERNAL;
  PkcInfo* pkc = pkcInfo(context);
  const int32_t status = generateKeyValues(context, pkc, capability->algo, bits);
  // The values are written straight into the context, so a late failure, even in the final checks,
  // would otherwise leave a usable-looking key behind.
  if (statusError(status)) {
    // A failed generation keeps nothing.
    for (auto& number : pkc->components) BN_clear(&number);
    for (auto& montgomery : pkc->montgomery) BN_MONT_CTX_free(&montgomery);
    pkc->keySize = 0;
    pkc->checksum = 0;
  }
  // Runs on success too, since the temporaries may hold values derived from x.
  clearTempBignums(pkc);
  return status;
}

}  // namespace qv
