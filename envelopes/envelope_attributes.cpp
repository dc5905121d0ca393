// Envelope attributes: the buffer size and the error report are the envelope's own; everything
// else goes to the format's resource handlers, which refuse what they don't offer.
#include "envelopes/envelope.h"

namespace qv {

void setEnvErrorInfo(EnvelopeInfo* env, int32_t locus, int32_t type) noexcept {
  env->errorLocus = locus;
  env->errorType = type;
}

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
    default:
      return QUIL_ERROR_NOTAVAIL;
  }
}

int32_t getEnvelopeAttributeS(EnvelopeInfo* env, MessageData* msgData,
                              int32_t attribute) noexcept {
  if (msgData == nullptr) return QUIL_ERROR_INTERNAL;
  if (attribute != QUIL_ATTR_GEN_ERRORMESSAGE) return QUIL_ERROR_NOTAVAIL;
  const int32_t length = env->errorInfo.errorStringLength;
  if (length <= 0) {
    msgData->length = 0;
    return QUIL_ERROR_NOTFOUND;
  }
  return attributeCopy(msgData, env->errorInfo.errorString, length);
}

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
    return QUIL_ERROR_NOTAVAIL;
  }
  if (value > MAX_INTLENGTH) return QUIL_ERROR_INTERNAL;
  // Once data moved only a de-envelope's signature-check key may still come.
  if (env->state != ENVSTATE_NONE &&
      !(isDeenvelope(env) && attribute == QUIL_ATTR_ENV_SIGNATURE)) {
    setEnvErrorInfo(env, attribute, QUIL_ERRTYPE_ATTR_PRESENT);
    return QUIL_ERROR_INITED;
  }
  const AddInfoFunction addInfo = env->addInfoFunction.get();
  if (addInfo == nullptr) return QUIL_ERROR_INTERNAL;
  const int32_t status = addInfo(env, attribute, value);
  if (status == QUIL_ERROR_INITED) setEnvErrorInfo(env, attribute, QUIL_ERRTYPE_ATTR_PRESENT);
  return status;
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
  return addInfoString(env, attribute, data, length);
}

}  // namespace qv
