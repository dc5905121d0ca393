// Content list items made from encoded records the way a format reader makes them, without the
// test framework (the fuzz target uses this too).
#pragma once

#include <cstring>
#include <vector>

#include "encodings/algoid.h"
#include "envelopes/envelope.h"
#include "mechanisms/query_object.h"
#include "streams/stream.h"

namespace qv::envtest {

// The attribute a record asks the application for.
inline int32_t envInfoFor(const QueryInfo& query) {
  switch (query.objectType) {
    case QUIL_OBJECT_PKCENCRYPTED_KEY:
      return QUIL_ATTR_ENV_PRIVATEKEY;
    case QUIL_OBJECT_ENCRYPTED_KEY:
      // A key setup algorithm or a salt means that the key comes from a password. A salt of 8
      // bytes with no algorithm named still asks for a password; with neither, the record was
      // wrapped by a key the application holds.
      return query.keySetupAlgo != 0 || query.saltLength > 0 ? QUIL_ATTR_ENV_PASSWORD
                                                            : QUIL_ATTR_ENV_KEY;
    case QUIL_OBJECT_SIGNATURE:
      return QUIL_ATTR_ENV_SIGNATURE;
    default:
      // Zero stands for an object type that asks for nothing.
      return 0;
  }
}

// Reads item->envInfo to choose between salt and IV, so that field has to be set before the call.
inline void fillEncrInfo(ContentList* item, const QueryInfo& query) {
  ContentEncrInfo& encr = item->info.encrInfo;
  encr.encryptionAlgo = query.keyAlgo;
  encr.encryptionMode = query.keyMode;
  const bool isPassword = item->envInfo == QUIL_ATTR_ENV_PASSWORD;
  // The item has a single field for both values. A password record puts its salt there, for
  // deriving the key, and others put their IV there.
  const uint8_t* saltOrIV = isPassword ? query.salt : query.iv;
  const int32_t length = isPassword ? query.saltLength : query.ivLength;
  // Only 1 to 64 bytes are copied. For another length the field and its size stay as the item was
  // created.
  if (length > 0 && length <= 64) {
    std::memcpy(encr.saltOrIV, saltOrIV, static_cast<size_t>(length));
    encr.saltOrIVsize = length;
  }
  encr.keySetupAlgo = query.keySetupAlgo;
  encr.keySetupAlgoParam = query.keySetupAlgoParam;
  encr.keySetupIterations = query.keySetupIterations;
  encr.keySize = query.keySize;
}

// The record read by the library's own record readers into a new item at the end of the
// list: 0, or the status of the first step that failed (the list is then unchanged).
inline int32_t appendRecordItem(EnvelopeInfo* env, const uint8_t* record, int32_t length,
                                int32_t format, ContentList** newItem = nullptr) {
  // Cleared before the first step that can fail, so the caller never keeps an old pointer after an
  // error.
  if (newItem != nullptr) *newItem = nullptr;
  QueryInfo query{};
  Stream stream;
  sMemConnect(&stream, record, length);
  // OpenPGP records have a packet format of their own; the other formats are read as ASN.1.
  int32_t status = format == QUIL_FORMAT_PGP ? queryPgpObject(&stream, &query)
                                             : queryAsn1Object(&stream, &query);
  (void)sMemDisconnect(&stream);
  if (status != 0) return status;
  // The size found in the record is used when it fits, so bytes after the object are dropped: 120
  // out of 200 keeps 120. A size of 0, or one above the length, falls back to the full length.
  const int32_t size = query.objectSize > 0 && query.objectSize <= length ? query.objectSize : length;
  const bool isSignature = query.objectType == QUIL_OBJECT_SIGNATURE;
  ContentList* item = nullptr;
  status = createContentListItem(&item, &env->memPoolState,
                                 isSignature ? CONTENT_SIGNATURE : CONTENT_ENCRYPTION, format,
                                 record, size);
  if (status != 0) return status;
  // Has to come before fillEncrInfo, which depends on it.
  item->envInfo = envInfoFor(query);
  if (query.iAndSLength > 0) item->issuerAndSerialNumber = {query.iAndSStart, query.iAndSLength};
  if (query.dataLength > 0) item->payload = {query.dataStart, query.dataLength};
  // A key ID that is longer than the item's buffer is left out rather than cut short, since a
  // shortened one could match the wrong key.
  if (query.keyIDlength > 0 && query.keyIDlength <= CONTENT_KEYID_SIZE) {
    std::memcpy(item->keyID, query.keyID, static_cast<size_t>(query.keyIDlength));
    item->keyIDsize = query.keyIDlength;
  }
  if (isSignature) {
    ContentSigInfo& sig = item->info.sigInfo;
    // A signature has no key to unwrap, so it takes the hash algorithm and the positions of its
    // two attribute sets instead of the encryption details.
    sig.hashAlgo = query.hashAlgo;
    sig.hashAlgoParam = query.hashAlgoParam;
    if (query.attributeLength > 0) sig.extraData = {query.attributeStart, query.attributeLength};
    if (query.unauthAttributeLength > 0) {
      sig.extraData2 = {query.unauthAttributeStart, query.unauthAttributeLength};
    }
  } else {
    fillEncrInfo(item, query);
  }
  status = appendContentListItem(env, item);
  if (status != 0) {
    // Until the append succeeds the list does not own the item, so it is freed here. Afterwards
    // the list owns it and must be the one to free it.
    deleteContentListItem(&env->memPoolState, item);
    return status;
  }
  // The caller gets a borrowed pointer, good for as long as the item stays in the list.
  if (newItem != nullptr) *newItem = item;
  return 0;
}

// The encrypted-content description: algorithm, mode and IV of the content cipher.
inline int32_t appendSessionKeyItem(EnvelopeInfo* env, int32_t algo, int32_t mode,
                                    const std::vector<uint8_t>& iv) {
  ContentList* item = nullptr;
  // There is no encoded record behind this item: it describes the content cipher and holds no
  // wrapped key.
  int32_t status = createContentListItem(&item, &env->memPoolState, CONTENT_ENCRYPTION,
                                         QUIL_FORMAT_CMS, nullptr, 0);
  if (status != 0) return status;
  item->envInfo = QUIL_ATTR_ENV_SESSIONKEY;
  item->info.encrInfo.encryptionAlgo = algo;
  item->info.encrInfo.encryptionMode = mode;
  // The same limit of 64 bytes as in fillEncrInfo. With an empty IV the size stays as created.
  if (!iv.empty() && iv.size() <= 64) {
    std::memcpy(item->info.encrInfo.saltOrIV, iv.data(), iv.size());
    item->info.encrInfo.saltOrIVsize = static_cast<int32_t>(iv.size());
  }
  status = appendContentListItem(env, item);
  // As above, an item that was not appended is still ours to free, and the append's status is what
  // the caller sees.
  if (status != 0) deleteContentListItem(&env->memPoolState, item);
  return status;
}

}  // namespace qv::envtest
