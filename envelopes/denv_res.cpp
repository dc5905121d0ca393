// De-enveloping resources: what the application supplies for the items of the content list
// (keys, session keys, signature-check keys, hashes of detached content, keysets) is matched to
// the item that needs it and put to work.
#include "envelopes/denv_res_internal.h"

namespace qv {
namespace {

[[nodiscard]] bool needsNoItem(int32_t attribute) noexcept {
  return attribute == QUIL_ATTR_ENV_DETACHEDSIGNATURE || attribute == QUIL_ATTR_ENV_HASH ||
         attribute == QUIL_ATTR_ENV_KEYSET_SIGCHECK ||
         attribute == QUIL_ATTR_ENV_KEYSET_ENCRYPT || attribute == QUIL_ATTR_ENV_KEYSET_DECRYPT;
}

// A password may stand in for a private key that the decryption keyset holds.
[[nodiscard]] bool itemServes(const EnvelopeInfo* env, const ContentList* item,
                              int32_t attribute) noexcept {
  if (item->envInfo == attribute) return true;
  return attribute == QUIL_ATTR_ENV_PASSWORD && item->envInfo == QUIL_ATTR_ENV_PRIVATEKEY &&
         env->iDecryptionKeyset >= 2;
}

[[nodiscard]] bool compareWith(int32_t object, const void* data, int32_t length,
                               int32_t kind) noexcept {
  MessageData msgData;
  setMessageData(&msgData, const_cast<void*>(data), length);
  return krnlSendMessage(object, internalMessage(MSG_COMPARE), &msgData, kind) == QUIL_OK;
}

// Whether the item's recipient identification names this key: the issuerAndSerialNumber of
// its certificate, its key ID or subjectKeyIdentifier, or its OpenPGP key ID.
[[nodiscard]] bool itemNamesKey(const ContentList* item, int32_t object) noexcept {
  const ContentLocation& iAndS = item->issuerAndSerialNumber;
  if (iAndS.length > 0 && item->object != nullptr &&
      compareWith(object, item->object + iAndS.offset, iAndS.length,
                  MSG_COMPARE_ISSUERANDSERIALNUMBER)) {
    return true;
  }
  if (item->keyIDsize <= 0) return false;
  if (item->format == QUIL_FORMAT_PGP) {
    return compareWith(object, item->keyID, item->keyIDsize, MSG_COMPARE_KEYID_OPENPGP);
  }
  return compareWith(object, item->keyID, item->keyIDsize, MSG_COMPARE_SUBJECTKEYIDENTIFIER) ||
         compareWith(object, item->keyID, item->keyIDsize, MSG_COMPARE_KEYID);
}

int32_t mismatch(EnvelopeInfo* env, bool cursorSet) noexcept {
  return retExtArgFn(QUIL_ARGERROR_VALUE, &env->errorInfo,
                     "Added item doesn't match %s envelope information object",
                     cursorSet ? "currently selected" : "any");
}

// The hash of detached content comes from the application whole.
int32_t addHashInfo(EnvelopeInfo* env, int32_t hashContext) noexcept {
  if (env->actionList.get() != nullptr) return refuseEnvPresent(env, QUIL_ATTR_ENV_HASH);
  int32_t status = krnlSendNotifier(hashContext, internalMessage(MSG_INC_REFCOUNT));
  if (statusError(status)) return status;
  status = addAction(env, ACTION_HASH, hashContext);
  if (statusError(status)) (void)krnlSendNotifier(hashContext, internalMessage(MSG_DEC_REFCOUNT));
  return status;
}

// A private key or key-encryption key unwraps the content key.
int32_t addKeyInfo(EnvelopeInfo* env, int32_t attribute, int32_t key) noexcept {
  ContentList* item = nullptr;
  int32_t status = matchInfoObject(&item, env, attribute, key);
  if (statusError(status)) return status;
  if (item == nullptr) return QUIL_ERROR_INTERNAL;
  if (moreActionsPossible(env->actionList.get()) != TRUE_WORD) return QUIL_ERROR_OVERFLOW;
  int32_t sessionKey = -1;
  status = importSessionKey(env, item, key, &sessionKey);
  if (statusError(status)) return status;
  if (env->usage != ACTION_MAC) {
    status = initSessionKeyDecryption(env, sessionKey, true);
    if (statusError(status)) {
      releaseContext(&sessionKey);
      return status;
    }
  }
  return completeEnvelopeInfoUpdate(env);
}

// The content key itself, when the message carries no key exchange.
int32_t addSessionKeyInfo(EnvelopeInfo* env, int32_t sessionKey) noexcept {
  ContentList* item = nullptr;
  int32_t status = matchInfoObject(&item, env, QUIL_ATTR_ENV_SESSIONKEY, sessionKey);
  if (statusError(status)) return status;
  if (item == nullptr) return QUIL_ERROR_INTERNAL;
  if (item->type != CONTENT_ENCRYPTION) return mismatch(env, env->contentListCurrent.get() != nullptr);
  if (moreActionsPossible(env->actionList.get()) != TRUE_WORD) return QUIL_ERROR_OVERFLOW;
  const ContentEncrInfo& encr = item->info.encrInfo;
  status = initEnvelopeEncryption(env, sessionKey, encr.encryptionAlgo, encr.encryptionMode,
                                  encr.saltOrIVsize > 0 ? encr.saltOrIV : nullptr,
                                  encr.saltOrIVsize, TRUE_WORD);
  if (statusError(status)) {
    if (status == QUIL_ERROR_INITED) return refuseEnvPresent(env, QUIL_ATTR_ENV_SESSIONKEY);
    return status;
  }
  // The copy is now the content context; the decryption action takes it over.
  int32_t copy = env->iContentContext;
  if (env->usage != ACTION_MAC) status = initSessionKeyDecryption(env, copy, false);
  if (statusError(status)) {
    env->iContentContext = -1;
    releaseContext(&copy);
    if (status == QUIL_ERROR_INITED) return refuseEnvPresent(env, QUIL_ATTR_ENV_SESSIONKEY);
    return status;
  }
  return completeEnvelopeInfoUpdate(env);
}

// A signature-check key, or (value ignored) the request to check with the key already known.
int32_t addSignatureInfo(EnvelopeInfo* env, int32_t attribute, int32_t key) noexcept {
  ContentList* item = nullptr;
  int32_t status = matchInfoObject(&item, env, QUIL_ATTR_ENV_SIGNATURE, key);
  if (statusError(status)) return status;
  if (item == nullptr || item->type != CONTENT_SIGNATURE) return QUIL_ERROR_INTERNAL;
  const bool isExternal = attribute == QUIL_ATTR_ENV_SIGNATURE;
  if (!isExternal) key = item->info.sigInfo.iSigCheckKey;
  return checkSignatureItem(env, item, key, isExternal);
}

int32_t addDeenvelopeInfo(EnvelopeInfo* env, int32_t attribute, int32_t value) noexcept {
  if (!((attribute >= QUIL_ATTR_ENV_DATASIZE && attribute <= QUIL_ATTR_ENV_KEYSET_DECRYPT) ||
        attribute == QUIL_IATTR_ATTRONLY)) {
    return QUIL_ERROR_INTERNAL;
  }
  switch (attribute) {
    case QUIL_ATTR_ENV_DETACHEDSIGNATURE:
      if (value == FALSE_WORD) return QUIL_OK;
      setEnvFlag(env, ENV_FLAG_DETACHED_SIG);
      return QUIL_OK;
    case QUIL_IATTR_ATTRONLY:
      if (value != TRUE_WORD) return QUIL_ERROR_INTERNAL;
      setEnvFlag(env, ENV_FLAG_ATTRIBUTES_ONLY);
      return QUIL_OK;
    case QUIL_ATTR_ENV_KEYSET_SIGCHECK:
    case QUIL_ATTR_ENV_KEYSET_ENCRYPT:
    case QUIL_ATTR_ENV_KEYSET_DECRYPT:
      return addKeysetInfo(env, attribute, value);
    case QUIL_ATTR_ENV_HASH:
      return addHashInfo(env, value);
    case QUIL_ATTR_ENV_KEY:
    case QUIL_ATTR_ENV_PRIVATEKEY:
      return addKeyInfo(env, attribute, value);
    case QUIL_ATTR_ENV_SESSIONKEY:
      return addSessionKeyInfo(env, value);
    case QUIL_ATTR_ENV_SIGNATURE:
    case QUIL_ATTR_ENV_SIGNATURE_RESULT:
      return addSignatureInfo(env, attribute, value);
    case QUIL_ATTR_ENV_CONTENTTYPE:
      // The message says what it holds; the application can't.
      return QUIL_ERROR_PERMISSION;
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

}  // namespace

int32_t matchInfoObject(ContentList** item, EnvelopeInfo* env, int32_t attribute,
                        int32_t object) noexcept {
  *item = nullptr;
  if (needsNoItem(attribute)) return QUIL_OK;
  ContentList* current = env->contentListCurrent.get();
  if (current != nullptr) {
    if (sanityCheckContentList(current) != TRUE_WORD) return QUIL_ERROR_INTERNAL;
    if (!itemServes(env, current, attribute)) return mismatch(env, true);
    *item = current;
    return QUIL_OK;
  }
  // Without a cursor a key goes to the item that names it, else to the first that needs it.
  const bool isKey = attribute == QUIL_ATTR_ENV_PRIVATEKEY || attribute == QUIL_ATTR_ENV_KEY;
  ContentList* firstNeeding = nullptr;
  ContentList* firstPrivateKey = nullptr;
  ContentList* cursor = env->contentList.get();
  for (int32_t i = 0; cursor != nullptr; i++) {
    if (i >= FAILSAFE_ITERATIONS_MED || sanityCheckContentList(cursor) != TRUE_WORD) {
      return QUIL_ERROR_INTERNAL;
    }
    if (cursor->envInfo == attribute) {
      if (!isKey || object < 2 || itemNamesKey(cursor, object)) {
        *item = cursor;
        return QUIL_OK;
      }
      if (firstNeeding == nullptr) firstNeeding = cursor;
    } else if (firstPrivateKey == nullptr && itemServes(env, cursor, attribute)) {
      firstPrivateKey = cursor;
    }
    cursor = cursor->next.get();
  }
  *item = firstNeeding != nullptr ? firstNeeding : firstPrivateKey;
  return *item != nullptr ? QUIL_OK : mismatch(env, false);
}

int32_t completeEnvelopeInfoUpdate(EnvelopeInfo* env) noexcept {
  deleteContentList(env);
  if (env->errorState != QUIL_ENVELOPE_RESOURCE) return QUIL_OK;
  env->errorState = QUIL_OK;
  int32_t unused = QUIL_UNUSED;
  const int32_t status = krnlSendMessage(env->objectHandle, internalMessage(MSG_SET_ATTRIBUTE),
                                         &unused, QUIL_IATTR_INITIALISED);
  // The header read that follows sends it again and finds the envelope already high.
  return status == QUIL_ERROR_PERMISSION ? QUIL_OK : status;
}

int32_t addActionToList(EnvelopeInfo* env, int32_t context, int32_t type) noexcept {
  const int32_t result = checkAction(env->actionList.get(), type, context);
  if (result == ACTION_RESULT_INITED || result == ACTION_RESULT_ERROR) return QUIL_ERROR_INITED;
  return addAction(env, type, context);
}

int32_t initDenvResourceHandling(EnvelopeInfo* env) noexcept {
  if (!isDeenvelope(env)) return QUIL_ERROR_INTERNAL;
  env->addInfoFunction.set(addDeenvelopeInfo);
  env->addInfoStringFunction.set(addDeenvelopeInfoString);
  return QUIL_OK;
}

}  // namespace qv
