// iQuilCreateSignature and iQuilCheckSignature: the data format picks the record type and the
// extra data it needs; argument faults from below never leave as argument statuses.
#include "core/kernel/kernel.h"
#include "mechanisms/mechanism.h"
#include "mechanisms/sig_cms.h"
#include "mechanisms/sig_pgp.h"
#include "mechanisms/sig_record.h"
#include "mechanisms/sig_sign.h"

namespace qv {
namespace {

// Accepts 2 up to MAX_NO_OBJECTS - 1, so the -1 that marks an absent parameter is not taken for an
// object.
[[nodiscard]] bool isHandle(int32_t handle) noexcept { return handle >= 2 && handle < MAX_NO_OBJECTS; }

// The record type of each data format; the CMS and OpenPGP ones have their own builders.
[[nodiscard]] int32_t recordType(int32_t formatType) noexcept {
  // The automatic choice means the library's own format here, which matters for creating alone,
  // since the checking side refuses QUIL_FORMAT_AUTO.
  switch (formatType) {
    case QUIL_FORMAT_AUTO:
    case QUIL_FORMAT_QUILVANE: return SIGNATURE_QUILVANE;
    case QUIL_IFORMAT_SSL: return SIGNATURE_SSL;
    case QUIL_IFORMAT_TLS12: return SIGNATURE_TLS12;
    case QUIL_IFORMAT_SSH: return SIGNATURE_SSH;
    // CMS, S/MIME and OpenPGP end here, but callers branch to their builders before using this
    // value.
    default: return SIGNATURE_NONE;
  }
}

[[nodiscard]] bool isCmsFormat(int32_t formatType) noexcept {
  return formatType == QUIL_FORMAT_CMS || formatType == QUIL_FORMAT_SMIME;
}

// The extra data each format takes (none for own, TLS 1.2 and SSH).
[[nodiscard]] bool sigParamsValid(int32_t formatType, const SigParams* params) noexcept {
  if (isCmsFormat(formatType)) {
    if (params == nullptr) return false;
    // Three combinations are valid: no attributes, the defaults, or the caller's own object.
    // Asking for the defaults while also passing an object is refused, as is any flag other than
    // the two truth values.
    const bool attrs = (params->useDefaultAuthAttr == FALSE_WORD && params->authAttr == -1) ||
                       (params->useDefaultAuthAttr == TRUE_WORD && params->authAttr == -1) ||
                       (params->useDefaultAuthAttr == FALSE_WORD && isHandle(params->authAttr));
    return attrs && (params->tspSession == -1 || isHandle(params->tspSession));
  }
  // These two take a parameter record for one field each, so the CMS fields must hold their "none"
  // values.
  if (formatType == QUIL_FORMAT_PGP || formatType == QUIL_IFORMAT_SSL) {
    if (params == nullptr || params->useDefaultAuthAttr != FALSE_WORD || params->authAttr != -1 ||
        params->tspSession != -1) {
      return false;
    }
    // OpenPGP takes a signature type from 0 to 80 and no second hash. SSL is the reverse, with
    // type 0 and a second hash that must be an object.
    if (formatType == QUIL_FORMAT_PGP) {
      return params->sigType >= 0 && params->sigType <= 80 && params->secondHash == -1;
    }
    return params->sigType == 0 && isHandle(params->secondHash);
  }
  // The remaining formats have no use for extra data, so passing some is an error.
  return params == nullptr;
}

// The parameter record's "none" is -1; below it is QUIL_UNUSED.
[[nodiscard]] int32_t orUnused(int32_t handle) noexcept { return handle == -1 ? QUIL_UNUSED : handle; }

// Replaces argument faults, whose numbers refer to the parameters of inner functions and would
// mislead an outside caller. Other statuses pass unchanged.
[[nodiscard]] int32_t noArgErrors(int32_t status, int32_t replacement) noexcept {
  return isArgError(status) ? replacement : status;
}

// Returns 0 when the object can't answer, so a plain key context simply doesn't count as a chain.
[[nodiscard]] int32_t certificateType(int32_t object) noexcept {
  int32_t certType = 0;
  const int32_t status = krnlSendMessage(object, internalMessage(MSG_GET_ATTRIBUTE), &certType,
                                         QUIL_ATTR_CERT_CERTTYPE);
  return statusOK(status) ? certType : 0;
}

// Takes the lock with TRUE_WORD and gives it back with FALSE_WORD; each successful take below
// needs a matching release.
[[nodiscard]] int32_t setLocked(int32_t object, int32_t value) noexcept {
  return krnlSendMessage(object, internalMessage(MSG_SET_ATTRIBUTE), &value, QUIL_IATTR_LOCKED);
}

}  // namespace

// Validates everything first, pins a certificate chain to its leaf, passes the work to the builder
// for the format and then undoes the pinning. A null signature with size 0 asks for the length.
int32_t iQuilCreateSignature(void* signature, int32_t sigMaxLength, int32_t* signatureLength,
                             int32_t formatType, int32_t signContext, int32_t hashContext,
                             const SigParams* sigParams) noexcept {
  if (signatureLength == nullptr) return QUIL_ERROR_INTERNAL;
  *signatureLength = 0;
  // The buffer and its size must agree: either both describe real room or both are empty. The
  // later code relies on this test for the parameter record too.
  if ((signature != nullptr &&
       (sigMaxLength < MIN_SIGNATURE_BUFFER || sigMaxLength > MAX_BUFFER_SIZE)) ||
      (signature == nullptr && sigMaxLength != 0) || formatType < QUIL_FORMAT_AUTO ||
      formatType >= SIG_FORMAT_LAST || !isHandle(signContext) || !isHandle(hashContext) ||
      !sigParamsValid(formatType, sigParams)) {
    return QUIL_ERROR_INTERNAL;
  }
  // A chain signs with its leaf, and stays as it is while it does. The lock is the chain's own
  // (a context's lock leaves its certificates alone), and its release puts the application's
  // cursor back.
  int32_t chain = QUIL_UNUSED;
  if (certificateType(signContext) == QUIL_CERTTYPE_CERTCHAIN &&
      statusOK(krnlSendMessage(signContext, internalMessage(MSG_GET_DEPENDENT), &chain,
                               OBJTYPE_CERTIFICATE))) {
    int32_t status = setLocked(chain, TRUE_WORD);
    // The lock wasn't obtained, so there is nothing to release on this way out.
    if (statusError(status)) return noArgErrors(status, QUIL_ERROR_FAILED);
    int32_t cursor = QUIL_CURSOR_FIRST;
    // Moves the cursor to the leaf. This has to come after the lock, as the release is what
    // restores the application's position.
    status = krnlSendMessage(chain, internalMessage(MSG_SET_ATTRIBUTE), &cursor,
                             QUIL_ATTR_CERT_CERTCURSOR);
    // Leaving without the release would keep the chain locked for its owner.
    if (statusError(status)) {
      (void)setLocked(chain, FALSE_WORD);
      return noArgErrors(status, QUIL_ERROR_FAILED);
    }
  }
  const bool isChain = chain != QUIL_UNUSED;
  // sigParams may be null for other formats. Validation has made sure that it is present for SSL,
  // so it is read in that case alone.
  const int32_t secondHash =
      formatType == QUIL_IFORMAT_SSL ? sigParams->secondHash : QUIL_UNUSED;
  int32_t status = QUIL_OK;
  // Validation also guarantees the record for OpenPGP and CMS, which is why these branches read it
  // without a null test.
  if (formatType == QUIL_FORMAT_PGP) {
    status = createSignaturePGP(signature, sigMaxLength, signatureLength, signContext, hashContext,
                                sigParams->sigAttributes, sigParams->sigAttributesLength,
                                sigParams->sigType);
  } else if (isCmsFormat(formatType)) {
    status = createSignatureCMS(signature, sigMaxLength, signatureLength, signContext,
                                hashContext, sigParams->useDefaultAuthAttr,
                                orUnused(sigParams->authAttr), orUnused(sigParams->tspSession),
                                formatType);
  } else {
    status = createSignature(signature, sigMaxLength, signatureLength, signContext, hashContext,
                             secondHash, recordType(formatType));
  }
  // Runs whether or not signing worked, since the lock is held in both cases.
  if (isChain) {
    const int32_t unlockStatus = setLocked(chain, FALSE_WORD);
    // The signing error is the more useful one, so a failed unlock is reported just when signing
    // itself succeeded.
    if (statusOK(status) && statusError(unlockStatus)) status = unlockStatus;
  }
  return noArgErrors(status, QUIL_ERROR_FAILED);
}

namespace {

// Checks the arguments for both entry points and, for formats that may take an attributes output,
// presets it to -1. An early failure after this point therefore leaves a defined value there.
[[nodiscard]] bool checkArgumentsValid(const void* signature, int32_t signatureLength,
                                       int32_t formatType, int32_t sigCheckKey,
                                       int32_t hashContext, int32_t hashContext2,
                                       int32_t* attributes) noexcept {
  // Unlike creating, checking needs a definite format: QUIL_FORMAT_AUTO is refused by the <=
  // comparison.
  if (signature == nullptr || signatureLength < MIN_CHECK_LENGTH ||
      signatureLength > MAX_INTLENGTH_SHORT || formatType <= QUIL_FORMAT_AUTO ||
      formatType >= SIG_FORMAT_LAST || !isHandle(sigCheckKey) || !isHandle(hashContext)) {
    return false;
  }
  // SSL signatures cover two hashes, so the second must be an object, and there are no attributes
  // to return.
  if (formatType == QUIL_IFORMAT_SSL) return isHandle(hashContext2) && attributes == nullptr;
  // TLS 1.2 may pass an attributes pointer as CMS does, but for it the -1 is the final value,
  // because its check isn't given the pointer.
  if (isCmsFormat(formatType) || formatType == QUIL_IFORMAT_TLS12) {
    if (hashContext2 != QUIL_UNUSED) return false;
    if (attributes != nullptr) *attributes = -1;
    return true;
  }
  // The library's own format, OpenPGP and SSH take one hash and must not ask for attributes.
  return hashContext2 == QUIL_UNUSED && attributes == nullptr;
}

// Common end of both entry points. It expects arguments that have passed checkArgumentsValid and a
// context that holds the checking key.
[[nodiscard]] int32_t checkWithContext(const void* signature, int32_t signatureLength,
                                       int32_t formatType, int32_t sigCheckKey, int32_t context,
                                       int32_t hashContext, int32_t hashContext2,
                                       int32_t* attributes) noexcept {
  int32_t status = QUIL_OK;
  if (formatType == QUIL_FORMAT_PGP) {
    status = checkSignaturePGP(signature, signatureLength, context, hashContext);
  } else if (isCmsFormat(formatType)) {
    // CMS needs the key object as well as the context, because the record's signer is matched
    // against the certificate attached to it.
    status = checkSignatureCMS(signature, signatureLength, context, hashContext, attributes,
                               sigCheckKey);
  } else {
    // hashContext2 is QUIL_UNUSED here for every format but SSL, which is the pairing the lower
    // check is given by validation.
    status = checkSignature(signature, signatureLength, context, hashContext, hashContext2,
                            recordType(formatType));
  }
  // To the caller, an argument fault while checking means that the signature can't be confirmed,
  // so it becomes QUIL_ERROR_SIGNATURE.
  return noArgErrors(status, QUIL_ERROR_SIGNATURE);
}

}  // namespace

// Checks a signature with a key object whose context still has to be looked up. Use the variant
// below when the context is already known.
int32_t iQuilCheckSignature(const void* signature, int32_t signatureLength, int32_t formatType,
                            int32_t sigCheckKey, int32_t hashContext, int32_t hashContext2,
                            int32_t* attributes) noexcept {
  if (!checkArgumentsValid(signature, signatureLength, formatType, sigCheckKey, hashContext,
                           hashContext2, attributes)) {
    return QUIL_ERROR_INTERNAL;
  }
  int32_t context = QUIL_UNUSED;
  // sigCheckKey may be a certificate, so the context that does the computing is fetched from it.
  const int32_t status = krnlSendMessage(sigCheckKey, internalMessage(MSG_GET_DEPENDENT),
                                         &context, OBJTYPE_CONTEXT);
  // A key object that fails the lookup with an argument fault is reported like a signature that
  // doesn't verify.
  if (statusError(status)) return noArgErrors(status, QUIL_ERROR_SIGNATURE);
  return checkWithContext(signature, signatureLength, formatType, sigCheckKey, context,
                          hashContext, hashContext2, attributes);
}

// As above, but the caller names the context. sigCheckKey is still required and, for CMS, still
// decides which certificate the signer must match.
int32_t iQuilCheckSignatureWithContext(const void* signature, int32_t signatureLength,
                                       int32_t formatType, int32_t sigCheckKey, int32_t context,
                                       int32_t hashContext, int32_t hashContext2,
                                       int32_t* attributes) noexcept {
  // The shared test runs before the one on context, so *attributes is already -1 for CMS and TLS
  // 1.2 even when the context is refused.
  if (!checkArgumentsValid(signature, signatureLength, formatType, sigCheckKey, hashContext,
                           hashContext2, attributes) ||
      !isHandle(context)) {
    return QUIL_ERROR_INTERNAL;
  }
  return checkWithContext(signature, signatureLength, formatType, sigCheckKey, context,
                          hashContext, hashContext2, attributes);
}

}  // namespace qv
