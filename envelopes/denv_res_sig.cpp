// Checking a signature item of the content list: once, with the hash action of its own
// algorithm and size, keeping the outcome, the signed attributes and any timestamp.
#include <cstring>

#include "encodings/asn1.h"
#include "envelopes/denv_res_internal.h"
#include "mechanisms/mechanism.h"
#include "platform/platform.h"
#include "streams/stream.h"

namespace qv {
namespace {

// Upper bound on the attribute loop in scanUnauthAttributes, so that hostile or broken lengths
// can't keep it running.
constexpr int32_t MAX_UNAUTH_ATTRIBUTES = 1000;
// Applied twice: to the whole unsigned attribute block, then to the value of a single attribute.
constexpr int32_t MIN_TIMESTAMP_SIZE = 64;
constexpr int32_t TIMESTAMP_BUFFER_SIZE = 8192;
constexpr int32_t TIMESTAMP_BUFFER_SLACK = 128;
//   id-aa-timeStampToken  1.2.840.113549.1.9.16.2.14
constexpr uint8_t OID_TIMESTAMP_TOKEN[] = {0x06, 0x0B, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D,
                                           0x01, 0x09, 0x10, 0x02, 0x0E};

// A hash action's algorithm and output size, packed as the finder's one argument.
int32_t packHashId(int32_t algorithm, int32_t size) noexcept { return (size << 16) | algorithm; }

// Matches the algorithm and, when the signature names one, the hash size: SHA-256 and SHA-512
// signers of one message each find their own hash.
int32_t findHashActionFunction(const ActionList* action, int32_t argument) noexcept {
  if (action->type != ACTION_HASH) return QUIL_ERROR_NOTFOUND;
  // Reverses packHashId: with size 32 the argument is (32 << 16) | algorithm, and the two halves
  // come apart as 32 and the algorithm. The algorithm must fit in 16 bits or it would spill into
  // the size.
  const int32_t algorithm = argument & 0xFFFF, size = argument >> 16;
  int32_t value = 0;
  // A context that can't be queried counts as no match, not as an error of its own.
  if (statusError(krnlSendMessage(action->iActionContext, internalMessage(MSG_GET_ATTRIBUTE),
                                  &value, QUIL_ATTR_CTX_ALGO)) ||
      value != algorithm) {
    return QUIL_ERROR_NOTFOUND;
  }
  // Size 0 means the signature named no size, so the algorithm alone decides.
  if (size == 0) return QUIL_OK;
  if (statusError(krnlSendMessage(action->iActionContext, internalMessage(MSG_GET_ATTRIBUTE),
                                  &value, QUIL_ATTR_CTX_BLOCKSIZE))) {
    return QUIL_ERROR_NOTFOUND;
  }
  return value == size ? QUIL_OK : QUIL_ERROR_NOTFOUND;
}

// Sends the whole of the data in one push, then an empty push to end it. Anything less than full
// acceptance is a failure; there is no loop to send a remainder.
int32_t pushToEnvelope(int32_t envelope, const uint8_t* data, int32_t length) noexcept {
  MessageData msgData;
  setMessageData(&msgData, const_cast<uint8_t*>(data), length);
  int32_t status = krnlSendMessage(envelope, internalMessage(MSG_ENV_PUSH_DATA), &msgData, 0);
  // The push writes back into msgData.length how much it took, so a smaller number means the
  // envelope's buffer was full.
  if (statusOK(status) && msgData.length != length) status = QUIL_ERROR_OVERFLOW;
  if (statusOK(status)) {
    setMessageData(&msgData, nullptr, 0);
    status = krnlSendMessage(envelope, internalMessage(MSG_ENV_PUSH_DATA), &msgData, 0);
  }
  return status;
}

// The timestamp token (a SignedData) goes into a de-envelope of its own.
int32_t importTimestamp(EnvelopeInfo* env, ContentSigInfo* sig, const uint8_t* token,
                        int32_t length) noexcept {
  CreateObjectInfo createInfo;
  setMessageCreateObjectInfo(&createInfo, QUIL_FORMAT_AUTO);
  createInfo.ownerHandle = env->ownerHandle;
  int32_t status = krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT),
                                   &createInfo, OBJTYPE_ENVELOPE);
  if (statusError(status)) return status;
  const int32_t envelope = createInfo.objectHandle;
  int32_t bufferSize = TIMESTAMP_BUFFER_SIZE;
  // The buffer must hold the whole token plus slack, because pushToEnvelope doesn't retry. A token
  // of 8063 bytes keeps the default 8192; from 8064 on the size follows the token, so 9000 bytes
  // get a buffer of 9128.
  if (length >= TIMESTAMP_BUFFER_SIZE - TIMESTAMP_BUFFER_SLACK) {
    bufferSize = length + TIMESTAMP_BUFFER_SLACK;
  }
  // Has to come before the first push, which relies on this size.
  status = krnlSendMessage(envelope, internalMessage(MSG_SET_ATTRIBUTE), &bufferSize,
                           QUIL_ATTR_GEN_BUFFERSIZE);
  if (statusOK(status)) status = pushToEnvelope(envelope, token, length);
  // Until the handle is stored in sig, this function owns the envelope and must drop its reference
  // on failure.
  if (statusError(status)) {
    (void)krnlSendNotifier(envelope, internalMessage(MSG_DEC_REFCOUNT));
    return status;
  }
  // Ownership passes to the signature item here, only after the token has gone in completely.
  sig->iTimestamp = envelope;
  return QUIL_OK;
}

