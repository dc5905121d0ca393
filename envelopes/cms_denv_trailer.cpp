// The CMS trailer after the payload: the end-of-contents octets that close the content, the
// MAC value or the certificate set and SignerInfos, and the closing end-of-contents octets.
// Resumable over deenvState; progress is committed item by item.
#include <cstring>

#include "envelopes/cms_denv.h"
#include "platform/platform.h"
#include "streams/stream.h"

namespace qv {
namespace {

// Reads what follows the payload in a CMS envelope being opened and checks it against the hash or
// MAC kept over the payload. cmsProcessPostamble connects a stream to the bytes between dataLeft
// and bufPos and lets runTrailerState take one step per pass until deenvState is CMSDENV_DONE.
// Committed bytes are dropped from the buffer even when a step then runs short of data, so the
// state, the EOC counters and setLength have to describe exactly the bytes that remain. The
// payload's hashing or MACing must be completed before the MAC value is compared or, for attached
// signatures, before the SignerInfos are read.
constexpr const char* TRAILER_ERROR = "Invalid CMS signed/MACd data trailer";

// True when the trailer ends in a MAC value instead of signatures. Plain encryption without the
// AUTHENC flag gives false, so startTrailer looks for nothing between its content and the closing
// EOCs.
bool isAuthenticated(const EnvelopeInfo* env) noexcept {
  return env->usage == ACTION_MAC ||
         (env->usage == ACTION_ENCRYPT && hasEnvFlag(env, ENV_FLAG_AUTHENC));
}

// Underflow passes through without an error text because it only means that more data has to
// arrive; every other status is recorded in errorInfo for the caller.
int32_t trailerError(EnvelopeInfo* env, int32_t status, const char* text) noexcept {
  if (status == QUIL_ERROR_UNDERFLOW) return status;
  return retExtFn(status, &env->errorInfo, "%s", text);
}

// With no closing EOCs outstanding there is nothing left to read, so the state goes straight to
// done.
int32_t afterContent(const EnvelopeInfo* env) noexcept {
  return env->cmsClosingEOCs > 0 ? CMSDENV_EOCS : CMSDENV_DONE;
}

// The MAC value in the trailer against the one computed; a mismatch is only remembered here,
// so that the trailer is read to its end and the data stays readable.
int32_t readMacValue(EnvelopeInfo* env, Stream* stream) noexcept {
  uint8_t value[64];
  int32_t length = 0;
  // The bounds 16 and 64 keep the value inside the 64-byte buffer. The value must be complete
  // before anything else happens: an underflow returns ahead of completePayloadProcessing, so a
  // resumed call doesn't finish the MAC a second time.
  int32_t status = readOctetStringTag(stream, value, &length, 16, 64, TAG_DEFAULT);
  if (statusError(status)) {
    // A malformed value is reported as a signature error, just like one that doesn't verify; only
    // underflow keeps its own code.
    return trailerError(env, status == QUIL_ERROR_UNDERFLOW ? status : QUIL_ERROR_SIGNATURE,
                        TRAILER_ERROR);
  }
  status = completePayloadProcessing(env);
  if (statusError(status)) {
    platform::wipeMemory(value, sizeof(value));
    return trailerError(env, QUIL_ERROR_SIGNATURE, TRAILER_ERROR);
  }
  const ActionList* mac = findAction(env, ACTION_MAC);
  MessageData msgData;
  setMessageData(&msgData, value, length);
  // A missing MAC action counts as a mismatch, so an envelope without a context to check against
  // can't pass.
  const bool matches = mac != nullptr &&
                       krnlSendMessage(mac->iActionContext, internalMessage(MSG_COMPARE), &msgData,
                                       MSG_COMPARE_HASH) == QUIL_OK;
  platform::wipeMemory(value, sizeof(value));
  if (!matches) {
    // Throttled like a padding fault: the comparison must not become an oracle.
    registerCryptoFailure();
    env->cmsMacMismatch = 1;
  }
  // The state moves on after a mismatch too; cmsProcessPostamble turns the remembered flag into an
  // error once the state is done.
  env->deenvState = afterContent(env);
  return QUIL_OK;
}

int32_t startTrailer(EnvelopeInfo* env, Stream* stream, int32_t* committed) noexcept {
  // Other usages have no MAC or signatures here, so they leave the stream and cmsPayloadEOCs
  // untouched.
  if (env->usage != ACTION_SIGN && !isAuthenticated(env)) {
    env->deenvState = afterContent(env);
    return QUIL_OK;
  }
  if (sMemDataLeft(stream) < 2) return QUIL_ERROR_UNDERFLOW;
  // The position is committed even if the MAC value or the next tag hasn't arrived. cmsPayloadEOCs
  // has been counted down by then, so a resumed call doesn't look for the same octets again.
  int32_t status = processPayloadEOCs(env, stream);
  *committed = stell(stream);
  if (statusError(status)) {
    if (status == QUIL_ERROR_UNDERFLOW) return status;
    return trailerError(env, isAuthenticated(env) ? QUIL_ERROR_SIGNATURE : QUIL_ERROR_BADDATA,
                        TRAILER_ERROR);
  }
  if (isAuthenticated(env)) return readMacValue(env, stream);
  if (sMemDataLeft(stream) < 2) return QUIL_ERROR_UNDERFLOW;
  const int32_t tag = peekTag(stream);
  if (statusError(tag)) return trailerError(env, tag, TRAILER_ERROR);
  // With a detached signature the content is still to come, so its hash can't be closed yet.
  if (!hasEnvFlag(env, ENV_FLAG_DETACHED_SIG)) {
    status = completePayloadProcessing(env);
    if (statusError(status)) return trailerError(env, status, TRAILER_ERROR);
  }
  // The certificate set is optional: a [0] tag selects it, and any other tag is left for the
  // signer set step to judge. The tag was only peeked at, so that step still finds it in the
  // stream.
  env->deenvState = tag == makeCtag(0) ? CMSDENV_CERTSET : CMSDENV_SIGNER_SET;
  return QUIL_OK;
}

// The whole certificate set, kept for building the signers' chains later.
int32_t readCertSet(EnvelopeInfo* env, Stream* stream) noexcept {
  int32_t length = 0;
  int32_t status = getLongStreamObjectLength(stream, &length);
  // The size is checked before waiting for the data, so an oversized set fails at once instead of
  // asking for more input.
  if (statusOK(status) && (length < 1 || length > CMS_MAX_RECORD)) status = QUIL_ERROR_BADDATA;
  if (statusError(status)) return trailerError(env, status, "Invalid signing certificate chain header");
  // Nothing is committed on this path, so the set stays in the buffer and is parsed again from its
  // start when more has arrived.
  if (sMemDataLeft(stream) < length) return QUIL_ERROR_UNDERFLOW;
  if (env->auxBuffer != nullptr) {
    return retExtFn(QUIL_ERROR_BADDATA, &env->errorInfo,
                    "Signed data carries more than one certificate set");
  }
  void* data = nullptr;
  status = sMemGetDataBlock(stream, &data, length);
  if (statusError(status)) return status;
  // The set needs its own copy because its bytes are dropped from the envelope buffer after this
  // step. The copy stays with the envelope in auxBuffer.
  env->auxBuffer = static_cast<uint8_t*>(platform::heapAlloc(static_cast<size_t>(length)));
  if (env->auxBuffer == nullptr) return QUIL_ERROR_MEMORY;
  std::memcpy(env->auxBuffer, data, static_cast<size_t>(length));
  env->auxBufSize = env->auxBufPos = length;
  status = sSkip(stream, length, STREAM_MAX_LENGTH);
  if (statusError(status)) return status;
  env->deenvState = CMSDENV_SIGNER_SET;
  return QUIL_OK;
}

int32_t readSignerSetHeader(EnvelopeInfo* env, Stream* stream) noexcept {
  if (sMemDataLeft(stream) < 2) return QUIL_ERROR_UNDERFLOW;
  int32_t status;
  // CRLs, which the signature check doesn't use, come before the SignerInfos when present.
  if (peekTag(stream) == makeCtag(1)) {
    int32_t length = 0;
    status = getLongStreamObjectLength(stream, &length);
    // Running short here, or at the SET header below, commits nothing, so the next call starts
    // again at the CRLs.
    if (statusOK(status) && sMemDataLeft(stream) < length) return QUIL_ERROR_UNDERFLOW;
    if (statusOK(status)) status = sSkip(stream, length, STREAM_MAX_LENGTH);
    if (statusError(status)) return trailerError(env, status, "Invalid CRL set");
  }
  int32_t length = 0;
  status = readLongSet(stream, &length);
  if (statusError(status)) return trailerError(env, status, "Invalid SET OF Signature header");
  env->setLength = length;
  env->deenvState = CMSDENV_SIGNERS;
  return QUIL_OK;
}

int32_t readSigners(EnvelopeInfo* env, Stream* stream, int32_t* committed) noexcept {
  for (int32_t i = 0; i < FAILSAFE_ITERATIONS_MED; i++) {
    int32_t status;
    if (env->setLength == ENV_SIZE_UNKNOWN) {
      status = readCmsEOC(stream);
    } else {
      status = env->setLength == 0 ? TRUE_WORD : FALSE_WORD;
    }
    if (status == TRUE_WORD) {
      env->deenvState = afterContent(env);
      return QUIL_OK;
    }
    if (statusError(status)) return trailerError(env, status, "Invalid CMS signature record");
    const int32_t start = stell(stream);
    status = addCmsContentItem(env, stream, true);
    if (statusError(status)) return trailerError(env, status, "Invalid CMS signature record");
    // The record's size is measured by how far addCmsContentItem moved the stream, and setLength
    // shrinks only after a whole record. With setLength 300, a record of 180 bytes leaves 120, and
    // a second one of 120 leaves 0, which ends the set. A record longer than the remainder is
    // refused.
    const int32_t length = stell(stream) - start;
    if (env->setLength != ENV_SIZE_UNKNOWN) {
      if (length > env->setLength) {
        return retExtFn(QUIL_ERROR_BADDATA, &env->errorInfo,
                        "SET overruns the length of its contents");
      }
      env->setLength -= length;
    }
    // Exactly CMS_MAX_ITEMS records are accepted. Past that the counter is pinned one above the
    // limit, so further calls can't push it higher.
    if (++env->cmsItemCount > CMS_MAX_ITEMS) {
      env->cmsItemCount = CMS_MAX_ITEMS + 1;
      return retExtFn(QUIL_ERROR_BADDATA, &env->errorInfo,
                      "Encountered more than %d envelope trailer items", CMS_MAX_ITEMS);
    }
    *committed = stell(stream);
  }
  return QUIL_ERROR_INTERNAL;
}

int32_t readClosingEOCs(EnvelopeInfo* env, Stream* stream, int32_t* committed) noexcept {
  for (int32_t i = 0; env->cmsClosingEOCs > 0; i++) {
    if (i >= FAILSAFE_ITERATIONS_SMALL) return QUIL_ERROR_INTERNAL;
    const int32_t status = readCmsEOC(stream);
    if (status == QUIL_ERROR_UNDERFLOW) return status;
    if (status != TRUE_WORD) {
      return retExtFn(QUIL_ERROR_BADDATA, &env->errorInfo, "Invalid CMS EOC trailer");
    }
    // The counter and the committed position move together, so an underflow after one of three
    // EOCs leaves two to read.
    env->cmsClosingEOCs--;
    *committed = stell(stream);
  }
  env->deenvState = CMSDENV_DONE;
  return QUIL_OK;
}

int32_t runTrailerState(EnvelopeInfo* env, Stream* stream, int32_t* committed) noexcept {
  int32_t status;
  switch (env->deenvState) {
    case CMSDENV_OUTER:
      status = startTrailer(env, stream, committed);
      break;
    case CMSDENV_CERTSET:
      status = readCertSet(env, stream);
      break;
    case CMSDENV_SIGNER_SET:
      status = readSignerSetHeader(env, stream);
      break;
    case CMSDENV_SIGNERS:
      return readSigners(env, stream, committed);
    case CMSDENV_EOCS:
      return readClosingEOCs(env, stream, committed);
    default:
      return QUIL_ERROR_INTERNAL;
  }
  if (statusOK(status)) *committed = stell(stream);
  return status;
}

}  // namespace

// Counts down cmsPayloadEOCs as the octets arrive, which makes it resumable and a no-op for
// content of definite length. It returns bare status codes and leaves the error text to its
// caller.
int32_t processPayloadEOCs(EnvelopeInfo* env, Stream* stream) noexcept {
  for (int32_t i = 0; env->cmsPayloadEOCs > 0; i++) {
    if (i >= FAILSAFE_ITERATIONS_SMALL) return QUIL_ERROR_INTERNAL;
    const int32_t status = readCmsEOC(stream);
    if (status == QUIL_ERROR_UNDERFLOW) return status;
    if (status != TRUE_WORD) return QUIL_ERROR_BADDATA;
    env->cmsPayloadEOCs--;
  }
  return QUIL_OK;
}

int32_t completePayloadProcessing(EnvelopeInfo* env) noexcept {
  const ProcessExtraDataFunction extraData = env->processExtraDataFunction.get();
  if (extraData == nullptr) return QUIL_ERROR_INTERNAL;
  // Decrypted payload was hashed on its way in; other payload is hashed as it is popped, so
  // what hasn't been popped yet is hashed now.
  if (env->usage != ACTION_ENCRYPT && env->dataLeft > 0 &&
      hasDataFlag(env, ENV_DATA_HASH_PLAINTEXT)) {
    const int32_t status = extraData(env, env->buffer, env->dataLeft);
    if (statusError(status)) return status;
  }
  static constexpr uint8_t kEmpty[1] = {0};
  // The zero-length call comes last and marks the end of the payload, so no payload may be passed
  // to the function after it.
  return extraData(env, kEmpty, 0);
}

int32_t cmsProcessPostamble(EnvelopeInfo* env, int32_t isFlush) noexcept {
  // The buffer holds unread payload up to dataLeft and trailer bytes from there to bufPos;
  // dataLeft beyond bufPos would give the stream a negative length.
  if (!isDeenvelope(env) || env->buffer == nullptr || env->dataLeft > env->bufPos) {
    return QUIL_ERROR_INTERNAL;
  }
  if (env->deenvState == CMSDENV_OUTER) env->cmsItemCount = 0;
  int32_t status = QUIL_OK;
  for (int32_t i = 0; i < FAILSAFE_ITERATIONS_SMALL && env->deenvState != CMSDENV_DONE; i++) {
    Stream stream;
    sMemConnect(&stream, env->buffer + env->dataLeft, env->bufPos - env->dataLeft);
    int32_t committed = 0;
    status = runTrailerState(env, &stream, &committed);
    (void)sMemDisconnect(&stream);
    // The bytes after the trailer's move down behind the payload still waiting.
    dropBufferBytes(env, env->dataLeft, committed);
    // Running out of data is normal while more can be pushed, hence the special status; on a flush
    // nothing more will come and it becomes an error.
    if (status == QUIL_ERROR_UNDERFLOW) return isFlush ? QUIL_ERROR_UNDERFLOW : QUIL_STATUS_SPECIAL;
    if (statusError(status)) return status;
  }
  if (env->deenvState != CMSDENV_DONE) return QUIL_ERROR_INTERNAL;
  // This test stands outside the loop, so a repeated call in the done state reports the mismatch
  // again.
  if (env->cmsMacMismatch != 0) {
    return retExtFn(QUIL_ERROR_SIGNATURE, &env->errorInfo, "MAC value doesn't match calculated MAC");
  }
  // Detached content follows: the driver hands it to the hashes.
  if (hasEnvFlag(env, ENV_FLAG_DETACHED_SIG) && hasDataFlag(env, ENV_DATA_HASH_PLAINTEXT)) {
    env->deenvState = CMSDENV_OUTER;
  }
  return QUIL_OK;
}

}  // namespace qv
