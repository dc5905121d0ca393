// OpenPGP de-enveloping: the slots, and the preamble's state machine over pgpDeenvState. The
// packets in front of the payload are read from the buffer, decryption starts with the IV
// prefix, the payload goes to the data layer, and the packet inside an encryption or
// compression layer is looked at through it, its literal-data header dropped.
#include "envelopes/pgp_denv.h"

#include <cstring>

#include "encodings/algoid.h"
#include "encodings/encodings.h"
#include "envelopes/env_res.h"
#include "platform/platform.h"
#include "streams/stream.h"

namespace qv {
namespace {

constexpr int32_t MAX_PACKETS_PER_CALL = 16;
constexpr int32_t INNER_PEEK_SIZE = 8;
// The most an inner literal header takes (tag, five length bytes, format, name length, a
// 255-byte name, the date) plus the held-back MDC: decrypted data waits for this much.
constexpr int32_t INNER_HEADER_WAIT = 267 + PGP_MDC_PACKET_SIZE;
constexpr int32_t MAX_INNER_HEADER_SKIP = 287;

bool isPartialPayload(const EnvelopeInfo* env) noexcept {
  return !hasDataFlag(env, ENV_DATA_NO_SEGMENTS);
}

// Drops the first `count` buffered bytes.
void consumeHeaderBytes(EnvelopeInfo* env, int32_t count) noexcept {
  if (count <= 0) return;
  const int32_t rest = env->bufPos - count;
  std::memmove(env->buffer, env->buffer + count, static_cast<size_t>(rest));
  platform::wipeMemory(env->buffer + rest, static_cast<size_t>(count));
  env->bufPos = rest;
}

int32_t readPackets(EnvelopeInfo* env, int32_t* consumed) noexcept {
  for (int32_t count = 0;; count++) {
    if (count >= MAX_PACKETS_PER_CALL) {
      return retExtFn(QUIL_ERROR_BADDATA, &env->errorInfo,
                      "Too many PGP packets in front of the message data");
    }
    Stream stream;
    sMemConnect(&stream, env->buffer + *consumed, env->bufPos - *consumed);
    const int32_t next = pgpProcessPacketHeader(env, &stream, env->pgpDeenvState);
    const int32_t length = stell(&stream);
    (void)sMemDisconnect(&stream);
    if (statusError(next)) return next;
    const int32_t version = (env->buffer[*consumed] & 0x40) != 0 ? 4 : 2;
    if (env->version < version) env->version = version;
    // Only whole packets count as read; the literal and data headers stay with their payload's
    // start.
    *consumed += length;
    env->pgpDeenvState = next == PGP_DENV_SIGNED ? PGP_DENV_FIRST : next;
    if (next != PGP_DENV_FIRST && next != PGP_DENV_KEYPACKETS && next != PGP_DENV_SIGNED) {
      return QUIL_OK;
    }
    if (*consumed >= env->bufPos) return QUIL_ERROR_UNDERFLOW;
  }
}

int32_t findHashOrAdd(EnvelopeInfo* env, int32_t* iHash) noexcept {
  const ActionList* existing = findAction(env, ACTION_HASH);
  if (existing != nullptr) {
    *iHash = existing->iActionContext;
    return QUIL_OK;
  }
  int32_t status = createEnvelopeContext(env, QUIL_ALGO_SHA1, iHash);
  if (statusOK(status)) status = addAction(env, ACTION_HASH, *iHash);
  if (statusError(status)) releaseObject(*iHash);
  return status;
}

// The session key is known: the IV prefix starts decryption.
int32_t startDecryption(EnvelopeInfo* env, int32_t* consumed) noexcept {
  const ActionList* decrypt = findAction(env, ACTION_ENCRYPT);
  if (decrypt == nullptr) {
    if (env->contentList.get() == nullptr) {
      // Encrypted data alone: the old convention of a password with IDEA and MD5.
      const int32_t status = pgpAddContentListItem(env, nullptr, false);
      if (statusError(status)) return status;
    }
    return QUIL_ENVELOPE_RESOURCE;
  }
  const bool withMdc = env->pgpDeenvState == PGP_DENV_ENCRYPTED_MDC;
  int32_t iHash = QUIL_UNUSED;
  if (withMdc) {
    const int32_t status = findHashOrAdd(env, &iHash);
    if (statusError(status)) return status;
  }
  int32_t ivSize = 0;
  int32_t status = krnlSendMessage(decrypt->iActionContext, internalMessage(MSG_GET_ATTRIBUTE),
                                   &ivSize, QUIL_ATTR_CTX_IVSIZE);
  if (statusError(status)) return status;
  if (ivSize < 8 || ivSize > 16) return QUIL_ERROR_INTERNAL;
  const int32_t prefixSize = ivSize + 2;
  if (env->bufPos - *consumed < prefixSize) return QUIL_ERROR_UNDERFLOW;
  // A partial body's first chunk must go on past the prefix, as a literal's must past its
  // header.
  if (env->payloadSize < prefixSize + (isPartialPayload(env) ? 1 : 0)) {
    return retExtFn(QUIL_ERROR_BADDATA, &env->errorInfo,
                    "Invalid PGP encrypted data packet header");
  }
  // A key from a password keeps the check: it is what says the password was wrong. A key from
  // a public-key packet doesn't, so tampering shows only as the MDC at the end.
  const bool judgeCheck = (env->pgpKeyPackets & PGP_KEYPACKET_PKE) == 0;
  status = pgpProcessIV(decrypt->iActionContext, env->buffer + *consumed, prefixSize, ivSize, iHash,
                        judgeCheck ? FALSE_WORD : PGP_IV_DECRYPT_UNCHECKED);
  if (statusError(status)) {
    if (status == QUIL_ERROR_WRONGKEY) registerCryptoFailure();
    return retExtFn(status, &env->errorInfo, "Invalid PGP encrypted data packet header");
  }
  *consumed += prefixSize;
  env->payloadSize -= prefixSize;
  env->iContentContext = decrypt->iActionContext;
  // OpenPGP CFB runs as a stream.
  env->blockSize = 1;
  env->blockSizeMask = -1;
  if (withMdc) {
    setDataFlag(env, ENV_DATA_HASH_PLAINTEXT);
    setDataFlag(env, ENV_DATA_PGP_MDC);
  }
  env->pgpDeenvState = PGP_DENV_PAYLOAD;
  return QUIL_OK;
}

// Hands the buffered payload to the data layer.
int32_t startPayload(EnvelopeInfo* env, int32_t consumed) noexcept {
  const bool layered = env->usage == ACTION_ENCRYPT || env->usage == ACTION_COMPRESS;
  // Decrypted bytes can't wait in the buffer for more raw ones: the inner header must arrive
  // in one piece, so decryption waits until it can.
  if (layered && !isPartialPayload(env) && env->payloadSize != ENV_SIZE_UNKNOWN &&
      (env->usage == ACTION_ENCRYPT || !hasDataFlag(env, ENV_DATA_NO_LENGTH))) {
    const int32_t wanted =
        env->payloadSize < INNER_HEADER_WAIT ? env->payloadSize : INNER_HEADER_WAIT;
    if (env->bufPos - consumed < wanted) return QUIL_ERROR_UNDERFLOW;
  }
  const int32_t savedFlags = envDataFlags(env);
  if (isPartialPayload(env)) setDataFlag(env, ENV_DATA_PGP_PARTIAL);
  Stream stream;
  sMemConnect(&stream, env->buffer, env->bufPos);
  int32_t status = sseek(&stream, consumed);
  const SyncDeenvelopeDataFunction sync = env->syncDeenvelopeDataFunction.get();
  if (statusOK(status)) status = sync != nullptr ? sync(env, &stream) : QUIL_ERROR_INTERNAL;
  (void)sMemDisconnect(&stream);
  // The partial flag is the data layer's to clear; everything else is as it was.
  const int32_t reached = envDataFlags(env) & (ENV_DATA_END_OF_CONTENT | ENV_DATA_PGP_PARTIAL);
  env->dataFlags.set((savedFlags & ~(ENV_DATA_END_OF_CONTENT | ENV_DATA_PGP_PARTIAL)) | reached);
  if (statusError(status)) {
    return retExtFn(status, &env->errorInfo,
                    "Couldn't synchronise envelope state prior to data payload processing");
  }
  if (checkActions(env) != TRUE_WORD) return QUIL_ERROR_INTERNAL;
  if (layered) {
    env->innerHeaderPending = 1;
    env->pgpDeenvState = PGP_DENV_INNER_HEADER;
  } else {
    env->pgpDeenvState = PGP_DENV_DONE;
  }
  return QUIL_OK;
}

// The header of the packet inside the layer, from peeked bytes: the literal header's size in
// *skip, or 0 with the content type set for nested content.
int32_t parseInnerHeader(EnvelopeInfo* env, const uint8_t* data, int32_t length,
                         int32_t* skip) noexcept {
  *skip = 0;
  Stream stream;
  sMemConnect(&stream, data, length);
  PgpPacketHeader header;
  int32_t status = pgpReadPacketHeaderInfo(env, &stream, &header);
  int32_t nameLength = 0;
  if (statusOK(status) && header.type == PGP_PACKET_DATA && !header.isPartial) {
    (void)sgetc(&stream);
    nameLength = sgetc(&stream);
    if (statusError(nameLength)) status = nameLength;
  }
  const int32_t headerLength = stell(&stream);
  (void)sMemDisconnect(&stream);
  if (statusError(status)) return status;
  if (header.isPartial) {
    // Its chunk lengths would stay in the data: it comes out whole, as nested content.
    env->contentType = 7;
    return QUIL_OK;
  }
  if (header.type == PGP_PACKET_DATA) {
    env->contentType = 1;
    *skip = headerLength + nameLength + 4;
    return *skip <= MAX_INNER_HEADER_SKIP ? QUIL_OK : QUIL_ERROR_BADDATA;
  }
  const int32_t contentType = pgpContentTypeOf(header.type);
  if (contentType == 0) return QUIL_ERROR_BADDATA;
  env->contentType = contentType;
  return QUIL_OK;
}

int32_t innerHeaderError(EnvelopeInfo* env, int32_t status) noexcept {
  if (hasDataFlag(env, ENV_DATA_PGP_MDC) && status == QUIL_ERROR_BADDATA) {
    // Protected data that decrypts to no packet was changed: the same verdict the MDC would
    // give, so that a changed header says no more than changed data does.
    registerCryptoFailure();
    return retExtFn(QUIL_ERROR_SIGNATURE, &env->errorInfo,
                    "Invalid PGP encapsulated content header in integrity-protected data");
  }
  if (env->usage == ACTION_COMPRESS && env->zStream.msg != nullptr) {
    return retExtFn(status, &env->errorInfo, "Invalid zlib compressed content: %.94s",
                    env->zStream.msg);
  }
  return retExtFn(status, &env->errorInfo, "Invalid PGP encapsulated content header");
}

int32_t processInnerHeader(EnvelopeInfo* env) noexcept {
  if (isPartialPayload(env) && env->usage == ACTION_ENCRYPT) {
    // The inner packet's own framing can't be stripped here: it comes out whole.
    env->contentType = 7;
    env->innerHeaderPending = 0;
    env->pgpDeenvState = PGP_DENV_DONE;
    return QUIL_OK;
  }
  const CopyFromEnvelopeFunction copyFrom = env->copyFromEnvelopeFunction.get();
  if (copyFrom == nullptr) return QUIL_ERROR_INTERNAL;
  if (env->innerHeaderPending > 0) {
    uint8_t peek[INNER_PEEK_SIZE];
    int32_t peeked = 0;
    int32_t status = copyFrom(env, peek, INNER_PEEK_SIZE, &peeked, COPYFROM_FLAG_PEEK);
    if (statusError(status)) return innerHeaderError(env, status);
    if (peeked < INNER_PEEK_SIZE && !hasDataFlag(env, ENV_DATA_END_OF_CONTENT)) {
      return QUIL_ERROR_UNDERFLOW;
    }
    int32_t skip = 0;
    status = parseInnerHeader(env, peek, peeked, &skip);
    if (status == QUIL_ERROR_UNDERFLOW) {
      if (!hasDataFlag(env, ENV_DATA_END_OF_CONTENT)) return status;
      status = QUIL_ERROR_BADDATA;
    }
    if (statusError(status)) return innerHeaderError(env, status);
    env->innerHeaderPending = 0;
    env->innerHeaderSkip = skip;
  }
  for (int32_t i = 0; env->innerHeaderSkip > 0; i++) {
    if (i >= FAILSAFE_ITERATIONS_SMALL) return QUIL_ERROR_INTERNAL;
    uint8_t discard[MAX_INNER_HEADER_SKIP];
    int32_t popped = 0;
    const int32_t status = copyFrom(env, discard, env->innerHeaderSkip, &popped, 0);
    platform::wipeMemory(discard, sizeof(discard));
    if (statusError(status)) return innerHeaderError(env, status);
    if (popped <= 0) {
      if (!hasDataFlag(env, ENV_DATA_END_OF_CONTENT)) return QUIL_ERROR_UNDERFLOW;
      return innerHeaderError(env, QUIL_ERROR_BADDATA);
    }
    env->innerHeaderSkip -= popped;
  }
  env->pgpDeenvState = PGP_DENV_DONE;
  return QUIL_OK;
}

int32_t runPreamble(EnvelopeInfo* env, int32_t* consumed) noexcept {
  int32_t status;
  if (env->pgpDeenvState == PGP_DENV_FIRST || env->pgpDeenvState == PGP_DENV_KEYPACKETS) {
    status = readPackets(env, consumed);
    if (statusError(status)) return status;
  }
  if (env->pgpDeenvState == PGP_DENV_ENCRYPTED || env->pgpDeenvState == PGP_DENV_ENCRYPTED_MDC) {
    status = startDecryption(env, consumed);
    if (statusError(status)) return status;
  }
  if (env->pgpDeenvState == PGP_DENV_PAYLOAD) {
    status = startPayload(env, *consumed);
    if (statusError(status)) return status;
    // The buffer now holds payload, not header.
    *consumed = 0;
  }
  if (env->pgpDeenvState == PGP_DENV_INNER_HEADER) {
    status = processInnerHeader(env);
    if (statusError(status)) return status;
  }
  return env->pgpDeenvState == PGP_DENV_DONE ? QUIL_OK : QUIL_ERROR_INTERNAL;
}

}  // namespace

int32_t pgpProcessPreamble(EnvelopeInfo* env) noexcept {
  if (env->format != QUIL_FORMAT_PGP || !isDeenvelope(env)) return QUIL_ERROR_INTERNAL;
  int32_t consumed = 0;
  const int32_t status = runPreamble(env, &consumed);
  // A payload step that failed after taking the buffer over leaves less than was read: there is
  // no header left to drop.
  if (consumed > env->bufPos) return statusError(status) ? status : QUIL_ERROR_INTERNAL;
  consumeHeaderBytes(env, consumed);
  return status;
}

int32_t initPGPDeenveloping(EnvelopeInfo* env) noexcept {
  env->checkAlgoFunction.set(pgpCheckAlgo);
  env->processPreambleFunction.set(pgpProcessPreamble);
  env->processPostambleFunction.set(pgpProcessPostamble);
  env->processExtraDataFunction.set(pgpProcessExtraData);
  setDataFlag(env, ENV_DATA_NO_SEGMENTS);
  env->pgpDeenvState = PGP_DENV_FIRST;
  return QUIL_OK;
}

}  // namespace qv
