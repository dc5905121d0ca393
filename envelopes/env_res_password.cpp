// Passwords on an enveloping object: a key-encryption key for CMS and the own format, the
// content key itself for OpenPGP. Whatever was made for a refused password is released.
#include "encodings/algoid.h"
#include "envelopes/env_res.h"

namespace qv {
namespace {

inline constexpr int32_t PGP_PASSWORD_SALT_SIZE = 8;
// The S2K count divided by 64 (count byte 0x60, 65536 bytes hashed).
inline constexpr int32_t PGP_PASSWORD_ITERATIONS = 1024;
// The S2K derivation takes passwords of two bytes or more.
inline constexpr int32_t PGP_PASSWORD_MIN = 2;

// The key-encryption algorithm: the default, unless CMS can't describe it in CBC mode.
int32_t kekAlgorithm(const EnvelopeInfo* env) noexcept {
  const int32_t algorithm = env->defaultAlgo;
  if (algorithm == 0 || algorithm == QUIL_ALGO_RC4 ||
      statusError(sizeofAlgoIDex(algorithm, QUIL_MODE_CBC))) {
    return QUIL_ALGO_AES;
  }
  return algorithm;
}

int32_t addCmsPassword(EnvelopeInfo* env, const void* password, int32_t length) noexcept {
  if (moreActionsPossible(env->preActionList.get()) != TRUE_WORD) return QUIL_ERROR_OVERFLOW;
  int32_t iKek = -1;
  int32_t status = createEnvelopeContext(env, kekAlgorithm(env), &iKek);
  if (statusError(status)) return status;
  // The context derives its key with the owner's keying options.
  MessageData msgData;
  setMessageData(&msgData, const_cast<void*>(password), length);
  status = krnlSendMessage(iKek, internalMessage(MSG_SET_ATTRIBUTE_STRING), &msgData,
                           QUIL_ATTR_CTX_KEYING_VALUE);
  if (statusOK(status)) {
    const int32_t result = checkAction(env->preActionList.get(), ACTION_KEYEXCHANGE, iKek);
    if (result == ACTION_RESULT_INITED || result == ACTION_RESULT_ERROR) {
      status = refuseEnvPresent(env, QUIL_ATTR_ENV_PASSWORD);
    }
  }
  if (statusOK(status)) status = addActionEx(nullptr, env, ACTIONLIST_PRE, ACTION_KEYEXCHANGE, iKek);
  if (statusError(status)) releaseObject(iKek);
  return status;
}

int32_t addPgpPassword(EnvelopeInfo* env, const void* password, int32_t length) noexcept {
  if (length < PGP_PASSWORD_MIN) {
    return retExtArgFn(QUIL_ARGERROR_STR1, &env->errorInfo,
                       "An OpenPGP password needs at least two characters");
  }
  if (moreActionsPossible(env->preActionList.get()) != TRUE_WORD) return QUIL_ERROR_OVERFLOW;
  if (findPreAction(env, ACTION_KEYEXCHANGE_PKC) != nullptr || env->actionList.get() != nullptr) {
    return refuseEnvPresent(env, QUIL_ATTR_ENV_PUBLICKEY);
  }
  if (env->defaultAlgo == 0) return refuseEnvAbsent(env, QUIL_ATTR_OPT_ENCR_ALGO);
  if (env->defaultHash == 0) return refuseEnvAbsent(env, QUIL_ATTR_OPT_HASH_ALGO);
  int32_t iKey = -1;
  int32_t status = createEnvelopeContext(env, env->defaultAlgo, &iKey);
  if (statusError(status)) return status;
  int32_t mode = QUIL_MODE_CFB;
  status = krnlSendMessage(iKey, internalMessage(MSG_SET_ATTRIBUTE), &mode, QUIL_ATTR_CTX_MODE);
  uint8_t salt[PGP_PASSWORD_SALT_SIZE];
  if (statusOK(status)) {
    MessageData msgData;
    setMessageData(&msgData, salt, PGP_PASSWORD_SALT_SIZE);
    status = krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_GET_ATTRIBUTE_STRING),
                             &msgData, QUIL_IATTR_RANDOM_NONCE);
  }
  if (statusOK(status)) {
    status = pgpPasswordToKey(iKey, QUIL_UNUSED, password, length, env->defaultHash, 0, salt,
                              PGP_PASSWORD_SALT_SIZE, PGP_PASSWORD_ITERATIONS);
  }
  if (statusOK(status)) status = addActionEx(nullptr, env, ACTIONLIST_MAIN, ACTION_ENCRYPT, iKey);
  if (statusError(status)) releaseObject(iKey);
  return status;
}

}  // namespace

int32_t addEnvelopeInfoString(EnvelopeInfo* env, int32_t attribute, const void* data,
                              int32_t length) noexcept {
  if (attribute != QUIL_ATTR_ENV_PASSWORD || data == nullptr || length < 1 || length > 64) {
    return QUIL_ERROR_INTERNAL;
  }
  return env->format == QUIL_FORMAT_PGP ? addPgpPassword(env, data, length)
                                        : addCmsPassword(env, data, length);
}

}  // namespace qv
