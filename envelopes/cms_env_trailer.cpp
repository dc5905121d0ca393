// The CMS trailer after the payload: closing end-of-contents octets, and for signed data the
// certificate set and the SignerInfos. Resumable over envState like the header; lastAction
// and auxBuffer carry partial progress.
#include <cstring>

#include "certificates/cert.h"
#include "encodings/asn1.h"
#include "envelopes/cms_env.h"
#include "mechanisms/mechanism.h"
#include "platform/platform.h"
#include "streams/stream.h"

namespace qv {
namespace {

// The point to resume from after an overflow. Signed data goes from FLUSH through CERTSET and
// SIGNATURES to DONE; every other usage goes from FLUSH to SIGNATURES and then to DONE, without a
// certificate set.
enum EnvTrailerState : int32_t {
  ENVSTATE_FLUSH = 0,
  ENVSTATE_CERTSET = 5,
  ENVSTATE_SIGNATURES = 6,
  ENVSTATE_TRAILER_DONE = 7
};

// In DER terms, 0x31 is the SET tag and 0x80 the indefinite length, so an end-of-contents pair
// must follow after the last signature.
constexpr uint8_t kIndefSet[] = {0x31, 0x80};

// What closes a payload that has no trailer records.
int32_t closingEOCs(const EnvelopeInfo* env) noexcept {
  // Counts end-of-contents pairs of two zero bytes each. Encrypted data of unknown length has five
  // open levels. If only the key-exchange records were of unknown size, the content itself is
  // already definite and just the outer three remain open.
  if (env->usage == ACTION_COMPRESS) return 6;
  if (env->usage == ACTION_ENCRYPT) {
    if (env->payloadSize == ENV_SIZE_UNKNOWN) return 5;
    return env->preActionList.get() != nullptr && env->preActionSize == ENV_SIZE_UNKNOWN ? 3 : 0;
  }
  return env->payloadSize == ENV_SIZE_UNKNOWN ? 3 : 0;
}

// The certificate set, the content's closing octets before it and the SignerInfo SET header.
int32_t writeCertSet(EnvelopeInfo* env, Stream* stream) noexcept {
  // Six zero bytes are three end-of-contents pairs, closing the content levels that an unknown
  // payload size left open.
  static constexpr uint8_t kEOCs[6] = {0};
  int32_t status = QUIL_OK;
  if (env->payloadSize == ENV_SIZE_UNKNOWN) status = swrite(stream, kEOCs, 6);
  const bool withCerts = (env->format == QUIL_FORMAT_CMS || env->format == QUIL_FORMAT_SMIME) &&
                         !hasEnvFlag(env, ENV_FLAG_NO_SIGNING_CERTS) && env->certChainSize > 0;
  if (statusOK(status) && withCerts) {
    const ActionList* first = env->postActionList.get();
    if (first == nullptr) return QUIL_ERROR_INTERNAL;
    // The same choice as in the setup: the shared collection if there is one, otherwise the only
    // signer's context.
    const int32_t source =
        env->iExtraCertChain >= 0 ? env->iExtraCertChain : first->iActionContext;
    const int32_t position = stell(stream);
    uint8_t* start = nullptr;
    status = sMemGetDataBlock(stream, reinterpret_cast<void**>(&start), env->certChainSize);
    if (statusOK(status)) {
      MessageData msgData;
      setMessageData(&msgData, start, env->certChainSize);
      // The certificates are exported directly into the stream's memory, so the stream position
      // has to be moved past them by the seek below.
      status = krnlSendMessage(source, internalMessage(MSG_CERT_EXPORT), &msgData,
                               QUIL_ICERTFORMAT_CERTSET);
      // The seek skips exactly certChainSize bytes, so an export of any other length would leave a
      // gap or cut the set short.
      if (statusOK(status) && msgData.length != env->certChainSize) status = QUIL_ERROR_INTERNAL;
    }
    if (statusOK(status)) status = sseek(stream, position + env->certChainSize);
  }
  if (statusError(status)) return status;
  return hasDataFlag(env, ENV_DATA_INDEF_SIGNATURES) ? swrite(stream, kIndefSet, 2)
                                                     : writeSet(stream, env->postActionSize);
}

// Writes directly into the envelope buffer when there is room, otherwise into an auxiliary buffer
// that is drained in pieces. With a 3000-byte set, 3064 bytes are needed: 4000 free bytes are
// written directly, 2000 take the auxiliary route, and 500 return an overflow with nothing
// written.
int32_t emitCertSet(EnvelopeInfo* env) noexcept {
  // The 64 extra bytes leave room for the six closing octets and the SET header around the
  // certificates.
  const int32_t needed = env->certChainSize + 64;
  const int32_t space = envFreeSpace(env, 16383);
  uint8_t* target;
  int32_t targetSize;
  const bool viaAux = needed > space;
  if (viaAux) {
    if (space < 1024) return QUIL_ERROR_OVERFLOW;
    if (env->auxBuffer != nullptr) return QUIL_ERROR_INTERNAL;
    env->auxBuffer = static_cast<uint8_t*>(platform::heapAlloc(static_cast<size_t>(needed)));
    if (env->auxBuffer == nullptr) return QUIL_ERROR_MEMORY;
    env->auxBufSize = needed;
    env->auxBufPos = 0;
    target = env->auxBuffer;
    targetSize = needed;
  } else {
    target = env->buffer + env->bufPos;
    targetSize = space;
  }
  Stream stream;
  sMemOpen(&stream, target, targetSize);
  const int32_t status = writeCertSet(env, &stream);
  const int32_t length = stell(&stream);
  (void)sMemDisconnect(&stream);
  if (statusError(status)) return status;
  if (!viaAux) {
    env->bufPos += length;
    env->segmentDataEnd = env->bufPos;
    return QUIL_OK;
  }
  // The position marks how much data is waiting. An overflow from the copy then means that part of
  // it is still there for a later call.
  env->auxBufPos = length;
  return copyFromAuxBuffer(env);
}

int32_t emitSignatures(EnvelopeInfo* env) noexcept {
  // Starts at the first signature not yet written, which after an overflow may be in the middle of
  // the list.
  ActionList* action = env->lastAction.get();
  const ActionList* first = env->postActionList.get();
  for (int32_t i = 0; action != nullptr; i++) {
    if (i >= FAILSAFE_ITERATIONS_SMALL || sanityCheckActionList(action) != TRUE_WORD ||
        action->associatedAction.get() == nullptr) {
      return QUIL_ERROR_INTERNAL;
    }
    const int32_t needed = action->encodedSize == ENV_SIZE_UNKNOWN ? 4096 : action->encodedSize;
    const int32_t space = envFreeSpace(env, 16383);
    // At least 64 bytes beyond the expected size must be free, so a 256-byte signature needs 320.
    // For an unknown size 4096 is assumed. Checking before signing means an overflow never wastes
    // a signature.
    if (space <= needed + 63) return QUIL_ERROR_OVERFLOW;
    SigParams sigParams;
    int32_t status = cmsInitSigParams(action, env->format, env->ownerHandle, &sigParams);
    int32_t length = 0;
    if (statusOK(status)) {
      status = iQuilCreateSignature(
          env->buffer + env->bufPos, space, &length, env->format, action->iActionContext,
          action->associatedAction.get()->iActionContext,
          env->format == QUIL_FORMAT_QUILVANE ? nullptr : &sigParams);
    }
    if (statusError(status)) {
      if (action->iTspSession >= 0) {
        return retExtObjFn(status, &env->errorInfo, action->iTspSession,
                           "Couldn't emit signed timestamp to envelope trailer");
      }
      // Works out the signer's position, counting from 1, for the message. The first signer gets
      // the text without a number.
      int32_t index = 1;
      for (const ActionList* cursor = first; cursor != nullptr && cursor != action &&
                                             index < FAILSAFE_ITERATIONS_SMALL;
           cursor = cursor->next.get()) {
        index++;
      }
      if (index == 1) {
        return retExtFn(status, &env->errorInfo, "Couldn't emit signature to envelope trailer");
      }
      return retExtFn(status, &env->errorInfo, "Couldn't emit signature #%d to envelope trailer",
                      index);
    }
    if (length < 1 || length > space) return QUIL_ERROR_INTERNAL;
    env->bufPos += length;
    env->segmentDataEnd = env->bufPos;
    action = action->next.get();
    // Recorded after each finished signature, so a call repeated after an overflow doesn't sign
    // again for signers already written.
    env->lastAction.set(action);
  }
  int32_t count = 0;
  // The three outer levels are closed if the payload or the signatures were indefinite, plus one
  // for the SignerInfo SET when that was indefinite: 4 pairs with unknown signatures, 3 with only
  // an unknown payload.
  if (env->payloadSize == ENV_SIZE_UNKNOWN || hasDataFlag(env, ENV_DATA_INDEF_SIGNATURES)) {
    count = 3 + (hasDataFlag(env, ENV_DATA_INDEF_SIGNATURES) ? 1 : 0);
  }
  if (count > 0) {
    // If this overflows, lastAction is already null, so the next call skips the loop and comes
    // straight back here.
    const int32_t status = writeEOCs(env, count);
    if (statusError(status)) return status;
  }
  return QUIL_OK;
}

// The MAC value, with the content's closing octets before it and the outer ones after it
// whenever the header had to be indefinite.
int32_t emitMac(EnvelopeInfo* env) noexcept {
  const bool unknownPayload = env->payloadSize == ENV_SIZE_UNKNOWN;
  const bool indefinite = unknownPayload || env->preActionSize == ENV_SIZE_UNKNOWN;
  // Encrypted content closes its [0] and EncryptedContentInfo; plain content its OCTET
  // STRING, [0] and EncapsulatedContentInfo.
  const int32_t contentEOCs = env->usage == ACTION_MAC ? 3 : 2;
  // 66 bytes hold a 64-byte MAC with its two-byte OCTET STRING header. With an unknown payload it
  // comes to 66 + 6 + 6 = 78. Everything is checked up front so that an overflow can't strike
  // after some closing octets are out, which a repeated call would then write twice.
  const int32_t needed = 66 + (unknownPayload ? 6 : 0) + (indefinite ? 6 : 0);
  if (envFreeSpace(env, 512) < needed) return QUIL_ERROR_OVERFLOW;
  const ActionList* mac = findAction(env, ACTION_MAC);
  if (mac == nullptr) return QUIL_ERROR_INTERNAL;
  uint8_t value[64];
  MessageData msgData;
  setMessageData(&msgData, value, sizeof(value));
  int32_t status = krnlSendMessage(mac->iActionContext, internalMessage(MSG_GET_ATTRIBUTE_STRING),
                                   &msgData, QUIL_ATTR_CTX_HASHVALUE);
  if (statusError(status)) return status;
  if (msgData.length < 16 || msgData.length > 64) return QUIL_ERROR_INTERNAL;
  if (unknownPayload) {
    status = writeEOCs(env, contentEOCs);
    if (statusError(status)) return status;
  }
  // Opened only after the content's closing octets, as the MAC has to follow them in the buffer.
  Stream stream;
  sMemOpen(&stream, env->buffer + env->bufPos, env->bufSize - env->bufPos);
  status = writeOctetString(&stream, value, msgData.length, TAG_DEFAULT);
  const int32_t length = stell(&stream);
  (void)sMemDisconnect(&stream);
  // The local copy of the MAC is wiped before the status is tested, so it is cleared when the
  // write fails too.
  platform::wipeMemory(value, sizeof(value));
  if (statusError(status)) return status;
  env->bufPos += length;
  return indefinite ? writeEOCs(env, 3) : QUIL_OK;
}

}  // namespace

// Can be called again after an overflow, once buffer space has been freed, and goes on from
// envState. An overflow is passed back without an error message because it is a request for space,
// not a failure.
int32_t cmsEmitPostamble(EnvelopeInfo* env, int32_t /*isFlush*/) noexcept {
  if (env->format < QUIL_FORMAT_QUILVANE || env->format > QUIL_FORMAT_SMIME || isDeenvelope(env)) {
    return QUIL_ERROR_INTERNAL;
  }
  int32_t status;
  if (env->envState == ENVSTATE_FLUSH) {
    // A call with null data and zero length asks the copy function to push out what it still
    // holds. On flow control the state stays at FLUSH, so the next call flushes again.
    const CopyToEnvelopeFunction copyTo = env->copyToEnvelopeFunction.get();
    if (copyTo == nullptr) return QUIL_ERROR_INTERNAL;
    status = copyTo(env, nullptr, 0);
    if (isFlowControl(status)) return status;
    if (statusError(status)) {
      return retExtFn(status, &env->errorInfo,
                      "Couldn't flush remaining data into envelope buffer");
    }
    // The state moves on only after the flush has finished, and lastAction is set to the first
    // signature at the same moment. Setting it on every call would restart the signatures.
    env->envState = env->usage == ACTION_SIGN ? ENVSTATE_CERTSET : ENVSTATE_SIGNATURES;
    env->lastAction.set(env->postActionList.get());
  }
  if (env->usage == ACTION_MAC ||
      (env->usage == ACTION_ENCRYPT && hasEnvFlag(env, ENV_FLAG_AUTHENC))) {
    status = emitMac(env);
    if (status == QUIL_ERROR_OVERFLOW) return status;
    if (statusError(status)) {
      return retExtFn(status, &env->errorInfo, "Couldn't emit MAC to envelope trailer");
    }
    // The segment end is moved up to take in the trailer bytes just written.
    env->segmentDataEnd = env->bufPos;
    env->envState = ENVSTATE_TRAILER_DONE;
    return QUIL_OK;
  }
  if (env->usage != ACTION_SIGN) {
    const int32_t count = closingEOCs(env);
    if (count > 0) {
      status = writeEOCs(env, count);
      if (status == QUIL_ERROR_OVERFLOW) return status;
      if (statusError(status)) {
        return retExtFn(status, &env->errorInfo, "Couldn't emit final EOC octets");
      }
    }
    env->segmentDataEnd = env->bufPos;
    env->envState = ENVSTATE_TRAILER_DONE;
    return QUIL_OK;
  }
  if (env->envState == ENVSTATE_CERTSET) {
    status = emitCertSet(env);
    // Two kinds of overflow are told apart by the auxiliary buffer. Without one nothing was
    // written, so the state stays at CERTSET and the set is tried again. With one the set is
    // already encoded, so the state must advance, or a repeated call would encode it a second
    // time.
    if (status == QUIL_ERROR_OVERFLOW && env->auxBuffer == nullptr) return status;
    if (statusError(status) && status != QUIL_ERROR_OVERFLOW) {
      return retExtFn(status, &env->errorInfo,
                      "Couldn't emit certificate chain to envelope trailer");
    }
    env->envState = ENVSTATE_SIGNATURES;
    if (status == QUIL_ERROR_OVERFLOW) return status;
  }
  if (env->envState == ENVSTATE_SIGNATURES) {
    // Certificate data left over from an earlier call has to go out before the first signature, or
    // the two would be out of order.
    if (env->auxBuffer != nullptr && env->auxBufPos > 0) {
      status = copyFromAuxBuffer(env);
      if (status == QUIL_ERROR_OVERFLOW) return status;
      if (statusError(status)) {
        return retExtFn(status, &env->errorInfo,
                        "Couldn't flush remaining signature data into envelope buffer");
      }
    }
    // emitSignatures records its own error text, which names the signer, so its status is returned
    // as it is.
    status = emitSignatures(env);
    if (status == QUIL_ERROR_OVERFLOW) return status;
    if (statusError(status)) return status;
    env->segmentDataEnd = env->bufPos;
    env->envState = ENVSTATE_TRAILER_DONE;
  }
  // A call made once the trailer is done falls through to here for signed data and succeeds; an
  // unexpected state is an internal error.
  return env->envState == ENVSTATE_TRAILER_DONE ? QUIL_OK : QUIL_ERROR_INTERNAL;
}

}  // namespace qv
