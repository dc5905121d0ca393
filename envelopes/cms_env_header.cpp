// The CMS header in front of the payload: a resumable state machine over envState that
// completes the actions, writes the outer header, the key-exchange records and the
// encrypted-content header, stopping with OVERFLOW whenever the buffer is full.
#include "encodings/algoid.h"
#include "encodings/asn1.h"
#include "envelopes/cms_env.h"
#include "mechanisms/mechanism.h"
#include "streams/stream.h"

namespace qv {
namespace {

// Writes everything that precedes the payload when a CMS envelope is created. cmsEmitPreamble runs
// the states in order within one call as far as the buffer allows: it completes the actions,
// writes the outer header, then for encryption or MACing with key exchange emits the recipient
// records and the content header. envState and lastAction hold the place between calls, and bufPos
// moves only past finished pieces, so a call after an overflow repeats nothing already written.
// Definite lengths in the outer header are computed before the records exist, so the later steps
// have to produce exactly the sizes announced there.
enum EnvHeaderState : int32_t {
  ENVSTATE_START = 0,
  ENVSTATE_OUTER_HEADER = 1,
  ENVSTATE_KEYEXCHANGE = 2,
  ENVSTATE_CONTENT_HEADER = 3,
  ENVSTATE_HEADER_DONE = 7
};

// The zlib compression AlgorithmIdentifier, 1.2.840.113549.1.9.16.3.8.
constexpr uint8_t kZlibAlgoId[] = {0x30, 0x0D, 0x06, 0x0B, 0x2A, 0x86, 0x48, 0x86, 0xF7,
                                   0x0D, 0x01, 0x09, 0x10, 0x03, 0x08};
// Opens a recipient set of unknown size; emitKeyExchangeActions closes it with one end-of-contents
// marker after the last record.
constexpr uint8_t kIndefSet[] = {0x31, 0x80};

// The size of a padded payload: a block cipher always adds 1..blockSize bytes.
int32_t getBlockedPayloadSize(int32_t payloadSize, int32_t blockSize, int32_t* size) noexcept {
  if (blockSize < 1 || blockSize > 32) return QUIL_ERROR_INTERNAL;
  // An unknown size stays unknown, and a block size of 1 needs no padding, so both pass through
  // unchanged.
  if (payloadSize == ENV_SIZE_UNKNOWN || blockSize == 1) {
    *size = payloadSize;
    return QUIL_OK;
  }
  // The division rounds down and one block is added, so a payload that already fills its blocks
  // gains a whole one. With 16-byte blocks, 100 bytes become (6 + 1) * 16 = 112, and 96 bytes
  // become 112 as well. The 64-bit arithmetic keeps sizes near the limit from wrapping before the
  // check.
  const int64_t blocked = (static_cast<int64_t>(payloadSize) / blockSize + 1) * blockSize;
  if (blocked < 8 || blocked > static_cast<int64_t>(payloadSize) + 32 || blocked > MAX_INTLENGTH) {
    return QUIL_ERROR_INTERNAL;
  }
  *size = static_cast<int32_t>(blocked);
  return QUIL_OK;
}

// The context whose AlgorithmIdentifier describes the content.
int32_t getActionContext(const EnvelopeInfo* env) noexcept {
  // Authenticated encryption is described by the generic secret, from which the encryption and MAC
  // keys come, not by the cipher. The result is either a context handle or an error code, so
  // callers have to test it before use.
  const ActionList* action =
      hasEnvFlag(env, ENV_FLAG_AUTHENC) && env->usage == ACTION_ENCRYPT
          ? findAction(env, ACTION_GENERIC_SECRET)
          : findAction(env, env->usage == ACTION_MAC ? ACTION_MAC : ACTION_ENCRYPT);
  return action == nullptr ? QUIL_ERROR_INTERNAL : action->iActionContext;
}

// The RFC's version for the recipients present: 3 with a password/KEK record, 2 with the own
// key-identifier records, else 0.
int32_t envelopedDataVersion(const EnvelopeInfo* env) noexcept {
  // The password or KEK test comes first, so a mix of recipient types gets version 3.
  if (findPreAction(env, ACTION_KEYEXCHANGE) != nullptr) return 3;
  if (env->format == QUIL_FORMAT_QUILVANE && findPreAction(env, ACTION_KEYEXCHANGE_PKC) != nullptr) {
    return 2;
  }
  return 0;
}

// The outer ContentInfo and the version of an encrypted usage.
int32_t writeEncryptionHeader(Stream* stream, int32_t contentType, int32_t payloadSize,
                              int32_t headerSize, int32_t version) noexcept {
  int32_t length = QUIL_UNUSED;
  // One unknown part makes the whole length unknown, and QUIL_UNUSED then selects the indefinite
  // form.
  if (payloadSize != ENV_SIZE_UNKNOWN && headerSize != ENV_SIZE_UNKNOWN) {
    // The 3 is the encoded version INTEGER written below: tag, length and one value byte. A
    // payload of 112 with a header size of 60 gives 112 + 60 + 3 = 175.
    const int64_t total = static_cast<int64_t>(payloadSize) + headerSize + 3;
    if (total > MAX_INTLENGTH) return QUIL_ERROR_INTERNAL;
    length = static_cast<int32_t>(total);
  }
  const int32_t status = writeCMSheader(stream, cmsContentOid(contentType),
                                        cmsContentOidLength(contentType), length, FALSE_WORD);
  return statusOK(status) ? writeShortInteger(stream, version, TAG_DEFAULT) : status;
}

int32_t macValueSize(int32_t iMac, int32_t* size) noexcept {
  *size = 0;
  const int32_t status =
      krnlSendMessage(iMac, internalMessage(MSG_GET_ATTRIBUTE), size, QUIL_ATTR_CTX_BLOCKSIZE);
  if (statusError(status)) return status;
  // The range is the one readMacValue accepts when the envelope is opened, so a MAC outside it is
  // refused before anything is written.
  return (*size >= 16 && *size <= 64) ? QUIL_OK : QUIL_ERROR_INTERNAL;
}

// An identifier encoded into one of the generic secret's parameter attributes.
int32_t setAlgoParams(int32_t iSecret, int32_t iContext, int32_t attribute) noexcept {
  uint8_t encoded[128];
  Stream stream;
  sMemOpen(&stream, encoded, sizeof(encoded));
  // Only the encryption parameters use the first writer; any other attribute gets the plain
  // context identifier. A result that doesn't fit the 128 bytes comes back as a stream error and
  // the attribute is not set.
  int32_t status = attribute == QUIL_IATTR_ENCPARAMS ? writeQuilContextAlgoID(&stream, iContext)
                                                      : writeContextAlgoID(&stream, iContext);
  const int32_t length = stell(&stream);
  (void)sMemDisconnect(&stream);
  if (statusError(status)) return status;
  MessageData msgData;
  setMessageData(&msgData, encoded, length);
  return krnlSendMessage(iSecret, internalMessage(MSG_SET_ATTRIBUTE_STRING), &msgData, attribute);
}

// Authenticated encryption: the generic secret carries how its keys were derived and what
// they are for, and its identifier becomes the content's.
int32_t setAuthEncParams(const EnvelopeInfo* env, int32_t iEncrypt, int32_t* contentHeaderSize,
                         int32_t blocked) noexcept {
  const ActionList* secret = findAction(env, ACTION_GENERIC_SECRET);
  const ActionList* mac = findAction(env, ACTION_MAC);
  if (secret == nullptr || mac == nullptr) return QUIL_ERROR_INTERNAL;
  int32_t status;
  // The KDF parameters are set only when the MAC algorithm differs from HMAC-SHA1; for that one
  // the attribute is left alone.
  if (env->defaultMAC != QUIL_ALGO_HMAC_SHA1) {
    // [0] { OCTET STRING (empty salt), INTEGER 1, the PRF's identifier }
    uint8_t encoded[64];
    Stream stream;
    sMemOpen(&stream, encoded, sizeof(encoded));
    const int32_t prfSize = sizeofAlgoID(env->defaultMAC);
    if (prfSize <= 0) return QUIL_ERROR_INTERNAL;
    // The content length is the sum of the three items in the comment above: 2 for the empty
    // string, 3 for the integer, then the identifier. With a 12-byte identifier that is 17.
    status = writeConstructed(&stream, 2 + 3 + prfSize, 0);
    static constexpr uint8_t kSaltAndCount[] = {0x04, 0x00, 0x02, 0x01, 0x01};
    if (statusOK(status)) status = swrite(&stream, kSaltAndCount, sizeof(kSaltAndCount));
    if (statusOK(status)) status = writeAlgoID(&stream, env->defaultMAC);
    const int32_t length = stell(&stream);
    (void)sMemDisconnect(&stream);
    if (statusError(status)) return status;
    MessageData msgData;
    setMessageData(&msgData, encoded, length);
    status = krnlSendMessage(secret->iActionContext, internalMessage(MSG_SET_ATTRIBUTE_STRING),
                             &msgData, QUIL_IATTR_KDFPARAMS);
    if (statusError(status)) return status;
  }
  // Both parameter attributes have to be set before the header is measured below, because the
  // secret's identifier carries them and would otherwise be measured too small.
  status = setAlgoParams(secret->iActionContext, iEncrypt, QUIL_IATTR_ENCPARAMS);
  if (statusOK(status)) status = setAlgoParams(secret->iActionContext, mac->iActionContext,
                                               QUIL_IATTR_MACPARAMS);
  if (statusError(status)) return status;
  *contentHeaderSize = sizeofCMSencrHeader(cmsContentOid(env->contentType),
                                           cmsContentOidLength(env->contentType), blocked,
                                           secret->iActionContext);
  return *contentHeaderSize > 0 ? QUIL_OK : QUIL_ERROR_INTERNAL;
}

int32_t writeEncryptedHeader(EnvelopeInfo* env, Stream* stream) noexcept {
  const ActionList* encrypt = findAction(env, ACTION_ENCRYPT);
  if (encrypt == nullptr) return QUIL_ERROR_INTERNAL;
  // Encryption is initialised first because the size calculations below depend on env->blockSize
  // and env->iContentContext.
  int32_t status =
      initEnvelopeEncryption(env, encrypt->iActionContext, 0, 0, nullptr, 0, FALSE_WORD);
  if (statusError(status)) return status;
  int32_t blocked = 0;
  status = getBlockedPayloadSize(env->payloadSize, env->blockSize, &blocked);
  if (statusError(status)) return status;
  const uint8_t* contentOid = cmsContentOid(env->contentType);
  const int32_t contentOidLength = cmsContentOidLength(env->contentType);
  const int32_t encrHeaderSize =
      sizeofCMSencrHeader(contentOid, contentOidLength, blocked, env->iContentContext);
  // A negative result is a real error code and is passed on; zero is no error code, yet no header
  // can be empty, so it becomes an internal error.
  if (encrHeaderSize <= 0) return encrHeaderSize < 0 ? encrHeaderSize : QUIL_ERROR_INTERNAL;

  // No pre-actions means no recipients. cmsEmitPreamble tests the same list afterwards and ends
  // the header there, so the content header has to be written here.
  if (env->preActionList.get() == nullptr) {
    // Encrypted data: the content header follows at once and ends the header.
    status = writeEncryptionHeader(stream, 6, blocked, encrHeaderSize, 0);
    if (statusOK(status)) {
      status = writeCMSencrHeader(stream, contentOid, contentOidLength, blocked,
                                  env->iContentContext);
    }
    return status;
  }
  const bool isAuthEnc = hasEnvFlag(env, ENV_FLAG_AUTHENC);
  int32_t contentHeaderSize = encrHeaderSize;
  if (isAuthEnc) {
    status = setAuthEncParams(env, encrypt->iActionContext, &contentHeaderSize, blocked);
    if (statusError(status)) return status;
  }
  // sizeofObject adds the SET's own tag and length: 200 bytes of records count as 1 + 2 + 200 =
  // 203. The content header is only counted at this point; emitContentHeader writes it after the
  // records.
  const int32_t recipientsSize = env->preActionSize == ENV_SIZE_UNKNOWN
                                     ? ENV_SIZE_UNKNOWN
                                     : sizeofObject(env->preActionSize) + contentHeaderSize;
  if (isAuthEnc) {
    // The MAC value follows the content.
    int32_t macSize = 0;
    const ActionList* mac = findAction(env, ACTION_MAC);
    if (mac == nullptr) return QUIL_ERROR_INTERNAL;
    status = macValueSize(mac->iActionContext, &macSize);
    if (statusError(status)) return status;
    // The MAC value is written long after this header, but a definite outer length must already
    // include it. A 32-byte MAC adds 34 bytes.
    const int32_t withMac =
        recipientsSize == ENV_SIZE_UNKNOWN ? ENV_SIZE_UNKNOWN : recipientsSize + sizeofObject(macSize);
    status = writeEncryptionHeader(stream, 9, blocked, withMac, 0);
  } else {
    status = writeEncryptionHeader(stream, 3, blocked, recipientsSize, envelopedDataVersion(env));
  }
  if (statusError(status)) return status;
  // Only the start of the SET goes out here; its records follow one by one from
  // emitKeyExchangeActions.
  return env->preActionSize == ENV_SIZE_UNKNOWN ? swrite(stream, kIndefSet, 2)
                                                : writeSet(stream, env->preActionSize);
}

// Authenticated data: definite only when the payload and every record size are known.
int32_t writeMacHeader(const EnvelopeInfo* env, Stream* stream) noexcept {
  const ActionList* mac = findAction(env, ACTION_MAC);
  if (mac == nullptr) return QUIL_ERROR_INTERNAL;
  int32_t length = QUIL_UNUSED;
  if (env->payloadSize != ENV_SIZE_UNKNOWN && env->preActionSize != ENV_SIZE_UNKNOWN) {
    int32_t macSize = 0;
    int32_t status = macValueSize(mac->iActionContext, &macSize);
    if (statusError(status)) return status;
    const int32_t algoSize = sizeofContextAlgoID(mac->iActionContext, 0, 0);
    const int32_t contentSize = sizeofContentHeader(env->contentType, env->payloadSize, true);
    if (algoSize <= 0 || contentSize <= 0) return QUIL_ERROR_INTERNAL;
    // The leading 64-bit constant makes the whole sum 64-bit. Records of 200, an identifier of 12,
    // content of 120 and a MAC of 32 give 3 + 203 + 12 + 120 + 34 = 372. The content size already
    // includes the payload.
    const int64_t total = int64_t{3} + sizeofObject(env->preActionSize) + algoSize + contentSize +
                          sizeofObject(macSize);
    if (total > MAX_INTLENGTH) return QUIL_ERROR_INTERNAL;
    length = static_cast<int32_t>(total);
  }
  int32_t status =
      writeCMSheader(stream, cmsContentOid(8), cmsContentOidLength(8), length, FALSE_WORD);
  if (statusOK(status)) status = writeShortInteger(stream, 0, TAG_DEFAULT);
  if (statusError(status)) return status;
  // The MAC's identifier and the inner content header, although counted in the length, are written
  // by emitContentHeader after the records.
  return env->preActionSize == ENV_SIZE_UNKNOWN ? swrite(stream, kIndefSet, 2)
                                                : writeSet(stream, env->preActionSize);
}

int32_t writeCompressedHeader(EnvelopeInfo* env, Stream* stream) noexcept {
  // The compressed size can't be known before the data has been compressed, so the declared size
  // is discarded and both headers below take the indefinite form.
  env->payloadSize = ENV_SIZE_UNKNOWN;
  int32_t status = writeCMSheader(stream, cmsContentOid(7), cmsContentOidLength(7), QUIL_UNUSED,
                                  FALSE_WORD);
  if (statusOK(status)) status = writeShortInteger(stream, 0, TAG_DEFAULT);
  if (statusOK(status)) status = swrite(stream, kZlibAlgoId, sizeof(kZlibAlgoId));
  if (statusOK(status)) {
    status = writeCMSheader(stream, cmsContentOid(env->contentType),
                            cmsContentOidLength(env->contentType), QUIL_UNUSED, TRUE_WORD);
  }
  return status;
}

// Chooses the writer by usage and lets it write directly into the free part of the envelope
// buffer.
int32_t writeOuterHeader(EnvelopeInfo* env) noexcept {
  Stream stream;
  sMemOpen(&stream, env->buffer + env->bufPos, env->bufSize - env->bufPos);
  int32_t status;
  switch (env->usage) {
    case ACTION_NONE:
      status = writeContentHeader(&stream, env->contentType, env->payloadSize);
      break;
    case ACTION_ENCRYPT:
      status = writeEncryptedHeader(env, &stream);
      break;
    case ACTION_COMPRESS:
      status = writeCompressedHeader(env, &stream);
      break;
    case ACTION_SIGN:
      status = writeSignedDataHeader(&stream, env);
      break;
    case ACTION_MAC:
      status = writeMacHeader(env, &stream);
      break;
    default:
      status = QUIL_ERROR_INTERNAL;
      break;
  }
  const int32_t length = stell(&stream);
  (void)sMemDisconnect(&stream);
  // On failure bufPos is unchanged, so whatever the writer left behind it doesn't count as output.
  if (statusError(status)) return status;
  env->bufPos += length;
  env->segmentDataEnd = env->bufPos;
  return QUIL_OK;
}

int32_t emitKeyExchangeActions(EnvelopeInfo* env) noexcept {
  const int32_t iContent = getActionContext(env);
  if (statusError(iContent)) return iContent;
  // Resumes at the first record not yet written: cmsEmitPreamble sets lastAction at the start, and
  // the loop moves it on after every export.
  ActionList* action = env->lastAction.get();
  for (int32_t i = 0; action != nullptr; i++) {
    if (i >= FAILSAFE_ITERATIONS_SMALL || sanityCheckActionList(action) != TRUE_WORD) {
      return QUIL_ERROR_INTERNAL;
    }
    // Records of unknown size get the most one may need.
    const int32_t needed = (action->encodedSize == ENV_SIZE_UNKNOWN) ? 4096 : action->encodedSize;
    const int32_t space = envFreeSpace(env, 16383);
    // The margin of 127 is demanded on top of the record's size. A 300-byte record needs at least
    // 428 free bytes, and one of unknown size at least 4224. Testing before the export means an
    // overflow never leaves half a record in the buffer.
    if (space <= needed + 127) {
      env->lastAction.set(action);
      return QUIL_ERROR_OVERFLOW;
    }
    // Only public-key records follow the envelope's own format; conventional key-exchange records
    // are exported in CMS form whatever the envelope uses.
    const bool isPkc = action->type == ACTION_KEYEXCHANGE_PKC;
    int32_t length = 0;
    const int32_t status =
        iQuilExportKey(env->buffer + env->bufPos, space, &length,
                       isPkc ? env->format : QUIL_FORMAT_CMS, iContent, action->iActionContext);
    if (statusError(status)) return status;
    // Checked before bufPos moves, so an impossible length can't push it beyond the buffer.
    if (length < 1 || length > space) return QUIL_ERROR_INTERNAL;
    env->bufPos += length;
    env->segmentDataEnd = env->bufPos;
    action = action->next.get();
    // Stored after every record, so a later overflow or resumed call doesn't export the same key
    // twice.
    env->lastAction.set(action);
  }
  // Closes a set opened with kIndefSet. If there is no room for the marker, lastAction is already
  // null, so the next call skips the loop and tries only the marker again.
  if (env->preActionSize == ENV_SIZE_UNKNOWN) {
    const int32_t status = writeEOCs(env, 1);
    if (statusError(status)) return status;
    env->segmentDataEnd = env->bufPos;
  }
  return QUIL_OK;
}

// The length of the DER item at data (tag and length included), 0 when it can't be read.
int32_t itemLength(const uint8_t* data, int32_t available) noexcept {
  // An indefinite length counts as unreadable, because the item's end couldn't be found from its
  // header.
  if (available < 2 || data[1] == 0x80) return 0;
  // Short form: a length byte of 9 means 2 + 9 = 11 bytes in all, provided that many are
  // available.
  if (data[1] < 0x80) return 2 + data[1] <= available ? 2 + data[1] : 0;
  // Long form: the low seven bits say how many length bytes follow. For 0x81 0x90 the count is 1
  // and the length 144, so the item takes 2 + 1 + 144 = 147 bytes. At most three length bytes are
  // taken, which keeps the value within 24 bits and the sums free of overflow.
  const int32_t count = data[1] & 0x7F;
  if (count > 3 || 2 + count > available) return 0;
  int32_t length = 0;
  for (int32_t i = 0; i < count; i++) length = (length << 8) | data[2 + i];
  return 2 + count + length <= available ? 2 + count + length : 0;
}

// The content's identifier, the second item of the header just written, goes into the MAC so
// that the MAC covers the algorithm parameters too.
int32_t macAlgorithmIdentifier(const EnvelopeInfo* env, const uint8_t* header,
                               int32_t length) noexcept {
  if (length < 4) return QUIL_ERROR_INTERNAL;
  int32_t at = 2;
  // Steps over the outer length to the first item inside. A length byte of 0x82 puts it at offset
  // 4; the short and indefinite forms both leave it at 2.
  if (header[1] > 0x80) at += header[1] & 0x7F;
  if (at >= length) return QUIL_ERROR_INTERNAL;
  const int32_t oidLength = itemLength(header + at, length - at);
  if (oidLength == 0) return QUIL_ERROR_INTERNAL;
  // Passes the content type OID. With the first item at offset 4 and an OID of 11 bytes, the
  // algorithm identifier starts at 15.
  at += oidLength;
  const int32_t algoLength = itemLength(header + at, length - at);
  if (algoLength == 0) return QUIL_ERROR_INTERNAL;
  const ActionList* mac = findAction(env, ACTION_MAC);
  if (mac == nullptr) return QUIL_ERROR_INTERNAL;
  // The identifier is hashed with its tag and length, exactly as it stands in the output. The cast
  // is there because the message interface takes a non-const pointer.
  return krnlSendMessage(mac->iActionContext, internalMessage(MSG_CTX_HASH),
                         const_cast<uint8_t*>(header + at), algoLength);
}

int32_t emitContentHeader(EnvelopeInfo* env) noexcept {
  // Room is checked before anything is written or hashed, so a call repeated after this overflow
  // can't put the algorithm identifier into the MAC twice.
  if (envFreeSpace(env, 256) < 256) return QUIL_ERROR_OVERFLOW;
  Stream stream;
  int32_t status;
  if (env->usage == ACTION_MAC) {
    const ActionList* mac = findAction(env, ACTION_MAC);
    if (mac == nullptr) return QUIL_ERROR_INTERNAL;
    sMemOpen(&stream, env->buffer + env->bufPos, env->bufSize - env->bufPos);
    status = writeContextAlgoID(&stream, mac->iActionContext);
    if (statusOK(status)) status = writeContentHeader(&stream, env->contentType, env->payloadSize);
  } else {
    // cmsEmitPreamble enters this state only for encryption and MACing, so any other usage means
    // the envelope's state is inconsistent.
    if (env->usage != ACTION_ENCRYPT) return QUIL_ERROR_INTERNAL;
    int32_t blocked = 0;
    // The padded size is worked out again because it isn't stored between calls. It has to equal
    // the value writeOuterHeader used, or the outer length would no longer match its contents.
    status = getBlockedPayloadSize(env->payloadSize, env->blockSize, &blocked);
    if (statusError(status)) return status;
    const int32_t iContent = getActionContext(env);
    if (statusError(iContent)) return iContent;
    sMemOpen(&stream, env->buffer + env->bufPos, env->bufSize - env->bufPos);
    status = writeCMSencrHeader(&stream, cmsContentOid(env->contentType),
                                cmsContentOidLength(env->contentType), blocked, iContent);
    if (statusOK(status) && hasEnvFlag(env, ENV_FLAG_AUTHENC)) {
      // Reads the header back from the buffer while bufPos still points at its start, so this must
      // come before bufPos is advanced.
      status = macAlgorithmIdentifier(env, env->buffer + env->bufPos, stell(&stream));
    }
  }
  const int32_t length = stell(&stream);
  (void)sMemDisconnect(&stream);
  if (statusError(status)) return status;
  env->bufPos += length;
  env->segmentDataEnd = env->bufPos;
  return QUIL_OK;
}

// Settles everything the header depends on, before its first byte is written. Plain and compressed
// data need no cryptographic set-up and go directly to the clean-up of the action list.
int32_t completeActions(EnvelopeInfo* env) noexcept {
  if (env->contentType == 0) env->contentType = 1;
  // A known payload size becomes the segment size too, so the payload forms one segment.
  if (env->payloadSize != ENV_SIZE_UNKNOWN) env->segmentSize = env->payloadSize;
  int32_t status = QUIL_OK;
  if (env->usage == ACTION_ENCRYPT || env->usage == ACTION_MAC) {
    status = cmsPreEnvelopeEncrypt(env);
    if (statusError(status)) {
      return retExtFn(status, &env->errorInfo,
                      "Couldn't perform final %s initialisation prior to enveloping data",
                      "encryption");
    }
  } else if (env->usage == ACTION_SIGN) {
    status = cmsPreEnvelopeSign(env);
    if (statusError(status)) {
      return retExtFn(status, &env->errorInfo,
                      "Couldn't perform final %s initialisation prior to enveloping data",
                      "signing");
    }
  }
  // Unused actions go before the final check, so that checkActions judges the list the header will
  // actually be built from.
  status = deleteUnusedActions(env);
  if (statusError(status)) return status;
  setDataFlag(env, ENV_DATA_SEGMENT_COMPLETE);
  return checkActions(env) == TRUE_WORD ? QUIL_OK : QUIL_ERROR_INTERNAL;
}

}  // namespace

int32_t cmsEmitPreamble(EnvelopeInfo* env) noexcept {
  // The range test relies on the CMS-based formats having consecutive values from
  // QUIL_FORMAT_QUILVANE to QUIL_FORMAT_SMIME.
  if (env->format < QUIL_FORMAT_QUILVANE || env->format > QUIL_FORMAT_SMIME || isDeenvelope(env)) {
    return QUIL_ERROR_INTERNAL;
  }
  int32_t status;
  // The states are separate tests and not a switch, so one call falls through as many as it can.
  // The state advances only after success, which keeps completeActions from running again once the
  // actions are set up.
  if (env->envState == ENVSTATE_START) {
    status = completeActions(env);
    if (statusError(status)) return status;
    env->envState = ENVSTATE_OUTER_HEADER;
  }
  if (env->envState == ENVSTATE_OUTER_HEADER) {
    status = writeOuterHeader(env);
    if (status == QUIL_STATUS_SPECIAL) {
      env->envState = ENVSTATE_HEADER_DONE;
      return QUIL_OK;
    }
    if (statusError(status)) {
      return retExtFn(status, &env->errorInfo, "Couldn't create envelope header");
    }
    const bool hasKeyExchange = (env->usage == ACTION_ENCRYPT || env->usage == ACTION_MAC) &&
                                env->preActionList.get() != nullptr;
    // A mask with all bits set leaves a length unchanged, so data that isn't encrypted or MACed is
    // not cut to block boundaries.
    if (env->usage != ACTION_ENCRYPT && env->usage != ACTION_MAC) env->blockSizeMask = -1;
    if (!hasKeyExchange) {
      env->envState = ENVSTATE_HEADER_DONE;
      return QUIL_OK;
    }
    // Emission starts at the first public-key action and follows the next links, so conventional
    // key-exchange actions have to stand behind the public-key ones in the list to be reached.
    ActionList* first = findPreAction(env, ACTION_KEYEXCHANGE_PKC);
    if (first == nullptr) first = findPreAction(env, ACTION_KEYEXCHANGE);
    env->lastAction.set(first);
    env->envState = ENVSTATE_KEYEXCHANGE;
  }
  if (env->envState == ENVSTATE_KEYEXCHANGE) {
    status = emitKeyExchangeActions(env);
    // A full buffer is no failure: the state stays as it is and no error text is set, so the
    // caller can empty the buffer and call again.
    if (status == QUIL_ERROR_OVERFLOW) return status;
    if (statusError(status)) {
      return retExtFn(status, &env->errorInfo,
                      "Couldn't emit key exchange actions to envelope header");
    }
    env->envState = ENVSTATE_CONTENT_HEADER;
  }
  if (env->envState == ENVSTATE_CONTENT_HEADER) {
    status = emitContentHeader(env);
    if (status == QUIL_ERROR_OVERFLOW) return status;
    if (statusError(status)) {
      return retExtFn(status, &env->errorInfo,
                      "Couldn't emit encrypted content header to envelope header");
    }
    env->envState = ENVSTATE_HEADER_DONE;
  }
  // Once the header is done, further calls do nothing and return success; a state value outside
  // the enum ends up here as an internal error.
  return env->envState == ENVSTATE_HEADER_DONE ? QUIL_OK : QUIL_ERROR_INTERNAL;
}

}  // namespace qv
