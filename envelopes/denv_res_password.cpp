// Passwords on a de-envelope: a key-encryption key derived from the password unwraps the
// content key, or the password unlocks the private key that the decryption keyset holds.
#include "encodings/algoid.h"
#include "envelopes/denv_res_internal.h"
#include "mechanisms/mechanism.h"

namespace qv {
namespace {

constexpr int32_t MAX_DENV_PASSWORD = 64;

int32_t setNumeric(int32_t object, int32_t attribute, int32_t value) noexcept {
  return krnlSendMessage(object, internalMessage(MSG_SET_ATTRIBUTE), &value, attribute);
}
int32_t setString(int32_t object, int32_t attribute, const void* data, int32_t length) noexcept {
  MessageData msgData;
  setMessageData(&msgData, const_cast<void*>(data), length);
  return krnlSendMessage(object, internalMessage(MSG_SET_ATTRIBUTE_STRING), &msgData, attribute);
}

// The key-encryption key the item's key setup derives from the password.
int32_t derivePasswordKey(EnvelopeInfo* env, const ContentList* item, const void* password,
                          int32_t passwordLength, int32_t* kek) noexcept {
  const ContentEncrInfo& encr = item->info.encrInfo;
  int32_t status = createEnvelopeContext(env, encr.encryptionAlgo, kek);
  // OpenPGP ciphers always run in CFB mode; its records don't say so.
  const int32_t mode = item->format == QUIL_FORMAT_PGP ? QUIL_MODE_CFB : encr.encryptionMode;
  if (statusOK(status) && encr.encryptionAlgo != QUIL_ALGO_RC4) {
    status = setNumeric(*kek, QUIL_ATTR_CTX_MODE, mode);
  }
  if (statusOK(status)) {
    if (item->format == QUIL_FORMAT_PGP) {
      status = pgpPasswordToKey(*kek, encr.keySize > 0 ? encr.keySize : QUIL_UNUSED, password,
                                passwordLength, encr.keySetupAlgo, encr.keySetupAlgoParam,
                                encr.saltOrIVsize > 0 ? encr.saltOrIV : nullptr,
                                encr.saltOrIVsize, encr.keySetupIterations);
      // The packet names a key setup the derivation can't do (such as a 32-byte key from a
      // 16-byte hash): the message, not the library, is what can't be used.
      if (status == QUIL_ERROR_INTERNAL) status = QUIL_ERROR_NOTAVAIL;
    } else {
      if (encr.keySetupAlgo != 0) status = setNumeric(*kek, QUIL_ATTR_CTX_KEYING_ALGO, encr.keySetupAlgo);
      if (statusOK(status)) {
        status = setNumeric(*kek, QUIL_ATTR_CTX_KEYING_ITERATIONS, encr.keySetupIterations);
      }
      if (statusOK(status) && encr.keySetupAlgoParam > 0) {
        status = setNumeric(*kek, QUIL_IATTR_KEYING_ALGOPARAM, encr.keySetupAlgoParam);
      }
      if (statusOK(status) && encr.keySize > 0) {
        status = setNumeric(*kek, QUIL_ATTR_CTX_KEYSIZE, encr.keySize);
      }
      if (statusOK(status)) {
        status = setString(*kek, QUIL_ATTR_CTX_KEYING_SALT, encr.saltOrIV, encr.saltOrIVsize);
      }
      if (statusOK(status)) {
        status = setString(*kek, QUIL_ATTR_CTX_KEYING_VALUE, password, passwordLength);
      }
    }
  }
  if (statusError(status)) {
    releaseContext(kek);
    return retExtArgFn(status, &env->errorInfo, "Couldn't derive key-import key from password");
  }
  return QUIL_OK;
}

// The content key from a password item: into `target` when given (the MAC of a MAC envelope),
// else into a new context in *sessionKey.
int32_t addPasswordInfo(EnvelopeInfo* env, ContentList* item, const void* password,
                        int32_t passwordLength, int32_t target, int32_t* sessionKey) noexcept {
  if (sessionKey != nullptr) *sessionKey = -1;
  if (item->object == nullptr) return QUIL_ERROR_INTERNAL;
  int32_t kek = -1;
  int32_t status = derivePasswordKey(env, item, password, passwordLength, &kek);
  if (statusError(status)) return status;
  if (item->format == QUIL_FORMAT_PGP && item->payload.length == 0 && target == QUIL_UNUSED) {
    // An OpenPGP password packet without an encrypted key: the derived key is the content key.
    *sessionKey = kek;
    return QUIL_OK;
  }
  if (target != QUIL_UNUSED) {
    status = importItemKey(item, kek, target, nullptr);
    if (statusError(status)) {
      status = retExtArgFn(status, &env->errorInfo, "Couldn't recover wrapped session key");
    }
  } else {
    status = importSessionKey(env, item, kek, sessionKey);
  }
  releaseContext(&kek);
  return status;
}

// The private key of a key-transport item, fetched from the decryption keyset with the
// password and added as if the application had supplied it.
int32_t addKeysetPrivateKey(EnvelopeInfo* env, const ContentList* item, const void* password,
                            int32_t passwordLength) noexcept {
  int32_t key = -1;
  int32_t status = getItemPrivateKey(env, item, password, passwordLength, &key);
  if (statusError(status)) return status;
  const AddInfoFunction addInfo = env->addInfoFunction.get();
  status = addInfo != nullptr ? addInfo(env, QUIL_ATTR_ENV_PRIVATEKEY, key) : QUIL_ERROR_INTERNAL;
  (void)krnlSendNotifier(key, internalMessage(MSG_DEC_REFCOUNT));
  return status;
}

}  // namespace

int32_t addDeenvelopeInfoString(EnvelopeInfo* env, int32_t attribute, const void* data,
                                int32_t length) noexcept {
  if (attribute != QUIL_ATTR_ENV_PASSWORD || data == nullptr || length < 1 ||
      length > MAX_DENV_PASSWORD) {
    return QUIL_ERROR_INTERNAL;
  }
  ContentList* item = nullptr;
  int32_t status = matchInfoObject(&item, env, QUIL_ATTR_ENV_PASSWORD, -1);
  if (statusError(status)) return status;
  if (item == nullptr) return QUIL_ERROR_INTERNAL;
  if (item->envInfo == QUIL_ATTR_ENV_PRIVATEKEY) {
    return addKeysetPrivateKey(env, item, data, length);
  }
  if (env->usage == ACTION_MAC) {
    const ActionList* macAction = findAction(env, ACTION_MAC);
    if (macAction == nullptr) {
      setEnvErrorInfo(env, QUIL_ATTR_OPT_MAC_ALGO, QUIL_ERRTYPE_ATTR_ABSENT);
      return QUIL_ERROR_NOTINITED;
    }
    status = addPasswordInfo(env, item, data, length, macAction->iActionContext, nullptr);
    if (statusError(status)) return status;
    return completeEnvelopeInfoUpdate(env);
  }
  if (moreActionsPossible(env->actionList.get()) != TRUE_WORD) return QUIL_ERROR_OVERFLOW;
  int32_t sessionKey = -1;
  status = addPasswordInfo(env, item, data, length, QUIL_UNUSED, &sessionKey);
  if (statusError(status)) return status;
  status = initSessionKeyDecryption(env, sessionKey, true);
  if (statusError(status)) {
    releaseContext(&sessionKey);
    if (status == QUIL_ERROR_INITED) setEnvErrorInfo(env, QUIL_ATTR_ENV_PASSWORD, QUIL_ERRTYPE_ATTR_PRESENT);
    return status;
  }
  return completeEnvelopeInfoUpdate(env);
}

}  // namespace qv
