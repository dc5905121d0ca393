// The OpenPGP header in front of the payload: a resumable state machine over envState that
// completes the actions, writes the first packet, the session-key packets, the encrypted-data
// packet with its IV prefix, and feeds the literal-data header through the data layer.
#include <cstring>

#include "encodings/algoid.h"
#include "encodings/encodings.h"
#include "envelopes/cms_env.h"
#include "envelopes/env_res.h"
#include "envelopes/pgp_env.h"
#include "mechanisms/mechanism.h"
#include "streams/stream.h"

namespace qv {
namespace {

// Everything in front of the payload is written in steps that can be resumed. pgpEmitPreamble runs
// them in order with env->envState as its bookmark: completeActions settles contexts and sizes,
// writeFirstPacket picks the route by usage, and encryption adds the session-key packets and the
// encrypted-data header. A step that lacks buffer space returns QUIL_ERROR_OVERFLOW with the state
// kept, so a later call goes on from there. Outer headers are written raw into env->buffer, while
// an inner literal header goes through copyToEnvelopeFunction and is processed like the payload
// behind it.
enum PgpHeaderState : int32_t {
  PGPSTATE_START = 0,
  PGPSTATE_FIRST_PACKET = 1,
  PGPSTATE_KEYEXCHANGE = 2,
  PGPSTATE_ENCR_HEADER = 3,
  PGPSTATE_LITERAL_HEADER = 4,
  PGPSTATE_HEADER_DONE = 7
};

// Bounds the size of a single key exchange or signature packet, and caps the space
// emitKeyExchangePackets offers for one.
constexpr int32_t MAX_KEYEX_SPACE = 16383;
// More than a literal header can take, which is a tag, up to five length bytes and six body bytes,
// 12 in all.
constexpr int32_t MIN_LITERAL_SPACE = 21;

int32_t getNumeric(int32_t object, int32_t attribute, int32_t* value) noexcept {
  *value = 0;
  return krnlSendMessage(object, internalMessage(MSG_GET_ATTRIBUTE), value, attribute);
}

// The OpenPGP ID of a context's algorithm: hashes and AES by their size, the rest by algorithm.
int32_t pgpAlgoOf(int32_t iContext, int32_t* pgpAlgo) noexcept {
  int32_t algorithm = 0, size = 0;
  int32_t status = getNumeric(iContext, QUIL_ATTR_CTX_ALGO, &algorithm);
  if (statusError(status)) return status;
  if (algorithm >= 200 && algorithm <= 299) {
    status = getNumeric(iContext, QUIL_ATTR_CTX_BLOCKSIZE, &size);
  } else if (algorithm == QUIL_ALGO_AES) {
    status = getNumeric(iContext, QUIL_ATTR_CTX_KEYSIZE, &size);
  }
  if (statusError(status)) return status;
  // The exact size is tried first. An algorithm whose ID doesn't depend on size can then still be
  // found by the second lookup with size 0.
  if (statusOK(quilvaneToPgpAlgo(algorithm, size, pgpAlgo))) return QUIL_OK;
  return quilvaneToPgpAlgo(algorithm, 0, pgpAlgo);
}

// The size of a new-format length field as pgpWriteLength writes it.
int32_t lengthFieldSize(int32_t length) noexcept {
  // A length of 191 takes one byte, 192 to 8383 take two and 8384 takes five. emitEncryptedHeader
  // relies on this agreeing with the bytes really written.
  return length < 192 ? 1 : length <= 8383 ? 2 : 5;
}

// The literal packet around the payload: its tag, length field and body.
int64_t literalPacketSize(const EnvelopeInfo* env) noexcept {
  // A payload of 1000 gives a body of 1006, which needs two length bytes, so the packet is 1 + 2 +
  // 1006 = 1009 bytes.
  const int32_t body = env->payloadSize + PGP_LITERAL_HEADER_SIZE;
  return 1 + lengthFieldSize(body) + int64_t{body};
}

// Appends bytes as they are, with no hashing or encryption. Nothing is written when they don't
// fit, and segmentDataEnd follows bufPos so the header counts as finished output.
int32_t writeRaw(EnvelopeInfo* env, const uint8_t* data, int32_t length) noexcept {
  if (length < 0 || env->bufSize - env->bufPos < length) return QUIL_ERROR_OVERFLOW;
  std::memcpy(env->buffer + env->bufPos, data, static_cast<size_t>(length));
  env->bufPos += length;
  env->segmentDataEnd = env->bufPos;
  return QUIL_OK;
}

// The literal packet header and body start: 'b', no name, no date.
int32_t literalHeader(const EnvelopeInfo* env, uint8_t* header, int32_t maxLength) noexcept {
  static constexpr uint8_t kLiteralBody[PGP_LITERAL_HEADER_SIZE] = {0x62, 0, 0, 0, 0, 0};
  Stream stream;
  sMemOpen(&stream, header, maxLength);
  // The length counts the payload that is pushed later, so payloadSize has to be final by now: 100
  // bytes of payload are announced as 106.
  int32_t status =
      pgpWritePacketHeader(&stream, PGP_PACKET_DATA, env->payloadSize + PGP_LITERAL_HEADER_SIZE);
  if (statusOK(status)) status = swrite(&stream, kLiteralBody, sizeof(kLiteralBody));
  const int32_t length = stell(&stream);
  (void)sMemDisconnect(&stream);
  return statusOK(status) ? length : status;
}

ActionList* contentAction(const EnvelopeInfo* env) noexcept {
  return findAction(env, ACTION_ENCRYPT);
}

// Settles the content key first, then measures the packets that will carry it, and adds the MDC
// hash last. The sizes are kept in encodedSize, where emitKeyExchangePackets compares them with
// the free space.
int32_t preEnvelopeEncrypt(EnvelopeInfo* env) noexcept {
  int32_t status;
  const bool hasRecipients = env->preActionList.get() != nullptr;
  // With recipients and no content context, a fresh session key is generated for them to wrap.
  // Without recipients the context must be there already, made from a password, and its absence is
  // an internal error.
  if (hasRecipients && contentAction(env) == nullptr) {
    int32_t iContext = -1;
    status = createEnvelopeContext(env, env->defaultAlgo, &iContext);
    int32_t mode = QUIL_MODE_CFB;
    if (statusOK(status)) {
      status =
          krnlSendMessage(iContext, internalMessage(MSG_SET_ATTRIBUTE), &mode, QUIL_ATTR_CTX_MODE);
    }
    if (statusOK(status)) status = krnlSendNotifier(iContext, internalMessage(MSG_CTX_GEN_KEY));
    if (statusOK(status)) status = addAction(env, ACTION_ENCRYPT, iContext);
    // addAction is the last step that can fail, so on an error the context still belongs to this
    // function and is released.
    if (statusError(status)) {
      releaseObject(iContext);
      return status;
    }
  }
  ActionList* content = contentAction(env);
  if (content == nullptr || sanityCheckActionList(content) != TRUE_WORD) {
    return QUIL_ERROR_INTERNAL;
  }
  int32_t iContent = content->iActionContext;
  status = krnlSendMessage(env->objectHandle, internalMessage(MSG_SET_DEPENDENT), &iContent,
                           SETDEP_OPTION_INCREF);
  if (statusError(status)) return status;
  ActionList* action = env->preActionList.get();
  int32_t i = 0;
  for (; action != nullptr && i <= MAX_ACTIONS; i++) {
    if (sanityCheckActionList(action) != TRUE_WORD || action->type != ACTION_KEYEXCHANGE_PKC) {
      return QUIL_ERROR_INTERNAL;
    }
    // Ties the recipient to the key it will wrap. The content action now has a controller, so it
    // no longer needs to be marked as lacking one when completeActions checks the list.
    action->associatedAction.set(content);
    changeCheckedBits(&content->flags, 0, ACTION_FLAG_NEEDS_CONTROLLER);
    int32_t length = 0;
    // With no output buffer the export only reports its length; the packet itself is made in
    // emitKeyExchangePackets.
    status = iQuilExportKey(nullptr, 0, &length, QUIL_FORMAT_PGP, content->iActionContext,
                            action->iActionContext);
    if (statusError(status)) return status;
    if (length < 1 || length > MAX_KEYEX_SPACE) return QUIL_ERROR_INTERNAL;
    action->encodedSize = length;
    action = action->next.get();
  }
  // Tells a walk stopped by the limit from one that reached the end of the list.
  if (i > MAX_ACTIONS) return QUIL_ERROR_INTERNAL;
  if (!hasRecipients) {
    // A password: the content key itself goes out as the password packet.
    int32_t length = 0;
    status =
        iQuilExportKey(nullptr, 0, &length, QUIL_FORMAT_PGP, QUIL_UNUSED, content->iActionContext);
    if (statusError(status)) return status;
    if (length < 1 || length > MAX_KEYEX_SPACE) return QUIL_ERROR_INTERNAL;
    content->encodedSize = length;
  }

  // Integrity protection always: a SHA-1 over the plaintext becomes the MDC packet, which
  // travels inside the encrypted data.
  setEnvFlag(env, ENV_FLAG_AUTHENC);
  int32_t iHash = -1;
  status = createEnvelopeContext(env, QUIL_ALGO_SHA1, &iHash);
  if (statusOK(status)) status = addAction(env, ACTION_HASH, iHash);
  if (statusError(status)) {
    releaseObject(iHash);
    return status;
  }
  // Set before any header goes through the data layer, because the MDC also covers the literal
  // packet's header. The signing path turns it on only after that header.
  setDataFlag(env, ENV_DATA_HASH_PLAINTEXT);
  return QUIL_OK;
}

// Only measures the signature packet: the signature itself can't be made before the payload has
// been hashed. An envelope without a signing action is reported as not initialised.
int32_t preEnvelopeSign(EnvelopeInfo* env) noexcept {
  ActionList* sign = env->postActionList.get();
  if (sign == nullptr) return QUIL_ERROR_NOTINITED;
  const ActionList* hash = sign->associatedAction.get();
  if (sanityCheckActionList(sign) != TRUE_WORD || hash == nullptr) return QUIL_ERROR_INTERNAL;
  const SigParams sigParams{FALSE_WORD, -1, -1, 0, nullptr, 0, -1};
  int32_t length = 0;
  const int32_t status = iQuilCreateSignature(
      nullptr, 0, &length, QUIL_FORMAT_PGP, sign->iActionContext, hash->iActionContext, &sigParams);
  if (statusError(status)) return status;
  if (length < 1 || length > MAX_KEYEX_SPACE) return QUIL_ERROR_INTERNAL;
  sign->encodedSize = length;
  return QUIL_OK;
}

int32_t completeActions(EnvelopeInfo* env) noexcept {
  if (env->contentType == 0) env->contentType = 1;
  // The packet lengths are written ahead of the data, so the payload's size must be known before
  // the first header goes out.
  if (env->payloadSize == ENV_SIZE_UNKNOWN) return QUIL_ERROR_INTERNAL;
  // Starts as the payload alone; emitLiteralHeader adds its own bytes when the header passes
  // through the data layer.
  env->segmentSize = env->payloadSize;
  int32_t status;
  if (env->usage == ACTION_ENCRYPT) {
    status = preEnvelopeEncrypt(env);
    if (statusError(status)) {
      return retExtFn(status, &env->errorInfo,
                      "Couldn't perform final %s initialisation prior to enveloping data",
                      "encryption");
    }
  } else if (env->usage == ACTION_SIGN) {
    status = preEnvelopeSign(env);
    if (statusError(status)) {
      return retExtFn(status, &env->errorInfo,
                      "Couldn't perform final %s initialisation prior to enveloping data",
                      "signing");
    }
  }
  // Comes after the steps above because they still add actions and link them to each other.
  status = deleteUnusedActions(env);
  if (statusError(status)) return status;
  return checkActions(env) == TRUE_WORD ? QUIL_OK : QUIL_ERROR_INTERNAL;
}

int32_t writeOnePassPacket(EnvelopeInfo* env) noexcept {
  const ActionList* sign = env->postActionList.get();
  if (sign == nullptr || sign->associatedAction.get() == nullptr) return QUIL_ERROR_INTERNAL;
  int32_t hashAlgo = 0, signAlgo = 0;
  int32_t status = pgpAlgoOf(sign->associatedAction.get()->iActionContext, &hashAlgo);
  if (statusOK(status)) status = pgpAlgoOf(sign->iActionContext, &signAlgo);
  if (statusError(status)) return status;
  // The bytes are the new-format tag 0xC4, the length 13, version 3, signature type 0 for a binary
  // document, and the hash and signature algorithm IDs. The rest is zero until filled in below.
  uint8_t packet[2 + PGP_ONEPASS_SIZE] = {
      0xC0 | PGP_PACKET_SIGNATURE_ONEPASS, PGP_ONEPASS_SIZE, 3, 0, static_cast<uint8_t>(hashAlgo),
      static_cast<uint8_t>(signAlgo)};
  MessageData msgData;
  // The key ID takes bytes 6 to 13. With the closing byte at 14 the packet is 15 bytes long, the 2
  // + 13 of the array.
  setMessageData(&msgData, packet + 6, 8);
  status = krnlSendMessage(sign->iActionContext, internalMessage(MSG_GET_ATTRIBUTE_STRING),
                           &msgData, QUIL_IATTR_KEYID_OPENPGP);
  if (statusError(status)) return status;
  packet[14] = 1;  // nothing nested inside it: the literal data follows
  return writeRaw(env, packet, sizeof(packet));
}

// Each route sets envState before its last write, so a failed write would leave the state too far
// on; pgpEmitPreamble puts it back.
int32_t writeFirstPacket(EnvelopeInfo* env) noexcept {
  uint8_t header[16];
  switch (env->usage) {
    case ACTION_NONE: {
      const int32_t length = literalHeader(env, header, sizeof(header));
      if (statusError(length)) return length;
      env->envState = PGPSTATE_HEADER_DONE;
      return writeRaw(env, header, length);
    }
    case ACTION_COMPRESS: {
      static constexpr uint8_t kCompressed[] = {PGP_CTB_COMPRESSED_INDEF, 2};  // ZLIB
      // Plain data needs a literal packet inside the compressed one, while nested content already
      // starts with a packet of its own.
      env->envState = env->contentType == 1 ? PGPSTATE_LITERAL_HEADER : PGPSTATE_HEADER_DONE;
      return writeRaw(env, kCompressed, sizeof(kCompressed));
    }
    case ACTION_SIGN:
      // A detached signature's data travels elsewhere, so nothing is written in front.
      if (hasEnvFlag(env, ENV_FLAG_DETACHED_SIG)) {
        env->envState = PGPSTATE_HEADER_DONE;
        return QUIL_OK;
      }
      env->envState = env->contentType == 1 ? PGPSTATE_LITERAL_HEADER : PGPSTATE_HEADER_DONE;
      return writeOnePassPacket(env);
    case ACTION_ENCRYPT: {
      ActionList* content = contentAction(env);
      if (content == nullptr) return QUIL_ERROR_INTERNAL;
      const int32_t status =
          initEnvelopeEncryption(env, content->iActionContext, 0, 0, nullptr, 0, FALSE_WORD);
      if (statusError(status)) return status;
      ActionList* first = findPreAction(env, ACTION_KEYEXCHANGE_PKC);
      // lastAction is the cursor for emitKeyExchangePackets: it starts at the first recipient or,
      // for a password, at the content action itself.
      env->lastAction.set(first != nullptr ? first : content);
      env->envState = PGPSTATE_KEYEXCHANGE;
      return QUIL_OK;
    }
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

int32_t emitKeyExchangePackets(EnvelopeInfo* env) noexcept {
  const ActionList* content = contentAction(env);
  if (content == nullptr) return QUIL_ERROR_INTERNAL;
  ActionList* action = env->lastAction.get();
  for (int32_t i = 0; action != nullptr; i++) {
    if (i > MAX_ACTIONS || sanityCheckActionList(action) != TRUE_WORD) return QUIL_ERROR_INTERNAL;
    const int32_t space = envFreeSpace(env, MAX_KEYEX_SPACE);
    // Asks for 127 bytes more than the measured size. On overflow the cursor stays on this action,
    // so the packets already written are not sent twice.
    if (space <= action->encodedSize + 127) {
      env->lastAction.set(action);
      return QUIL_ERROR_OVERFLOW;
    }
    const bool isPkc = action->type == ACTION_KEYEXCHANGE_PKC;
    int32_t length = 0;
    // A recipient's key wraps the content key; for a password the content context itself is the
    // exporting key and there is no key to wrap.
    const int32_t status =
        iQuilExportKey(env->buffer + env->bufPos, space, &length, QUIL_FORMAT_PGP,
                       isPkc ? content->iActionContext : QUIL_UNUSED, action->iActionContext);
    if (statusError(status)) return status;
    if (length < 1 || length > space) return QUIL_ERROR_INTERNAL;
    env->bufPos += length;
    env->segmentDataEnd = env->bufPos;
    // The content action writes only its own password packet.
    action = isPkc ? action->next.get() : nullptr;
    // Saved after each packet, so a later overflow resumes at the next one.
    env->lastAction.set(action);
  }
  return QUIL_OK;
}

int32_t emitEncryptedHeader(EnvelopeInfo* env) noexcept {
  const ActionList* mdc = findAction(env, ACTION_HASH);
  if (mdc == nullptr || env->iContentContext < 0) return QUIL_ERROR_INTERNAL;
  int32_t ivSize = 0;
  int32_t status = getNumeric(env->iContentContext, QUIL_ATTR_CTX_IVSIZE, &ivSize);
  if (statusError(status)) return status;
  if (ivSize < 8 || ivSize > 16) return QUIL_ERROR_INTERNAL;
  // Space is checked before pgpProcessIV, which works on the cipher and the hash: a retry after an
  // overflow must not run it a second time. The 16 spare bytes cover the packet header of up to
  // six bytes, the version byte and the two extra prefix bytes.
  if (envFreeSpace(env, 256) <= ivSize + 16) return QUIL_ERROR_OVERFLOW;
  const int64_t inner = env->contentType == 1 ? literalPacketSize(env) : int64_t{env->payloadSize};
  // For a 16-byte IV and 1000 bytes of plain data, inner is 1009 and the length is 16 + 2 + 1 +
  // 1009 + 22 = 1050. The sum is kept in 64 bits so that the limit below can be tested.
  const int64_t length = ivSize + 2 + 1 + inner + PGP_MDC_PACKET_SIZE;
  if (length > MAX_INTLENGTH) return QUIL_ERROR_OVERFLOW;
  uint8_t header[8 + 32];
  Stream stream;
  sMemOpen(&stream, header, sizeof(header));
  status = pgpWritePacketHeader(&stream, PGP_PACKET_ENCR_MDC, static_cast<int32_t>(length));
  // The version byte stands in front of the encrypted part, so it is written in the clear and
  // stays out of the MDC.
  if (statusOK(status)) status = sputc(&stream, 1);
  int32_t headerLength = stell(&stream);
  (void)sMemDisconnect(&stream);
  if (statusError(status)) return status;
  uint8_t* prefix = header + headerLength;
  // The prefix is one IV's worth of bytes and two more. The hash context goes along because the
  // MDC covers this prefix, which never passes through the data layer.
  status = pgpProcessIV(env->iContentContext, prefix, ivSize + 2, ivSize, mdc->iActionContext,
                        TRUE_WORD);
  if (statusError(status)) return status;
  headerLength += ivSize + 2;
  return writeRaw(env, header, headerLength);
}

int32_t emitLiteralHeader(EnvelopeInfo* env) noexcept {
  if (envFreeSpace(env, 256) < MIN_LITERAL_SPACE) return QUIL_ERROR_OVERFLOW;
  uint8_t header[16];
  const int32_t length = literalHeader(env, header, sizeof(header));
  if (statusError(length)) return length;
  // Raised before the copy, since the header uses up segment space meant for the payload: 100
  // bytes of data with an 8-byte header make 108.
  env->segmentSize += length;
  const CopyToEnvelopeFunction copyTo = env->copyToEnvelopeFunction.get();
  if (copyTo == nullptr) return QUIL_ERROR_INTERNAL;
  const int32_t taken = copyTo(env, header, length);
  if (statusError(taken)) return taken;
  // Space was checked above, so a partly taken header is an internal error; there is no state from
  // which its rest could be sent.
  if (taken != length) return QUIL_ERROR_INTERNAL;
  // The signature covers the data, not the packet around it.
  if (env->usage == ACTION_SIGN) setDataFlag(env, ENV_DATA_HASH_PLAINTEXT);
  return QUIL_OK;
}

}  // namespace

int32_t pgpEmitPreamble(EnvelopeInfo* env) noexcept {
  if (env->format != QUIL_FORMAT_PGP || isDeenvelope(env) || env->auxBuffer != nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  int32_t status;
  // The steps are separate tests and not alternatives: a step that completes falls through to the
  // next, so one call gets as far as the buffer allows.
  if (env->envState == PGPSTATE_START) {
    status = completeActions(env);
    if (statusError(status)) return status;
    env->envState = PGPSTATE_FIRST_PACKET;
  }
  if (env->envState == PGPSTATE_FIRST_PACKET) {
    status = writeFirstPacket(env);
    if (statusError(status)) {
      // writeFirstPacket may have moved the state on already, and the retry has to write the same
      // packet again.
      env->envState = PGPSTATE_FIRST_PACKET;
      if (status == QUIL_ERROR_OVERFLOW) return status;
      return retExtFn(status, &env->errorInfo, "Couldn't create envelope header");
    }
    setDataFlag(env, ENV_DATA_SEGMENT_COMPLETE);
    // A mask of all ones rounds nothing off, as no cipher block has to be filled. The encrypting
    // route sets it further down, once its header is out.
    if (env->usage != ACTION_ENCRYPT) env->blockSizeMask = -1;
  }
  if (env->envState == PGPSTATE_KEYEXCHANGE) {
    status = emitKeyExchangePackets(env);
    // A full buffer is a normal pause and not a failure, so it is returned without an error text.
    if (status == QUIL_ERROR_OVERFLOW) return status;
    if (statusError(status)) {
      return retExtFn(status, &env->errorInfo,
                      "Couldn't emit key exchange actions to envelope header");
    }
    env->envState = PGPSTATE_ENCR_HEADER;
  }
  if (env->envState == PGPSTATE_ENCR_HEADER) {
    status = emitEncryptedHeader(env);
    if (status == QUIL_ERROR_OVERFLOW) return status;
    if (statusError(status)) {
      return retExtFn(status, &env->errorInfo,
                      "Couldn't emit encrypted content header to envelope header");
    }
    // OpenPGP CFB runs as a stream: no padding, no held-back tail.
    env->blockSize = 1;
    env->blockSizeMask = -1;
    setDataFlag(env, ENV_DATA_SEGMENT_COMPLETE);
    // Nested content brings its own packet and skips the literal header, which matches the choice
    // of inner size in emitEncryptedHeader.
    env->envState = env->contentType == 1 ? PGPSTATE_LITERAL_HEADER : PGPSTATE_HEADER_DONE;
  }
  if (env->envState == PGPSTATE_LITERAL_HEADER) {
    status = emitLiteralHeader(env);
    if (status == QUIL_ERROR_OVERFLOW) return status;
    if (statusError(status)) {
      return retExtFn(status, &env->errorInfo, "Couldn't emit data header into envelope header");
    }
    env->envState = PGPSTATE_HEADER_DONE;
  }
  // Catches an envState that none of the steps above knows, such as 5 or 6.
  if (env->envState != PGPSTATE_HEADER_DONE) return QUIL_ERROR_INTERNAL;
  // Plain data was wrapped in a literal packet above; other content has to begin with a packet of
  // its own, which the first push is checked for.
  if (env->contentType != 1) pgpUseNestedContentCheck(env);
  return QUIL_OK;
}

}  // namespace qv
