// Envelope attributes: the buffer size and the error report are the envelope's own; everything
// else goes to the format's resource handlers, which refuse what they don't offer.
#include "envelopes/env_attr.h"

namespace qv {

void setEnvErrorInfo(EnvelopeInfo* env, int32_t locus, int32_t type) noexcept {
  env->errorLocus = locus;
  env->errorType = type;
}

namespace {

// The label of the private key the current (or first) item needs, from the decryption keyset.
int32_t getPrivateKeyLabel(EnvelopeInfo* env, MessageData* msgData) noexcept {
  const ContentList* item = currentContentItem(env);
  if (item == nullptr || item->envInfo != QUIL_ATTR_ENV_PRIVATEKEY) {
    setEnvErrorInfo(env, QUIL_ATTR_ENV_PRIVATEKEY_LABEL, QUIL_ERRTYPE_ATTR_ABSENT);
    return QUIL_ERROR_NOTFOUND;
  }
  char label[64];
  int32_t labelLength = 0;
  const int32_t status = getItemPrivateKeyLabel(env, item, label, sizeof(label), &labelLength);
  if (statusError(status)) return status;
  return attributeCopy(msgData, label, labelLength);
}

}  // namespace

int32_t getEnvelopeAttributeS(EnvelopeInfo* env, MessageData* msgData,
                              int32_t attribute) noexcept {
  if (msgData == nullptr) return QUIL_ERROR_INTERNAL;
  if (attribute == QUIL_ATTR_ENV_PRIVATEKEY_LABEL) return getPrivateKeyLabel(env, msgData);
  if (attribute != QUIL_ATTR_GEN_ERRORMESSAGE) return QUIL_ERROR_NOTAVAIL;
  const int32_t length = env->errorInfo.errorStringLength;
  if (length <= 0) {
    msgData->length = 0;
    return QUIL_ERROR_NOTFOUND;
  }
  return attributeCopy(msgData, env->errorInfo.errorString, length);
}

namespace {

// The three option defaults live in the envelope and never reach the resource handlers.
int32_t setEnvelopeOption(EnvelopeInfo* env, int32_t value, int32_t attribute) noexcept {
  const CheckAlgoFunction checkAlgo = env->checkAlgoFunction.get();
  if (checkAlgo == nullptr) return QUIL_ERROR_INTERNAL;
  if (attribute == QUIL_ATTR_OPT_ENCR_ALGO) {
    const int32_t mode = (env->format == QUIL_FORMAT_PGP || value == QUIL_ALGO_RC4) ? 3 : 2;
    if (checkAlgo(value, mode) != TRUE_WORD) return QUIL_ARGERROR_VALUE;
    env->defaultAlgo = value;
    return QUIL_OK;
  }
  if (checkAlgo(value, 0) != TRUE_WORD) return QUIL_ARGERROR_VALUE;
  if (attribute == QUIL_ATTR_OPT_HASH_ALGO) {
    env->defaultHash = value;
  } else {
    env->defaultMAC = value;
  }
  return QUIL_OK;
}

}  // namespace

int32_t setEnvelopeAttribute(EnvelopeInfo* env, int32_t value, int32_t attribute) noexcept {
  if (attribute == QUIL_ATTR_GEN_BUFFERSIZE) {
    // The data is processed in place in this buffer: its size can't change under it.
    if (env->buffer != nullptr) {
      setEnvErrorInfo(env, attribute, QUIL_ERRTYPE_ATTR_PRESENT);
      return QUIL_ERROR_INITED;
    }
    if (value < MIN_ENVBUFFER_SIZE || value > MAX_ENVBUFFER_SIZE) return QUIL_ARGERROR_NUM1;
    env->bufSize = value;
    return QUIL_OK;
  }
  if (attribute == QUIL_ATTR_GEN_CURRENT_GROUP || attribute == QUIL_ATTR_GEN_CURRENT) {
    return setContentCursor(env, value, attribute);
  }
  if (value > MAX_INTLENGTH) return QUIL_ERROR_INTERNAL;
  const AddInfoFunction addInfo = env->addInfoFunction.get();
  if (addInfo == nullptr) return QUIL_ERROR_INTERNAL;
  // Once data moved only a de-envelope's signature-check key may still come.
  if (env->state != ENVSTATE_NONE &&
      !(isDeenvelope(env) && attribute == QUIL_ATTR_ENV_SIGNATURE)) {
    setEnvErrorInfo(env, attribute, QUIL_ERRTYPE_ATTR_PRESENT);
    return QUIL_ERROR_INITED;
  }
  if (attribute == QUIL_ATTR_OPT_ENCR_ALGO || attribute == QUIL_ATTR_OPT_HASH_ALGO) {
    return setEnvelopeOption(env, value, attribute);
  }
  int32_t usage = ACTION_NONE;
  int32_t status = checkEnvelopeAttribute(env, value, attribute, &usage);
  if (statusError(status)) return status;
  if (attribute == QUIL_ATTR_OPT_MAC_ALGO) return setEnvelopeOption(env, value, attribute);
  // A handler that names a more telling locus (the attribute in the way) keeps it.
  setEnvErrorInfo(env, 0, 0);
  status = addInfo(env, attribute, value);
  if (status == QUIL_ERROR_INITED && env->errorLocus == 0) {
    setEnvErrorInfo(env, attribute, QUIL_ERRTYPE_ATTR_PRESENT);
  }
  if (statusError(status)) return status;
  if (usage != ACTION_NONE && env->usage == ACTION_NONE) env->usage = usage;
  // The own format always authenticates key-exchanged encryption.
  if (usage == ACTION_ENCRYPT && env->format == QUIL_FORMAT_QUILVANE &&
      attribute != QUIL_ATTR_ENV_SESSIONKEY) {
    setEnvFlag(env, ENV_FLAG_AUTHENC);
  }
  return QUIL_OK;
}

int32_t setEnvelopeAttributeS(EnvelopeInfo* env, const void* data, int32_t length,
                              int32_t attribute) noexcept {
  if (data == nullptr || length < 1 || length > MAX_BUFFER_SIZE) return QUIL_ERROR_INTERNAL;
  if (env->state != ENVSTATE_NONE) {
    setEnvErrorInfo(env, attribute, QUIL_ERRTYPE_ATTR_PRESENT);
    return QUIL_ERROR_INITED;
  }
  const AddInfoStringFunction addInfoString = env->addInfoStringFunction.get();
  if (addInfoString == nullptr) return QUIL_ERROR_INTERNAL;
  switch (attribute) {
    case QUIL_ATTR_ENV_PASSWORD: {
      if (env->usage != ACTION_NONE && env->usage != ACTION_ENCRYPT &&
          env->usage != ACTION_MAC) {
        setEnvErrorInfo(env, attribute, QUIL_ERRTYPE_ATTR_PRESENT);
        return QUIL_ERROR_INITED;
      }
      // As for numeric attributes, a handler that names what is in the way keeps that locus.
      setEnvErrorInfo(env, 0, 0);
      const int32_t status = addInfoString(env, attribute, data, length);
      if (status == QUIL_ERROR_INITED && env->errorLocus == 0) {
        setEnvErrorInfo(env, attribute, QUIL_ERRTYPE_ATTR_PRESENT);
      }
      if (statusError(status)) return status;
      if (env->usage == ACTION_NONE) env->usage = ACTION_ENCRYPT;
      return QUIL_OK;
    }
    case QUIL_ATTR_ENV_RECIPIENT:
      return addRecipientByName(env, data, length);
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

}  // namespace qv
