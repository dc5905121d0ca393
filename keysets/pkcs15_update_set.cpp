// Storing a key in a PKCS #15 keyset: what the object carries and what the keyset already holds
// under its key ID decide which objects are written. Every store is sized against the file's
// limits before it is accepted, so a close never fails on what a store let in.
#include <cstring>

#include "core/services/services.h"
#include "keysets/pkcs15_certs.h"

namespace qv {
namespace {

// Stores a public-key object in a keyset as one all-or-nothing step. pkcs15SetItem checks the
// request against the item type, password and object, then gathers what the object carries in a
// StoreItem. storeItem saves a copy of the table, looks up the object's key ID and hands over to
// storeNew or storeExisting, which work directly on the live table. The result is then sized, and
// the saved copy either goes back into the table or is freed. Certificates are locked while they
// are being written, so each path has to reach its unlock call.
[[nodiscard]] bool passesCheck(int32_t handle, int32_t checkType) noexcept {
  return statusOK(krnlSendMessage(handle, internalMessage(MSG_CHECK), nullptr, checkType));
}

[[nodiscard]] int32_t readString(int32_t handle, int32_t attribute, void* buffer, int32_t maxLength,
                                 int32_t* length) noexcept {
  MessageData msgData;
  setMessageData(&msgData, buffer, maxLength);
  const int32_t status =
      krnlSendMessage(handle, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData, attribute);
  *length = statusOK(status) ? msgData.length : 0;
  return status;
}

// The storage ID itself isn't used; being able to read one is what marks the object as held in a
// device.
[[nodiscard]] bool isHeldInDevice(int32_t handle) noexcept {
  uint8_t storageID[PKCS15_HASH_SIZE];
  int32_t length = 0;
  return statusOK(readString(handle, QUIL_IATTR_DEVICESTORAGEID, storageID, sizeof(storageID),
                             &length));
}

// Compares with every occupied entry, whatever its type, and reports a clash as
// QUIL_ERROR_DUPLICATE. An object whose label can't be read is refused with the status of that
// read.
[[nodiscard]] int32_t checkLabelFree(const Pkcs15Info* table, int32_t noEntries, int32_t handle,
                                     ErrorInfo* errorInfo) noexcept {
  char label[PKCS15_LABEL_SIZE + 8];
  int32_t length = 0;
  const int32_t status = readString(handle, QUIL_ATTR_CTX_LABEL, label, PKCS15_LABEL_SIZE, &length);
  if (statusError(status)) return status;
  for (int32_t i = 0; i < noEntries && i < FAILSAFE_ITERATIONS_SMALL; i++) {
    const Pkcs15Info& entry = table[i];
    if (entry.type != P15_ENTRY_FREE && entry.labelLength == length &&
        std::memcmp(entry.label, label, static_cast<size_t>(length)) == 0) {
      // The label is made printable only now, after the comparisons, which need its original
      // bytes.
      retExt(QUIL_ERROR_DUPLICATE, errorInfo, "Item with label '%s' is already present",
             sanitiseString(label, sizeof(label), length));
    }
  }
  return QUIL_OK;
}

// A negative handle counts as success, so callers can lock and unlock without first asking whether
// there is a certificate.
[[nodiscard]] int32_t setLock(int32_t certHandle, bool locked) noexcept {
  if (certHandle < 0) return QUIL_OK;
  return p15SetNumeric(certHandle, QUIL_IATTR_LOCKED, locked ? TRUE_WORD : FALSE_WORD);
}

// Describes one store request. The password is borrowed from the caller and is null unless a
// private key is being stored.
struct StoreItem {
  int32_t object;
  int32_t cert;  // -1 without one
  bool isChain;
  const void* password;
  int32_t passwordLength;
  bool privKeyPresent;
};

// Where the keyset holds nothing under the key ID: a free entry, the label unused by a key.
[[nodiscard]] int32_t storeNew(KeysetInfo* keysetInfo, Pkcs15Info* table, int32_t noEntries,
                               const StoreItem& item) noexcept {
  ErrorInfo* errorInfo = &keysetInfo->errorInfo;
  // Only a private key has its label checked; public keys and certificates go in without this
  // test.
  if (item.privKeyPresent) {
    const int32_t status = checkLabelFree(table, noEntries, item.object, errorInfo);
    if (statusError(status)) return status;
  }
  int32_t index = -1;
  Pkcs15Info* entry = findFreeEntry(table, noEntries, &index);
  if (entry == nullptr) {
    retExt(QUIL_ERROR_OVERFLOW, errorInfo, "No more room in keyset to add this item");
  }
  // Nothing is held yet, so the certificate flag is simply true and the last flag, for a key
  // already present, is false.
  const Pkcs15KeyAdd add{item.privKeyPresent, item.cert >= 0, true, false};
  int32_t status = setLock(item.cert, true);
  if (statusError(status)) return status;
  status = pkcs15AddKey(entry, item.object, item.cert, item.password, item.passwordLength,
                        keysetInfo->ownerHandle, add, errorInfo);
  if (statusOK(status)) {
    // Sets a type only if pkcs15AddKey left the entry marked free. Without it findFreeEntry would
    // hand out the slot again.
    if (entry->type == P15_ENTRY_FREE) entry->type = P15_ENTRY_KEY;
    entry->index = index;
    // The result is dropped on purpose: the main item is already in, and a problem with the other
    // chain certificates doesn't undo it.
    if (item.isChain) (void)pkcs15AddCertChain(table, noEntries, item.cert, errorInfo);
  }
  (void)setLock(item.cert, false);
  return status;
}

[[nodiscard]] int32_t certValidTo(int32_t certHandle, int64_t* validTo) noexcept {
  MessageData msgData;
  setMessageData(&msgData, validTo, sizeof(*validTo));
  return krnlSendMessage(certHandle, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                         QUIL_ATTR_CERT_VALIDTO);
}

// Where the keyset holds an entry under the key ID: what is new to it is written.
[[nodiscard]] int32_t storeExisting(KeysetInfo* keysetInfo, Pkcs15Info* table, int32_t noEntries,
                                    Pkcs15Info* entry, const StoreItem& item) noexcept {
  ErrorInfo* errorInfo = &keysetInfo->errorInfo;
  // These two flags are taken before anything is written, since pkcs15AddKey changes the buffers
  // they are read from.
  const bool keyExists = entry->privKeyData != nullptr;
  const bool certExists = entry->certData != nullptr;
  const bool certPresent = item.cert >= 0;
  bool addCert = !certExists;
  // Entered when the entry already has everything the object offers. A private key that is new to
  // an entry with a certificate goes past this, with addCert false, so only the key is added.
  if (certPresent && certExists && (!item.privKeyPresent || keyExists)) {
    int64_t validTo = 0;
    // A certificate replaces the stored one only if it expires strictly later. An equal date, an
    // unset stored date or a failed read all count as not newer.
    const bool isNewer = entry->validTo > PKCS15_TIME_UNSET &&
                         statusOK(certValidTo(item.cert, &validTo)) && validTo > entry->validTo;
    if (!isNewer) {
      if (!item.isChain) retExt(QUIL_ERROR_DUPLICATE, errorInfo, "No new data to add");
      int32_t status = setLock(item.cert, true);
      if (statusError(status)) return status;
      // Here the chain is the only thing that could be new, so its status is returned, unlike the
      // calls that follow a stored key.
      status = pkcs15AddCertChain(table, noEntries, item.cert, errorInfo);
      (void)setLock(item.cert, false);
      return status;
    }
    addCert = true;
  } else if (item.privKeyPresent && !certPresent && keyExists) {
    retExt(QUIL_ERROR_DUPLICATE, errorInfo, "No new data to add");
  }
  const Pkcs15KeyAdd add{item.privKeyPresent, certPresent, addCert, keyExists};
  int32_t status = setLock(item.cert, true);
  if (statusError(status)) return status;
  status = pkcs15AddKey(entry, item.object, item.cert, item.password, item.passwordLength,
                        keysetInfo->ownerHandle, add, errorInfo);
  // An entry that so far held only a certificate becomes a key entry once a private key joins it.
  if (statusOK(status) && item.privKeyPresent) entry->type = P15_ENTRY_KEY;
  if (statusOK(status) && item.isChain) {
    (void)pkcs15AddCertChain(table, noEntries, item.cert, errorInfo);
  }
  (void)setLock(item.cert, false);
  return status;
}

// The certificate an object carries: itself or the one attached to a key. QUIL_OK with -1 when
// there is none.
[[nodiscard]] int32_t getCertificate(int32_t object, int32_t* cert, bool* isChain,
                                     ErrorInfo* errorInfo) noexcept {
  *cert = -1;
  *isChain = false;
  // A failed read means that no certificate is attached, which is normal for a plain key. Other
  // certificate object types are treated the same way.
  int32_t certType = 0;
  if (statusError(p15GetNumeric(object, QUIL_ATTR_CERT_CERTTYPE, &certType)) ||
      (certType != QUIL_CERTTYPE_CERTIFICATE && certType != QUIL_CERTTYPE_CERTCHAIN)) {
    return QUIL_OK;
  }
  // A failure to read the flag is handled like an unsigned certificate, so only one known to be
  // complete gets through.
  int32_t immutable = FALSE_WORD;
  if (statusError(p15GetNumeric(object, QUIL_ATTR_CERT_IMMUTABLE, &immutable)) ||
      immutable == FALSE_WORD) {
    retExt(QUIL_ERROR_NOTINITED, errorInfo, "Certificate being added is incomplete (unsigned)");
  }
  const int32_t status = krnlSendMessage(object, internalMessage(MSG_GET_DEPENDENT), cert,
                                         OBJTYPE_CERTIFICATE);
  if (statusError(status)) {
    *cert = -1;
    return QUIL_ERROR_INTERNAL;
  }
  *isChain = certType == QUIL_CERTTYPE_CERTCHAIN;
  return QUIL_OK;
}

// Runs the store against a copy of the table that is put back when the store fails or leaves
// the file past its limits, so a refused store changes nothing.
[[nodiscard]] int32_t storeItem(KeysetInfo* keysetInfo, Pkcs15Info* table, int32_t noEntries,
                                const uint8_t* keyID, int32_t keyIDlength,
                                const StoreItem& item) noexcept {
  // The array has a fixed size, so noEntries must not exceed MAX_PKCS15_OBJECTS; pkcs15CloneTable
  // checks this before it copies.
  Pkcs15Info saved[MAX_PKCS15_OBJECTS];
  int32_t status = pkcs15CloneTable(table, saved, noEntries);
  if (statusError(status)) return status;
  // Type 0 compares with the iD field, and a requested usage of 0 turns off usage filtering, so an
  // entry is found whatever its key may be used for.
  Pkcs15Info* entry = findEntry(table, noEntries, 0, keyID, keyIDlength, 0, false);
  status = entry == nullptr ? storeNew(keysetInfo, table, noEntries, item)
                            : storeExisting(keysetInfo, table, noEntries, entry, item);
  if (statusOK(status)) {
    Pkcs15Sizes sizes;
    // Sizing comes after the write, because only then is the real size of all objects known. A
    // failure here sends the store down the same restore path as a failed write.
    status = pkcs15SizeTable(table, noEntries, nullptr, 0, &sizes);
    if (statusError(status)) {
      status = retExtFn(status == QUIL_ERROR_OVERFLOW ? status : QUIL_ERROR_INTERNAL,
                        &keysetInfo->errorInfo, "Keyset has no room left to store this item");
    }
  }
  if (statusError(status)) {
    // The live entries must be freed before the copy overwrites their pointers, or their buffers
    // would leak. Afterwards the table owns the buffers in saved, which therefore must not be
    // freed. They are new allocations, so buffer pointers taken from the table earlier are no
    // longer valid.
    pkcs15Free(table, noEntries);
    std::memcpy(static_cast<void*>(table), saved, sizeof(Pkcs15Info) * static_cast<size_t>(noEntries));
  } else {
    pkcs15Free(saved, noEntries);
  }
  return status;
}

}  // namespace

// Each object stored is either a private key with a password or a public key or certificate
// without one. Refusals come before the table is touched.
int32_t pkcs15SetItem(KeysetInfo* keysetInfo, int32_t objectHandle, int32_t itemType,
                      const void* password, int32_t passwordLength, int32_t flags) noexcept {
  Pkcs15Info* table = pkcs15Table(keysetInfo);
  if (table == nullptr || objectHandle < 2 || objectHandle >= MAX_NO_OBJECTS || flags != 0) {
    return QUIL_ERROR_INTERNAL;
  }
  ErrorInfo* errorInfo = &keysetInfo->errorInfo;
  const FileKeysetInfo* fileInfo = fileKeysetInfo(keysetInfo);
  if (fileInfo == nullptr) return QUIL_ERROR_INTERNAL;
  const bool deviceBound = fileInfo->iHardwareDevice != QUIL_UNUSED;
  if (itemType == KEYMGMT_ITEM_KEYMETADATA) {
    // Key references need a hardware device, which this library never binds.
    return deviceBound ? QUIL_ERROR_NOTAVAIL : QUIL_ERROR_PERMISSION;
  }
  // A pointer without a length, or a length without a pointer, counts as a password given and is
  // then rejected by the checks in the else branch.
  const bool hasPassword = password != nullptr || passwordLength != 0;
  if (!hasPassword) {
    if (itemType == KEYMGMT_ITEM_PRIVATEKEY) {
      retExtArg(QUIL_ARGERROR_STR1, errorInfo, "A password is needed to store a private key");
    }
    if (itemType != KEYMGMT_ITEM_PUBLICKEY) return QUIL_ERROR_INTERNAL;
  } else {
    if (password == nullptr || passwordLength < 2 || passwordLength > 1023 ||
        (itemType != KEYMGMT_ITEM_PRIVATEKEY && itemType != KEYMGMT_ITEM_SECRETKEY)) {
      return QUIL_ERROR_INTERNAL;
    }
    if (deviceBound) return QUIL_ERROR_PERMISSION;
    if (itemType == KEYMGMT_ITEM_SECRETKEY) return QUIL_ERROR_NOTAVAIL;
  }
  if (!passesCheck(objectHandle, MSG_CHECK_PKC)) {
    retExtArg(QUIL_ARGERROR_NUM1, errorInfo, "Item being added isn't a public-key object");
  }
  const bool isPrivate = itemType == KEYMGMT_ITEM_PRIVATEKEY;
  if (isPrivate) {
    if (!passesCheck(objectHandle, MSG_CHECK_PKC_PRIVATE)) {
      retExtArg(QUIL_ARGERROR_NUM1, errorInfo, "Item being added doesn't contain a private key");
    }
    // A private key gets this far only with a password, and a password with a bound device was
    // refused above. So deviceBound is false here, and the line turns away keys that are held in a
    // device.
    if (isHeldInDevice(objectHandle) != deviceBound) return QUIL_ERROR_PERMISSION;
  }
  uint8_t keyID[PKCS15_ID_SIZE];
  int32_t keyIDlength = 0;
  // This ID decides between a new and an existing entry, so an object without one can't be stored.
  if (statusError(readString(objectHandle, QUIL_IATTR_KEYID, keyID, sizeof(keyID), &keyIDlength))) {
    return QUIL_ERROR_INTERNAL;
  }
  StoreItem item{objectHandle, -1, false, isPrivate ? password : nullptr,
                 isPrivate ? passwordLength : 0, isPrivate};
  const int32_t status = getCertificate(objectHandle, &item.cert, &item.isChain, errorInfo);
  if (statusError(status)) return status;
  return storeItem(keysetInfo, table, keysetInfo->keyDataNoObjects, keyID, keyIDlength, item);
}

}  // namespace qv
