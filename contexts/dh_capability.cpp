// Diffie-Hellman key agreement: the own public value, the shared value from a peer's value (taken
// only from [2, p - 2] and raised to x on the fixed-window path), the pairwise test, the
// self-test on the built-in key and the capability record.
#include <cstring>
#include <initializer_list>
#include <utility>

#include "contexts/ctx_internal.h"
#include "contexts/dlp_internal.h"
#include "contexts/rsa_ct_arith.h"

namespace qv {

namespace {

// Performs both halves of a Diffie-Hellman exchange on a loaded key. The encrypt hook exports the
// own y into the caller's KeyAgreeParams; the decrypt hook checks the peer's value from such a
// record, raises it to x and writes the agreed value back. Intermediate numbers live in the
// context's shared temporaries, which the decrypt hook clears after the calculation whatever its
// result. The pairwise test drives these same two hooks against a second context.
constexpr int32_t MIN_PEER_FIELD = 126;
constexpr int32_t MIN_PEER_BYTES = 125;
// How many bytes shorter than p the agreed value may be. For a 256-byte p, 240 bytes pass and 239
// are refused; a uniformly spread value falls that short with a chance of about 1 in 2^136.
constexpr int32_t MAX_SHORTFALL_BYTES = 16;

[[nodiscard]] KeyAgreeParams* agreeParams(ContextInfo* context, void* buffer,
                                          int32_t length) noexcept {
  if (context == nullptr || context->ctxType != CTXTYPE_PKC || context->typeInfo == nullptr ||
      buffer == nullptr || length != static_cast<int32_t>(sizeof(KeyAgreeParams))) {
    return nullptr;
  }
  return static_cast<KeyAgreeParams*>(buffer);
}

// The peer's value: 125..512 bytes, and 2 <= v <= p - 2 so that it can't force z to 1 or p - 1.
[[nodiscard]] int32_t importPeerValue(PkcInfo* pkc, const KeyAgreeParams* params) noexcept {
  Bignum* peer = &pkc->temporaries[0];
  Bignum* pMinusOne = &pkc->temporaries[1];
  const Bignum* p = dlpParamP(pkc);
  int32_t status = importBignum(peer, params->publicValue, params->publicValueLength,
                                MIN_PEER_BYTES, MAX_PKCSIZE, p, KEYSIZE_CHECK_PKC);
  if (statusError(status)) return status;
  if (BN_copy(pMinusOne, p) == nullptr || !bnOK(BN_sub_word(pMinusOne, 1))) {
    return QUIL_ERROR_FAILED;
  }
  // importBignum was given p as its bound; this comparison also shuts out p - 1, whose powers are
  // just 1 and p - 1. With p = 23, 22 is refused and 21 passes.
  if (BN_ucmp(peer, pMinusOne) >= 0) return QUIL_ERROR_BADDATA;
  if (BN_copy(&pkc->components[DH_PEER_Y], peer) == nullptr) return QUIL_ERROR_FAILED;
  // The key now includes the peer's value.
  pkc->checksum = 0;
  // The checksum is zeroed and then recomputed over the changed key. A failure here is reported as
  // an internal error, not as bad peer data.
  return checksumContextData(pkc, QUIL_ALGO_DH, true) == QUIL_OK ? QUIL_OK : QUIL_ERROR_INTERNAL;
}

[[nodiscard]] int32_t agree(PkcInfo* pkc, KeyAgreeParams* params) noexcept {
  int32_t status = importPeerValue(pkc, params);
  if (statusError(status)) return status;
  Bignum* z = &pkc->temporaries[2];
  // Montgomery context 0 has to be set up for this same p beforehand.
  if (!bnOK(dlpSecretPower(z, &pkc->components[DH_PEER_Y], &pkc->components[DLP_X],
                           dlpParamP(pkc), &pkc->bnCtx, &pkc->montgomery[0]))) {
    return QUIL_ERROR_FAILED;
  }
  // z is the output from here on.
  ctDeclassify(z->words, sizeof(z->words));
  ctDeclassify(&z->top, sizeof(z->top));
  const int32_t pBytes = (BN_num_bits(dlpParamP(pkc)) + 7) / 8;
  const int32_t zBytes = (BN_num_bits(z) + 7) / 8;
  if (zBytes < pBytes - MAX_SHORTFALL_BYTES) return QUIL_ERROR_BADDATA;
  status = exportBignum(params->agreedValue, MAX_PKC_VALUE_FIELD, &params->agreedValueLength, z);
  if (statusError(status)) return status;
  // The value already stands in the caller's record when this check fails; dhDecrypt then wipes
  // it.
  return checkEntropy(params->agreedValue, params->agreedValueLength) == TRUE_WORD
             ? QUIL_OK
             : QUIL_ERROR_NOSECURE;
}

// Goes through the accessor because kDhCapability, defined below, itself holds this function.
[[nodiscard]] int32_t dhSelfTest() noexcept {
  return runDlpSelfTest(getDHCapability(), false, dhPairwiseTest, -1);
}

constexpr CapabilityInfo kDhCapability = makeDlpCapability(
    QUIL_ALGO_DH, "Diffie-Hellman", 14, 192, {dhSelfTest, dhEncrypt, dhDecrypt, nullptr, nullptr});

}  // namespace

int32_t dhEncrypt(ContextInfo* context, void* buffer, int32_t length) noexcept {
  KeyAgreeParams* params = agreeParams(context, buffer, length);
  if (params == nullptr) return QUIL_ERROR_INTERNAL;
  PkcInfo* pkc = pkcInfo(context);
  const Bignum* y = &pkc->components[DLP_Y];
  // A DH key may be loaded as bare domain parameters, which leaves y zero; there is then no public
  // value to send.
  if (BN_is_zero(y)) return QUIL_ERROR_INTERNAL;
  const int32_t status =
      exportBignum(params->publicValue, MAX_PKC_VALUE_FIELD, &params->publicValueLength, y);
  if (statusError(status)) return status;
  return sanityCheckPKCInfo(pkc) ? QUIL_OK : QUIL_ERROR_INTERNAL;
}

int32_t dhDecrypt(ContextInfo* context, void* buffer, int32_t length) noexcept {
  KeyAgreeParams* params = agreeParams(context, buffer, length);
  if (params == nullptr || params->publicValueLength < MIN_PEER_FIELD ||
      params->publicValueLength > MAX_INTLENGTH_SHORT) {
    return QUIL_ERROR_INTERNAL;
  }
  PkcInfo* pkc = pkcInfo(context);
  const int32_t status = agree(pkc, params);
  // Clears p - 1, the peer's value and z before the status is looked at, so the error path can't
  // leave z behind.
  clearTempBignums(pkc);
  if (statusError(status)) {
    std::memset(params->agreedValue, 0, sizeof(params->agreedValue));
    params->agreedValueLength = 0;
    return status;
  }
  return sanityCheckPKCInfo(pkc) ? QUIL_OK : QUIL_ERROR_INTERNAL;
}

// Gives a second context the same p, g, q, y and x, lets each side take the other's y and requires
// equal results, y^x mod p on both sides. As a side effect the tested context ends up with that y
// in DH_PEER_Y.
bool dhPairwiseTest(ContextInfo* context) noexcept {
  if (context == nullptr || context->typeInfo == nullptr) return false;
  PkcInfo* pkc = pkcInfo(context);
  DlpStaticContext other{};
  if (statusError(openDlpStaticContext(&other, getDHCapability()))) return false;
  bool ok = true;
  other.pkc->domainParams = pkc->domainParams;
  for (int32_t slot : {DLP_P, DLP_G, DLP_Q, DLP_Y, DLP_X}) {
    // Once ok is false the remaining steps are skipped, but control still reaches the wipes and
    // the close at the end.
    ok = ok && BN_copy(&other.pkc->components[slot], &pkc->components[slot]) != nullptr;
  }
  // A null key makes dlpInitKey check the numbers already in place. domainParams must be set by
  // then, as it helps decide whether the key counts as having no q.
  ok = ok && statusOK(dlpInitKey(&other.context, nullptr, 0));
  KeyAgreeParams mine, theirs;
  std::memset(&mine, 0, sizeof(mine));
  std::memset(&theirs, 0, sizeof(theirs));
  constexpr auto size = static_cast<int32_t>(sizeof(KeyAgreeParams));
  ok = ok && statusOK(dhEncrypt(context, &mine, size)) &&
       statusOK(dhEncrypt(&other.context, &theirs, size));
  if (ok) {
    // Each side takes the other's public value into its own record.
    std::swap(mine.publicValue, theirs.publicValue);
    std::swap(mine.publicValueLength, theirs.publicValueLength);
    ok = statusOK(dhDecrypt(context, &mine, size)) &&
         statusOK(dhDecrypt(&other.context, &theirs, size));
  }
  ok = ok && mine.agreedValueLength == theirs.agreedValueLength &&
       std::memcmp(mine.agreedValue, theirs.agreedValue,
                   static_cast<size_t>(mine.agreedValueLength)) == 0;
  ctWipe(&mine, sizeof(mine));
  ctWipe(&theirs, sizeof(theirs));
  closeDlpStaticContext(&other);
  return ok;
}

const CapabilityInfo* getDHCapability() noexcept { return &kDhCapability; }

}  // namespace qv
