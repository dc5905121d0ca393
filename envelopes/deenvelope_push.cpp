// The de-enveloping push driver: the format is told by the first byte, the header is parsed
// from the buffer, the payload runs through the data layer, then the trailer. A push that takes
// fewer bytes than offered answers QUIL_ERROR_OVERFLOW with the count, so nothing is dropped
// silently.
#include <algorithm>
#include <cstring>

#include "envelopes/envelope.h"

namespace qv {
namespace {

// Copies what fits of the input behind the buffered bytes.
[[nodiscard]] int32_t bufferInput(EnvelopeInfo* env, const uint8_t* data, int32_t length) noexcept {
  // Returns how many bytes were taken, which may be fewer than offered when the buffer is nearly
  // full. A flush, which has no data, takes 0; this isn't an error.
  if (data == nullptr || length <= 0) return 0;
  const int32_t room = env->bufSize - env->bufPos;
  const int32_t count = std::min(room, length);
  if (count <= 0) return 0;
  std::memcpy(env->buffer + env->bufPos, data, static_cast<size_t>(count));
  env->bufPos += count;
  return count;
}

[[nodiscard]] int32_t detectFormat(EnvelopeInfo* env, const uint8_t* data,
                                   int32_t length) noexcept {
  // An OpenPGP packet starts with a byte whose top bit is set, while a CMS message starts with a
  // SEQUENCE tag, 0x30. So 0x85 selects PGP and 0x30 selects CMS. With no data yet the format
  // stays QUIL_FORMAT_AUTO and is decided on a later push.
  if (env->format != QUIL_FORMAT_AUTO || data == nullptr || length <= 0) return QUIL_OK;
  if ((data[0] & 0x80) != 0) {
    env->format = QUIL_FORMAT_PGP;
    return runEnvelopeInitialiser(env, ENVINIT_PGP_DEENVELOPING);
  }
  env->format = QUIL_FORMAT_CMS;
  return QUIL_OK;
}

[[nodiscard]] int32_t processHeader(EnvelopeInfo* env, const uint8_t* data, int32_t length,
                                    int32_t* consumed) noexcept {
  int32_t status = allocEnvelopeBuffer(env);
  if (statusError(status)) return status;
  // Only the first byte of the message tells the format. Once bytes are buffered, the new data
  // starts somewhere inside the header and must not be tested.
  if (env->bufPos == 0) {
    status = detectFormat(env, data, length);
    if (statusError(status)) return latchEnvelopeError(env, status);
  }
  *consumed = bufferInput(env, data, length);
  // Fetched after the format is settled, because the PGP initialiser runs in between and the
  // handler must be the one in force after it.
  const ProcessPreambleFunction preamble = env->processPreambleFunction.get();
  if (preamble == nullptr) return latchEnvelopeError(env, QUIL_ERROR_INTERNAL);
  status = preamble(env);
  if (isFlowControl(status)) {
    // A header that can't fit the buffer would only ever wait.
    if (env->bufPos >= env->bufSize) {
      return latchEnvelopeError(env, retExtFn(QUIL_ERROR_BADDATA, &env->errorInfo,
                                      "Envelope header is larger than the envelope buffer"));
    }
    // Bytes taken while the header is still incomplete count as progress, so the push succeeds and
    // the state stays ENVSTATE_NONE. If nothing was taken, the caller gets the flow control status
    // itself.
    return (*consumed > 0) ? QUIL_OK : status;
  }
  if (statusError(status)) return latchEnvelopeError(env, status);
  int32_t unused = QUIL_UNUSED;
  status = krnlSendMessage(env->objectHandle, internalMessage(MSG_SET_ATTRIBUTE), &unused,
                           QUIL_IATTR_INITIALISED);
  // Already high after a resource was supplied mid-header.
  if (statusError(status) && status != QUIL_ERROR_PERMISSION) return latchEnvelopeError(env, status);
  env->state = ENVSTATE_HEADER;
  return QUIL_OK;
}

[[nodiscard]] bool payloadComplete(EnvelopeInfo* env, bool isFlush) noexcept {
  // Normally the data layer marks the end. A PGP compressed payload of unknown size is the
  // exception: nothing in the count tells where it stops, so the caller's flush ends it.
  if (hasDataFlag(env, ENV_DATA_END_OF_CONTENT)) return true;
  return isFlush && env->format == QUIL_FORMAT_PGP && env->usage == ACTION_COMPRESS &&
         env->payloadSize == ENV_SIZE_UNKNOWN;
}

[[nodiscard]] int32_t processPayload(EnvelopeInfo* env, const uint8_t* data, int32_t length,
                                     bool isFlush, int32_t* consumed) noexcept {
  // A declared empty payload ends before any byte of it arrives.
  if (env->payloadSize == 0 && !hasDataFlag(env, ENV_DATA_PGP_PARTIAL) &&
      !hasDataFlag(env, ENV_DATA_END_OF_CONTENT)) {
    // processDataEnd sets the end-of-content flag, so the test above can't let it run a second
    // time on the next push.
    const int32_t status = processDataEnd(env);
    if (statusError(status)) return latchEnvelopeError(env, status);
  }
  if (length > 0 && !hasDataFlag(env, ENV_DATA_END_OF_CONTENT)) {
    const CopyToEnvelopeFunction copyTo = env->copyToEnvelopeFunction.get();
    if (copyTo == nullptr) return latchEnvelopeError(env, QUIL_ERROR_INTERNAL);
    const int32_t taken = copyTo(env, data, length);
    if (statusError(taken)) return latchEnvelopeError(env, taken);
    // Taking more than was offered would push the running total past the input length, and the
    // next stage would read beyond the caller's data.
    if (taken > length) return latchEnvelopeError(env, QUIL_ERROR_INTERNAL);
    *consumed = taken;
  }
  if (!payloadComplete(env, isFlush)) return QUIL_OK;
  // From here on the input belongs to the trailer. Bytes that the payload didn't take are passed
  // to processTrailer in the same push, and deenvState starts again at 0 for it.
  env->state = ENVSTATE_FLUSHED;
  env->deenvState = 0;
  return QUIL_OK;
}

[[nodiscard]] int32_t processTrailer(EnvelopeInfo* env, const uint8_t* data, int32_t length,
                                     bool isFlush, int32_t* consumed) noexcept {
  *consumed = bufferInput(env, data, length);
  // The new bytes are already in the buffer at this point, so a trailer split over several pushes
  // is seen by the handler as one growing block.
  const ProcessPostambleFunction postamble = env->processPostambleFunction.get();
  if (postamble == nullptr) return latchEnvelopeError(env, QUIL_ERROR_INTERNAL);
  const int32_t status = postamble(env, isFlush ? TRUE_WORD : FALSE_WORD);
  if (status == QUIL_STATUS_SPECIAL || isFlowControl(status)) {
    // Nothing left to pop and no room: the trailer can't ever fit.
    if (env->bufPos >= env->bufSize && env->dataLeft <= 0) {
      return latchEnvelopeError(env, retExtFn(QUIL_ERROR_BADDATA, &env->errorInfo,
                                      "Envelope trailer is larger than the envelope buffer"));
    }
    // QUIL_STATUS_SPECIAL becomes a plain success for the caller, with the state left at the
    // trailer so that the next push calls the handler again.
    return (status == QUIL_STATUS_SPECIAL) ? QUIL_OK : status;
  }
  if (statusError(status)) {
    const bool isAuthenticated =
        env->usage == ACTION_MAC || (env->usage == ACTION_ENCRYPT && hasEnvFlag(env, ENV_FLAG_AUTHENC));
    // The data can still be read; it is reported as not authentic.
    if (status == QUIL_ERROR_SIGNATURE && isAuthenticated) env->state = ENVSTATE_DONE;
    return latchEnvelopeError(env, status);
  }
  if (status != QUIL_OK) return latchEnvelopeError(env, QUIL_ERROR_INTERNAL);
  // After a detached signature the content itself is still to come, so the envelope goes on to the
  // extra data stage instead of finishing.
  env->state = hasEnvFlag(env, ENV_FLAG_DETACHED_SIG) ? ENVSTATE_EXTRADATA : ENVSTATE_DONE;
  return QUIL_OK;
}

[[nodiscard]] int32_t processDetachedData(EnvelopeInfo* env, const uint8_t* data, int32_t length,
                                          bool isFlush, int32_t* consumed) noexcept {
  if (env->deenvState == 13) {
    // Cleared at once, so this branch is taken on one call only and later pushes go straight to
    // the extra data handler.
    env->deenvState = 0;
    if (hasDataFlag(env, ENV_DATA_HASH_PLAINTEXT)) {
      if (!isFlush) return latchEnvelopeError(env, QUIL_ERROR_BADDATA);
      return QUIL_OK;
    }
  }
  const ProcessExtraDataFunction extraData = env->processExtraDataFunction.get();
  if (extraData == nullptr) return latchEnvelopeError(env, QUIL_ERROR_INTERNAL);
  static constexpr uint8_t kEmpty[1] = {0};
  // A zero length is the signal to finish hashing. The flush passes a real pointer with it because
  // processExtraData refuses a null one.
  const int32_t status = isFlush ? extraData(env, kEmpty, 0) : extraData(env, data, length);
  if (status != QUIL_OK) return latchEnvelopeError(env, status);
  *consumed = isFlush ? 0 : length;
  // Only the flush ends this stage; detached data can arrive in as many pushes as the caller
  // likes.
  if (isFlush) env->state = ENVSTATE_DONE;
  return QUIL_OK;
}

}  // namespace

// A null pointer with length 0 is a flush, and neither may appear without the other. The stages
// below are tested in message order and each may advance the state, so one push can run through
// header, payload, trailer and detached data. Each stage starts at the total taken so far.
int32_t deenvelopePush(EnvelopeInfo* env, const uint8_t* data, int32_t length,
                       int32_t* bytesCopied) noexcept {
  if (bytesCopied == nullptr || (data == nullptr) != (length == 0) || length < 0 ||
      length > MAX_BUFFER_SIZE || !isDeenvelope(env)) {
    return QUIL_ERROR_INTERNAL;
  }
  *bytesCopied = 0;
  const bool isFlush = data == nullptr;
  int32_t total = 0;
  int32_t status;

  if (env->state == ENVSTATE_NONE) {
    int32_t consumed = 0;
    status = processHeader(env, data, length, &consumed);
    // The count is passed on before the status is examined, so the caller learns how many bytes
    // were taken even when the stage fails.
    total += consumed;
    *bytesCopied = total;
    if (statusError(status) || env->state == ENVSTATE_NONE) {
      // The header is still incomplete but not all input was taken: the caller has to offer the
      // remainder again.
      if (status == QUIL_OK && total < length) return QUIL_ERROR_OVERFLOW;
      return status;
    }
  }
  if (env->state == ENVSTATE_HEADER) {
    int32_t consumed = 0;
    status = processPayload(env, data + (isFlush ? 0 : total), length - total, isFlush, &consumed);
    total += consumed;
    *bytesCopied = total;
    if (statusError(status)) return status;
  }
  if (env->state == ENVSTATE_FLUSHED) {
    int32_t consumed = 0;
    status = processTrailer(env, isFlush ? nullptr : data + total, length - total, isFlush,
                            &consumed);
    total += consumed;
    *bytesCopied = total;
    if (statusError(status)) return status;
  }
  // Without a flush this stage needs at least one byte. When a push ends exactly with the
  // signature, total equals length, and calling the handler with length 0 would finish the hash
  // before any content had arrived.
  if (env->state == ENVSTATE_EXTRADATA && (isFlush || total < length)) {
    int32_t consumed = 0;
    status = processDetachedData(env, isFlush ? nullptr : data + total, length - total, isFlush,
                                 &consumed);
    total += consumed;
    *bytesCopied = total;
    if (statusError(status)) return status;
  }
  // A flush before the payload has ended leaves the message incomplete: not a success.
  if (isFlush && (env->state == ENVSTATE_NONE || env->state == ENVSTATE_HEADER)) {
    return QUIL_ERROR_UNDERFLOW;
  }
  // This also covers bytes offered after the message is complete: no stage takes them, so the
  // answer is QUIL_ERROR_OVERFLOW with a count of 0.
  return (total < length) ? QUIL_ERROR_OVERFLOW : QUIL_OK;
}

}  // namespace qv
