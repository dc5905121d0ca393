// Reading envelope attributes: options, processing results, and what the content list's
// current item needs or found.
#include "certificates/cert.h"
#include "envelopes/env_attr.h"

namespace qv {
namespace {

// Answers reads of an envelope's attributes, with getEnvelopeAttribute sending each attribute to a
// field or to a helper. Some reads do real work: asking for the cursor can fetch and use a private
// key, and asking for the signature result can find a key and check the signature. The helpers
// share the content list's current item, which keeps the signer's key and the processing result,
// so a later read finds what an earlier one left. Objects are handed out through takeReference,
// which adds a reference for the caller. An absent value gives an error status, in some cases with
// a locus set by notInited.
int32_t notInited(EnvelopeInfo* env, int32_t locus) noexcept {
  setEnvErrorInfo(env, locus, QUIL_ERRTYPE_ATTR_ABSENT);
  return QUIL_ERROR_NOTINITED;
}

// The reference is added before the handle is given out, so the item keeps its own and the caller
// must release the new one. A handle below 2 means there is no object.
int32_t takeReference(int32_t handle, int32_t* value) noexcept {
  if (handle < 2) return QUIL_ERROR_NOTFOUND;
  const int32_t status = krnlSendNotifier(handle, internalMessage(MSG_INC_REFCOUNT));
  if (statusError(status)) return status;
  *value = handle;
  return QUIL_OK;
}

// Looking is not free of effects: when no item is current, currentContentItem makes the list head
// current.
ContentList* currentSigItem(EnvelopeInfo* env) noexcept {
  ContentList* item = currentContentItem(env);
  return (item != nullptr && item->type == CONTENT_SIGNATURE) ? item : nullptr;
}

int32_t getOption(EnvelopeInfo* env, int32_t* value, int32_t attribute) noexcept {
  // Only an envelope being created has these options; one being opened refuses the read.
  if (isDeenvelope(env)) return QUIL_ARGERROR_OBJECT;
  *value = attribute == QUIL_ATTR_OPT_ENCR_ALGO   ? env->defaultAlgo
           : attribute == QUIL_ATTR_OPT_HASH_ALGO ? env->defaultHash
                                                  : env->defaultMAC;
  // An algorithm of 0 means none was set, so it is reported as absent and not returned as a value.
  return *value != 0 ? QUIL_OK : notInited(env, attribute);
}

// Tells the application what the current item needs next; a *value of 0 with QUIL_OK means the
// needed key has just been found and used.
int32_t getCursorInfo(EnvelopeInfo* env, int32_t* value) noexcept {
  ContentList* item = currentContentItem(env);
  if (item == nullptr) return QUIL_ERROR_NOTFOUND;
  // While signed data is still being processed, the signature items can't be reported yet.
  if (env->usage == ACTION_SIGN && env->state != ENVSTATE_DONE) return QUIL_ERROR_INCOMPLETE;
  // A private key the decryption keyset gives without a password is used at once.
  if (item->envInfo == QUIL_ATTR_ENV_PRIVATEKEY && env->iDecryptionKeyset >= 2) {
    int32_t key = -1;
    // The null password makes this a silent try. Failure here or in addInfo isn't returned; the
    // code goes on to report that a private key is needed.
    if (statusOK(getItemPrivateKey(env, item, nullptr, 0, &key))) {
      const AddInfoFunction addInfo = env->addInfoFunction.get();
      const int32_t status =
          addInfo != nullptr ? addInfo(env, QUIL_ATTR_ENV_PRIVATEKEY, key) : QUIL_ERROR_INTERNAL;
      (void)krnlSendNotifier(key, internalMessage(MSG_DEC_REFCOUNT));
      if (statusOK(status)) {
        *value = 0;
        return QUIL_OK;
      }
    }
    // The application supplies the key (or its password) itself.
    env->errorInfo.errorStringLength = 0;
  }
  if (item->type == CONTENT_SIGNATURE) {
    *value = currentSigAttribute(item);
    return QUIL_OK;
  }
  *value = item->envInfo;
  return QUIL_OK;
}

// The signer's certificates carried in the message, as a chain led by the signer's certificate.
int32_t instantiateCertChain(EnvelopeInfo* env, ContentList* item) noexcept {
  // The certificate set is tried only when it is between 64 and MAX_INTLENGTH_SHORT bytes long.
  if (env->auxBuffer == nullptr || env->auxBufPos < 64 || env->auxBufPos > MAX_INTLENGTH_SHORT) {
    return QUIL_ERROR_NOTFOUND;
  }
  CreateObjectInfo createInfo;
  setMessageCreateObjectInfo(&createInfo, QUIL_ICERTTYPE_CMS_CERTSET);
  createInfo.strArg1 = env->auxBuffer;
  createInfo.strArgLen1 = env->auxBufPos;
  const ContentLocation& iAndS = item->issuerAndSerialNumber;
  // The issuer and serial number are a range inside the item's object and must end within it:
  // offset 10 and length 40 need an objectSize of at least 50. If the range is absent or doesn't
  // fit, the key ID picks the signer's certificate instead.
  if (iAndS.length > 0 && item->object != nullptr &&
      iAndS.offset + iAndS.length <= item->objectSize) {
    createInfo.intArg2 = QUIL_IKEYID_ISSUERANDSERIALNUMBER;
    createInfo.strArg2 = item->object + iAndS.offset;
    createInfo.strArgLen2 = iAndS.length;
  } else if (item->keyIDsize > 0) {
    createInfo.intArg2 = QUIL_IKEYID_KEYID;
    createInfo.strArg2 = item->keyID;
    createInfo.strArgLen2 = item->keyIDsize;
  } else {
    return QUIL_ERROR_NOTFOUND;
  }
  const int32_t status =
      krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT_INDIRECT),
                      &createInfo, OBJTYPE_CERTIFICATE);
  if (statusError(status)) return status;
  // The item now holds the new object, so later calls find the key here and don't build the chain
  // again.
  item->info.sigInfo.iSigCheckKey = createInfo.objectHandle;
  return QUIL_OK;
}

