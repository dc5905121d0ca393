// The OpenPGP trailer after the payload: the MDC packet, encrypted with the data, and the
// signature packet of a signed message. Resumable over envState like the header.
#include <cstring>

#include "envelopes/cms_env.h"
#include "envelopes/pgp_env.h"
#include "mechanisms/mechanism.h"
#include "platform/platform.h"

namespace qv {
namespace {

enum PgpTrailerState : int32_t {
  PGPSTATE_FLUSH = 0,
  PGPSTATE_SIGNATURE = 5,
  PGPSTATE_MDC_WRITTEN = 6,
  PGPSTATE_TRAILER_DONE = 7
};

constexpr int32_t MAX_SIGNATURE_SPACE = 16383;

// D3 14 and the SHA-1 of everything from the IV prefix through those two bytes.
int32_t emitMdcPacket(EnvelopeInfo* env) noexcept {
  if (envFreeSpace(env, 256) < PGP_MDC_PACKET_SIZE) return QUIL_ERROR_OVERFLOW;
  const ActionList* mdc = findAction(env, ACTION_HASH);
  if (mdc == nullptr) return QUIL_ERROR_INTERNAL;
  uint8_t packet[PGP_MDC_PACKET_SIZE] = {PGP_MDC_TAG, PGP_MDC_LENGTH};
  int32_t status = krnlSendMessage(mdc->iActionContext, internalMessage(MSG_CTX_HASH), packet, 2);
  if (statusOK(status)) {
    status = krnlSendMessage(mdc->iActionContext, internalMessage(MSG_CTX_HASH), packet, 0);
  }
  MessageData msgData;
  setMessageData(&msgData, packet + 2, PGP_MDC_PACKET_SIZE - 2);
  if (statusOK(status)) {
    status = krnlSendMessage(mdc->iActionContext, internalMessage(MSG_GET_ATTRIBUTE_STRING),
                             &msgData, QUIL_ATTR_CTX_HASHVALUE);
  }
  if (statusOK(status) && msgData.length != PGP_MDC_PACKET_SIZE - 2) status = QUIL_ERROR_INTERNAL;
  if (statusError(status)) return status;
  clearDataFlag(env, ENV_DATA_HASH_PLAINTEXT);
  const CopyToEnvelopeFunction copyTo = env->copyToEnvelopeFunction.get();
  const int32_t taken =
      copyTo != nullptr ? copyTo(env, packet, PGP_MDC_PACKET_SIZE) : QUIL_ERROR_INTERNAL;
  platform::wipeMemory(packet, sizeof(packet));
  if (statusError(taken)) return taken;
  return taken == PGP_MDC_PACKET_SIZE ? QUIL_OK : QUIL_ERROR_INTERNAL;
}

int32_t emitSignature(EnvelopeInfo* env) noexcept {
  const ActionList* sign = env->postActionList.get();
  if (sign == nullptr || sanityCheckActionList(sign) != TRUE_WORD ||
      sign->associatedAction.get() == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  const int32_t space = envFreeSpace(env, MAX_SIGNATURE_SPACE);
  if (space <= sign->encodedSize + 63) return QUIL_ERROR_OVERFLOW;
  const SigParams sigParams{FALSE_WORD, -1, -1, 0, nullptr, 0, -1};
  int32_t length = 0;
  const int32_t status = iQuilCreateSignature(
      env->buffer + env->bufPos, space, &length, QUIL_FORMAT_PGP, sign->iActionContext,
      sign->associatedAction.get()->iActionContext, &sigParams);
  if (statusError(status)) {
    return retExtFn(status, &env->errorInfo, "Couldn't emit signature to envelope trailer");
  }
  if (length < 1 || length > space) return QUIL_ERROR_INTERNAL;
  env->bufPos += length;
  env->segmentDataEnd = env->bufPos;
  return QUIL_OK;
}

}  // namespace

int32_t pgpEmitPostamble(EnvelopeInfo* env, int32_t /*isFlush*/) noexcept {
  if (env->format != QUIL_FORMAT_PGP || isDeenvelope(env) || env->auxBuffer != nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  int32_t status;
  if (env->envState == PGPSTATE_FLUSH) {
    if (hasEnvFlag(env, ENV_FLAG_AUTHENC)) {
      // Nothing of the trailer may start before the whole payload is in; only then does the
      // data layer take the MDC packet's 22 bytes beyond the declared size.
      if (env->segmentSize != 0) return QUIL_ERROR_UNDERFLOW;
      if (envFreeSpace(env, 256) < PGP_MDC_PACKET_SIZE) return QUIL_ERROR_OVERFLOW;
      env->segmentSize = PGP_MDC_PACKET_SIZE;
      status = emitMdcPacket(env);
      if (status == QUIL_ERROR_OVERFLOW) return status;
      if (statusError(status)) {
        return retExtFn(status, &env->errorInfo, "Couldn't emit MDC packet to envelope trailer");
      }
    }
    env->envState = PGPSTATE_MDC_WRITTEN;
  }
  if (env->envState == PGPSTATE_MDC_WRITTEN) {
    const CopyToEnvelopeFunction copyTo = env->copyToEnvelopeFunction.get();
    if (copyTo == nullptr) return QUIL_ERROR_INTERNAL;
    status = copyTo(env, nullptr, 0);
    if (isFlowControl(status)) {
      // Too little data: the rest may still be pushed, as long as no MDC went out.
      if (status == QUIL_ERROR_UNDERFLOW && !hasEnvFlag(env, ENV_FLAG_AUTHENC)) {
        env->envState = PGPSTATE_FLUSH;
      }
      return status;
    }
    if (statusError(status)) {
      return retExtFn(status, &env->errorInfo,
                      "Couldn't flush remaining data into envelope buffer");
    }
    env->envState = PGPSTATE_SIGNATURE;
  }
  if (env->envState == PGPSTATE_SIGNATURE) {
    if (env->usage == ACTION_SIGN) {
      status = emitSignature(env);
      if (statusError(status)) return status;
    }
    env->segmentDataEnd = env->bufPos;
    env->envState = PGPSTATE_TRAILER_DONE;
  }
  return env->envState == PGPSTATE_TRAILER_DONE ? QUIL_OK : QUIL_ERROR_INTERNAL;
}

}  // namespace qv
