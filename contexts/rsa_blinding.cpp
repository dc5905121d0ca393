// Blinding values for the private operation: blind = r^e mod n and unblind = r^-1 mod n from the
// nonce stream, kept in Montgomery form (times R = 2^(64 * limbs of n), mod n) so that applying
// one and squaring it for the next operation cost one Montgomery product each. No fallback: when
// the device cannot deliver, the key load fails.
#include <initializer_list>

#include "contexts/rsa_internal.h"

#include "contexts/rsa_ct_arith.h"

namespace qv {

namespace {

[[nodiscard]] int32_t fetchNonce(uint8_t* buffer, int32_t length) noexcept {
  MessageData msgData;
  setMessageData(&msgData, buffer, length);
  return krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                         QUIL_IATTR_RANDOM_NONCE);
}

// r and n share no factor exactly when r * r^-1 is 1 (fixed-length: both are secret).
[[nodiscard]] bool productIsOne(PkcInfo* pkc, const Bignum* r, const Bignum* inverse) noexcept {
  static thread_local CtModulus n;
  uint64_t a[RSA_CT_MAX_LIMBS], b[RSA_CT_MAX_LIMBS], one[RSA_CT_MAX_LIMBS] = {1};
  bool ok = ctModulusFromMont(&n, &pkc->montgomery[0]) && ctFromBignum(a, n.limbs, r) &&
            ctFromBignum(b, n.limbs, inverse);
  if (ok) {
    ctMontMul(a, a, b, n);
    ctMontMul(a, a, n.rr, n);
    uint64_t equal = ctEqualMask(a, one, n.limbs);
    ctDeclassify(&equal, sizeof(equal));
    ok = equal != 0;
  }
  ctWipe(a, sizeof(a));
  ctWipe(b, sizeof(b));
  return ok;
}

// r^-1 = r^(phi(n) - 1) mod n through the fixed-window exponentiation, so that the inverse of a
// secret takes no secret-dependent time. Public keys have no phi(n) and no private operation.
[[nodiscard]] bool invertBlind(PkcInfo* pkc) noexcept {
  Bignum* r = &pkc->blind;
  Bignum* inverse = &pkc->unblind;
  const Bignum* p = &pkc->components[RSA_P];
  const Bignum* q = &pkc->components[RSA_Q];
  if (BN_is_zero(p) || BN_is_zero(q)) {
    return BN_mod_inverse(inverse, r, &pkc->components[RSA_N], &pkc->bnCtx) != nullptr;
  }
  Bignum* phi = &pkc->temporaries[0];
  Bignum* qMinusOne = &pkc->temporaries[1];
  bool ok = BN_copy(phi, p) != nullptr && bnOK(BN_sub_word(phi, 1)) &&
            BN_copy(qMinusOne, q) != nullptr && bnOK(BN_sub_word(qMinusOne, 1)) &&
            bnOK(BN_mul(&pkc->temporaries[2], phi, qMinusOne, &pkc->bnCtx)) &&
            BN_copy(phi, &pkc->temporaries[2]) != nullptr && bnOK(BN_sub_word(phi, 1));
  if (!ok) return false;
  phi->flags |= BN_FLAG_CONSTTIME;
  ok = bnOK(BN_mod_exp_mont(inverse, r, phi, &pkc->components[RSA_N], &pkc->bnCtx,
                            &pkc->montgomery[0]));
  BN_clear(phi);
  BN_clear(qMinusOne);
  BN_clear(&pkc->temporaries[2]);
  return ok && productIsOne(pkc, r, inverse);
}

// Both values times R mod n, in place.
[[nodiscard]] bool toMontgomeryForm(PkcInfo* pkc) noexcept {
  static thread_local CtModulus n;
  uint64_t value[RSA_CT_MAX_LIMBS];
  const int32_t words = pkc->components[RSA_N].top;
  bool ok = ctModulusFromMont(&n, &pkc->montgomery[0]);
  for (Bignum* number : {&pkc->blind, &pkc->unblind}) {
    ok = ok && ctFromBignum(value, n.limbs, number);
    if (ok) ctMontMul(value, value, n.rr, n);
    ok = ok && ctToBignum(number, value, words);
  }
  ctWipe(value, sizeof(value));
  ctWipe(&n, sizeof(n));
  return ok;
}

}  // namespace

int32_t enableSidechannelProtection(PkcInfo* pkcInfo) noexcept {
  if (pkcInfo == nullptr || pkcInfo->keySize < RSA_MIN_KEYSIZE_BITS ||
      pkcInfo->keySize > MAX_PKCSIZE_BITS) {
    return QUIL_ERROR_INTERNAL;
  }
  const int32_t length = (pkcInfo->keySize + 7) / 8;
  uint8_t buffer[MAX_PKCSIZE] = {};
  int32_t status = fetchNonce(buffer, length);
  if (statusError(status)) {
    ctWipe(buffer, sizeof(buffer));
    return status;
  }
  buffer[0] &= static_cast<uint8_t>(0xFF >> (8 * length - pkcInfo->keySize));
  status = importBignum(&pkcInfo->blind, buffer, length, 118, MAX_PKCSIZE, nullptr,
                        KEYSIZE_CHECK_NONE);
  ctWipe(buffer, sizeof(buffer));
  if (statusError(status)) return status;
  const Bignum* n = &pkcInfo->components[RSA_N];
  Bignum* reduced = &pkcInfo->temporaries[0];
  bool ok = bnOK(BN_nnmod(reduced, &pkcInfo->blind, n, &pkcInfo->bnCtx)) &&
            BN_copy(&pkcInfo->blind, reduced) != nullptr && invertBlind(pkcInfo) &&
            bnOK(BN_mod_exp_mont(reduced, &pkcInfo->blind, &pkcInfo->components[RSA_E], n,
                            &pkcInfo->bnCtx, &pkcInfo->montgomery[0])) &&
            BN_copy(&pkcInfo->blind, reduced) != nullptr && toMontgomeryForm(pkcInfo);
  BN_clear(reduced);
  if (!ok) {
    BN_clear(&pkcInfo->blind);
    BN_clear(&pkcInfo->unblind);
    return QUIL_ERROR_FAILED;
  }
  pkcInfo->components[RSA_E1].flags |= BN_FLAG_CONSTTIME;
  pkcInfo->components[RSA_E2].flags |= BN_FLAG_CONSTTIME;
  return QUIL_OK;
}

}  // namespace qv