//   unsignedAttrs [1] IMPLICIT SET OF Attribute
//   Attribute ::= SEQUENCE { attrType OBJECT IDENTIFIER, attrValues SET OF AttributeValue }
int32_t scanUnauthAttributes(EnvelopeInfo* env, ContentList* item) noexcept {
  ContentSigInfo& sig = item->info.sigInfo;
  // The offset is relative to the item's encoded object, so the scan must run before finishItem
  // frees that object.
  const uint8_t* data = item->object + sig.extraData2.offset;
  const int32_t length = sig.extraData2.length;
  // Too small to hold a timestamp token: nothing here for the envelope.
  if (length < MIN_TIMESTAMP_SIZE) return QUIL_OK;
  if (statusError(checkCertObjectEncoding(data, length))) {
    return retExtFn(QUIL_ERROR_BADDATA, &env->errorInfo, "Invalid unauthenticated attribute data");
  }
  Stream stream;
  sMemConnect(&stream, data, length);
  int32_t setLength = 0;
  int32_t status = readConstructedExt(&stream, &setLength, 1, LENGTH_NONZERO);
  // Meaningful only if the header was read; the loop and the check after it both test status
  // first.
  const int32_t end = stell(&stream) + setLength;
  for (int32_t count = 0; statusOK(status) && stell(&stream) < end; count++) {
    // The count starts at 0, so 1000 attributes pass and the 1001st is refused.
    if (count >= MAX_UNAUTH_ATTRIBUTES) {
      status = QUIL_ERROR_BADDATA;
      break;
    }
    int32_t attributeLength = 0;
    status = readSequenceExt(&stream, &attributeLength, LENGTH_NONZERO);
    if (statusError(status)) break;
    const int32_t attributeEnd = stell(&stream) + attributeLength;
    uint8_t oid[32];
    int32_t oidLength = 0;
    status = readEncodedOID(&stream, oid, sizeof(oid), &oidLength, BER_OBJECT_IDENTIFIER);
    if (statusError(status)) break;
    // The OID is compared in encoded form, tag and length bytes included, which makes 13 bytes in
    // all.
    const bool isTimestamp = oidLength == static_cast<int32_t>(sizeof(OID_TIMESTAMP_TOKEN)) &&
                             std::memcmp(oid, OID_TIMESTAMP_TOKEN, sizeof(OID_TIMESTAMP_TOKEN)) == 0;
    int32_t valueLength = 0;
    status = readSetExt(&stream, &valueLength, LENGTH_NONZERO);
    if (statusError(status)) break;
    // The value set must fill the rest of the attribute exactly. In an attribute of 100 bytes with
    // a 13-byte OID and a 2-byte set header, valueLength has to be 85.
    if (stell(&stream) + valueLength != attributeEnd) {
      status = QUIL_ERROR_BADDATA;
      break;
    }
    // Only the first timestamp is imported: once iTimestamp holds a handle, later ones are skipped
    // like unknown attributes. This also keeps the stored handle from being overwritten and
    // leaked.
    if (isTimestamp && valueLength >= MIN_TIMESTAMP_SIZE && sig.iTimestamp < 2) {
      status = importTimestamp(env, &sig, data + stell(&stream), valueLength);
      if (statusError(status)) break;
    }
    // importTimestamp reads from memory and leaves the stream where it was, so the value is
    // skipped in either case.
    status = sSkip(&stream, valueLength, MAX_INTLENGTH_SHORT);
  }
  // Catches a last attribute whose own length carries it past the end of the set.
  if (statusOK(status) && stell(&stream) != end) status = QUIL_ERROR_BADDATA;
  (void)sMemDisconnect(&stream);
  // The data is complete in memory, so running out of it means a malformed encoding, not that more
  // input is due.
  if (status == QUIL_ERROR_BADDATA || status == QUIL_ERROR_UNDERFLOW) {
    return retExtFn(QUIL_ERROR_BADDATA, &env->errorInfo, "Invalid unauthenticated attribute data");
  }
  return status;
}

