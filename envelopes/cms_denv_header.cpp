// The CMS header in front of the payload, read from the envelope's buffer: a resumable state
// machine over deenvState that records recipients, creates the hash and MAC actions and hands
// the first payload bytes to the data layer. Bytes are taken from the buffer only at item
// boundaries, so a header cut anywhere resumes with the next push.
#include "encodings/algoid.h"
#include "envelopes/cms_denv.h"
#include "streams/stream.h"

namespace qv {
namespace {

// The outer types' selections.
enum OuterSelection : int32_t {
  // These numbers must stay in step with the selection column of kOuterRows in cms_denv_init.cpp,
  // since nothing checks the two against each other. Content type 2, for example, has selection 8
  // there and so arrives here as OUTER_SIGNED.
  OUTER_DATA = 0,
  OUTER_ENVELOPED = 2,
  OUTER_AUTHENVELOPED = 3,
  OUTER_ENCRYPTED = 4,
  OUTER_AUTHENTICATED = 5,
  OUTER_COMPRESSED = 6,
  OUTER_SIGNED = 8,
  OUTER_OWN_TYPES = 10  // 10..14: the content types read as data, their selection their type
};

// The zlib compression AlgorithmIdentifier's OID, 1.2.840.113549.1.9.16.3.8.
constexpr uint8_t kZlibOid[] = {0x06, 0x0B, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D,
                                0x01, 0x09, 0x10, 0x03, 0x08};

bool isWait(int32_t status) noexcept { return status == QUIL_ERROR_UNDERFLOW; }

// An underflow only means that more bytes must be pushed, so it passes through without an error
// text. Other statuses are recorded in errorInfo together with the text.
int32_t headerError(EnvelopeInfo* env, int32_t status, const char* text) noexcept {
  if (isWait(status)) return status;
  return retExtFn(status, &env->errorInfo, "%s", text);
}

// One more header item; the limit is the message's fault.
int32_t countItem(EnvelopeInfo* env) noexcept {
  // The count runs over the whole header, skipped recipients and dropped duplicate hashes
  // included. The 32nd item passes and the 33rd fails; the count is then pinned at 33, so a
  // further call fails again and the counter can't run away.
  if (++env->cmsItemCount <= CMS_MAX_ITEMS) return QUIL_OK;
  env->cmsItemCount = CMS_MAX_ITEMS + 1;
  return retExtFn(QUIL_ERROR_BADDATA, &env->errorInfo, "Encountered more than %d envelope header items",
                  CMS_MAX_ITEMS);
}

// TRUE_WORD at the end of the SET being read (its length used up, or its end-of-contents).
int32_t atSetEnd(EnvelopeInfo* env, Stream* stream) noexcept {
  // The marker for an unknown length is tested before the sign, so it can't be mistaken for a bad
  // length. With a known length nothing is read here; with an unknown one, a TRUE_WORD means the
  // end-of-contents pair has been consumed.
  if (env->setLength == ENV_SIZE_UNKNOWN) return readCmsEOC(stream);
  if (env->setLength < 0) return QUIL_ERROR_BADDATA;
  return env->setLength == 0 ? TRUE_WORD : FALSE_WORD;
}

// Takes a finished item off the remaining length. With 100 bytes left, items of 60 and 40 bring it
// to 40 and then 0, where atSetEnd reports the end; a second item of 41 bytes would be refused.
int32_t consumeSet(EnvelopeInfo* env, int32_t length) noexcept {
  if (env->setLength == ENV_SIZE_UNKNOWN) return QUIL_OK;
  if (length > env->setLength) {
    return retExtFn(QUIL_ERROR_BADDATA, &env->errorInfo, "SET overruns the length of its contents");
  }
  env->setLength -= length;
  return QUIL_OK;
}

// The indefinite-length headers among those read since start (all of them present now).
int32_t indefiniteSince(Stream* stream, int32_t start, int32_t depth) noexcept {
  // Goes back to start, counts, and returns to where the reader had stopped. The seek back is done
  // even when counting failed, and a counting error takes precedence over a seek error.
  const int32_t end = stell(stream);
  int32_t status = sseek(stream, start);
  const int32_t count = statusOK(status) ? countIndefiniteHeaders(stream, depth) : status;
  status = sseek(stream, end);
  if (statusError(count)) return count;
  return statusError(status) ? status : count;
}

// Segments of a definite-length constructed string would be read as content.
int32_t refuseDefiniteSegments(EnvelopeInfo* env, Stream* stream, int32_t start,
                               bool isEncrypted) noexcept {
  if (isDefiniteSegmented(stream, start, isEncrypted) != TRUE_WORD) return QUIL_OK;
  return retExtFn(QUIL_ERROR_NOTAVAIL, &env->errorInfo,
                  "Content as a constructed string of definite length isn't supported");
}

int32_t readOuterHeader(EnvelopeInfo* env, Stream* stream) noexcept {
  const int32_t start = stell(stream);
  int32_t count = 0, selection = -1, length = 0;
  const OidInfo* table = cmsOuterTypes(&count);
  // This comes first because a content of length zero is legal for data. On TRUE_WORD length keeps
  // its 0, which later becomes a payload size of zero; an underflow falls through to the error
  // test below.
  int32_t status = readEmptyContentHeader(stream, table, count, &selection);
  if (status == FALSE_WORD) {
    // The library's own types (and the other types read as data) carry their content as an
    // OCTET STRING, as data does; the lenient reading allows that and nothing else for them.
    int32_t peeked = -1;
    const int32_t flags =
        statusOK(peekContentSelection(stream, table, count, &peeked)) && peeked >= OUTER_OWN_TYPES
            ? CMS_HEADER_LENIENT
            : CMS_HEADER_NONE;
    status = readCMSheader(stream, table, count, &selection, &length, flags);
  }
  if (statusError(status)) return headerError(env, status, "Invalid CMS envelope header");
  // The data-like types have two headers around the content string, the SEQUENCE and the [0]. The
  // others have an inner SEQUENCE as well, which is why the count below goes two or three levels
  // deep.
  const bool dataLike = selection == OUTER_DATA || selection >= OUTER_OWN_TYPES;
  // Only data can be empty.
  if (!dataLike && length == 0) return headerError(env, QUIL_ERROR_BADDATA, "Invalid CMS envelope header");
  const int32_t indefinite = indefiniteSince(stream, start, dataLike ? 2 : 3);
  if (statusError(indefinite)) return headerError(env, QUIL_ERROR_BADDATA, "Invalid CMS envelope header");
  // Assigned, not added: when the compression algorithm below is cut off, this whole state runs
  // again on the next push and must not count the same headers twice. A fully indefinite enveloped
  // message gives 3 here, and the inner headers may add to that later.
  env->cmsClosingEOCs = indefinite;
  if (dataLike) {
    status = refuseDefiniteSegments(env, stream, start, false);
    if (statusError(status)) return status;
  }
  // The selection fixes the route. Signed data goes through the digest set, enveloped and
  // authenticated data through the recipients, encrypted data straight to the encrypted content
  // header, and compressed data straight to the encapsulated one.
  switch (selection) {
    case OUTER_SIGNED:
      env->usage = ACTION_SIGN;
      env->deenvState = CMSDENV_DIGEST_SET;
      return QUIL_OK;
    case OUTER_AUTHENVELOPED:
      // The flag is needed later: it selects how the encrypted content header is read, which
      // counter gets its end-of-contents, and which kind of item asks for the session key.
      setEnvFlag(env, ENV_FLAG_AUTHENC);
      [[fallthrough]];
    case OUTER_ENVELOPED:
      env->usage = ACTION_ENCRYPT;
      env->deenvState = CMSDENV_RECIPIENT_SET;
      return QUIL_OK;
    case OUTER_AUTHENTICATED:
      env->usage = ACTION_MAC;
      env->deenvState = CMSDENV_RECIPIENT_SET;
      return QUIL_OK;
    case OUTER_ENCRYPTED:
      env->usage = ACTION_ENCRYPT;
      env->deenvState = CMSDENV_ENCR_HEADER;
      return QUIL_OK;
    case OUTER_COMPRESSED: {
      // Still part of the outer state, so an underflow here leaves the outer header in the buffer
      // to be read again. A different algorithm is reported as not available rather than as bad
      // data.
      status = readGenericAlgoID(stream, kZlibOid, sizeof(kZlibOid));
      if (statusError(status)) {
        return headerError(env, status == QUIL_ERROR_UNDERFLOW ? status : QUIL_ERROR_NOTAVAIL,
                           "Unknown compression algorithm, only zlib is supported");
      }
      // Started only once the algorithm has been read whole. No underflow test follows it in this
      // state, so a resumed header doesn't come through here a second time.
      status = startEnvelopeInflate(env, false);
      if (statusError(status)) return status;
      env->usage = ACTION_COMPRESS;
      env->deenvState = CMSDENV_ENCAP_HEADER;
      return QUIL_OK;
    }
    default:
      if (!dataLike) return QUIL_ERROR_INTERNAL;
      env->usage = ACTION_NONE;
      // Plain data has selection 0 but content type 1; the other types read as data use their own
      // number, so selection 12 gives content type 12.
      env->contentType = selection == OUTER_DATA ? 1 : selection;
      env->payloadSize = length;
      env->deenvState = CMSDENV_PAYLOAD;
      return QUIL_OK;
  }
}

// The length is stored only on success, ready for atSetEnd and consumeSet to count down while the
// items are read.
int32_t readSetHeader(EnvelopeInfo* env, Stream* stream, const char* text) noexcept {
  int32_t length = 0;
  const int32_t status = readLongSet(stream, &length);
  if (statusError(status)) return headerError(env, status, text);
  env->setLength = length;
  return QUIL_OK;
}

int32_t readRecipientSetHeader(EnvelopeInfo* env, Stream* stream) noexcept {
  // originatorInfo [0], which this library doesn't use, comes first when present.
  if (sMemDataLeft(stream) < 2) return QUIL_ERROR_UNDERFLOW;
  // The originator field is stepped over whole. Nothing is committed before the SET header behind
  // it has been read too, so if that is cut off, the field is skipped again on the next push.
  if (peekTag(stream) == makeCtag(0)) {
    int32_t length = 0;
    int32_t status = getLongStreamObjectLength(stream, &length);
    if (statusOK(status)) status = sSkip(stream, length, STREAM_MAX_LENGTH);
    if (statusError(status)) return headerError(env, status, "Invalid originator information");
  }
  return readSetHeader(env, stream, "Invalid SET OF RecipientInfo header");
}

// Reads items until the SET ends; *committed follows each complete item.
int32_t readSetItems(EnvelopeInfo* env, Stream* stream, int32_t* committed, bool isRecipients) noexcept {
  // The end is tested before each item, so a SET without items ends at once. Committing after each
  // item is what makes resuming work: a record already added to the content list has left the
  // buffer and can't be added twice.
  for (int32_t i = 0; i < FAILSAFE_ITERATIONS_MED; i++) {
    int32_t status = atSetEnd(env, stream);
    if (status == TRUE_WORD) {
      *committed = stell(stream);
      return QUIL_OK;
    }
    if (statusError(status)) {
      return headerError(env, status, isRecipients ? "Invalid EncryptionKeyInfo key exchange record"
                                                   : "Invalid hashed content header");
    }
    const int32_t start = stell(stream);
    if (isRecipients) {
      status = addCmsContentItem(env, stream, false);
      if (statusError(status)) {
        return headerError(env, status, "Invalid EncryptionKeyInfo key exchange record");
      }
    } else {
      status = processHashHeader(env, stream);
      if (statusError(status)) return headerError(env, status, "Invalid hashed content header");
    }
    // The length and the count are updated before the item is committed, so the remaining length
    // always belongs to the bytes still in the buffer. When the item itself was cut off, neither
    // has changed.
    status = consumeSet(env, stell(stream) - start);
    if (statusOK(status)) status = countItem(env);
    if (statusError(status)) return status;
    *committed = stell(stream);
  }
  return QUIL_ERROR_INTERNAL;
}

// Tells faults of the message, which get an error text, from other failures, which are returned as
// they are. The test relies on the numeric order of the error codes, so a code added inside either
// range is treated as bad data unless it is excluded here.
bool isEncrHeaderDataError(int32_t status) noexcept {
  const bool inRanges = (status >= QUIL_ERROR_SIGNATURE && status <= QUIL_ERROR_OVERFLOW) ||
                        (status >= QUIL_ERROR_INVALID && status <= QUIL_ERROR_NOTAVAIL);
  return inRanges && status != QUIL_ERROR_UNDERFLOW && status != QUIL_ERROR_TIMEOUT &&
         status != QUIL_ERROR_WRONGKEY && status != QUIL_ERROR_PERMISSION;
}

int32_t readEncrHeader(EnvelopeInfo* env, Stream* stream) noexcept {
  const bool isAuthEnc = hasEnvFlag(env, ENV_FLAG_AUTHENC);
  // The header is read in one go, so this waits until all of it up to the content is in the
  // buffer. The work below, which adds to a counter and appends an item, then runs once per
  // header.
  int32_t status = encrHeaderAvailable(stream);
  if (statusError(status)) return status;
  const int32_t start = stell(stream);
  int32_t count = 0, selection = -1;
  const OidInfo* table = cmsInnerTypes(&count);
  QueryInfo query{};
  status = readCMSencrHeader(stream, table, count, &selection, nullptr, &query,
                                     isAuthEnc ? CMS_HEADER_AUTHENC : CMS_HEADER_NONE);
  if (statusError(status)) {
    if (isEncrHeaderDataError(status)) {
      return retExtFn(status, &env->errorInfo, "Invalid encrypted content header");
    }
    return status;
  }
  // Depth 1 looks at the EncryptedContentInfo SEQUENCE alone; the encrypted content's own header
  // isn't counted.
  const int32_t indefinite = indefiniteSince(stream, start, 1);
  if (statusError(indefinite)) return headerError(env, QUIL_ERROR_BADDATA, "Invalid encrypted content header");
  status = refuseDefiniteSegments(env, stream, start, true);
  if (statusError(status)) return status;
  env->contentType = selection;
  env->payloadSize = query.objectSize;
  // Authenticated encryption closes the content before its MAC.
  if (isAuthEnc) {
    env->cmsPayloadEOCs = indefinite;
  } else {
    // Nothing is to be read between this SEQUENCE's end and the outer ends, so they are counted
    // together: three indefinite outer headers and this one make 4.
    env->cmsClosingEOCs += indefinite;
  }
  ActionList* action = env->actionList.get();
  if (action != nullptr) {
    // The key came before the data.
    if (action->type != ACTION_ENCRYPT) return QUIL_ERROR_BADDATA;
    // An IV length outside the buffer's range is passed on as no IV, a null pointer with length 0,
    // so no bytes beyond query.iv are read.
    const bool hasIV = query.ivLength > 0 && query.ivLength <= QUERYINFO_IV_SIZE;
    status = initEnvelopeEncryption(env, action->iActionContext, query.keyAlgo, query.keyMode,
                                    hasIV ? query.iv : nullptr, hasIV ? query.ivLength : 0,
                                    FALSE_WORD);
    if (statusError(status)) return status;
    env->deenvState = CMSDENV_PAYLOAD;
    return QUIL_OK;
  }
  status = addCmsSessionKeyItem(env, &query);
  if (statusError(status)) return headerError(env, status, "Invalid encrypted content header");
  // The state moves on before the request for a key is returned. Once the caller has supplied it,
  // the next call starts at the payload and this header, already dropped from the buffer, isn't
  // read again.
  env->deenvState = CMSDENV_PAYLOAD;
  return QUIL_ENVELOPE_RESOURCE;
}

int32_t readDigestSetHeader(EnvelopeInfo* env, Stream* stream) noexcept {
  if (sMemDataLeft(stream) < 2) return QUIL_ERROR_UNDERFLOW;
  void* data = nullptr;
  int32_t status = sMemGetDataBlock(stream, &data, 2);
  if (statusError(status)) return status;
  const auto* bytes = static_cast<const uint8_t*>(data);
  // A SET of length zero is caught here to give a more helpful message. The two bytes are only
  // looked at, and readSetHeader reads them again.
  if (bytes[0] == BER_SET && bytes[1] == 0) {
    return retExtFn(QUIL_ERROR_BADDATA, &env->errorInfo,
                    "SET OF DigestAlgorithmIdentifier is empty, is this a raw certificate chain?");
  }
  return readSetHeader(env, stream, "Invalid SET OF DigestAlgorithmIdentifier header");
}

int32_t readMacAlgorithm(EnvelopeInfo* env, Stream* stream) noexcept {
  const int32_t status = processHashHeader(env, stream);
  if (statusError(status)) return headerError(env, status, "Invalid MACd content header");
  // The MAC algorithm shares the recipients' count: 31 recipients leave room for it, 32 don't.
  return countItem(env);
}

int32_t readEncapHeader(EnvelopeInfo* env, Stream* stream) noexcept {
  if (env->usage == ACTION_MAC) {
    const ActionList* mac = findAction(env, ACTION_MAC);
    if (mac == nullptr) return QUIL_ERROR_INTERNAL;
    // Content can't be MACed before the MAC context has its key. Nothing has been read at this
    // point and the state is unchanged, so the call can be repeated until the key is there.
    if (statusError(krnlSendMessage(mac->iActionContext, internalMessage(MSG_CHECK), nullptr,
                                    MSG_CHECK_MAC))) {
      return QUIL_ENVELOPE_RESOURCE;
    }
  }
  const int32_t start = stell(stream);
  int32_t count = 0, selection = -1, length = 0;
  const OidInfo* table = cmsInnerTypes(&count);
  int32_t status = readEmptyContentHeader(stream, table, count, &selection);
  // An empty content and an absent one both leave length at 0. This keeps them apart: the first is
  // a payload of no bytes, the second may mean a detached signature.
  const bool emptyContent = status == TRUE_WORD;
  if (status == FALSE_WORD) {
    status = readCMSheader(stream, table, count, &selection, &length, CMS_HEADER_LENIENT);
  }
  if (statusError(status)) return headerError(env, status, "Invalid encapsulated content header");
  const int32_t indefinite = indefiniteSince(stream, start, 2);
  if (statusError(indefinite)) {
    return headerError(env, QUIL_ERROR_BADDATA, "Invalid encapsulated content header");
  }
  env->contentType = selection;
  env->payloadSize = length;
  status = refuseDefiniteSegments(env, stream, start, false);
  if (statusError(status)) return status;
  // Signed and authenticated data go on with signatures or a MAC after the content, so these ends
  // are expected straight after the payload. In compressed data nothing follows, so they join the
  // closing ones: 3 outer and 2 here make 5.
  if (env->usage == ACTION_COMPRESS) {
    env->cmsClosingEOCs += indefinite;
  } else {
    env->cmsPayloadEOCs = indefinite;
  }
  const bool noContent = length == 0 && !emptyContent;
  if (noContent && env->usage != ACTION_SIGN) {
    return retExtFn(QUIL_ERROR_BADDATA, &env->errorInfo, "Invalid encapsulated content header");
  }
  // Without content the signature is over content supplied separately, unless only the
  // signed attributes are wanted; with content, whatever the caller said, it covers that.
  if (noContent && !hasEnvFlag(env, ENV_FLAG_ATTRIBUTES_ONLY)) {
    setEnvFlag(env, ENV_FLAG_DETACHED_SIG);
  } else {
    clearEnvFlag(env, ENV_FLAG_DETACHED_SIG);
  }
  env->deenvState = CMSDENV_PAYLOAD;
  return QUIL_OK;
}

// The payload bytes behind the header go to the data layer.
int32_t startPayload(EnvelopeInfo* env) noexcept {
  // Nothing of a declared empty payload may be taken for content, the trailer's bytes included.
  const bool noContent = env->payloadSize == 0;
  // The flag is lifted just for the synchronising call and put back before the status is examined,
  // so the error returns restore it too.
  const bool wasDetached = hasEnvFlag(env, ENV_FLAG_DETACHED_SIG);
  if (noContent) clearEnvFlag(env, ENV_FLAG_DETACHED_SIG);
  Stream stream;
  // The states before this one have dropped the header bytes, so the payload starts at the
  // beginning of the buffer.
  sMemConnect(&stream, env->buffer, env->bufPos);
  const SyncDeenvelopeDataFunction sync = env->syncDeenvelopeDataFunction.get();
  int32_t status = sync != nullptr ? sync(env, &stream) : QUIL_ERROR_INTERNAL;
  (void)sMemDisconnect(&stream);
  if (noContent && wasDetached) setEnvFlag(env, ENV_FLAG_DETACHED_SIG);
  if (status == QUIL_ERROR_SIGNATURE) {
    return retExtFn(status, &env->errorInfo,
                    "Decrypted data corruption detected, block padding check failed");
  }
  if (statusError(status)) {
    return retExtFn(status, &env->errorInfo,
                    "Couldn't synchronise envelope state prior to data payload processing");
  }
  if (checkActions(env) != TRUE_WORD) {
    return retExtFn(QUIL_ERROR_BADDATA, &env->errorInfo,
                    "Message header gives an inconsistent set of processing actions");
  }
  env->deenvState = CMSDENV_DONE;
  return QUIL_OK;
}

// Runs one state. The outer, encrypted content and encapsulated content readers set the next state
// themselves, because it depends on what they find or must be set before a request for a key; the
// other states are advanced here on success.
int32_t runHeaderState(EnvelopeInfo* env, Stream* stream, int32_t* committed) noexcept {
  int32_t status;
  switch (env->deenvState) {
    case CMSDENV_OUTER:
      status = readOuterHeader(env, stream);
      break;
    case CMSDENV_RECIPIENT_SET:
      status = readRecipientSetHeader(env, stream);
      if (statusOK(status)) env->deenvState = CMSDENV_RECIPIENTS;
      break;
    case CMSDENV_RECIPIENTS:
      status = readSetItems(env, stream, committed, true);
      if (statusOK(status)) {
        env->deenvState = env->usage == ACTION_MAC ? CMSDENV_MAC_ALGO : CMSDENV_ENCR_HEADER;
      }
      break;
    case CMSDENV_ENCR_HEADER:
      status = readEncrHeader(env, stream);
      break;
    case CMSDENV_DIGEST_SET:
      status = readDigestSetHeader(env, stream);
      if (statusOK(status)) env->deenvState = CMSDENV_DIGESTS;
      break;
    case CMSDENV_DIGESTS:
      status = readSetItems(env, stream, committed, false);
      if (statusOK(status)) env->deenvState = CMSDENV_ENCAP_HEADER;
      break;
    case CMSDENV_MAC_ALGO:
      status = readMacAlgorithm(env, stream);
      if (statusOK(status)) env->deenvState = CMSDENV_ENCAP_HEADER;
      break;
    case CMSDENV_ENCAP_HEADER:
      status = readEncapHeader(env, stream);
      break;
    default:
      return QUIL_ERROR_INTERNAL;
  }
  // A request for a key commits as well: after the encrypted content header this drops the bytes
  // already used, and at the MAC key check the position is still at the start, so nothing is
  // dropped. On other failures only what readSetItems committed counts.
  if (statusOK(status) || status == QUIL_ENVELOPE_RESOURCE) *committed = stell(stream);
  return status;
}

}  // namespace

int32_t cmsProcessPreamble(EnvelopeInfo* env) noexcept {
  if (!isDeenvelope(env) || env->buffer == nullptr || env->bufPos < 0) return QUIL_ERROR_INTERNAL;
  int32_t status = QUIL_OK;
  // Each pass connects a new stream because the buffer's contents have moved down. The longest
  // route, authenticated data, takes six passes from the outer header to the payload.
  for (int32_t i = 0; i < FAILSAFE_ITERATIONS_SMALL; i++) {
    if (env->deenvState == CMSDENV_DONE) return QUIL_OK;
    if (env->deenvState == CMSDENV_PAYLOAD) return startPayload(env);
    Stream stream;
    sMemConnect(&stream, env->buffer, env->bufPos);
    int32_t committed = 0;
    status = runHeaderState(env, &stream, &committed);
    (void)sMemDisconnect(&stream);
    // Done before the status is tested, so complete records leave the buffer even when the next
    // one is cut off. With 500 bytes holding two records of 200 and half a third, 400 are dropped
    // and the rest waits at the start of the buffer.
    dropBufferBytes(env, 0, committed);
    if (statusError(status)) return status;
  }
  return QUIL_ERROR_INTERNAL;
}

}  // namespace qv
