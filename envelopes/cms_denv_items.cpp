// The items a CMS header and trailer yield: RecipientInfos and SignerInfos as content-list
// items, the encrypted content's description as the item asking for the session key, and the
// digest and MAC algorithms as actions.
#include <cstring>

#include "encodings/algoid.h"
#include "envelopes/cms_denv.h"
#include "mechanisms/query_object.h"
#include "streams/stream.h"

namespace qv {
namespace {

// The attribute a record asks the application for.
int32_t neededAttribute(const QueryInfo& query) noexcept {
  switch (query.objectType) {
    case QUIL_OBJECT_PKCENCRYPTED_KEY:
      return QUIL_ATTR_ENV_PRIVATEKEY;
    case QUIL_OBJECT_ENCRYPTED_KEY:
      // A key derivation algorithm or a salt shows that the key-encrypting key comes from a
      // password; without either the application has to supply the key itself.
      return (query.keySetupAlgo != 0 || query.saltLength > 0) ? QUIL_ATTR_ENV_PASSWORD
                                                               : QUIL_ATTR_ENV_KEY;
    case QUIL_OBJECT_SIGNATURE:
      return QUIL_ATTR_ENV_SIGNATURE;
    default:
      return 0;
  }
}

void fillEncrInfo(ContentList* item, const QueryInfo& query, bool isPassword) noexcept {
  ContentEncrInfo& encr = item->info.encrInfo;
  encr.encryptionAlgo = query.keyAlgo;
  encr.encryptionMode = query.keyMode;
  // A password record needs its salt to derive the key, the others their IV, and both share one
  // field. A length that doesn't fit is skipped without an error, leaving the field and its size
  // as they were.
  const uint8_t* saltOrIV = isPassword ? query.salt : query.iv;
  const int32_t length = isPassword ? query.saltLength : query.ivLength;
  if (length > 0 && length <= static_cast<int32_t>(sizeof(encr.saltOrIV))) {
    std::memcpy(encr.saltOrIV, saltOrIV, static_cast<size_t>(length));
    encr.saltOrIVsize = length;
  }
  encr.keySetupAlgo = query.keySetupAlgo;
  encr.keySetupAlgoParam = query.keySetupAlgoParam;
  encr.keySetupIterations = query.keySetupIterations;
  encr.keySize = query.keySize;
}

bool inside(int32_t start, int32_t length, int32_t size) noexcept {
  // Subtracting instead of adding start and length avoids an overflow. In a record of 100 bytes,
  // start 90 with length 10 passes and start 91 doesn't. A zero length fails, which is how absent
  // parts are left out.
  return start >= 0 && length > 0 && start <= size - length;
}

void fillRecordInfo(ContentList* item, const QueryInfo& query) noexcept {
  // The parts are stored as offsets into the record, not as pointers. One that doesn't lie wholly
  // inside the record is left unset rather than failing the message.
  if (inside(query.iAndSStart, query.iAndSLength, item->objectSize)) {
    item->issuerAndSerialNumber = {query.iAndSStart, query.iAndSLength};
  }
  if (inside(query.dataStart, query.dataLength, item->objectSize)) {
    item->payload = {query.dataStart, query.dataLength};
  }
  if (query.keyIDlength > 0 && query.keyIDlength <= CONTENT_KEYID_SIZE) {
    std::memcpy(item->keyID, query.keyID, static_cast<size_t>(query.keyIDlength));
    item->keyIDsize = query.keyIDlength;
  }
  // Only the info member that belongs to the item's type is filled. The choice between salt and IV
  // reads envInfo, so the caller must have set that already.
  if (item->type != CONTENT_SIGNATURE) {
    fillEncrInfo(item, query, item->envInfo == QUIL_ATTR_ENV_PASSWORD);
    return;
  }
  ContentSigInfo& sig = item->info.sigInfo;
  sig.hashAlgo = query.hashAlgo;
  sig.hashAlgoParam = query.hashAlgoParam;
  if (inside(query.attributeStart, query.attributeLength, item->objectSize)) {
    sig.extraData = {query.attributeStart, query.attributeLength};
  }
  if (inside(query.unauthAttributeStart, query.unauthAttributeLength, item->objectSize)) {
    sig.extraData2 = {query.unauthAttributeStart, query.unauthAttributeLength};
  }
}

int32_t appendItem(EnvelopeInfo* env, ContentList* item) noexcept {
  // Takes the item over in either case: the list has it on success, and it is deleted on failure.
  // Callers must not touch it after an error.
  const int32_t status = appendContentListItem(env, item);
  if (statusError(status)) deleteContentListItem(&env->memPoolState, item);
  return status;
}

int32_t contextAttribute(int32_t context, int32_t attribute, int32_t* value) noexcept {
  *value = 0;
  return krnlSendMessage(context, internalMessage(MSG_GET_ATTRIBUTE), value, attribute);
}

bool usesOutputSize(int32_t algorithm) noexcept {
  // These algorithms cover several output sizes under one number, so the number alone doesn't tell
  // two of them apart.
  return algorithm == QUIL_ALGO_SHA2 || algorithm == QUIL_ALGO_SHAng ||
         algorithm == QUIL_ALGO_HMAC_SHA2 || algorithm == QUIL_ALGO_HMAC_SHA2 + 1;
}

// TRUE_WORD when an existing main action already computes this algorithm at this size.
int32_t isDuplicateHash(const EnvelopeInfo* env, int32_t algorithm, int32_t size) noexcept {
  const ActionList* action = env->actionList.get();
  for (int32_t i = 0; action != nullptr; i++) {
    if (i >= FAILSAFE_ITERATIONS_SMALL) return QUIL_ERROR_INTERNAL;
    if (action->type == ACTION_HASH || action->type == ACTION_MAC) {
      int32_t existing = 0, existingSize = 0;
      // A context whose attributes can't be read counts as different. With SHA-2 both the
      // algorithm and the size must agree, so sizes 32 and 64 remain two separate hashes.
      if (statusOK(contextAttribute(action->iActionContext, QUIL_ATTR_CTX_ALGO, &existing)) &&
          existing == algorithm &&
          (!usesOutputSize(algorithm) ||
           (statusOK(contextAttribute(action->iActionContext, QUIL_ATTR_CTX_BLOCKSIZE,
                                      &existingSize)) &&
            existingSize == size))) {
        return TRUE_WORD;
      }
    }
    action = action->next.get();
  }
  return FALSE_WORD;
}

}  // namespace

int32_t addCmsContentItem(EnvelopeInfo* env, Stream* stream, bool isSignature) noexcept {
  const int32_t start = stell(stream);
  if (sMemDataLeft(stream) < 2) return QUIL_ERROR_UNDERFLOW;
  const int32_t tag = peekTag(stream);
  if (statusError(tag)) return tag;
  int32_t length = 0;
  int32_t status = getLongStreamObjectLength(stream, &length);
  if (statusError(status)) return status;
  // The whole record must be there before anything is recorded, so after an underflow it can be
  // read again from its start without leaving half an item behind.
  if (sMemDataLeft(stream) < length) return QUIL_ERROR_UNDERFLOW;
  // Key-encryption-key recipients ([2]) come from other implementations' own schemes: passed
  // over whole, like the agreement and other kinds the query skips, so that a recipient this
  // library can use still opens the message.
  if (!isSignature && tag == makeCtag(2)) return sSkip(stream, length, STREAM_MAX_LENGTH);
  // Tested after the skipped recipient kind, so the limit applies only to records that are
  // examined and may be stored.
  if (length > MAX_INTLENGTH_SHORT) return sSetError(stream, QUIL_ERROR_BADDATA);
  QueryInfo query{};
  status = queryAsn1Object(stream, &query);
  if (statusError(status)) return status;
  if (query.objectSize != length) return sSetError(stream, QUIL_ERROR_BADDATA);
  const bool isSignatureRecord = query.objectType == QUIL_OBJECT_SIGNATURE;
  // Only recipients of an unknown kind are passed over. A signer record that isn't recognised
  // fails the next test as bad data.
  if (query.objectType == QUIL_OBJECT_NONE && !isSignature) {
    return sSkip(stream, length, STREAM_MAX_LENGTH);
  }
  if (isSignatureRecord != isSignature) return sSetError(stream, QUIL_ERROR_BADDATA);
  // Asked only for records that will be stored, so skipped recipients don't use up room in the
  // content list.
  if (moreContentItemsPossible(env->contentList.get()) != TRUE_WORD) {
    return sSetError(stream, QUIL_ERROR_OVERFLOW);
  }
  void* record = nullptr;
  // Fetched by its absolute start, so the item gets the record with its own tag and length. The
  // offsets from the query are measured from there.
  status = sMemGetDataBlockAbs(stream, start, &record, length);
  if (statusError(status)) return status;
  ContentList* item = nullptr;
  status = createContentListItem(&item, &env->memPoolState,
                                 isSignature ? CONTENT_SIGNATURE : CONTENT_ENCRYPTION,
                                 query.formatType, record, length);
  if (statusError(status)) return status;
  // Must come before fillRecordInfo, which looks at this value.
  item->envInfo = neededAttribute(query);
  fillRecordInfo(item, query);
  status = appendItem(env, item);
  if (statusError(status)) return status;
  return sSkip(stream, length, STREAM_MAX_LENGTH);
}

int32_t addCmsSessionKeyItem(EnvelopeInfo* env, const QueryInfo* query) noexcept {
  const bool isAuthEnc = hasEnvFlag(env, ENV_FLAG_AUTHENC);
  ContentList* item = nullptr;
  int32_t status = createContentListItem(&item, &env->memPoolState,
                                         isAuthEnc ? CONTENT_AUTHENC : CONTENT_ENCRYPTION,
                                         QUIL_FORMAT_CMS, nullptr, 0);
  if (statusError(status)) return status;
  item->envInfo = QUIL_ATTR_ENV_SESSIONKEY;
  if (!isAuthEnc) {
    fillEncrInfo(item, *query, false);
    return appendItem(env, item);
  }
  ContentAuthEncInfo& authEnc = item->info.authEncInfo;
  const int32_t paramLength = query->authEncParamLength;
  // The parameter block must be non-empty and fit the item's field, and the encryption and MAC
  // parts must lie inside it; the key derivation part is optional. All this is tested before the
  // copy. The item isn't in the list yet, so it has to be deleted here.
  if (paramLength < 1 || paramLength > CONTENT_AUTHENC_PARAM_SIZE ||
      !inside(query->encParamStart, query->encParamLength, paramLength) ||
      !inside(query->macParamStart, query->macParamLength, paramLength) ||
      (query->kdfParamLength > 0 &&
       !inside(query->kdfParamStart, query->kdfParamLength, paramLength))) {
    deleteContentListItem(&env->memPoolState, item);
    return QUIL_ERROR_BADDATA;
  }
  // The session key asked for is a generic secret, not the key of one particular cipher. The
  // cipher and the MAC are described by the two ranges into the parameter block.
  authEnc.authEncAlgo = QUIL_ALGO_GENERIC_SECRET;
  std::memcpy(authEnc.authEncParamData, query->authEncParamData, static_cast<size_t>(paramLength));
  authEnc.authEncParamLength = paramLength;
  // These offsets refer to the block just copied into the item, so they don't depend on the query,
  // which ends with the caller.
  authEnc.encParamData = {query->encParamStart, query->encParamLength};
  authEnc.macParamData = {query->macParamStart, query->macParamLength};
  if (query->kdfParamLength > 0) authEnc.kdfData = {query->kdfParamStart, query->kdfParamLength};
  return appendItem(env, item);
}

int32_t processHashHeader(EnvelopeInfo* env, Stream* stream) noexcept {
  int32_t length = 0;
  if (sMemDataLeft(stream) < 2) return QUIL_ERROR_UNDERFLOW;
  int32_t status = getStreamObjectLength(stream, &length);
  if (statusError(status)) return status;
  // Waiting for the whole AlgorithmIdentifier means that no context is created for one that is cut
  // off and will be read again.
  if (sMemDataLeft(stream) < length) return QUIL_ERROR_UNDERFLOW;
  int32_t context = -1;
  QueryInfo query{};
  status = readContextAlgoID(stream, &context, &query, TAG_DEFAULT, ALGOID_KIND_HASH);
  if (statusError(status)) return status;
  int32_t algorithm = 0, size = 0;
  status = contextAttribute(context, QUIL_ATTR_CTX_ALGO, &algorithm);
  if (statusOK(status) && usesOutputSize(algorithm)) {
    status = contextAttribute(context, QUIL_ATTR_CTX_BLOCKSIZE, &size);
  }
  // The size stays 0 for algorithms with a fixed output, and the comparison ignores it for them.
  if (statusOK(status)) status = isDuplicateHash(env, algorithm, size);
  // From here on this function owns the new context and has to release it on each path that
  // doesn't hand it to an action. A duplicate is released too, but counts as success.
  if (status == TRUE_WORD || statusError(status)) {
    (void)krnlSendNotifier(context, internalMessage(MSG_DEC_REFCOUNT));
    return statusError(status) ? status : QUIL_OK;
  }
  const bool isMac = env->usage == ACTION_MAC;
  // Algorithm numbers 300 to 399 are taken as MACs. Authenticated data must name one and signed
  // data must not, so a mismatch is the message's fault.
  if (isMac != (algorithm >= 300 && algorithm <= 399)) {
    (void)krnlSendNotifier(context, internalMessage(MSG_DEC_REFCOUNT));
    return QUIL_ERROR_BADDATA;
  }
  // On success the context belongs to the action list and must not be released here.
  status = addAction(env, isMac ? ACTION_MAC : ACTION_HASH, context);
  if (statusError(status)) {
    (void)krnlSendNotifier(context, internalMessage(MSG_DEC_REFCOUNT));
    return status;
  }
  setDataFlag(env, ENV_DATA_HASH_PLAINTEXT);
  return QUIL_OK;
}

}  // namespace qv
