// OpenPGP content-list items: what a session-key, signature or one-pass signature packet needs
// from the application, a hash action for each signature, and the trailing signature packet
// that completes a one-pass item.
#include <cstring>

#include "encodings/algoid.h"
#include "envelopes/env_res.h"
#include "envelopes/pgp_denv.h"
#include "mechanisms/query_object.h"
#include "platform/platform.h"
#include "streams/stream.h"

namespace qv {
namespace {

// A password packet for IDEA with a simple MD5 S2K, padded to the smallest record an item holds.
constexpr uint8_t kDefaultPasswordPacket[8] = {0xC3, 0x04, 0x04, 0x01, 0x00, 0x01, 0x00, 0x00};

// An ID that is empty or too long for the field is not copied and keyIDsize stays as it was.
// completeOnePassItem later compares both with the closing signature.
void copyKeyID(ContentList* item, const QueryInfo& query) noexcept {
  if (query.keyIDlength < 1 || query.keyIDlength > CONTENT_KEYID_SIZE) return;
  std::memcpy(item->keyID, query.keyID, static_cast<size_t>(query.keyIDlength));
  item->keyIDsize = query.keyIDlength;
}

// Records the packet's parts as start and length pairs, which are useful only beside a copy of
// that packet in the item's object. A one-pass item therefore gets just its hash fields at first,
// and this runs when completeOnePassItem has stored the object. Parts of length zero leave their
// fields untouched.
void fillSignatureInfo(ContentList* item, const QueryInfo& query) noexcept {
  ContentSigInfo& sig = item->info.sigInfo;
  sig.hashAlgo = query.hashAlgo;
  sig.hashAlgoParam = query.hashAlgoParam;
  if (query.attributeLength > 0) sig.extraData = {query.attributeStart, query.attributeLength};
  if (query.unauthAttributeLength > 0) {
    sig.extraData2 = {query.unauthAttributeStart, query.unauthAttributeLength};
  }
  if (query.dataLength > 0) item->payload = {query.dataStart, query.dataLength};
}

void fillEncryptionInfo(ContentList* item, const QueryInfo& query) noexcept {
  ContentEncrInfo& encr = item->info.encrInfo;
  encr.encryptionAlgo = query.keyAlgo;
  encr.encryptionMode = QUIL_MODE_CFB;
  encr.keySize = query.keySize;
  // What the application must supply follows from the packet: an encrypted key with a key setup
  // algorithm needs a password, one without it needs a key, and any other object type needs a
  // private key.
  if (query.objectType == QUIL_OBJECT_ENCRYPTED_KEY && query.keySetupAlgo != 0) {
    item->envInfo = QUIL_ATTR_ENV_PASSWORD;
    encr.keySetupAlgo = query.keySetupAlgo;
    encr.keySetupAlgoParam = query.keySetupAlgoParam;
    encr.keySetupIterations = query.keySetupIterations;
    // A salt outside 1 to 32 bytes is not copied, and saltOrIVsize then stays as it was.
    if (query.saltLength > 0 && query.saltLength <= 32) {
      std::memcpy(encr.saltOrIV, query.salt, static_cast<size_t>(query.saltLength));
      encr.saltOrIVsize = query.saltLength;
    }
  } else {
    item->envInfo = query.objectType == QUIL_OBJECT_ENCRYPTED_KEY ? QUIL_ATTR_ENV_KEY
                                                                  : QUIL_ATTR_ENV_PRIVATEKEY;
  }
  if (query.dataLength > 0) item->payload = {query.dataStart, query.dataLength};
}

// The hash a signature item's check needs, unless one of that algorithm and size is there.
int32_t addSignatureHash(EnvelopeInfo* env, int32_t algorithm, int32_t size) noexcept {
  ActionList* action = env->actionList.get();
  for (int32_t i = 0; action != nullptr; i++) {
    // The count ends the walk on a list that is damaged or loops back on itself.
    if (i > MAX_ACTIONS) return QUIL_ERROR_INTERNAL;
    if (action->type == ACTION_HASH) {
      int32_t value = 0, blockSize = 0;
      // A hash whose attributes can't be read counts as no match. With size 0 the algorithm alone
      // decides; otherwise the block size must be equal too, so SHA-2 signatures of 32 and 64
      // bytes get separate hashes.
      if (statusOK(krnlSendMessage(action->iActionContext, internalMessage(MSG_GET_ATTRIBUTE),
                                   &value, QUIL_ATTR_CTX_ALGO)) &&
          statusOK(krnlSendMessage(action->iActionContext, internalMessage(MSG_GET_ATTRIBUTE),
                                   &blockSize, QUIL_ATTR_CTX_BLOCKSIZE)) &&
          value == algorithm && (size == 0 || blockSize == size)) {
        return QUIL_OK;
      }
    }
    action = action->next.get();
  }
  // Tested only when a new action is really needed, so a full list still serves a signature whose
  // hash it already holds.
  if (moreActionsPossible(env->actionList.get()) != TRUE_WORD) return QUIL_ERROR_OVERFLOW;
  int32_t iHash = -1;
  int32_t status = createEnvelopeContext(env, algorithm, &iHash);
  // SHA-2 covers several digest sizes under one algorithm, so the signature's size has to be set
  // on the new context. Other hashes keep the size they were created with.
  if (statusOK(status) && size > 0 && algorithm == QUIL_ALGO_SHA2) {
    status =
        krnlSendMessage(iHash, internalMessage(MSG_SET_ATTRIBUTE), &size, QUIL_ATTR_CTX_BLOCKSIZE);
  }
  if (statusOK(status)) status = addAction(env, ACTION_HASH, iHash);
  // The context belongs to this function until addAction takes it, so a failure up to that point
  // has to release it here.
  if (statusError(status)) releaseObject(iHash);
  return status;
}

// The trailing signature packet becomes the object of the one-pass item it closes.
int32_t completeOnePassItem(EnvelopeInfo* env, const QueryInfo& query,
                            const uint8_t* packet) noexcept {
  ContentList* item = env->contentList.get();
  for (int32_t i = 0; item != nullptr; i++) {
    if (i >= MAX_CONTENT_ITEMS || sanityCheckContentList(item) != TRUE_WORD) {
      return QUIL_ERROR_INTERNAL;
    }
    // The first signature item in the list is the one that gets matched; later ones are not tried.
    if (item->envInfo == QUIL_ATTR_ENV_SIGNATURE) break;
    item = item->next.get();
  }
  // The trailer must agree with the one-pass packet on hash, size and key ID, since the payload
  // was hashed as that packet announced. An item that already has an object can't be completed
  // twice. The sizes are compared first because memcmp runs over that length.
  if (item == nullptr || item->object != nullptr || item->info.sigInfo.hashAlgo != query.hashAlgo ||
      item->info.sigInfo.hashAlgoParam != query.hashAlgoParam ||
      item->keyIDsize != query.keyIDlength ||
      std::memcmp(item->keyID, query.keyID, static_cast<size_t>(query.keyIDlength)) != 0) {
    return QUIL_ERROR_BADDATA;
  }
  // The item needs a copy of its own: packet points into the envelope's buffer, and
  // dropAfterPayload closes that gap once the trailer is read.
  auto* object = static_cast<uint8_t*>(platform::heapAlloc(static_cast<size_t>(query.objectSize)));
  if (object == nullptr) return QUIL_ERROR_MEMORY;
  std::memcpy(object, packet, static_cast<size_t>(query.objectSize));
  item->object = object;
  item->objectSize = query.objectSize;
  fillSignatureInfo(item, query);
  // The envelope keeps the highest version seen: a version 3 one-pass packet closed by a version 4
  // signature raises it to 4, and it never goes down.
  if (query.version > 0 && query.version <= 10 && env->version < query.version) {
    env->version = query.version;
  }
  return sanityCheckContentList(item) == TRUE_WORD ? QUIL_OK : QUIL_ERROR_INTERNAL;
}

// No packet exists to be parsed here, so the item's fields are set by hand to match the constant
// packet that serves as its object.
int32_t addDefaultPasswordItem(EnvelopeInfo* env) noexcept {
  ContentList* item = nullptr;
  int32_t status =
      createContentListItem(&item, &env->memPoolState, CONTENT_ENCRYPTION, QUIL_FORMAT_PGP,
                            kDefaultPasswordPacket, sizeof(kDefaultPasswordPacket));
  if (statusError(status)) return status;
  item->envInfo = QUIL_ATTR_ENV_PASSWORD;
  ContentEncrInfo& encr = item->info.encrInfo;
  encr.encryptionAlgo = QUIL_ALGO_IDEA;
  encr.encryptionMode = QUIL_MODE_CFB;
  encr.keySetupAlgo = QUIL_ALGO_MD5;
  status = appendContentListItem(env, item);
  // The list takes the item over only when the append succeeds; until then it has to be deleted
  // here.
  if (statusError(status)) deleteContentListItem(&env->memPoolState, item);
  return status;
}

}  // namespace

int32_t pgpAddContentListItem(EnvelopeInfo* env, Stream* stream, bool isTrailer) noexcept {
  if (moreContentItemsPossible(env->contentList.get()) != TRUE_WORD) return QUIL_ERROR_OVERFLOW;
  if (stream == nullptr) return isTrailer ? QUIL_ERROR_INTERNAL : addDefaultPasswordItem(env);
  QueryInfo query;
  int32_t status = queryPgpObject(stream, &query);
  if (statusError(status)) return status;
  // The packet must be buffered whole before a block of it is taken. A shortage is reported as
  // underflow, which addItem passes on without an error text.
  if (query.objectSize < 1 || query.objectSize > sMemDataLeft(stream)) return QUIL_ERROR_UNDERFLOW;
  void* packet = nullptr;
  status = sMemGetDataBlock(stream, &packet, query.objectSize);
  if (statusError(status)) return status;
  const bool isSignature = query.objectType == QUIL_OBJECT_SIGNATURE;
  // A one-pass packet announces a signature without holding its value, so an empty data part tells
  // it from a full signature.
  const bool isOnePass = isSignature && query.dataLength == 0;
  if (isTrailer) {
    if (!isSignature || isOnePass) return QUIL_ERROR_BADDATA;
    status = completeOnePassItem(env, query, static_cast<const uint8_t*>(packet));
    if (statusOK(status)) status = sSkip(stream, query.objectSize, MAX_INTLENGTH_SHORT);
    return status;
  }
  ContentList* item = nullptr;
  // A one-pass item starts without an object, because its signature comes after the payload.
  // pgpProcessPostamble tests for that missing object to decide whether a trailing signature must
  // be read.
  status = createContentListItem(
      &item, &env->memPoolState, isSignature ? CONTENT_SIGNATURE : CONTENT_ENCRYPTION,
      QUIL_FORMAT_PGP, isOnePass ? nullptr : packet, isOnePass ? 0 : query.objectSize);
  if (statusError(status)) return status;
  copyKeyID(item, query);
  if (isSignature) {
    item->envInfo = QUIL_ATTR_ENV_SIGNATURE;
    if (!isOnePass) {
      fillSignatureInfo(item, query);
    } else {
      item->info.sigInfo.hashAlgo = query.hashAlgo;
      item->info.sigInfo.hashAlgoParam = query.hashAlgoParam;
    }
  } else {
    fillEncryptionInfo(item, query);
  }
  // The item's fields were filled from the packet, so an item that fails its check is reported as
  // bad data and not as an internal error.
  if (sanityCheckContentList(item) != TRUE_WORD) {
    deleteContentListItem(&env->memPoolState, item);
    return QUIL_ERROR_BADDATA;
  }
  if (isSignature) {
    // The hash is arranged before the append, so a signature whose hash can't be set up never
    // enters the list. It also has to exist before the payload arrives.
    status = addSignatureHash(env, query.hashAlgo, query.hashAlgoParam);
    if (statusError(status)) {
      deleteContentListItem(&env->memPoolState, item);
      return status;
    }
  }
  status = appendContentListItem(env, item);
  if (statusError(status)) {
    deleteContentListItem(&env->memPoolState, item);
    return status;
  }
  // Besides recording the highest version, this makes pgpReadPacketHeaderInfo stop reporting later
  // packets as first.
  if (query.version > 0 && query.version <= 10 && env->version < query.version) {
    env->version = query.version;
  }
  return sSkip(stream, query.objectSize, MAX_INTLENGTH_SHORT);
}

}  // namespace qv
