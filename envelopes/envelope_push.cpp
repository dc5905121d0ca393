// The enveloping push driver: header on the first push or flush, payload while data comes, the
// trailer after the flush. Overflow and underflow are flow control (the caller pops or pushes
// and repeats); every other error is latched.
#include <cstring>

#include "envelopes/envelope.h"

namespace qv {

int32_t allocEnvelopeBuffer(EnvelopeInfo* env) noexcept {
  if (env->buffer != nullptr) return QUIL_OK;
  void* buffer = safeBufferAlloc(env->bufSize);
  if (buffer == nullptr) return QUIL_ERROR_MEMORY;
  std::memset(buffer, 0, static_cast<size_t>(env->bufSize));
  env->buffer = static_cast<uint8_t*>(buffer);
  env->bufPos = 0;
  return QUIL_OK;
}

// Writes the header and moves the envelope to its high state; resumable after an overflow.
[[nodiscard]] int32_t startEnvelopeHeader(EnvelopeInfo* env) noexcept {
  if (env->state != ENVSTATE_NONE) return QUIL_ERROR_INTERNAL;
  int32_t status = allocEnvelopeBuffer(env);
  if (statusError(status)) return status;
  const ProcessPreambleFunction preamble = env->processPreambleFunction.get();
  if (preamble == nullptr) return QUIL_ERROR_INTERNAL;
  status = preamble(env);
  if (statusError(status)) return status;
  int32_t unused = QUIL_UNUSED;
  status = krnlSendMessage(env->objectHandle, internalMessage(MSG_SET_ATTRIBUTE), &unused,
                           QUIL_IATTR_INITIALISED);
  if (statusError(status)) return status;
  env->state = ENVSTATE_HEADER;
  return QUIL_OK;
}

int32_t envelopePush(EnvelopeInfo* env, const uint8_t* data, int32_t length,
                     int32_t* bytesCopied) noexcept {
  if (bytesCopied == nullptr || (data == nullptr) != (length == 0) || length < 0 ||
      length > MAX_BUFFER_SIZE || isDeenvelope(env)) {
    return QUIL_ERROR_INTERNAL;
  }
  *bytesCopied = 0;
  const bool isFlush = data == nullptr;
  int32_t status;

  if (env->state == ENVSTATE_NONE) {
    // What's missing is the caller's to add: reported, not latched.
    const CheckMissingInfoFunction checkMissing = env->checkMissingInfoFunction.get();
    if (checkMissing == nullptr) return QUIL_ERROR_INTERNAL;
    status = checkMissing(env, isFlush ? TRUE_WORD : FALSE_WORD);
    if (statusError(status)) return status;
    status = startEnvelopeHeader(env);
    if (statusError(status)) return latchEnvelopeError(env, status);
  }

  if (env->state == ENVSTATE_HEADER) {
    if (!isFlush) {
      const CopyToEnvelopeFunction copyTo = env->copyToEnvelopeFunction.get();
      if (copyTo == nullptr) return latchEnvelopeError(env, QUIL_ERROR_INTERNAL);
      const int32_t taken = copyTo(env, data, length);
      if (statusError(taken)) return latchEnvelopeError(env, taken);
      if (taken > length) return latchEnvelopeError(env, QUIL_ERROR_INTERNAL);
      *bytesCopied = taken;
      return (taken < length) ? QUIL_ERROR_OVERFLOW : QUIL_OK;
    }
    env->state = ENVSTATE_FLUSHED;
    env->envState = 0;
  }

  if (env->state == ENVSTATE_FLUSHED) {
    const ProcessPostambleFunction postamble = env->processPostambleFunction.get();
    if (postamble == nullptr) return latchEnvelopeError(env, QUIL_ERROR_INTERNAL);
    status = postamble(env, TRUE_WORD);
    // Less data than declared, with nothing of the trailer written yet: the rest may still
    // be pushed.
    if (status == QUIL_ERROR_UNDERFLOW && env->envState == 0) env->state = ENVSTATE_HEADER;
    if (statusError(status)) return latchEnvelopeError(env, status);
    env->state = ENVSTATE_DONE;
    return QUIL_OK;
  }
  return latchEnvelopeError(env, QUIL_ERROR_INTERNAL);
}

int32_t envelopePop(EnvelopeInfo* env, MessageData* msgData) noexcept {
  if (msgData == nullptr || msgData->data == nullptr || msgData->length < 1 ||
      msgData->length > MAX_BUFFER_SIZE) {
    return QUIL_ERROR_INTERNAL;
  }
  auto* buffer = static_cast<uint8_t*>(msgData->data);
  const int32_t length = msgData->length;
  msgData->length = 0;
  // Data under a MAC that didn't match stays readable; it is reported as not authentic.
  const bool readableAfterMac = isDeenvelope(env) && env->state == ENVSTATE_DONE &&
                                env->errorState == QUIL_ERROR_SIGNATURE;
  if (env->errorState != QUIL_OK && !readableAfterMac) return env->errorState;

  int32_t status;
  if (env->state == ENVSTATE_NONE) {
    if (isDeenvelope(env)) {
      if (env->bufPos <= 0) return QUIL_ERROR_UNDERFLOW;
      int32_t unused = 0;
      status = deenvelopePush(env, nullptr, 0, &unused);
      if (statusError(status) && !isFlowControl(status)) return status;
    } else {
      // A detached signature (over a hash supplied complete) needs no data at all.
      if (!hasEnvFlag(env, ENV_FLAG_DETACHED_SIG)) return QUIL_ERROR_UNDERFLOW;
      int32_t unused = 0;
      status = envelopePush(env, nullptr, 0, &unused);
      if (statusError(status) && !isFlowControl(status)) return status;
    }
    if (env->state == ENVSTATE_NONE) return QUIL_ERROR_UNDERFLOW;
  }

  const CopyFromEnvelopeFunction copyFrom = env->copyFromEnvelopeFunction.get();
  if (copyFrom == nullptr) return latchEnvelopeError(env, QUIL_ERROR_INTERNAL);
  int32_t bytesCopied = 0;
  status = copyFrom(env, buffer, length, &bytesCopied, 0);
  if (statusError(status)) {
    // Enveloping has nothing to wait for here: every failure is final.
    if (!isDeenvelope(env) && env->errorState == QUIL_OK) env->errorState = status;
    return latchEnvelopeError(env, status);
  }
  if (status > 0) return status;
  if (bytesCopied < 0 || bytesCopied > length) return latchEnvelopeError(env, QUIL_ERROR_INTERNAL);
  msgData->length = bytesCopied;
  return QUIL_OK;
}

}  // namespace qv