// Attaches the error text and hands the failure back, with a wrong key told apart from a signature
// that didn't verify.
int32_t failureText(EnvelopeInfo* env, int32_t status) noexcept {
  if (status == QUIL_ERROR_WRONGKEY) {
    return retExtFn(status, &env->errorInfo, "Incorrect key used to verify signature");
  }
  return retExtArgFn(status, &env->errorInfo, "Signature verification failed");
}

// Verifies the signature first and looks at attributes only afterwards. A content type mismatch,
// or a failure while scanning the unsigned attributes, fails the item even though the signature
// itself verified.
int32_t checkCmsSignature(EnvelopeInfo* env, ContentList* item, int32_t key,
                          int32_t hashContext) noexcept {
  ContentSigInfo& sig = item->info.sigInfo;
  if (env->contentType < 1 || env->contentType > 15) return QUIL_ERROR_INTERNAL;
  int32_t attributes = -1;
  int32_t status = iQuilCheckSignature(item->object, item->objectSize, QUIL_FORMAT_CMS, key,
                                       hashContext, QUIL_UNUSED, &attributes);
  if (statusError(status)) return failureText(env, status);
  // Stays at -1 when the check returns no signed attributes, and then there is no content type to
  // compare.
  if (attributes >= 2) {
    // Stored before the comparison, so the item holds the attributes even if that fails.
    sig.iExtraData = attributes;
    int32_t contentType = 0;
    // Signed attributes always name the content type (RFC 5652 5.3).
    if (statusError(krnlSendMessage(attributes, internalMessage(MSG_GET_ATTRIBUTE), &contentType,
                                    QUIL_ATTR_CMS_CONTENTTYPE)) ||
        contentType != env->contentType) {
      return retExtFn(QUIL_ERROR_SIGNATURE, &env->errorInfo,
                      "Content-type in authenticated attributes doesn't match actual content type");
    }
  }
  if (sig.extraData2.length > 0) return scanUnauthAttributes(env, item);
  return QUIL_OK;
}

int32_t runSignatureCheck(EnvelopeInfo* env, ContentList* item, int32_t key) noexcept {
  ContentSigInfo& sig = item->info.sigInfo;
  // The data was hashed while it streamed through, so the check needs an existing hash action that
  // fits this signature.
  const ActionList* hashAction =
      findActionIndirect(env->actionList.get(), findHashActionFunction,
                         packHashId(sig.hashAlgo, sig.hashAlgoParam));
  if (hashAction == nullptr) {
    return retExtFn(QUIL_ERROR_SIGNATURE, &env->errorInfo,
                    "Signature hash algorithm doesn't match hash algorithm applied to enveloped "
                    "data");
  }
  if (item->format == QUIL_FORMAT_CMS || item->format == QUIL_FORMAT_SMIME) {
    return checkCmsSignature(env, item, key, hashAction->iActionContext);
  }
  const int32_t status = iQuilCheckSignature(item->object, item->objectSize, item->format, key,
                                             hashAction->iActionContext, QUIL_UNUSED, nullptr);
  if (statusError(status)) return failureText(env, status);
  return QUIL_OK;
}

