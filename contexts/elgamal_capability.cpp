// Elgamal encryption of a key-size block and its decryption, the pairwise test, the self-test on
// the built-in key and the capability record. x and k take the fixed-window path.
#include <cstring>

#include "contexts/ctx_internal.h"
#include "contexts/dlp_internal.h"

namespace qv {

namespace {

// Encrypts a block m as a = g^k and b = y^k m modulo p, and recovers it as b (a^x)^-1. The two
// entry points check the request, take the codec function from the context and run encryptBlock or
// decryptBlock; the status then passes through finish, which clears the working values. The pair
// (a, b) lives in the components DSA_R and DSA_S, and the temporaries are shared between steps, so
// their order matters. elgamalPairwiseTest sends a block through both directions and serves the
// self-test.
constexpr int32_t MIN_SIGNIFICANT_BYTES = 118;
constexpr int32_t MAX_ZEROS_LOOKED_AT = 1000;
// Counts steps after the first try, so ten values of k are tested in all.
constexpr int32_t MAX_K_DECREMENTS = 9;
// Makes the drawn k longer than p, so that its reduction modulo p - 1 is close to uniform.
constexpr int32_t K_EXTRA_BITS = 64;
constexpr int32_t MAX_LEADING_ZEROS = 16;
// Must be at least 2 keyBytes + 4 for the largest key tested, or elgamalEncrypt refuses the
// request.
constexpr int32_t PAIRWISE_BUFFER = 1056;

// Returns the buffer as parameters, or null if the context is not a public-key one or the size is
// not that of DlpParams. The callers turn null into an internal error.
[[nodiscard]] DlpParams* elgamalParams(ContextInfo* context, void* buffer,
                                       int32_t length) noexcept {
  if (context == nullptr || context->ctxType != CTXTYPE_PKC || context->typeInfo == nullptr ||
      buffer == nullptr || length != static_cast<int32_t>(sizeof(DlpParams))) {
    return nullptr;
  }
  return static_cast<DlpParams*>(buffer);
}

// Rounds up, so a 2047-bit key still has 256-byte blocks.
[[nodiscard]] int32_t keyBytesOf(const PkcInfo* pkc) noexcept { return (pkc->keySize + 7) / 8; }

[[nodiscard]] int32_t significantBytes(const uint8_t* block, int32_t length,
                                       int32_t* significant) noexcept {
  int32_t zeros = 0;
  // The length is tested before the byte is read, so an all-zero block ends the loop with
  // significant = 0. More than 1000 leading zeros is an error.
  while (zeros < length && block[zeros] == 0) {
    if (++zeros > MAX_ZEROS_LOOKED_AT) return QUIL_ERROR_INTERNAL;
  }
  *significant = length - zeros;
  return QUIL_OK;
}

// k below p - 1 and coprime to it: drawn (or fixed), reduced, then stepped down.
[[nodiscard]] int32_t prepareK(PkcInfo* pkc, const DlpParams* params, int32_t keyBytes,
                               Bignum* k) noexcept {
  int32_t status = params->input2Length == DLPPARAM_SELFTEST_K
                       ? getElgamalSelfTestK(k)
                       : generateBignumEx(k, 8 * keyBytes + K_EXTRA_BITS, 0x80, 0, params->input1,
                                          params->input1Length, nullptr);
  if (statusError(status)) return status;
  // This temporary is needed only while k is prepared; encryptBlock reuses it for m afterwards.
  Bignum* pMinusOne = &pkc->temporaries[1];
  Bignum* gcd = &pkc->temporaries[2];
  if (BN_copy(pMinusOne, dlpParamP(pkc)) == nullptr || !bnOK(BN_sub_word(pMinusOne, 1)) ||
      !bnOK(BN_nnmod(k, k, pMinusOne, &pkc->bnCtx))) {
    return QUIL_ERROR_FAILED;
  }
  // p - 1 is even, so an even k never passes and is stepped to an odd one. With p = 23 and k = 12,
  // the gcds with 22 are 2, 11 and 2 for 12, 11 and 10, and then 1, so k becomes 9.
  for (int32_t step = 0; step <= MAX_K_DECREMENTS; step++) {
    if (!bnOK(BN_gcd(gcd, k, pMinusOne, &pkc->bnCtx))) return QUIL_ERROR_FAILED;
    if (BN_cmp_word(gcd, 1) == 0) return QUIL_OK;
    if (!bnOK(BN_sub_word(k, 1))) return QUIL_ERROR_FAILED;
  }
  return QUIL_ERROR_INTERNAL;
}

[[nodiscard]] int32_t encryptBlock(PkcInfo* pkc, DlpParams* params, EncodeDLValuesFunction encode,
                                   int32_t keyBytes) noexcept {
  const auto* block = static_cast<const uint8_t*>(params->input1);
  int32_t significant = 0;
  int32_t status = significantBytes(block, params->input1Length, &significant);
  if (statusError(status)) return status;
  // A 128-byte block may thus start with at most 10 zero bytes.
  if (significant < MIN_SIGNIFICANT_BYTES) return QUIL_ERROR_BADDATA;
  Bignum* k = &pkc->temporaries[0];
  status = prepareK(pkc, params, keyBytes, k);
  if (statusError(status)) return status;
  // Set once k is final and before the two exponentiations that use it.
  k->flags |= BN_FLAG_CONSTTIME;
  const Bignum* p = dlpParamP(pkc);
  Bignum* m = &pkc->temporaries[1];
  Bignum* a = &pkc->components[DSA_R];
  Bignum* b = &pkc->components[DSA_S];
  // The significant bytes are counted above; the import floor is in bits and would refuse a
  // block whose first significant byte is small.
  status = importBignum(m, block + (params->input1Length - significant), significant, 1,
                        MAX_PKCSIZE, p, KEYSIZE_CHECK_NONE);
  if (statusError(status)) return status;
  BignumCtx* ctx = &pkc->bnCtx;
  const MontgomeryCtx* mont = &pkc->montgomery[0];
  // b first holds y^k, the secret that hides the block, and is then multiplied by m. Both powers
  // must use the same k, or decryption could not cancel the factor.
  if (!bnOK(BN_mod_exp_mont(b, &pkc->components[DLP_Y], k, p, ctx, mont)) ||
      !bnOK(BN_mod_mul(b, b, m, p, ctx)) ||
      !bnOK(BN_mod_exp_mont(a, dlpParamG(pkc), k, p, ctx, mont))) {
    return QUIL_ERROR_FAILED;
  }
  return encode(static_cast<uint8_t*>(params->output), params->outputLength,
                &params->outputLength, a, b, params->formatType);
}

[[nodiscard]] int32_t decryptBlock(PkcInfo* pkc, DlpParams* params, DecodeDLValuesFunction decode,
                                   int32_t keyBytes) noexcept {
  const Bignum* p = dlpParamP(pkc);
  Bignum* a = &pkc->components[DSA_R];
  Bignum* b = &pkc->components[DSA_S];
  // Passing p as the bound limits a and b to 1 through p - 1, so with p prime a has an inverse and
  // the division below is possible.
  int32_t status = decode(static_cast<const uint8_t*>(params->input1), params->input1Length, a,
                          b, p, params->formatType);
  if (statusError(status)) return status;
  Bignum* t = &pkc->temporaries[0];
  Bignum* m = &pkc->temporaries[1];
  BignumCtx* ctx = &pkc->bnCtx;
  if (!bnOK(BN_mod_exp_mont(t, a, &pkc->components[DLP_X], p, ctx, &pkc->montgomery[0]))) {
    return QUIL_ERROR_FAILED;
  }
  // t is now a^x, which equals y^k from the encryption and is just as secret, so it is flagged
  // before being inverted.
  t->flags |= BN_FLAG_CONSTTIME;
  if (BN_mod_inverse(t, t, p, ctx) == nullptr || !bnOK(BN_mod_mul(m, b, t, p, ctx))) {
    return QUIL_ERROR_FAILED;
  }
  uint8_t value[MAX_PKCSIZE];
  int32_t valueLength = 0;
  status = exportBignum(value, sizeof(value), &valueLength, m);
  // The exported number has lost the block's leading zeros. With a 256-byte key, 240 to 256 bytes
  // are accepted and 239 are refused as bad data.
  if (statusOK(status) &&
      (valueLength > keyBytes || keyBytes - valueLength > MAX_LEADING_ZEROS)) {
    status = QUIL_ERROR_BADDATA;
  }
  if (statusOK(status)) {
    auto* out = static_cast<uint8_t*>(params->output);
    // Puts the lost zeros back in front, so the output is a full key-size block with each byte at
    // its original offset. outputLength changes only on this successful path.
    std::memset(out, 0, static_cast<size_t>(keyBytes - valueLength));
    std::memcpy(out + (keyBytes - valueLength), value, static_cast<size_t>(valueLength));
    params->outputLength = keyBytes;
  }
  std::memset(value, 0, sizeof(value));
  return status;
}

// Runs after success and failure alike. An error passes through unchanged, while a success becomes
// an internal error if the context no longer passes its check.
[[nodiscard]] int32_t finish(PkcInfo* pkc, int32_t status) noexcept {
  BN_clear(&pkc->components[DSA_R]);
  BN_clear(&pkc->components[DSA_S]);
  clearTempBignums(pkc);
  if (statusOK(status) && !sanityCheckPKCInfo(pkc)) return QUIL_ERROR_INTERNAL;
  return status;
}

// Adapts the two-argument test to the form runDlpSelfTest calls, which takes just a context.
[[nodiscard]] bool fixedKPairwiseTest(ContextInfo* context) noexcept {
  return elgamalPairwiseTest(context, false);
}

// The pairwise test with the fixed k, then a changed y must be caught.
[[nodiscard]] int32_t elgamalSelfTest() noexcept {
  return runDlpSelfTest(getElgamalCapability(), false, fixedKPairwiseTest, DLP_Y);
}

// The signing and checking slots stay empty: this record offers encryption and decryption only.
constexpr CapabilityInfo kElgamalCapability =
    makeDlpCapability(QUIL_ALGO_ELGAMAL, "Elgamal", 7, 192,
                      {elgamalSelfTest, elgamalEncrypt, elgamalDecrypt, nullptr, nullptr});

}  // namespace

int32_t elgamalEncrypt(ContextInfo* context, void* buffer, int32_t length) noexcept {
  DlpParams* params = elgamalParams(context, buffer, length);
  if (params == nullptr) return QUIL_ERROR_INTERNAL;
  PkcInfo* pkc = pkcInfo(context);
  const int32_t keyBytes = keyBytesOf(pkc);
  const EncodeDLValuesFunction encode = checkedGet(pkc->encodeDLValuesFunction);
  // The block must be exactly key size; nothing is padded here. The output floor equals two
  // full-size MPIs with their 2-byte counts: 2 * 256 + 4 = 516 for a 256-byte key.
  if (params->input1 == nullptr || params->input1Length != keyBytes || keyBytes < 1 ||
      params->input2 != nullptr ||
      (params->input2Length != 0 && params->input2Length != DLPPARAM_SELFTEST_K) ||
      params->output == nullptr || params->outputLength < 2 * keyBytes + 4 ||
      params->outputLength > MAX_INTLENGTH_SHORT || encode == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  return finish(pkc, encryptBlock(pkc, params, encode, keyBytes));
}

int32_t elgamalDecrypt(ContextInfo* context, void* buffer, int32_t length) noexcept {
  DlpParams* params = elgamalParams(context, buffer, length);
  if (params == nullptr) return QUIL_ERROR_INTERNAL;
  PkcInfo* pkc = pkcInfo(context);
  const int32_t keyBytes = keyBytesOf(pkc);
  const DecodeDLValuesFunction decode = checkedGet(pkc->decodeDLValuesFunction);
  // The output must have room for a whole block even if the message is short, because decryptBlock
  // writes all keyBytes bytes.
  if (params->input1 == nullptr || keyBytes < 1 || params->input1Length < 2 * keyBytes ||
      params->input1Length > MAX_INTLENGTH_SHORT || params->input2 != nullptr ||
      params->input2Length != 0 || params->output == nullptr ||
      params->outputLength < keyBytes || params->outputLength > MAX_INTLENGTH_SHORT ||
      decode == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  return finish(pkc, decryptBlock(pkc, params, decode, keyBytes));
}

bool elgamalPairwiseTest(ContextInfo* context, bool freshK) noexcept {
  if (context == nullptr || context->typeInfo == nullptr) return false;
  const int32_t keyBytes = keyBytesOf(pkcInfo(context));
  // From 126 bytes up, the test block keeps at least 125 significant bytes, above the 118 that
  // encryptBlock demands.
  if (keyBytes < 126 || keyBytes > MAX_PKCSIZE) return false;
  uint8_t block[MAX_PKCSIZE] = {};
  // Byte 0 stays zero, which keeps the block's number below a p of keyBytes bytes. The bytes after
  // the text are zero but still count as significant.
  std::memcpy(block + 1, "abcde", 5);
  uint8_t encrypted[PAIRWISE_BUFFER] = {};
  DlpParams params;
  setDlpParams(params, block, keyBytes, encrypted, sizeof(encrypted), QUIL_FORMAT_QUILVANE);
  if (!freshK) params.input2Length = DLPPARAM_SELFTEST_K;
  constexpr auto size = static_cast<int32_t>(sizeof(DlpParams));
  bool ok = statusOK(elgamalEncrypt(context, &params, size));
  // Saved before setDlpParams refills the structure. If encryption failed, ok is already false and
  // the decryption is skipped.
  const int32_t encryptedLength = params.outputLength;
  uint8_t decrypted[MAX_PKCSIZE] = {};
  setDlpParams(params, encrypted, encryptedLength, decrypted, sizeof(decrypted),
               QUIL_FORMAT_QUILVANE);
  // Comparing at offset 1 also shows that decryption restored the leading zero byte.
  ok = ok && statusOK(elgamalDecrypt(context, &params, size)) &&
       std::memcmp(decrypted + 1, "abcde", 5) == 0;
  std::memset(decrypted, 0, sizeof(decrypted));
  return ok;
}

const CapabilityInfo* getElgamalCapability() noexcept { return &kElgamalCapability; }

}  // namespace qv
