// The key-management messages of keysets: their argument and item-type rules, the common
// preamble (issuerAndSerialNumber IDs become issuer IDs), and which items each file kind holds.
#include <cstring>

#include "encodings/asn1.h"
#include "keysets/keyset.h"

namespace qv {
namespace {

// Checks and carries out the get, store, delete and certificate-walk messages of a keyset by
// calling the function in the matching slot. keysetKeyMgmtMessage works on a copy of the caller's
// record and writes back just the results. Messages with a key ID go through initKeysetUpdate,
// which tests for a busy keyset, may replace the ID by a hash, and refuses writes to a read-only
// keyset. Item types pass a coarse test in itemAllowed for gets and stores, and file keysets then
// face the finer isFileKeysetAccessPermitted.
[[nodiscard]] bool hasKeyID(const KeyMgmtInfo* info) noexcept {
  return info->keyIDtype != 0 && info->keyID != nullptr && info->keyIDlength >= 2 &&
         info->keyIDlength <= 1023;
}

// The busy slot is optional for kinds other than databases; an empty one means not busy.
[[nodiscard]] bool isBusy(KeysetInfo* keysetInfo) noexcept {
  const KeysetIsBusyFunction busy = keysetInfo->isBusyFunction.get();
  return busy != nullptr && busy(keysetInfo) == TRUE_WORD;
}

// The type is tested first because createKeyset sets subType for file keysets alone.
[[nodiscard]] bool isFileSubtype(const KeysetInfo* keysetInfo, KeysetSubtype subType) noexcept {
  return keysetInfo->type == KEYSET_FILE && keysetInfo->subType == subType;
}

// Which keysets hold an item at all, for a get (isSet false) or a store.
[[nodiscard]] bool itemAllowed(const KeysetInfo* keysetInfo, int32_t itemType,
                               bool isSet) noexcept {
  // A false here becomes QUIL_ERROR_INTERNAL, while the finer file test gives
  // QUIL_ARGERROR_OBJECT. Getting a private key from a PGP public file passes here and fails
  // there; getting a secret key from it already fails here.
  switch (itemType) {
    case KEYMGMT_ITEM_PRIVATEKEY:
      if (!isSet) return keysetInfo->type == KEYSET_FILE;
      return isFileSubtype(keysetInfo, KEYSET_SUBTYPE_PGP_PUBLIC) ||
             isFileSubtype(keysetInfo, KEYSET_SUBTYPE_PKCS12) || isPkcs15Keyset(keysetInfo);
    case KEYMGMT_ITEM_KEYMETADATA:
      return !isSet || isPkcs15Keyset(keysetInfo);
    case KEYMGMT_ITEM_SECRETKEY:
    case KEYMGMT_ITEM_DATA:
      return isPkcs15Keyset(keysetInfo);
    case KEYMGMT_ITEM_REQUEST:
    case KEYMGMT_ITEM_REVREQUEST:
    case KEYMGMT_ITEM_PKIUSER:
    case KEYMGMT_ITEM_REVOCATIONINFO:
      return keysetInfo->type == KEYSET_DBMS;
    default:
      return true;
  }
}

// The issuer ID of an issuerAndSerialNumber: the SHA-1 of its DER form, also when the caller's
// outer length used more octets than needed.
[[nodiscard]] int32_t issuerIDof(const uint8_t* id, int32_t idLength, uint8_t* hash) noexcept {
  // Both stay 0 when the ID is not a SEQUENCE or uses the indefinite length 0x80, and the ID is
  // then hashed as it stands.
  int32_t headerLength = 0, contentLength = 0;
  if (idLength >= 2 && id[0] == BER_SEQUENCE) {
    const int32_t first = id[1];
    if (first < 0x80) {
      headerLength = 2;
      contentLength = first;
    } else if (first > 0x80 && first <= 0x84) {
      const int32_t count = first & 0x7F;
      // Makes sure the length octets lie inside the ID before the loop reads them.
      if (2 + count > idLength) return QUIL_ERROR_INTERNAL;
      // For 30 82 00 20, count is 2, the loop gives 0x20 = 32 and the header is 4 octets long;
      // writeSequence later shortens it to 30 20. Four length octets can reach the sign bit, as 80
      // 00 00 00 does, hence the test for a negative result below.
      for (int32_t i = 0; i < count; i++) contentLength = (contentLength << 8) | id[2 + i];
      headerLength = 2 + count;
      if (contentLength < 0 || contentLength > MAX_INTLENGTH_SHORT) return QUIL_ERROR_INTERNAL;
    }
  }
  if (headerLength == 0 || contentLength == 0) {
    hashData(hash, KEYID_BUFFER_SIZE, id, idLength);
    return QUIL_OK;
  }
  if (headerLength >= idLength) return QUIL_ERROR_INTERNAL;
  // An ID that passed hasKeyID has at most 1023 octets, of which at least 2 are the old header.
  // That leaves 1021 for the content plus at most 8 for the new header, 1029 of the 1032 here. A
  // caller with longer IDs would need a larger array.
  uint8_t encoded[1024 + 8];
  Stream stream;
  // The stream covers just the first 8 octets, so the header cannot run into the space for the
  // content.
  sMemOpen(&stream, encoded, 8);
  int32_t status = writeSequence(&stream, contentLength);
  const int32_t derHeaderLength = stell(&stream);
  (void)sMemDisconnect(&stream);
  if (statusError(status)) return QUIL_ERROR_INTERNAL;
  const int32_t rest = idLength - headerLength;
  std::memcpy(encoded + derHeaderLength, id + headerLength, static_cast<size_t>(rest));
  hashData(hash, KEYID_BUFFER_SIZE, encoded, derHeaderLength + rest);
  return QUIL_OK;
}

}  // namespace

// Has two forms: without a key ID the buffer must be null and its size 0; with one, a buffer of
// exactly KEYID_BUFFER_SIZE is required. The record may point into that buffer afterwards, so the
// buffer must outlive the record's use.
int32_t initKeysetUpdate(KeysetInfo* keysetInfo, KeyMgmtInfo* keyMgmtInfo, uint8_t* keyIDbuffer,
                         int32_t keyIDbufferSize, bool isRead) noexcept {
  if (keyMgmtInfo == nullptr || keyMgmtInfo->keyID == nullptr) {
    if (keyIDbuffer != nullptr || keyIDbufferSize != 0) return QUIL_ERROR_INTERNAL;
  } else {
    if (keyIDbuffer == nullptr || keyIDbufferSize != KEYID_BUFFER_SIZE) return QUIL_ERROR_INTERNAL;
    std::memset(keyIDbuffer, 0, 16);
    // This test belongs to the form with a key ID; a call without one gets no busy check.
    if (isBusy(keysetInfo)) return QUIL_ERROR_INCOMPLETE;
    // Only these keysets look the item up by issuer ID; other kinds receive the ID unchanged.
    if (keyMgmtInfo->keyIDtype == QUIL_IKEYID_ISSUERANDSERIALNUMBER &&
        (keysetInfo->type == KEYSET_DBMS || isPkcs15Keyset(keysetInfo))) {
      const int32_t status = issuerIDof(static_cast<const uint8_t*>(keyMgmtInfo->keyID),
                                        keyMgmtInfo->keyIDlength, keyIDbuffer);
      if (statusError(status)) return status;
      keyMgmtInfo->keyID = keyIDbuffer;
      keyMgmtInfo->keyIDlength = KEYID_BUFFER_SIZE;
      keyMgmtInfo->keyIDtype = QUIL_IKEYID_ISSUERID;
    }
  }
  if (!isRead && keysetHasFlag(keysetInfo, KEYSET_READONLY)) return QUIL_ERROR_PERMISSION;
  return QUIL_OK;
}

// Reading and writing differ for PGP files: a public one gives out public keys but accepts private
// ones for storing, and a private one can be read but not written.
bool isFileKeysetAccessPermitted(const KeysetInfo* keysetInfo, int32_t itemType,
                                 bool isRead) noexcept {
  if (keysetInfo->type != KEYSET_FILE || itemType <= KEYMGMT_ITEM_NONE ||
      itemType >= KEYMGMT_ITEM_LAST) {
    return false;
  }
  const bool isKey = itemType == KEYMGMT_ITEM_PUBLICKEY || itemType == KEYMGMT_ITEM_PRIVATEKEY;
  switch (keysetInfo->subType) {
    case KEYSET_SUBTYPE_PGP_PUBLIC:
      return isRead ? itemType == KEYMGMT_ITEM_PUBLICKEY : isKey;
    case KEYSET_SUBTYPE_PGP_PRIVATE:
      return isRead && isKey;
    case KEYSET_SUBTYPE_PKCS12:
      return isKey;
    case KEYSET_SUBTYPE_PKCS15:
      return isKey || itemType == KEYMGMT_ITEM_SECRETKEY || itemType == KEYMGMT_ITEM_KEYMETADATA ||
             itemType == KEYMGMT_ITEM_DATA;
    default:
      return false;
  }
}

int32_t keysetKeyMgmtMessage(KeysetInfo* keysetInfo, int32_t message, KeyMgmtInfo* keyMgmtInfo,
                             int32_t itemType) noexcept {
  if (itemType <= KEYMGMT_ITEM_NONE || itemType >= KEYMGMT_ITEM_LAST) return QUIL_ERROR_INTERNAL;
  // The preamble may point the ID at this buffer; the caller's record keeps its own.
  KeyMgmtInfo info = *keyMgmtInfo;
  // Declared outside the switch because info.keyID may point here until the slot's function has
  // returned.
  uint8_t keyIDbuffer[KEYID_BUFFER_SIZE];
  const bool isFile = keysetInfo->type == KEYSET_FILE;
  int32_t status;
  switch (message) {
    case MSG_KEY_GET_KEY: {
      if (!hasKeyID(&info) || !itemAllowed(keysetInfo, itemType, false)) return QUIL_ERROR_INTERNAL;
      clearErrorString(&keysetInfo->errorInfo);
      status = initKeysetUpdate(keysetInfo, &info, keyIDbuffer, KEYID_BUFFER_SIZE, true);
      if (statusError(status)) return status;
      // Database and HTTP keysets check their own items; a file keyset holds what its kind does.
      const bool isHttpCert = keysetInfo->type == KEYSET_HTTP && itemType == KEYMGMT_ITEM_PUBLICKEY;
      const bool isDatabase = keysetInfo->type == KEYSET_DBMS;
      // Lets HTTP certificates and database items through. An HTTP keyset asked for anything else
      // is not a file either, so it ends in QUIL_ARGERROR_OBJECT.
      if (!isHttpCert && !isDatabase &&
          (!isFile || !isFileKeysetAccessPermitted(keysetInfo, itemType, true))) {
        return QUIL_ARGERROR_OBJECT;
      }
      const KeysetGetItemFunction getItem = keysetInfo->getItemFunction.get();
      if (getItem == nullptr) return QUIL_ERROR_INTERNAL;
      status = getItem(keysetInfo, &info.objectHandle, itemType, info.keyIDtype, info.keyID,
                       info.keyIDlength, info.auxInfo, &info.auxInfoLength, info.flags);
      // Copied back even when the get failed. The key ID is left out, since it may point at the
      // local buffer.
      keyMgmtInfo->objectHandle = info.objectHandle;
      keyMgmtInfo->auxInfoLength = info.auxInfoLength;
      return status;
    }
    case MSG_KEY_SET_KEY: {
      if (!itemAllowed(keysetInfo, itemType, true)) return QUIL_ERROR_INTERNAL;
      clearErrorString(&keysetInfo->errorInfo);
      // A store needs no key ID and so bypasses initKeysetUpdate; its busy and read-only tests are
      // repeated here.
      if (isBusy(keysetInfo)) return QUIL_ERROR_INCOMPLETE;
      if (keysetHasFlag(keysetInfo, KEYSET_READONLY)) return QUIL_ERROR_PERMISSION;
      if (isFile && !isFileKeysetAccessPermitted(keysetInfo, itemType, false)) {
        return QUIL_ARGERROR_OBJECT;
      }
      const KeysetSetItemFunction setItem = keysetInfo->setItemFunction.get();
      if (setItem == nullptr) return QUIL_ERROR_INTERNAL;
      status = setItem(keysetInfo, info.objectHandle, itemType, info.auxInfo, info.auxInfoLength,
                       info.flags);
      if (statusError(status)) return status;
      // Reached after a successful store only. Were KEYSET_EMPTY left set, closing a newly created
      // keyset could erase the file.
      keysetSetFlag(keysetInfo, KEYSET_DIRTY);
      keysetClearFlag(keysetInfo, KEYSET_EMPTY);
      return status;
    }
    case MSG_KEY_DELETE_KEY: {
      if (!hasKeyID(&info)) return QUIL_ERROR_INTERNAL;
      clearErrorString(&keysetInfo->errorInfo);
      // Passing false for isRead is what refuses a delete on a read-only keyset.
      status = initKeysetUpdate(keysetInfo, &info, keyIDbuffer, KEYID_BUFFER_SIZE, false);
      if (statusError(status)) return status;
      const KeysetDeleteItemFunction deleteItem = keysetInfo->deleteItemFunction.get();
      // Kinds such as PGP files are not required to have a delete function, so the slot may be
      // empty.
      if (deleteItem == nullptr) return QUIL_ERROR_INTERNAL;
      status = deleteItem(keysetInfo, itemType, info.keyIDtype, info.keyID, info.keyIDlength);
      if (statusError(status)) return status;
      keysetSetFlag(keysetInfo, KEYSET_DIRTY);
      return status;
    }
    case MSG_KEY_GET_FIRST_CERT: {
      // auxInfo is handed to the slot as a pointer to int32_t, hence the length of exactly 4.
      if (!hasKeyID(&info) || info.auxInfo == nullptr || info.auxInfoLength != 4) {
        return QUIL_ERROR_INTERNAL;
      }
      clearErrorString(&keysetInfo->errorInfo);
      status = initKeysetUpdate(keysetInfo, &info, keyIDbuffer, KEYID_BUFFER_SIZE, true);
      if (statusError(status)) return status;
      const KeysetGetFirstItemFunction getFirst = keysetInfo->getFirstItemFunction.get();
      if (getFirst == nullptr) return QUIL_ERROR_INTERNAL;
      status = getFirst(keysetInfo, &info.objectHandle, static_cast<int32_t*>(info.auxInfo),
                        itemType, info.keyIDtype, info.keyID, info.keyIDlength, info.flags);
      keyMgmtInfo->objectHandle = info.objectHandle;
      return status;
    }
    case MSG_KEY_GET_NEXT_CERT: {
      // The state is optional here, unlike for the first certificate, but pointer and length must
      // agree.
      const bool stateOK = (info.auxInfo == nullptr && info.auxInfoLength == 0) ||
                           (info.auxInfo != nullptr && info.auxInfoLength == 4);
      // The mask lets through bits 3 to 6: flags of 0x18 pass, 0x04 is refused. There is no busy
      // test for this message, so a keyset that reports itself busy still accepts it.
      if (info.keyIDtype != 0 || info.keyID != nullptr || info.keyIDlength != 0 || !stateOK ||
          info.flags < 0 || info.flags >= KEYMGMT_FLAG_LIMIT || (info.flags & ~0x78) != 0) {
        return QUIL_ERROR_INTERNAL;
      }
      const KeysetGetNextItemFunction getNext = keysetInfo->getNextItemFunction.get();
      if (getNext == nullptr) return QUIL_ERROR_INTERNAL;
      status = getNext(keysetInfo, &info.objectHandle, static_cast<int32_t*>(info.auxInfo),
                       info.flags);
      keyMgmtInfo->objectHandle = info.objectHandle;
      return status;
    }
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

}  // namespace qv
