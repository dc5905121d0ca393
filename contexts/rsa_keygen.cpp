// RSA key generation: two primes of half the size each with e = 65537, the CRT values, the
// Montgomery contexts and the key checks before the key may be used.
#include "contexts/rsa_internal.h"

namespace qv {

namespace {

// d = e^-1 mod (p-1)(q-1), e1 = d mod (p-1), e2 = d mod (q-1), n = p*q, u = q^-1 mod p.
[[nodiscard]] int32_t deriveKeyValues(PkcInfo* pkc) noexcept {
  Bignum* c = pkc->components;
  Bignum* pMinusOne = &pkc->temporaries[0];
  Bignum* qMinusOne = &pkc->temporaries[1];
  Bignum* phi = &pkc->temporaries[2];
  BignumCtx* ctx = &pkc->bnCtx;
  // The chain runs in order of dependency and stops at the first failure. For p = 11, q = 5, e =
  // 3: phi = 40, d = 27, e1 = 7, e2 = 3, n = 55, u = 9.
  const bool ok =
      BN_copy(pMinusOne, &c[RSA_P]) != nullptr && bnOK(BN_sub_word(pMinusOne, 1)) &&
      BN_copy(qMinusOne, &c[RSA_Q]) != nullptr && bnOK(BN_sub_word(qMinusOne, 1)) &&
      bnOK(BN_mul(phi, pMinusOne, qMinusOne, ctx)) &&
      BN_mod_inverse(&c[RSA_D], &c[RSA_E], phi, ctx) != nullptr &&
      bnOK(BN_nnmod(&c[RSA_E1], &c[RSA_D], pMinusOne, ctx)) &&
      bnOK(BN_nnmod(&c[RSA_E2], &c[RSA_D], qMinusOne, ctx)) &&
      bnOK(BN_mul(&c[RSA_N], &c[RSA_P], &c[RSA_Q], ctx)) &&
      BN_mod_inverse(&c[RSA_U], &c[RSA_Q], &c[RSA_P], ctx) != nullptr;
  // Each of these would give away the factors of n, so they are cleared on failure too; that is
  // why the result is held in ok instead of returning early.
  BN_clear(pMinusOne);
  BN_clear(qMinusOne);
  BN_clear(phi);
  return ok ? QUIL_OK : QUIL_ERROR_FAILED;
}

[[nodiscard]] int32_t generateKeyNumbers(ContextInfo* context, PkcInfo* pkc, int32_t bits) noexcept {
  pkc->keySize = bits;
  if (!bnOK(BN_set_word(&pkc->components[RSA_E], RSA_DEFAULT_EXPONENT))) {
    return QUIL_ERROR_FAILED;
  }
  // An odd size gives p the extra bit: 2049 splits into 1025 and 1024.
  const int32_t pBits = (bits + 1) / 2;
  int32_t status = generatePrimeRSA(pkc, &pkc->components[RSA_P], pBits, RSA_DEFAULT_EXPONENT);
  if (statusOK(status)) {
    status = generatePrimeRSA(pkc, &pkc->components[RSA_Q], bits - pBits, RSA_DEFAULT_EXPONENT);
  }
  // Passing false swaps only the primes, as e1, e2 and u do not exist yet. deriveKeyValues then
  // computes them for the final order.
  if (statusOK(status)) status = fixCRTvalues(pkc, false);
  if (statusOK(status)) status = deriveKeyValues(pkc);
  if (statusError(status)) return status;
  // A product of two numbers can be one bit shorter than their lengths added, so the size is
  // measured again and the limits are applied to the real n.
  const int32_t nBits = BN_num_bits(&pkc->components[RSA_N]);
  if (nBits < RSA_MIN_KEYSIZE_BITS || nBits > MAX_PKCSIZE_BITS) return QUIL_ERROR_INTERNAL;
  pkc->keySize = nBits;
  // The contexts must exist before blinding, whose pair is kept in Montgomery form, and before the
  // primality tests below.
  status = getRSAMontgomery(pkc, true);
  if (statusOK(status) && hasContextFlag(context, CTXFLAG_SIDECHANNEL)) {
    status = enableSidechannelProtection(pkc);
  }
  if (statusError(status)) return status;
  pkc->checksum = 0;
  if (checksumContextData(pkc, QUIL_ALGO_RSA, true) != QUIL_OK) return QUIL_ERROR_FAILED;
  status = checkRSAPublicKeyComponents(pkc);
  if (statusOK(status)) status = checkRSAPrivateKeyComponents(pkc);
  if (statusError(status)) return status;
  // The checksum is not reset this time, so the call works with what the first one left before the
  // checks ran; anything but QUIL_OK fails the generation.
  return checksumContextData(pkc, QUIL_ALGO_RSA, true) == QUIL_OK ? QUIL_OK : QUIL_ERROR_FAILED;
}

}  // namespace

int32_t generateRSAkey(ContextInfo* context, int32_t bits) noexcept {
  if (context == nullptr || context->ctxType != CTXTYPE_PKC || context->typeInfo == nullptr ||
      !checkedValid(context->capabilityInfo) || bits < RSA_MIN_KEYSIZE_BITS ||
      bits > MAX_PKCSIZE_BITS) {
    return QUIL_ERROR_INTERNAL;
  }
  PkcInfo* pkc = pkcInfo(context);
  const int32_t status = generateKeyNumbers(context, pkc, bits);
  if (statusError(status)) {
    // A failed generation keeps nothing.
    for (auto& number : pkc->components) BN_clear(&number);
    // Blinding is set up before the key checks, so a key refused by them may already have a pair.
    BN_clear(&pkc->blind);
    BN_clear(&pkc->unblind);
    pkc->keySize = 0;
    pkc->checksum = 0;
  }
  return status;
}

}  // namespace qv