// Keeps the key with the item (OpenPGP keys stay the caller's).
int32_t keepCheckKey(ContentList* item, int32_t key, bool isExternalKey) noexcept {
  ContentSigInfo& sig = item->info.sigInfo;
  // Without the test for the same key, a repeated call would take a second reference.
  if (item->format == QUIL_FORMAT_PGP || sig.iSigCheckKey == key) return QUIL_OK;
  // The new reference is taken before the old one is dropped, so on failure the item still has its
  // former key.
  const int32_t status = krnlSendNotifier(key, internalMessage(MSG_INC_REFCOUNT));
  if (statusError(status)) return status;
  if (sig.iSigCheckKey >= 2) (void)krnlSendNotifier(sig.iSigCheckKey, internalMessage(MSG_DEC_REFCOUNT));
  sig.iSigCheckKey = key;
  changeCheckedBits(&item->flags, isExternalKey ? CONTENT_FLAG_EXTERNAL_KEY : 0,
                    isExternalKey ? 0 : CONTENT_FLAG_EXTERNAL_KEY);
  return QUIL_OK;
}

// Records the outcome and discards the encoded signature. After this the item can't be checked
// again; checkSignatureItem answers from processingResult.
void finishItem(ContentList* item, int32_t status) noexcept {
  if (item->object != nullptr) {
    platform::wipeMemory(item->object, static_cast<size_t>(item->objectSize));
    platform::heapFree(item->object);
  }
  item->object = nullptr;
  item->objectSize = 0;
  // These locations are offsets into the object just freed, so they are cleared with it.
  item->issuerAndSerialNumber = ContentLocation{0, 0};
  item->payload = ContentLocation{0, 0};
  item->info.sigInfo.extraData = ContentLocation{0, 0};
  item->info.sigInfo.extraData2 = ContentLocation{0, 0};
  changeCheckedBits(&item->flags, CONTENT_FLAG_PROCESSED, 0);
  // Argument faults of the check say only that the signature didn't verify.
  const bool isArgumentFault = status <= QUIL_ARGERROR_OBJECT && status >= QUIL_ARGERROR_NUM2;
  item->info.sigInfo.processingResult = isArgumentFault ? QUIL_ERROR_SIGNATURE : status;
}

}  // namespace

// Checks an item at most once. Until the envelope is done, a call only stores the key; afterwards
// it runs the check, stores the result and returns that same result to later callers, whatever key
// they pass.
int32_t checkSignatureItem(EnvelopeInfo* env, ContentList* item, int32_t key,
                           bool isExternalKey) noexcept {
  if (checkedBits(item->flags) & CONTENT_FLAG_PROCESSED) return item->info.sigInfo.processingResult;
  ContentSigInfo& sig = item->info.sigInfo;
  // An item that already holds a key (CMS: the signer's certificate) is checked with it.
  if (!isExternalKey || (item->format == QUIL_FORMAT_CMS && sig.iSigCheckKey >= 2)) {
    // The key held by the item wins, and the caller's is used only if there is none.
    key = sig.iSigCheckKey >= 2 ? sig.iSigCheckKey : key;
  }
  // A one-pass signature whose packet hasn't arrived (or never will: the message was cut
  // short) has nothing to check yet.
  if (item->object == nullptr && item->format == QUIL_FORMAT_PGP && key >= 2 &&
      key < MAX_NO_OBJECTS) {
    return env->state != ENVSTATE_DONE ? keepCheckKey(item, key, isExternalKey)
                                       : QUIL_ERROR_SIGNATURE;
  }
  // Must follow the OpenPGP case above, where a missing object is legitimate.
  if (item->object == nullptr || key < 2 || key >= MAX_NO_OBJECTS ||
      env->actionList.get() == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  // Before the data is all in, a key is only remembered; the check runs when the result is
  // asked for.
  if (env->state != ENVSTATE_DONE) return keepCheckKey(item, key, isExternalKey);
  int32_t status = runSignatureCheck(env, item, key);
  // The key is kept when it gave a verdict, good or bad. Other failures, such as a wrong key,
  // don't attach it to the item.
  if (statusOK(status) || status == QUIL_ERROR_SIGNATURE) {
    const int32_t keepStatus = keepCheckKey(item, key, isExternalKey);
    // A failure to keep the key replaces only a success, so a bad signature is still reported as
    // such.
    if (statusOK(status)) status = keepStatus;
  }
  finishItem(item, status);
  // Returns the stored value and not status, since finishItem may have turned an argument fault
  // into a signature error.
  return item->info.sigInfo.processingResult;
}

}  // namespace qv
