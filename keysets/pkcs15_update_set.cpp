// Storing a key in a PKCS #15 keyset: what the object carries and what the keyset already holds
// under its key ID decide which objects are written. Every store is sized against the file's
// limits before it is accepted, so a close never fails on what a store let in.
#include <cstring>

#include "core/services/services.h"
#include "keysets/pkcs15_keys.h"

namespace qv {
namespace {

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

[[nodiscard]] bool isHeldInDevice(int32_t handle) noexcept {
  uint8_t storageID[PKCS15_HASH_SIZE];
  int32_t length = 0;
  return statusOK(readString(handle, QUIL_IATTR_DEVICESTORAGEID, storageID, sizeof(storageID),
                             &length));
}

[[nodiscard]] bool hasCertificate(int32_t handle) noexcept {
  int32_t certType = 0;
  return statusOK(p15GetNumeric(handle, QUIL_ATTR_CERT_CERTTYPE, &certType)) &&
         (certType == QUIL_CERTTYPE_CERTIFICATE || certType == QUIL_CERTTYPE_CERTCHAIN);
}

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
      retExt(QUIL_ERROR_DUPLICATE, errorInfo, "Item with label '%s' is already present",
             sanitiseString(label, sizeof(label), length));
    }
  }
  return QUIL_OK;
}

// A new private key (with its public key) in a free entry; sized before it is accepted.
[[nodiscard]] int32_t addNewKey(KeysetInfo* keysetInfo, Pkcs15Info* table, int32_t noEntries,
                                int32_t handle, const void* password,
                                int32_t passwordLength) noexcept {
  ErrorInfo* errorInfo = &keysetInfo->errorInfo;
  int32_t status = checkLabelFree(table, noEntries, handle, errorInfo);
  if (statusError(status)) return status;
  int32_t index = -1;
  Pkcs15Info* entry = findFreeEntry(table, noEntries, &index);
  if (entry == nullptr) {
    retExt(QUIL_ERROR_OVERFLOW, errorInfo, "No more room in keyset to add this item");
  }
  status = pkcs15AddKey(entry, handle, password, passwordLength, keysetInfo->ownerHandle,
                        errorInfo);
  if (statusOK(status)) {
    entry->type = P15_ENTRY_KEY;
    entry->index = index;
    Pkcs15Sizes sizes;
    status = pkcs15SizeTable(table, noEntries, nullptr, 0, &sizes);
    if (statusError(status)) {
      status = retExtFn(status == QUIL_ERROR_OVERFLOW ? status : QUIL_ERROR_INTERNAL, errorInfo,
                        "Keyset has no room left to store this item");
    }
  }
  if (statusError(status)) pkcs15freeEntry(entry);
  return status;
}

}  // namespace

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
  if (password == nullptr || passwordLength == 0) {
    if (itemType != KEYMGMT_ITEM_PUBLICKEY) {
      retExtArg(QUIL_ARGERROR_STR1, errorInfo, "A password is needed to store a private key");
    }
    return QUIL_ERROR_NOTAVAIL;
  }
  if (passwordLength < 2 || passwordLength > 1023 ||
      (itemType != KEYMGMT_ITEM_PRIVATEKEY && itemType != KEYMGMT_ITEM_SECRETKEY)) {
    return QUIL_ERROR_INTERNAL;
  }
  if (deviceBound) return QUIL_ERROR_PERMISSION;
  if (itemType == KEYMGMT_ITEM_SECRETKEY) return QUIL_ERROR_NOTAVAIL;
  if (!passesCheck(objectHandle, MSG_CHECK_PKC)) {
    retExtArg(QUIL_ARGERROR_NUM1, errorInfo, "Item being added isn't a public-key object");
  }
  if (!passesCheck(objectHandle, MSG_CHECK_PKC_PRIVATE)) {
    retExtArg(QUIL_ARGERROR_NUM1, errorInfo, "Item being added doesn't contain a private key");
  }
  if (isHeldInDevice(objectHandle)) return QUIL_ERROR_PERMISSION;
  uint8_t keyID[PKCS15_ID_SIZE];
  int32_t keyIDlength = 0;
  if (statusError(readString(objectHandle, QUIL_IATTR_KEYID, keyID, sizeof(keyID), &keyIDlength))) {
    return QUIL_ERROR_INTERNAL;
  }
  if (hasCertificate(objectHandle)) return QUIL_ERROR_NOTAVAIL;
  const int32_t noEntries = keysetInfo->keyDataNoObjects;
  Pkcs15Info* entry = findEntry(table, noEntries, 0, keyID, keyIDlength, 0, false);
  if (entry == nullptr) {
    return addNewKey(keysetInfo, table, noEntries, objectHandle, password, passwordLength);
  }
  if (entry->privKeyData != nullptr) retExt(QUIL_ERROR_DUPLICATE, errorInfo, "No new data to add");
  return QUIL_ERROR_NOTAVAIL;
}

}  // namespace qv
