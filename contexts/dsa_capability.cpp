// DSA: the signature check (one double exponentiation), the pairwise test, the self-test on the
// built-in key with and without side-channel protection, and the capability record.
#include <cstring>

#include "contexts/ctx_internal.h"
#include "contexts/dlp_internal.h"

namespace qv {

namespace {

// Checks DSA signatures and ties signing and checking together for the tests. dsaSigCheck
// validates the request, has the installed decoder put r and s into the context's components, runs
// verify on them, then clears them and the temporaries whatever the outcome. dsaPairwiseTest signs
// a fixed hash with dsaSign and feeds the result to dsaSigCheck, and dsaSelfTest runs that test
// under two settings. The capability record publishes these functions to the rest of the library.
constexpr int32_t MIN_SIGNATURE_BYTES = 42;
constexpr int32_t MAX_SIGNATURE_BYTES = 128;
constexpr int32_t SSH_SIGNATURE_BYTES = 40;
constexpr int32_t PAIRWISE_BUFFER = 128;

// The SSH form has one possible length; the other two vary with leading zeros and sign octets, so
// they get a range.
[[nodiscard]] bool signatureShapeValid(const DlpParams* params) noexcept {
  if (params->formatType == QUIL_IFORMAT_SSH) return params->input2Length == SSH_SIGNATURE_BYTES;
  return (params->formatType == QUIL_FORMAT_QUILVANE || params->formatType == QUIL_FORMAT_PGP) &&
         params->input2Length >= MIN_SIGNATURE_BYTES && params->input2Length <= MAX_SIGNATURE_BYTES;
}

// v = (g^(h w) y^(r w) mod p) mod q with w = s^-1 mod q; 0 when v = r.
[[nodiscard]] int32_t verify(PkcInfo* pkc, const DlpParams* params, const Bignum* r,
                             const Bignum* s) noexcept {
  const Bignum* q = dlpParamQ(pkc);
  Bignum* h = &pkc->temporaries[0];
  Bignum* w = &pkc->temporaries[1];
  Bignum* v = &pkc->temporaries[2];
  BignumCtx* ctx = &pkc->bnCtx;
  // Done before BN_CTX_start, so this early return leaves no context frame open.
  int32_t status = hashToBignum(h, params->input1, params->input1Length, q);
  if (statusError(status)) return status;
  BN_CTX_start(ctx);
  Bignum* u1 = BN_CTX_get(ctx);
  Bignum* u2 = BN_CTX_get(ctx);
  // The decoder has already ensured 0 < s < q, so with q prime the inverse exists. The chain stops
  // at the first failure, and later steps are skipped through ok.
  bool ok = u1 != nullptr && u2 != nullptr && BN_mod_inverse(w, s, q, ctx) != nullptr &&
            bnOK(BN_mod_mul(u2, r, w, q, ctx));
  if (ok && BN_is_zero(h)) {
    // An all-zero hash gives u1 = 0: g^0 drops out.
    ok = bnOK(BN_mod_exp_mont(v, &pkc->components[DLP_Y], u2, dlpParamP(pkc), ctx,
                              &pkc->montgomery[0]));
  } else if (ok) {
    ok = bnOK(BN_mod_mul(u1, h, w, q, ctx)) &&
         bnOK(BN_mod_exp2_mont(v, dlpParamG(pkc), u1, &pkc->components[DLP_Y], u2,
                               dlpParamP(pkc), ctx, &pkc->montgomery[0]));
  }
  // The power is a number below p, so it must be reduced modulo q before it can be compared with
  // r, which is below q.
  ok = ok && bnOK(BN_nnmod(v, v, q, ctx));
  BN_CTX_end(ctx);
  if (!ok) return QUIL_ERROR_FAILED;
  // A mismatch has its own code, distinct from the failed arithmetic reported above.
  return BN_ucmp(v, r) == 0 ? QUIL_OK : QUIL_ERROR_SIGNATURE;
}

// With side-channel protection as well, and a changed x must be caught.
[[nodiscard]] int32_t dsaSelfTest() noexcept {
  int32_t status = runDlpSelfTest(getDSACapability(), false, dsaPairwiseTest, -1);
  if (statusOK(status)) status = runDlpSelfTest(getDSACapability(), true, dsaPairwiseTest, DLP_X);
  return status;
}

// The five slots are self-test, encrypt, decrypt, sign and check, as the Elgamal record shows; DSA
// leaves the middle pair empty.
constexpr CapabilityInfo kDsaCapability = makeDlpCapability(
    QUIL_ALGO_DSA, "DSA", 3, 128, {dsaSelfTest, nullptr, nullptr, dsaSign, dsaSigCheck});

}  // namespace

int32_t dsaSigCheck(ContextInfo* context, void* buffer, int32_t length) noexcept {
  if (context == nullptr || context->ctxType != CTXTYPE_PKC || context->typeInfo == nullptr ||
      buffer == nullptr || length != static_cast<int32_t>(sizeof(DlpParams))) {
    return QUIL_ERROR_INTERNAL;
  }
  const auto* params = static_cast<const DlpParams*>(buffer);
  PkcInfo* pkc = pkcInfo(context);
  const DecodeDLValuesFunction decode = checkedGet(pkc->decodeDLValuesFunction);
  if (!signatureShapeValid(params) || params->input1 == nullptr || params->input2 == nullptr ||
      params->input1Length < DSA_MIN_HASH_BYTES || params->input1Length > DSA_MAX_HASH_BYTES ||
      params->output != nullptr || params->outputLength != 0 || decode == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  Bignum* r = &pkc->components[DSA_R];
  Bignum* s = &pkc->components[DSA_S];
  // Passing q as the bound makes the decoder refuse r or s of zero or at least q, a check DSA
  // verification requires.
  int32_t status = decode(static_cast<const uint8_t*>(params->input2), params->input2Length, r, s,
                          dlpParamQ(pkc), params->formatType);
  if (statusOK(status)) status = verify(pkc, params, r, s);
  BN_clear(r);
  BN_clear(s);
  clearTempBignums(pkc);
  if (statusOK(status) && !sanityCheckPKCInfo(pkc)) status = QUIL_ERROR_INTERNAL;
  return status;
}

bool dsaPairwiseTest(ContextInfo* context) noexcept {
  static constexpr uint8_t kHash[20] = {'P', 'a', 'i', 'r', 'w', 'i', 's', 'e', ' ', 'D',
                                        'S', 'A', ' ', 't', 'e', 's', 't', '0', '1', '2'};
  uint8_t signature[PAIRWISE_BUFFER] = {};
  DlpParams params;
  setDlpParams(params, kHash, sizeof(kHash), signature, sizeof(signature), QUIL_FORMAT_QUILVANE);
  // Selects the built-in k in drawK, so the test does not draw a random one.
  params.input2Length = DLPPARAM_SELFTEST_K;
  constexpr auto size = static_cast<int32_t>(sizeof(DlpParams));
  if (statusError(dsaSign(context, &params, size))) return false;
  // Read before setDlpParams refills the structure. The second setup passes no output, because
  // dsaSigCheck refuses a request that has one.
  const int32_t signatureLength = params.outputLength;
  setDlpParams(params, kHash, sizeof(kHash), nullptr, 0, QUIL_FORMAT_QUILVANE);
  params.input2 = signature;
  params.input2Length = signatureLength;
  return statusOK(dsaSigCheck(context, &params, size));
}

const CapabilityInfo* getDSACapability() noexcept { return &kDsaCapability; }

}  // namespace qv