int32_t getSignatureResult(EnvelopeInfo* env, int32_t* value) noexcept {
  // The signature or MAC covers the whole content, so there is no result until processing has
  // ended.
  if (env->state != ENVSTATE_DONE) return QUIL_ERROR_INCOMPLETE;
  // MAC and authenticated envelopes have no signature item to look at; the envelope's error state
  // gives the verdict.
  if (env->usage == ACTION_MAC || hasEnvFlag(env, ENV_FLAG_AUTHENC)) {
    *value = env->errorState != QUIL_OK ? QUIL_ERROR_SIGNATURE : QUIL_OK;
    return QUIL_OK;
  }
  ContentList* item = currentSigItem(env);
  if (item == nullptr) return QUIL_ERROR_NOTFOUND;
  // Checked once: the result is kept with the item.
  if (checkedBits(item->flags) & CONTENT_FLAG_PROCESSED) {
    *value = item->info.sigInfo.processingResult;
    return QUIL_OK;
  }
  int32_t key = item->info.sigInfo.iSigCheckKey;
  // The key is sought in order: the one the item holds, the certificates in the message, then
  // getItemSigCheckKey. A failure to build the chain only leads on to the next source.
  if (key < 2 && statusOK(instantiateCertChain(env, item))) key = item->info.sigInfo.iSigCheckKey;
  int32_t fetchedKey = -1;
  if (key < 2) {
    const int32_t fetchStatus = getItemSigCheckKey(env, item, &fetchedKey);
    if (statusError(fetchStatus)) return fetchStatus;
    key = fetchedKey;
  }
  const AddInfoFunction addInfo = env->addInfoFunction.get();
  if (addInfo == nullptr) return QUIL_ERROR_INTERNAL;
  // This status is returned only if the item didn't become processed. Once it has, a bad signature
  // comes back in *value and the call itself gives QUIL_OK.
  const int32_t status = addInfo(env, QUIL_ATTR_ENV_SIGNATURE, key);
  // The item keeps its own reference to a key it used.
  if (fetchedKey >= 2) (void)krnlSendNotifier(fetchedKey, internalMessage(MSG_DEC_REFCOUNT));
  if (!(checkedBits(item->flags) & CONTENT_FLAG_PROCESSED)) return status;
  *value = item->info.sigInfo.processingResult;
  return QUIL_OK;
}

int32_t getSignatureKey(EnvelopeInfo* env, int32_t* value) noexcept {
  ContentList* item = currentSigItem(env);
  if (item == nullptr) return QUIL_ERROR_NOTFOUND;
  ContentSigInfo& sig = item->info.sigInfo;
  // With no key on the item yet, only the certificates in the message can supply one.
  if (sig.iSigCheckKey < 2) {
    const int32_t status = instantiateCertChain(env, item);
    if (statusError(status)) {
      setEnvErrorInfo(env, QUIL_ATTR_ENV_SIGNATURE, QUIL_ERRTYPE_ATTR_VALUE);
      return status;
    }
    return takeReference(sig.iSigCheckKey, value);
  }
  if (checkedBits(item->flags) & CONTENT_FLAG_EXTERNAL_KEY) {
    // The caller's own key stays the caller's: hand out a fresh copy of its certificate.
    int32_t copy = QUIL_UNUSED;
    const int32_t status = krnlSendMessage(sig.iSigCheckKey, internalMessage(MSG_GET_ATTRIBUTE),
                                           &copy, QUIL_IATTR_CERTCOPY);
    // The old key is released only after the copy exists, so a failure leaves the item as it was.
    if (statusError(status)) return status;
    (void)krnlSendNotifier(sig.iSigCheckKey, internalMessage(MSG_DEC_REFCOUNT));
    sig.iSigCheckKey = copy;
    // With the flag cleared, the next read hands out this same copy and makes no further one.
    changeCheckedBits(&item->flags, 0, CONTENT_FLAG_EXTERNAL_KEY);
  }
  return takeReference(sig.iSigCheckKey, value);
}

