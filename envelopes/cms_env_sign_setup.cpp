// Completing a signing envelope's actions before its header: the signers' certificates
// gathered, each signed-attributes object given the content type, each signature sized.
#include "certificates/cert.h"
#include "envelopes/cms_env.h"
#include "mechanisms/mechanism.h"

namespace qv {
namespace {

// Exports to a null buffer, which yields only the length. The caller's size is written only after
// the range check, so a failure leaves it as it was.
int32_t certSetSize(int32_t iObject, int32_t* size) noexcept {
  MessageData msgData;
  setMessageData(&msgData, nullptr, 0);
  const int32_t status = krnlSendMessage(iObject, internalMessage(MSG_CERT_EXPORT), &msgData,
                                         QUIL_ICERTFORMAT_CERTSET);
  if (statusError(status)) return status;
  if (msgData.length < 1 || msgData.length > 0xFFFFFFE) return QUIL_ERROR_INTERNAL;
  *size = msgData.length;
  return QUIL_OK;
}

// The new object gets the envelope's owner. The handle is -1 unless creation succeeds, which
// matters because later code takes any value of 0 or more as an object that is present.
int32_t createCertObject(const EnvelopeInfo* env, int32_t certType, int32_t* iObject) noexcept {
  *iObject = -1;
  CreateObjectInfo createInfo;
  setMessageCreateObjectInfo(&createInfo, certType);
  createInfo.ownerHandle = env->ownerHandle;
  const int32_t status = krnlSendMessage(SYSTEM_DEVICE_HANDLE,
                                         internalMessage(MSG_DEV_CREATE_OBJECT), &createInfo,
                                         OBJTYPE_CERTIFICATE);
  if (statusOK(status)) *iObject = createInfo.objectHandle;
  return status;
}

// The attributes that every signer's signed attributes carry: the envelope's content type,
// replacing whatever the caller put there.
int32_t prepareSignedAttributes(EnvelopeInfo* env, ActionList* action) noexcept {
  // With no attributes from the caller, content type 1 outside S/MIME needs none, and the signer
  // is left without an attribute object. Any other content type, or S/MIME, gets a new object
  // stored in the action itself, where cmsInitSigParams later finds it.
  if (action->iExtraData < 0) {
    if (env->contentType == 1 && env->format != QUIL_FORMAT_SMIME) return QUIL_OK;
    const int32_t status =
        createCertObject(env, QUIL_CERTTYPE_CMS_ATTRIBUTES, &action->iExtraData);
    if (statusError(status)) return status;
  }
  int32_t contentType = env->contentType;
  int32_t unused = 0;
  // The read serves only to find out whether the attribute is present; its value is dropped. An
  // existing one is deleted first so that the set below adds the envelope's own type.
  if (krnlSendMessage(action->iExtraData, internalMessage(MSG_GET_ATTRIBUTE), &unused,
                      QUIL_ATTR_CMS_CONTENTTYPE) == QUIL_OK) {
    const int32_t status = krnlSendMessage(action->iExtraData,
                                           internalMessage(MSG_DELETE_ATTRIBUTE), nullptr,
                                           QUIL_ATTR_CMS_CONTENTTYPE);
    if (statusError(status)) return status;
  }
  return krnlSendMessage(action->iExtraData, internalMessage(MSG_SET_ATTRIBUTE), &contentType,
                         QUIL_ATTR_CMS_CONTENTTYPE);
}

// The signature's size, or unknown for algorithms whose size varies and for timestamps.
int32_t sizeSignature(EnvelopeInfo* env, ActionList* action, int64_t* total) noexcept {
  // The parameters come from the same routine that emitSignatures uses, so the length measured
  // here belongs to a signature made over the same attributes.
  SigParams sigParams;
  int32_t status = cmsInitSigParams(action, env->format, env->ownerHandle, &sigParams);
  if (statusError(status)) return status;
  const ActionList* hash = action->associatedAction.get();
  int32_t length = 0;
  // A null output buffer asks for the length alone. The QUILVANE format takes no signature
  // parameters, hence the null pointer for it.
  status = iQuilCreateSignature(nullptr, 0, &length, env->format, action->iActionContext,
                                hash->iActionContext,
                                env->format == QUIL_FORMAT_QUILVANE ? nullptr : &sigParams);
  if (statusError(status)) return status;
  int32_t algorithm = 0;
  status = krnlSendMessage(action->iActionContext, internalMessage(MSG_GET_ATTRIBUTE), &algorithm,
                           QUIL_ATTR_CTX_ALGO);
  if (statusError(status)) return status;
  // The flag makes the trailer write the SignerInfo SET with indefinite length. The total of -1
  // sticks: sizes of 260, unknown and 260 take it from 0 to 260, then to -1, where it stays.
  if (isUnknownSizeAlgo(algorithm) || action->iTspSession >= 0) {
    setDataFlag(env, ENV_DATA_INDEF_SIGNATURES);
    action->encodedSize = ENV_SIZE_UNKNOWN;
    *total = -1;
    return QUIL_OK;
  }
  if (length < 1 || length > 16383) return QUIL_ERROR_INTERNAL;
  action->encodedSize = length;
  // Adding to a total of -1 would turn it back into a plausible number and hide the unknown
  // signature.
  if (*total >= 0) *total += length;
  return QUIL_OK;
}

}  // namespace

int32_t cmsInitSigParams(const ActionList* action, int32_t format, int32_t owner,
                         SigParams* sigParams) noexcept {
  if (action == nullptr || sigParams == nullptr || format < QUIL_FORMAT_QUILVANE ||
      format > QUIL_FORMAT_SMIME || owner < 1 || owner >= MAX_NO_OBJECTS) {
    return QUIL_ERROR_INTERNAL;
  }
  *sigParams = SigParams{FALSE_WORD, -1, -1, 0, nullptr, 0, -1};
  // QUILVANE signatures keep the neutral defaults: no attributes and no timestamp session.
  if (format == QUIL_FORMAT_QUILVANE) return QUIL_OK;
  if (action->iTspSession >= 0) sigParams->tspSession = action->iTspSession;
  // Explicit attributes win over the owner's default-attributes option, which is read only when
  // the action has none.
  if (action->iExtraData >= 0) {
    sigParams->authAttr = action->iExtraData;
    return QUIL_OK;
  }
  int32_t useDefault = FALSE_WORD;
  // A failed read counts as the option being off and isn't reported.
  if (krnlSendMessage(owner, internalMessage(MSG_GET_ATTRIBUTE), &useDefault,
                      QUIL_ATTR_OPT_CMS_DEFAULTATTRIBUTES) == QUIL_OK &&
      useDefault != FALSE_WORD) {
    sigParams->useDefaultAuthAttr = TRUE_WORD;
  }
  return QUIL_OK;
}

// Runs before the header is written, since it settles the payload, certificate and signature
// sizes. At least one signature action, tied to a hash, must already be there.
int32_t cmsPreEnvelopeSign(EnvelopeInfo* env) noexcept {
  ActionList* first = env->postActionList.get();
  if (first == nullptr || sanityCheckActionList(first) != TRUE_WORD ||
      first->associatedAction.get() == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  // Detached content isn't carried in the envelope, so its size is a known zero and the trailer
  // writes no closing octets for it.
  if (hasEnvFlag(env, ENV_FLAG_DETACHED_SIG)) env->payloadSize = 0;
  // An attributes-only signature has no payload to sign, so it demands CMS format and
  // caller-supplied attributes, and a payload size already set above zero is refused.
  if (hasEnvFlag(env, ENV_FLAG_ATTRIBUTES_ONLY)) {
    if (env->format != QUIL_FORMAT_CMS || first->iExtraData < 0) {
      return refuseEnvAbsent(env, QUIL_ATTR_ENV_SIGNATURE_EXTRADATA);
    }
    if (env->payloadSize > 0) {
      setEnvErrorInfo(env, QUIL_ATTR_ENV_DATASIZE, QUIL_ERRTYPE_ATTR_VALUE);
      return QUIL_ERROR_INITED;
    }
  }
  const bool isCms = env->format == QUIL_FORMAT_CMS || env->format == QUIL_FORMAT_SMIME;
  const bool withCerts = isCms && !hasEnvFlag(env, ENV_FLAG_NO_SIGNING_CERTS);
  int32_t status;
  if (withCerts) {
    // Several signers may share certificates or issuers, so their chains are collected in one new
    // object. A single signer's set can be exported straight from its own context, and no object
    // is needed.
    if (first->next.get() != nullptr) {
      if (env->iExtraCertChain >= 0) return QUIL_ERROR_INTERNAL;
      status = createCertObject(env, QUIL_CERTTYPE_CERTCHAIN, &env->iExtraCertChain);
    } else {
      status = certSetSize(first->iActionContext, &env->certChainSize);
    }
    if (statusError(status)) return status;
  }

  int64_t total = 0;
  ActionList* action = first;
  int32_t i = 0;
  for (; action != nullptr && i < FAILSAFE_ITERATIONS_SMALL; i++) {
    // Every signer must have its own link to a hash action, because sizeSignature uses that link
    // without testing it.
    if (sanityCheckActionList(action) != TRUE_WORD || action->type != ACTION_SIGN ||
        action->associatedAction.get() == nullptr) {
      return QUIL_ERROR_INTERNAL;
    }
    if (isCms) {
      if (withCerts && env->iExtraCertChain >= 0) {
        int32_t signerCert = -1;
        // The certificate attached to the signing context is added to the shared collection. This
        // is skipped for a single signer, where no collection exists.
        status = krnlSendMessage(action->iActionContext, internalMessage(MSG_GET_DEPENDENT),
                                 &signerCert, OBJTYPE_CERTIFICATE);
        if (statusOK(status)) {
          status = krnlSendMessage(env->iExtraCertChain, internalMessage(MSG_SET_ATTRIBUTE),
                                   &signerCert, QUIL_IATTR_CHAIN_ADDCERT);
        }
        if (statusError(status)) return status;
      }
      // The attributes must be complete before sizing, as they are part of what sizeSignature
      // measures.
      status = prepareSignedAttributes(env, action);
      if (statusError(status)) return status;
    }
    status = sizeSignature(env, action, &total);
    if (statusError(status)) return status;
    action = action->next.get();
  }
  if (i >= FAILSAFE_ITERATIONS_SMALL) return QUIL_ERROR_INTERNAL;
  // One signature of unknown size makes the whole set unknown; otherwise the sum must be positive
  // and fit the 32-bit field.
  if (total < 0) {
    env->postActionSize = ENV_SIZE_UNKNOWN;
  } else {
    if (total < 1 || total > 0xFFFFFFE) return QUIL_ERROR_INTERNAL;
    env->postActionSize = static_cast<int32_t>(total);
  }
  // The collection can be measured only now, after the loop has added the last signer's
  // certificate.
  if (env->iExtraCertChain >= 0) {
    status = certSetSize(env->iExtraCertChain, &env->certChainSize);
    if (statusError(status)) return status;
  }
  setDataFlag(env, ENV_DATA_HASH_PLAINTEXT);
  return QUIL_OK;
}

}  // namespace qv
