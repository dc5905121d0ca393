// The envelope's message function: attribute messages, push, pop and destroy. Push and pop
// report the bytes moved in the record's length; the first error that isn't flow control is
// latched and repeated by every later push and pop.
#include "envelopes/envelope.h"

namespace qv {
namespace {

// Accepts two separate ranges, public and internal attributes. Zero, negative numbers and whatever
// lies between the ranges are refused.
[[nodiscard]] bool isAttributeNumber(int32_t attribute) noexcept {
  return (attribute >= 1 && attribute <= QUIL_ATTR_LAST_PUBLIC) ||
         (attribute >= QUIL_IATTR_FIRST && attribute <= QUIL_IATTR_LAST);
}

// A flush is a push of null data with length 0. Flushing a finished envelope succeeds without
// effect, even when an error is latched, because the state is tested before errorState.
[[nodiscard]] int32_t handleFlush(EnvelopeInfo* env, int32_t* bytesCopied) noexcept {
  if (env->state == ENVSTATE_DONE) return QUIL_OK;
  if (isDeenvelope(env)) {
    if (env->errorState != QUIL_OK) return env->errorState;
    return deenvelopePush(env, nullptr, 0, bytesCopied);
  }
  const bool attributesOnlySign = env->format == QUIL_FORMAT_CMS && env->usage == ACTION_SIGN &&
                                  hasEnvFlag(env, ENV_FLAG_ATTRIBUTES_ONLY);
  // Empty content is a message too once its size, 0, was declared.
  const bool emptyDeclared = env->payloadSize == 0;
  // Enveloping can be flushed only once the header is out. ENVSTATE_FLUSHED is let through so that
  // a trailer stopped by an overflow can be resumed by flushing again. From ENVSTATE_NONE, only an
  // attributes-only signature or a declared size of 0 may go straight to the trailer.
  if (env->state != ENVSTATE_HEADER && env->state != ENVSTATE_FLUSHED &&
      !(env->state == ENVSTATE_NONE && (attributesOnlySign || emptyDeclared))) {
    return QUIL_ERROR_INCOMPLETE;
  }
  if (env->errorState != QUIL_OK) return env->errorState;
  // Without segments the total size must be declared beforehand. The error is returned without
  // going through latchEnvelopeError, as in handlePush.
  if (hasDataFlag(env, ENV_DATA_NO_SEGMENTS) && env->payloadSize == ENV_SIZE_UNKNOWN) {
    setEnvErrorInfo(env, QUIL_ATTR_ENV_DATASIZE, QUIL_ERRTYPE_ATTR_ABSENT);
    return QUIL_ERROR_NOTINITED;
  }
  return envelopePush(env, nullptr, 0, bytesCopied);
}

// The length field is both input and output: the bytes offered on entry, the bytes taken on
// return. Null data with length 0 selects the flush; null data with any other length is refused.
[[nodiscard]] int32_t handlePush(EnvelopeInfo* env, MessageData* msgData) noexcept {
  if (msgData == nullptr) return QUIL_ERROR_INTERNAL;
  int32_t bytesCopied = 0;
  int32_t status;
  if (msgData->data == nullptr) {
    if (msgData->length != 0) return QUIL_ERROR_INTERNAL;
    status = handleFlush(env, &bytesCopied);
  } else {
    if (msgData->length < 1 || msgData->length > MAX_BUFFER_SIZE) return QUIL_ERROR_INTERNAL;
    const auto* data = static_cast<const uint8_t*>(msgData->data);
    const int32_t length = msgData->length;
    // Cleared before the early returns below, so a refused push reports 0 bytes taken and not the
    // length the caller passed in.
    msgData->length = 0;
    // Tested ahead of errorState: pushing to a finished envelope gives QUIL_ERROR_COMPLETE even
    // when an error is latched.
    if (env->state == ENVSTATE_DONE) return QUIL_ERROR_COMPLETE;
    if (env->errorState != QUIL_OK) return env->errorState;
    if (isDeenvelope(env)) {
      status = deenvelopePush(env, data, length, &bytesCopied);
    } else if (hasDataFlag(env, ENV_DATA_NO_SEGMENTS) && env->payloadSize == ENV_SIZE_UNKNOWN) {
      setEnvErrorInfo(env, QUIL_ATTR_ENV_DATASIZE, QUIL_ERRTYPE_ATTR_ABSENT);
      return QUIL_ERROR_NOTINITED;
    } else {
      status = envelopePush(env, data, length, &bytesCopied);
    }
  }
  msgData->length = 0;
  if (status == QUIL_OK) {
    msgData->length = bytesCopied;
    return QUIL_OK;
  }
  // These statuses can come after part of the data was taken, and the caller must know how much.
  // If 1000 bytes are pushed and 600 fit, envelopePush returns QUIL_ERROR_OVERFLOW and length
  // becomes 600; after a pop, the caller pushes the other 400. De-enveloping can likewise stop for
  // a missing key after taking bytes.
  const bool keepsCount = isFlowControl(status) ||
                          (isDeenvelope(env) && status == QUIL_ENVELOPE_RESOURCE);
  if (keepsCount && bytesCopied > 0) msgData->length = bytesCopied;
  return status;
}

// The message decides what data points to: an int32_t for the numeric messages, a MessageData for
// the string ones. Only the set messages test it for null here, because they dereference it here.
[[nodiscard]] int32_t handleAttribute(EnvelopeInfo* env, int32_t message, void* data,
                                      int32_t attribute) noexcept {
  if (!isAttributeNumber(attribute)) return QUIL_ERROR_INTERNAL;
  switch (message) {
    case MSG_GET_ATTRIBUTE:
      return getEnvelopeAttribute(env, static_cast<int32_t*>(data), attribute);
    case MSG_GET_ATTRIBUTE_STRING:
      return getEnvelopeAttributeS(env, static_cast<MessageData*>(data), attribute);
    case MSG_SET_ATTRIBUTE:
      // The kernel's own state change: nothing for the envelope to do.
      if (attribute == QUIL_IATTR_INITIALISED) return QUIL_OK;
      if (data == nullptr) return QUIL_ERROR_INTERNAL;
      return setEnvelopeAttribute(env, *static_cast<const int32_t*>(data), attribute);
    case MSG_SET_ATTRIBUTE_STRING: {
      const auto* msgData = static_cast<const MessageData*>(data);
      if (msgData == nullptr) return QUIL_ERROR_INTERNAL;
      return setEnvelopeAttributeS(env, msgData->data, msgData->length, attribute);
    }
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

}  // namespace

// Attribute messages carry the attribute number in messageValue; push and pop ignore it. Negative
// values pass the first test, but isAttributeNumber refuses them.
int32_t envelopeMessageFunction(void* objectInfoPtr, int32_t message, void* messageDataPtr,
                                int32_t messageValue) noexcept {
  auto* env = static_cast<EnvelopeInfo*>(objectInfoPtr);
  if (env == nullptr || messageValue > MAX_INTLENGTH) return QUIL_ERROR_INTERNAL;
  // Comes before the sanity check so that a record that fails it can still be released.
  if (message == MSG_DESTROY) return envelopeDestroy(env);
  if (sanityCheckEnvelope(env) != TRUE_WORD || message <= MSG_NONE || message >= MSG_LAST) {
    return QUIL_ERROR_INTERNAL;
  }
  switch (message) {
    case MSG_GET_ATTRIBUTE:
    case MSG_GET_ATTRIBUTE_STRING:
    case MSG_SET_ATTRIBUTE:
    case MSG_SET_ATTRIBUTE_STRING:
      return handleAttribute(env, message, messageDataPtr, messageValue);
    case MSG_ENV_PUSH_DATA:
      return handlePush(env, static_cast<MessageData*>(messageDataPtr));
    case MSG_ENV_POP_DATA:
      return envelopePop(env, static_cast<MessageData*>(messageDataPtr));
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

}  // namespace qv
