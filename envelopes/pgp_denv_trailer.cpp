// The OpenPGP trailer after the payload: the MDC packet's check for integrity-protected data,
// or the signature packet that closes a one-pass signed message.
#include <cstring>

#include "encodings/encodings.h"
#include "envelopes/pgp_denv.h"
#include "platform/platform.h"
#include "streams/stream.h"

namespace qv {
namespace {

// Once the payload has ended, env->buffer holds dataLeft bytes of it at the front and the trailer
// from there to bufPos. pgpProcessPostamble sends integrity-protected data to checkMdc; for a
// signed message it finds the signature item, lets readTrailingSignature supply a missing object
// and then hashes what is still buffered. Too little input gives QUIL_STATUS_SPECIAL, a request to
// call again, unless the flush says that nothing more will come. Detached data comes in through
// pgpProcessExtraData instead, for as long as ENV_DATA_HASH_PLAINTEXT is set.
ContentList* signatureItem(const EnvelopeInfo* env) noexcept {
  ContentList* item = env->contentList.get();
  for (int32_t i = 0; item != nullptr && i < MAX_CONTENT_ITEMS; i++) {
    if (item->envInfo == QUIL_ATTR_ENV_SIGNATURE) return item;
    item = item->next.get();
  }
  return nullptr;
}

// Drops buffered bytes after the payload.
void dropAfterPayload(EnvelopeInfo* env, int32_t from, int32_t count) noexcept {
  // With bufPos 120, from 90 and count 22, rest is 8: bytes 112 to 119 move down to 90, bytes 98
  // to 119 are wiped and bufPos becomes 98.
  const int32_t rest = env->bufPos - (from + count);
  std::memmove(env->buffer + from, env->buffer + from + count, static_cast<size_t>(rest));
  platform::wipeMemory(env->buffer + from + rest, static_cast<size_t>(count));
  env->bufPos -= count;
}

// The payload still buffered joins the signature's hash now; pops that follow hash nothing.
int32_t hashRemainingPayload(EnvelopeInfo* env) noexcept {
  if (hasDataFlag(env, ENV_DATA_HASH_PLAINTEXT) && env->dataLeft > 0) {
    const ProcessExtraDataFunction extraData = env->processExtraDataFunction.get();
    if (extraData == nullptr) return QUIL_ERROR_INTERNAL;
    const int32_t status = extraData(env, env->buffer, env->dataLeft);
    if (statusError(status)) return status;
  }
  // Cleared only after the call above, because pgpProcessExtraData refuses data once the flag is
  // off.
  clearDataFlag(env, ENV_DATA_HASH_PLAINTEXT);
  return QUIL_OK;
}

int32_t readTrailingSignature(EnvelopeInfo* env, int32_t isFlush) noexcept {
  const int32_t available = env->bufPos - env->dataLeft;
  if (available < 1) return isFlush == TRUE_WORD ? QUIL_ERROR_UNDERFLOW : QUIL_STATUS_SPECIAL;
  Stream stream;
  // The stream reads the envelope's buffer in place, so it is disconnected before dropAfterPayload
  // moves those bytes.
  sMemConnect(&stream, env->buffer + env->dataLeft, available);
  PgpPacketHeader header;
  int32_t status = pgpReadPacketHeaderInfo(env, &stream, &header);
  if (statusOK(status) && (header.type != PGP_PACKET_SIGNATURE || header.isPartial)) {
    status = retExtFn(QUIL_ERROR_BADDATA, &env->errorInfo, "Invalid PGP signature packet header");
  }
  int32_t length = 0;
  if (statusOK(status)) {
    // Checked ahead of parsing to tell a packet that is still arriving from a malformed one: with
    // 50 bytes available, a 2-byte header and a 70-byte body, 70 > 48 asks for more.
    if (header.length > available - stell(&stream)) {
      status = isFlush == TRUE_WORD ? QUIL_ERROR_UNDERFLOW : QUIL_STATUS_SPECIAL;
    } else {
      status = sseek(&stream, 0);
      if (statusOK(status)) status = pgpAddContentListItem(env, &stream, true);
      if (statusError(status)) {
        status = retExtFn(status, &env->errorInfo, "Invalid PGP signature packet");
      }
      // After a completed item the position is the size of the whole packet, which is what has to
      // be cut out behind the payload.
      length = stell(&stream);
    }
  } else if (status == QUIL_ERROR_UNDERFLOW) {
    status = isFlush == TRUE_WORD ? QUIL_ERROR_UNDERFLOW : QUIL_STATUS_SPECIAL;
  }
  (void)sMemDisconnect(&stream);
  // QUIL_STATUS_SPECIAL has to leave here too: nothing may be dropped from the buffer until the
  // packet is complete.
  if (status != QUIL_OK) return status;
  dropAfterPayload(env, env->dataLeft, length);
  return QUIL_OK;
}

int32_t checkMdc(EnvelopeInfo* env, int32_t isFlush) noexcept {
  const int32_t available = env->bufPos - env->dataLeft;
  if (available < PGP_MDC_PACKET_SIZE) {
    // Without a flush the rest of the packet may still come. With one, its absence counts as a
    // failed integrity check and not as a mere shortage of data.
    if (isFlush != TRUE_WORD) return QUIL_STATUS_SPECIAL;
    return retExtFn(QUIL_ERROR_SIGNATURE, &env->errorInfo,
                    "MDC packet is missing or incomplete, expected %d bytes but got %d",
                    PGP_MDC_PACKET_SIZE, available);
  }
  uint8_t* mdc = env->buffer + env->dataLeft;
  const ActionList* hash = findAction(env, ACTION_HASH);
  if (hash == nullptr) return QUIL_ERROR_INTERNAL;
  int32_t status = QUIL_OK;
  if (mdc[0] != PGP_MDC_TAG || mdc[1] != PGP_MDC_LENGTH) {
    status = retExtFn(QUIL_ERROR_BADDATA, &env->errorInfo, "Invalid MDC packet header");
  }
  if (statusOK(status)) {
    // The MDC covers its own two header bytes as well as the plaintext, so they go into the hash
    // before the zero-length call that finishes it.
    status = krnlSendMessage(hash->iActionContext, internalMessage(MSG_CTX_HASH), mdc, 2);
  }
  if (statusOK(status)) {
    status = krnlSendMessage(hash->iActionContext, internalMessage(MSG_CTX_HASH), mdc, 0);
  }
  if (statusOK(status)) {
    MessageData msgData;
    // The 20 bytes behind the header are the SHA-1 value, matching the 0x14 in the length byte.
    setMessageData(&msgData, mdc + 2, PGP_MDC_PACKET_SIZE - 2);
    if (statusError(krnlSendMessage(hash->iActionContext, internalMessage(MSG_COMPARE), &msgData,
                                    MSG_COMPARE_HASH))) {
      registerCryptoFailure();
      status =
          retExtFn(QUIL_ERROR_SIGNATURE, &env->errorInfo, "MDC value doesn't match calculated MDC");
    }
  }
  // Reached whether or not the check passed: the packet leaves the buffer so it can't be popped as
  // payload, and the status carries the result.
  clearDataFlag(env, ENV_DATA_HASH_PLAINTEXT);
  dropAfterPayload(env, env->dataLeft, PGP_MDC_PACKET_SIZE);
  return status;
}

}  // namespace

int32_t pgpProcessExtraData(EnvelopeInfo* env, const void* data, int32_t length) noexcept {
  if (data == nullptr || length < 0 || length > MAX_BUFFER_SIZE) return QUIL_ERROR_INTERNAL;
  // Once the flag is off more data is refused, but a repeated end call with length 0 does no harm.
  if (!hasDataFlag(env, ENV_DATA_HASH_PLAINTEXT)) return length > 0 ? QUIL_ERROR_BADDATA : QUIL_OK;
  // The end of detached data leaves the hash open: the signature check hashes its trailer
  // into it first.
  if (length == 0) {
    clearDataFlag(env, ENV_DATA_HASH_PLAINTEXT);
    return QUIL_OK;
  }
  return hashEnvelopeData(env, data, length);
}

int32_t pgpProcessPostamble(EnvelopeInfo* env, int32_t isFlush) noexcept {
  if (env->format != QUIL_FORMAT_PGP || !isDeenvelope(env) ||
      (isFlush != TRUE_WORD && isFlush != FALSE_WORD)) {
    return QUIL_ERROR_INTERNAL;
  }
  if (hasDataFlag(env, ENV_DATA_PGP_MDC)) return checkMdc(env, isFlush);
  // Detached data, if any, still comes: the hash stays with it.
  if (env->usage != ACTION_SIGN || hasEnvFlag(env, ENV_FLAG_DETACHED_SIG)) return QUIL_OK;
  ContentList* item = signatureItem(env);
  if (item == nullptr) return QUIL_ERROR_INTERNAL;
  // A signature that came in front of the data already has its object, and then no trailer is
  // expected.
  if (item->object == nullptr) {
    const int32_t status = readTrailingSignature(env, isFlush);
    // Returns on QUIL_STATUS_SPECIAL as well, so the hash flag is still set when the call is
    // repeated with more data.
    if (status != QUIL_OK) return status;
  }
  return hashRemainingPayload(env);
}

}  // namespace qv