// Serves both the extra data and the timestamp; when the signature carries none, takeReference
// turns the low handle into QUIL_ERROR_NOTFOUND.
int32_t getSigObject(EnvelopeInfo* env, int32_t* value, int32_t attribute) noexcept {
  if (attribute == QUIL_ATTR_ENV_SIGNATURE_EXTRADATA && env->format == QUIL_FORMAT_PGP) {
    return QUIL_ARGERROR_VALUE;
  }
  ContentList* item = currentSigItem(env);
  if (item == nullptr) return QUIL_ERROR_NOTFOUND;
  return takeReference(attribute == QUIL_ATTR_ENV_TIMESTAMP ? item->info.sigInfo.iTimestamp
                                                           : item->info.sigInfo.iExtraData,
                       value);
}

}  // namespace

int32_t getEnvelopeAttribute(EnvelopeInfo* env, int32_t* value, int32_t attribute) noexcept {
  if (value == nullptr) return QUIL_ERROR_INTERNAL;
  *value = 0;
  switch (attribute) {
    case QUIL_ATTR_GEN_BUFFERSIZE:
      *value = env->bufSize;
      return QUIL_OK;
    case QUIL_ATTR_GEN_ERRORTYPE:
      *value = env->errorType;
      return QUIL_OK;
    case QUIL_ATTR_GEN_ERRORLOCUS:
      *value = env->errorLocus;
      return QUIL_OK;
    case QUIL_ATTR_OPT_ENCR_ALGO:
    case QUIL_ATTR_OPT_HASH_ALGO:
    case QUIL_ATTR_OPT_MAC_ALGO:
      return getOption(env, value, attribute);
    case QUIL_ATTR_GEN_CURRENT_GROUP:
    case QUIL_ATTR_GEN_CURRENT:
      return getCursorInfo(env, value);
    case QUIL_ATTR_ENV_COMPRESSION:
      // Without a usage it isn't known yet whether the data is compressed, so the answer is an
      // error and not FALSE_WORD.
      if (env->usage == ACTION_NONE) return notInited(env, attribute);
      *value = env->usage == ACTION_COMPRESS ? TRUE_WORD : FALSE_WORD;
      return QUIL_OK;
    case QUIL_ATTR_ENV_CONTENTTYPE:
      if (env->contentType == 0) return QUIL_ERROR_NOTFOUND;
      *value = env->contentType;
      return QUIL_OK;
    case QUIL_ATTR_ENV_DETACHEDSIGNATURE:
      // The question is refused until the content type is known, except for OpenPGP, where a
      // content type of 0 doesn't stand in the way.
      if (env->usage != ACTION_SIGN ||
          (env->contentType == 0 && env->format != QUIL_FORMAT_PGP)) {
        return QUIL_ERROR_NOTFOUND;
      }
      *value = hasEnvFlag(env, ENV_FLAG_DETACHED_SIG) ? TRUE_WORD : FALSE_WORD;
      return QUIL_OK;
    case QUIL_ATTR_ENV_SIGNATURE_RESULT:
      return getSignatureResult(env, value);
    // Gives 1 for a MAC envelope, 2 for authenticated encryption and 0 for neither; the MAC usage
    // wins if both hold.
    case QUIL_ATTR_ENV_INTEGRITY:
      *value = env->usage == ACTION_MAC ? 1 : hasEnvFlag(env, ENV_FLAG_AUTHENC) ? 2 : 0;
      return QUIL_OK;
    case QUIL_ATTR_ENV_SIGNATURE:
      return getSignatureKey(env, value);
    case QUIL_ATTR_ENV_SIGNATURE_EXTRADATA:
    case QUIL_ATTR_ENV_TIMESTAMP:
      return getSigObject(env, value, attribute);
    case QUIL_IATTR_ATTRONLY:
      if (env->usage != ACTION_SIGN) return QUIL_ERROR_NOTFOUND;
      *value = hasEnvFlag(env, ENV_FLAG_ATTRIBUTES_ONLY) ? TRUE_WORD : FALSE_WORD;
      return QUIL_OK;
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

}  // namespace qv
