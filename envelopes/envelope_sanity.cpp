// The envelope record's invariants, checked before every message but destroy.
#include "envelopes/envelope.h"

namespace qv {
namespace {

// A declared size of 0 is a real size, distinct from unknown: handleFlush relies on this to allow
// an empty message.
[[nodiscard]] bool isSizeOrUnknown(int32_t size, int32_t high) noexcept {
  return size == ENV_SIZE_UNKNOWN || inRange(size, 0, high);
}

// Both flag words must be valid in their wrappers and also lie within their known bits' range. A
// valid function slot isn't taken to be a filled one: envelopePush and envelopePop still test the
// slots they call for null.
[[nodiscard]] bool checkPointersAndFlags(const EnvelopeInfo* env) noexcept {
  return env->flags.isValid() && inRange(env->flags.value, 0, ENV_FLAG_MAX) &&
         env->dataFlags.isValid() && inRange(env->dataFlags.value, 0, ENV_DATA_MAX) &&
         env->preActionList.isValid() && env->actionList.isValid() &&
         env->postActionList.isValid() && env->lastAction.isValid() &&
         env->contentList.isValid() && env->contentListCurrent.isValid() &&
         env->addInfoFunction.isValid() && env->addInfoStringFunction.isValid() &&
         env->checkMissingInfoFunction.isValid() && env->checkAlgoFunction.isValid() &&
         env->processPreambleFunction.isValid() && env->processPostambleFunction.isValid() &&
         env->copyToEnvelopeFunction.isValid() && env->copyFromEnvelopeFunction.isValid() &&
         env->processExtraDataFunction.isValid() && env->syncDeenvelopeDataFunction.isValid();
}

// bufSize is checked even while there is no buffer, because allocEnvelopeBuffer later allocates
// that many bytes.
[[nodiscard]] bool checkBuffers(const EnvelopeInfo* env) noexcept {
  if (!inRange(env->bufSize, MIN_ENVBUFFER_SIZE, MAX_ENVBUFFER_SIZE)) return false;
  if (env->buffer != nullptr) {
    if (safeBufferCheck(env->buffer, env->bufSize) != TRUE_WORD) return false;
    // bufPos counts the bytes held, so it may equal bufSize when the buffer is full.
    if (!inRange(env->bufPos, 0, env->bufSize)) return false;
  } else if (env->bufPos != 0) {
    return false;
  }
  // The auxiliary buffer's pointer and size go together: no buffer means size and position are
  // both 0, and a buffer has at least one byte.
  if (env->auxBuffer == nullptr) return env->auxBufSize == 0 && env->auxBufPos == 0;
  return inRange(env->auxBufSize, 1, 0xFFFFFFF) && inRange(env->auxBufPos, 0, env->auxBufSize);
}

// The bounds are the numeric ends of each state range. A new state, format or action beyond them
// needs its bound raised here, or the envelope answers QUIL_ERROR_INTERNAL to every message but
// destroy once it gets there.
[[nodiscard]] bool checkStates(const EnvelopeInfo* env) noexcept {
  return inRange(env->format, 1, 8) && inRange(env->contentType, 0, 15) &&
         inRange(env->usage, ACTION_NONE, ACTION_SIGN) && inRange(env->version, 0, 10) &&
         inRange(env->state, ENVSTATE_NONE, ENVSTATE_DONE) && inRange(env->envState, 0, 7) &&
         inRange(env->deenvState, 0, 13) && inRange(env->pgpDeenvState, 0, 6);
}

// Sizes that may be undeclared go through isSizeOrUnknown; the others must be real counts from 0
// up. Code that subtracts from a size has to keep it in range, as startDecryption does by
// comparing payloadSize with the IV prefix first.
[[nodiscard]] bool checkSizes(const EnvelopeInfo* env) noexcept {
  // Once blockSize is set, blockBufferPos must stay below it: with 16-byte blocks 15 passes and 16
  // fails, so a full block can't be left waiting between messages. With the stream setting of 1,
  // the position must be 0.
  return isSizeOrUnknown(env->payloadSize, MAX_INTLENGTH) &&
         isSizeOrUnknown(env->preActionSize, MAX_INTLENGTH_SHORT) &&
         isSizeOrUnknown(env->postActionSize, MAX_INTLENGTH_SHORT) &&
         inRange(env->certChainSize, 0, MAX_INTLENGTH_SHORT) &&
         inRange(env->headerSavePos, 0, ENV_HEADERSAVE_SIZE) &&
         isSizeOrUnknown(env->setLength, MAX_INTLENGTH) &&
         inRange(env->innerHeaderSkip, 0, MAX_INTLENGTH_SHORT) &&
         inRange(env->innerHeaderPending, 0, 10) && inRange(env->oobBufPos, 0, ENV_OOBBUFFER_SIZE) &&
         inRange(env->segmentStart, 0, MAX_INTLENGTH) &&
         inRange(env->segmentDataStart, 0, MAX_INTLENGTH) &&
         inRange(env->segmentDataEnd, 0, MAX_INTLENGTH) &&
         inRange(env->segmentSize, 0, MAX_INTLENGTH) && inRange(env->dataLeft, 0, MAX_INTLENGTH) &&
         inRange(env->blockSize, 0, ENV_BLOCKBUFFER_SIZE) &&
         inRange(env->blockBufferPos, 0, ENV_BLOCKBUFFER_SIZE - 1) &&
         (env->blockSize == 0 || env->blockBufferPos < env->blockSize) &&
         inRange(env->mdcHeldBytes, 0, PGP_MDC_PACKET_SIZE) &&
         inRange(env->pgpKeyPackets, 0, PGP_KEYPACKET_PKE | PGP_KEYPACKET_SKE) &&
         inRange(env->segmentHeaderRun, 0, 8) &&
         inRange(env->flushProgress, 0, ENV_FLUSH_DEFLATED | ENV_FLUSH_PADDED) &&
         inRange(env->cmsPayloadEOCs, 0, 4) && inRange(env->cmsClosingEOCs, 0, 8) &&
         inRange(env->cmsItemCount, 0, 33) && inRange(env->cmsMacMismatch, 0, 1);
}

// The keyset, context and certificate chain handles may be absent, but the envelope's own handle
// and its owner's must be real object numbers below MAX_NO_OBJECTS.
[[nodiscard]] bool checkHandles(const EnvelopeInfo* env) noexcept {
  return isHandleOrNone(env->iDecryptionKeyset) && isHandleOrNone(env->iEncryptionKeyset) &&
         isHandleOrNone(env->iSigCheckKeyset) && isHandleOrNone(env->iContentContext) &&
         isHandleOrNone(env->iExtraCertChain) && inRange(env->objectHandle, 2, MAX_NO_OBJECTS - 1) &&
         inRange(env->ownerHandle, 1, MAX_NO_OBJECTS - 1);
}

}  // namespace

// The groups run in order and the first failure ends the check. The result is TRUE_WORD or
// FALSE_WORD, and callers compare it with TRUE_WORD explicitly.
int32_t sanityCheckEnvelope(const EnvelopeInfo* env) noexcept {
  if (env == nullptr) return FALSE_WORD;
  if (!checkPointersAndFlags(env) || !checkBuffers(env) || !checkStates(env) ||
      !checkSizes(env) || !checkHandles(env)) {
    return FALSE_WORD;
  }
  return TRUE_WORD;
}

}  // namespace qv
