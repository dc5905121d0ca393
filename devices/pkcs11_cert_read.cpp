// Token certificates as certificate objects: the template searches, the one-by-one walk when no
// template finds the wanted certificate, and the enumeration the chain import uses.
#include <cstring>

#include "certificates/certificates.h"
#include "core/services/services.h"
#include "devices/pkcs11_cert.h"

namespace qv {
namespace {

// Looks certificates up on the token and turns them into certificate objects, going from searches
// by template to a walk that builds and compares candidates. findCert picks the template for the
// key-ID type and leaves searchDeviceObjects as the last step. When a certificate object is
// wanted, the token object found goes to getCertChain, whose import comes back to this device
// through pkcs11GetFirstCert and pkcs11GetNextCert. Those two build certificates without
// getCertChain, so the import does not start itself again. The position of that enumeration is the
// handle of the last certificate given, kept in the caller's state word.
inline constexpr int32_t VALUE_LOCAL_SIZE = 1024;
inline constexpr int32_t IMPORT_DATAONLY = 0x08;  // the import option for a data-only certificate

// Namespace-scope constants, because the templates still point at these two values after
// certHeader has returned.
constexpr CK_OBJECT_CLASS kCertClass = CKO_CERTIFICATE;
constexpr CK_CERTIFICATE_TYPE kCertType = CKC_X_509;

// CKA_CLASS = certificate, CKA_CERTIFICATE_TYPE = X.509: every X.509 certificate.
void certHeader(CK_ATTRIBUTE* entries) noexcept {
  entries[0] = {CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&kCertClass), sizeof(CK_OBJECT_CLASS)};
  entries[1] = {CKA_CERTIFICATE_TYPE, const_cast<CK_CERTIFICATE_TYPE*>(&kCertType),
                sizeof(CK_CERTIFICATE_TYPE)};
}

// The header, then one entry of the caller's.
void certTemplate(CK_ATTRIBUTE* entries, CK_ATTRIBUTE_TYPE type, const void* value,
                  int32_t length) noexcept {
  // The array needs room for three entries. The value is not copied, so it has to outlive the
  // search that uses the template.
  certHeader(entries);
  entries[2] = {type, const_cast<void*>(value), static_cast<CK_ULONG>(length)};
}

// Handles below 2 are refused, which covers -1, the mark for no object, as well as 0 and 1.
[[nodiscard]] bool validHandle(int32_t handle) noexcept {
  return handle >= 2 && handle < MAX_NO_OBJECTS;
}

// Gives up the reference that came with a certificate object made by instantiateCert. The walk
// calls it for candidates it does not hand out.
void releaseObject(int32_t handle) noexcept {
  (void)krnlSendNotifier(handle, internalMessage(MSG_DEC_REFCOUNT));
}

// A PKCS #11 session has one search active at a time, so a search that was started must be ended
// before the next C_FindObjectsInit. The pointer is tested first because the function list may
// lack the entry.
void endSearch(const Pkcs11Info* info) noexcept {
  if (info->functionList->C_FindObjectsFinal != nullptr) {
    (void)info->functionList->C_FindObjectsFinal(info->hSession);
  }
}

// The caller's state word may sit at any address.
[[nodiscard]] int32_t loadState(const int32_t* state) noexcept {
  // A plain read through a misaligned int32_t pointer is undefined behaviour; memcpy is not.
  int32_t value = 0;
  std::memcpy(&value, state, sizeof(value));
  return value;
}
void storeState(int32_t* state, int32_t value) noexcept {
  std::memcpy(state, &value, sizeof(value));
}

// True when one pointer is null and the other is not; two nulls or two outputs give false.
[[nodiscard]] bool oneOutput(const int32_t* certificate, const CK_OBJECT_HANDLE* object) noexcept {
  return (certificate == nullptr) != (object == nullptr);
}

// Puts the "nothing found" marks in place before the work starts, so an error return leaves no
// stale handle with the caller.
void clearOutputs(int32_t* certificate, CK_OBJECT_HANDLE* object) noexcept {
  if (certificate != nullptr) *certificate = -1;
  if (object != nullptr) *object = CK_INVALID_HANDLE_ALL_ONES;
}

// Changes A to Z alone, whatever the locale: 'Q' (81) becomes 81 - 65 + 97 = 113, 'q'. Bytes above
// 127 pass unchanged, so accented letters have to match exactly.
[[nodiscard]] char asciiLower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Compares a name held by the certificate with the ID, ignoring ASCII case. matchID has limited
// keyIDlength to 1023, below the size of the buffer.
[[nodiscard]] int32_t matchHolder(int32_t certificate, int32_t attribute, const void* keyID,
                                  int32_t keyIDlength) noexcept {
  char buffer[VALUE_LOCAL_SIZE];
  MessageData msgData;
  setMessageData(&msgData, buffer, sizeof(buffer));
  const int32_t status =
      krnlSendMessage(certificate, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData, attribute);
  if (statusError(status)) return status;
  // Equal lengths are required first, so a prefix is no match: a 5-byte ID fails against a 12-byte
  // name. This also keeps the loop inside both buffers.
  if (msgData.length != keyIDlength) return QUIL_ERROR_NOTFOUND;
  const char* wanted = static_cast<const char*>(keyID);
  for (int32_t i = 0; i < keyIDlength; i++) {
    if (asciiLower(buffer[i]) != asciiLower(wanted[i])) return QUIL_ERROR_NOTFOUND;
  }
  return QUIL_OK;
}

// Leaves the comparison to the certificate object itself, and its status is the answer. The
// const_cast is for MessageData, which takes a non-const pointer.
[[nodiscard]] int32_t compareWith(int32_t certificate, int32_t compareType, const void* keyID,
                                  int32_t keyIDlength) noexcept {
  MessageData msgData;
  setMessageData(&msgData, const_cast<void*>(keyID), keyIDlength);
  return krnlSendMessage(certificate, internalMessage(MSG_COMPARE), &msgData, compareType);
}

}  // namespace

int32_t instantiateCert(const Pkcs11Info* info, CK_OBJECT_HANDLE object, int32_t* certificate,
                        bool withContext) noexcept {
  if (info == nullptr || certificate == nullptr) return QUIL_ERROR_INTERNAL;
  *certificate = -1;
  uint8_t local[VALUE_LOCAL_SIZE];
  void* value = nullptr;
  int32_t length = 0;
  // The value comes back through its own pointer, apart from the local buffer, so from here on
  // each return path has to call freeAttributeValue with both.
  int32_t status = getAttributeValue(info, object, CKA_VALUE, &value, &length, local, sizeof(local));
  if (statusError(status)) return status;
  // An attribute that reads without error but is empty holds no certificate to import.
  if (length < 1) {
    freeAttributeValue(value, local);
    return QUIL_ERROR_BADDATA;
  }
  CreateObjectInfo createInfo;
  setMessageCreateObjectInfo(&createInfo, QUIL_CERTTYPE_CERTIFICATE);
  createInfo.intArg3 = withContext ? 0 : IMPORT_DATAONLY;
  createInfo.strArg1 = value;
  createInfo.strArgLen1 = length;
  status = krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT_INDIRECT),
                           &createInfo, OBJTYPE_CERTIFICATE);
  // The creation message reads the encoding through createInfo.strArg1, so the value can be
  // released once that call has returned, and not before.
  freeAttributeValue(value, local);
  if (statusOK(status)) *certificate = createInfo.objectHandle;
  return status;
}

int32_t getCertChain(const Pkcs11Info* info, int32_t deviceHandle, CK_OBJECT_HANDLE object,
                     int32_t* certificate, bool withContext) noexcept {
  if (info == nullptr || certificate == nullptr || !validHandle(deviceHandle)) {
    return QUIL_ERROR_INTERNAL;
  }
  *certificate = -1;
  uint8_t id[VALUE_LOCAL_SIZE];
  CK_ATTRIBUTE entry{CKA_ID, nullptr, 0};
  // With a null pValue the call gives just the length of CKA_ID. A token that can't tell reports
  // the largest CK_ULONG, which fails the size test below and leads to the certificate alone.
  CK_RV result = info->functionList->C_GetAttributeValue(info->hSession, object, &entry, 1);
  if (result == CKR_OK && entry.ulValueLen <= sizeof(id)) {
    // The second call overwrites ulValueLen, so the length from the first is kept to check
    // against. For a 20-byte ID both calls give 20 and the import gets 20 bytes; a larger second
    // length is not used.
    const CK_ULONG room = entry.ulValueLen;
    entry.pValue = id;
    result = info->functionList->C_GetAttributeValue(info->hSession, object, &entry, 1);
    if (result == CKR_OK && entry.ulValueLen <= room) {
      // The import asks this device for the certificate by its ID, then for its issuers.
      return iQuilImportCertIndirect(certificate, deviceHandle, QUIL_IKEYID_KEYID, id,
                                     static_cast<int32_t>(entry.ulValueLen),
                                     withContext ? 0 : IMPORT_DATAONLY);
    }
  }
  return instantiateCert(info, object, certificate, withContext);
}

// Names are compared here without regard to case, the other types by the certificate object.
// QUIL_OK alone means a match; callers should read any other status as no match, since an
// unreadable attribute gives its own error and not QUIL_ERROR_NOTFOUND.
int32_t matchID(int32_t certificate, int32_t keyIDtype, const void* keyID,
                int32_t keyIDlength) noexcept {
  if (!validHandle(certificate) || keyID == nullptr || keyIDlength < 2 || keyIDlength > 1023) {
    return QUIL_ERROR_INTERNAL;
  }
  switch (keyIDtype) {
    case CERT_MATCH_SUBJECT:
      return compareWith(certificate, MSG_COMPARE_SUBJECT, keyID, keyIDlength);
    case QUIL_KEYID_NAME:
      return matchHolder(certificate, QUIL_IATTR_HOLDERNAME, keyID, keyIDlength);
    case QUIL_KEYID_URI:
      return matchHolder(certificate, QUIL_IATTR_HOLDERALTNAME, keyID, keyIDlength);
    case QUIL_IKEYID_KEYID:
      return compareWith(certificate, MSG_COMPARE_KEYID, keyID, keyIDlength);
    case QUIL_IKEYID_ISSUERANDSERIALNUMBER:
      return compareWith(certificate, MSG_COMPARE_ISSUERANDSERIALNUMBER, keyID, keyIDlength);
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

// Builds a certificate object from each X.509 certificate the token lists and tests it with
// matchID. The walk goes on after a first match, because a second one makes the result ambiguous.
// Certificates past the first PKCS11_CERT_WALK_MAX are not looked at.
int32_t searchDeviceObjects(const Pkcs11Info* info, int32_t* certificate,
                            CK_OBJECT_HANDLE* object, int32_t keyIDtype, const void* keyID,
                            int32_t keyIDlength) noexcept {
  if (info == nullptr || !oneOutput(certificate, object) || keyID == nullptr ||
      !(keyIDtype == CERT_MATCH_SUBJECT || keyIDtype == QUIL_KEYID_NAME ||
        keyIDtype == QUIL_KEYID_URI || keyIDtype == QUIL_IKEYID_KEYID ||
        keyIDtype == QUIL_IKEYID_ISSUERANDSERIALNUMBER) ||
      keyIDlength < 2 || keyIDlength > 1023) {
    return QUIL_ERROR_INTERNAL;
  }
  clearOutputs(certificate, object);
  CK_ATTRIBUTE allCerts[2];
  certHeader(allCerts);
  CK_RV result = info->functionList->C_FindObjectsInit(info->hSession, allCerts, 2);
  // No search is active after a failed start, so there is none to end here.
  if (result != CKR_OK) return pkcs11MapError(result, QUIL_ERROR_NOTFOUND);
  // Only a key-ID match needs the key: every other kind is compared as data.
  const bool withContext = keyIDtype == QUIL_IKEYID_KEYID;
  int32_t matchedCert = -1;
  CK_OBJECT_HANDLE matchedObject = CK_INVALID_HANDLE_ALL_ONES;
  int32_t status = QUIL_ERROR_NOTFOUND;
  for (int32_t i = 0; i < PKCS11_CERT_WALK_MAX; i++) {
    CK_OBJECT_HANDLE candidate = CK_INVALID_HANDLE_ALL_ONES;
    CK_ULONG found = 0;
    result = info->functionList->C_FindObjects(info->hSession, &candidate, 1, &found);
    if (result != CKR_OK) {
      status = pkcs11MapError(result, QUIL_ERROR_NOTFOUND);
      break;
    }
    // The token has no more objects. status still holds QUIL_ERROR_NOTFOUND, which is the answer
    // if nothing matched.
    if (found != 1) break;
    int32_t cert = -1;
    // A certificate that can't be read or imported is passed over, so one bad object on the token
    // does not hide the others.
    if (statusError(instantiateCert(info, candidate, &cert, withContext))) continue;
    if (matchID(cert, keyIDtype, keyID, keyIDlength) != QUIL_OK) {
      releaseObject(cert);
      continue;
    }
    // Second match: both objects are released and the search is ended, and the outputs keep the
    // marks set by clearOutputs.
    if (matchedCert != -1) {
      releaseObject(cert);
      releaseObject(matchedCert);
      endSearch(info);
      return QUIL_ERROR_DUPLICATE;
    }
    matchedCert = cert;
    matchedObject = candidate;
  }
  // Ended before returning, since findCert may go straight on to getCertChain, whose import
  // searches in the same session.
  endSearch(info);
  if (matchedCert == -1) return status;
  if (object != nullptr) {
    // The certificate object served just for the comparison; the token handle does not depend on
    // it.
    releaseObject(matchedCert);
    *object = matchedObject;
  } else {
    *certificate = matchedCert;
  }
  return QUIL_OK;
}

// The form and the output have to agree: CERTFORM_TOKEN_HANDLE goes with object, the other two
// with certificate. The status of findObject is passed on unchanged, because findCert tells
// QUIL_ERROR_NOTFOUND from other errors when it chooses its next template.
int32_t findCertFromTemplate(const Pkcs11Info* info, int32_t deviceHandle,
                             CK_ATTRIBUTE* certTemplateEntries, int32_t count,
                             int32_t* certificate, CK_OBJECT_HANDLE* object,
                             int32_t form) noexcept {
  if (info == nullptr || !validHandle(deviceHandle) || !oneOutput(certificate, object) ||
      (form == CERTFORM_TOKEN_HANDLE) != (object != nullptr) ||
      (form != CERTFORM_WITH_CONTEXT && form != CERTFORM_DATA_ONLY &&
       form != CERTFORM_TOKEN_HANDLE)) {
    return QUIL_ERROR_INTERNAL;
  }
  clearOutputs(certificate, object);
  CK_OBJECT_HANDLE found = CK_INVALID_HANDLE_ALL_ONES;
  const int32_t status = findObject(info, &found, certTemplateEntries, count);
  if (statusError(status)) return status;
  if (form == CERTFORM_TOKEN_HANDLE) {
    *object = found;
    return QUIL_OK;
  }
  return getCertChain(info, deviceHandle, found, certificate, form == CERTFORM_WITH_CONTEXT);
}

// Accepts IDs from one byte up, while findCert starts at two.
int32_t findCertFromID(const Pkcs11Info* info, int32_t deviceHandle, const void* id,
                       int32_t idLength, int32_t* certificate, CK_OBJECT_HANDLE* object,
                       int32_t form) noexcept {
  if (id == nullptr || idLength < 1 || idLength > MAX_INTLENGTH_SHORT ||
      !oneOutput(certificate, object)) {
    return QUIL_ERROR_INTERNAL;
  }
  CK_ATTRIBUTE byID[3];
  certTemplate(byID, CKA_ID, id, idLength);
  return findCertFromTemplate(info, deviceHandle, byID, 3, certificate, object, form);
}

// Tries up to two templates and then the walk. For a 20-byte key ID that is one search by CKA_ID;
// for a name it is CKA_LABEL, then CKA_ID with the same bytes.
int32_t findCert(const Pkcs11Info* info, int32_t deviceHandle, int32_t keyIDtype,
                 const void* keyID, int32_t keyIDlength, int32_t* certificate,
                 CK_OBJECT_HANDLE* object) noexcept {
  if (info == nullptr || !validHandle(deviceHandle) || keyID == nullptr ||
      !(keyIDtype == QUIL_KEYID_NAME || keyIDtype == QUIL_KEYID_URI ||
        keyIDtype == QUIL_IKEYID_KEYID || keyIDtype == QUIL_IKEYID_ISSUERANDSERIALNUMBER) ||
      keyIDlength < 2 || keyIDlength > 1023 || !oneOutput(certificate, object)) {
    return QUIL_ERROR_INTERNAL;
  }
  clearOutputs(certificate, object);
  const int32_t form = (object != nullptr) ? CERTFORM_TOKEN_HANDLE : CERTFORM_WITH_CONTEXT;
  int32_t status = QUIL_ERROR_NOTFOUND;
  if (keyIDtype == QUIL_IKEYID_KEYID) {
    status = findCertFromID(info, deviceHandle, keyID, keyIDlength, certificate, object, form);
  } else if (keyIDtype == QUIL_IKEYID_ISSUERANDSERIALNUMBER) {
    CK_ATTRIBUTE iAndS[4];
    CK_ATTRIBUTE altIAndS[4];
    // Two templates for the same issuer and serial number. The second is tried just when the first
    // finds nothing, so other errors, such as a duplicate, skip it. If the ID can't be made into
    // templates, the error is returned without a walk.
    status = initIAndSTemplate(iAndS, altIAndS, keyID, keyIDlength);
    if (statusError(status)) return status;
    status = findCertFromTemplate(info, deviceHandle, iAndS, 4, certificate, object, form);
    if (status == QUIL_ERROR_NOTFOUND) {
      status = findCertFromTemplate(info, deviceHandle, altIAndS, 4, certificate, object, form);
    }
  } else {
    CK_ATTRIBUTE byName[3];
    certTemplate(byName, keyIDtype == QUIL_KEYID_NAME ? CKA_LABEL : CKA_URL, keyID, keyIDlength);
    status = findCertFromTemplate(info, deviceHandle, byName, 3, certificate, object, form);
    // The caller's name may have been stored as the object's ID, so the same bytes are tried as
    // CKA_ID.
    if (status == QUIL_ERROR_NOTFOUND) {
      status = findCertFromID(info, deviceHandle, keyID, keyIDlength, certificate, object, form);
    }
  }
  if (statusOK(status)) return status;
  // No template found it: look at the certificates one by one.
  CK_OBJECT_HANDLE walked = CK_INVALID_HANDLE_ALL_ONES;
  // Asks for the token handle even when the caller wants a certificate: the handle can go through
  // getCertChain, so a certificate found by the walk also comes with its issuers.
  status = searchDeviceObjects(info, nullptr, &walked, keyIDtype, keyID, keyIDlength);
  if (statusError(status)) return status;
  if (object != nullptr) {
    *object = walked;
    return QUIL_OK;
  }
  return getCertChain(info, deviceHandle, walked, certificate, true);
}

int32_t pkcs11GetFirstCert(DeviceInfo* device, int32_t* certificate, int32_t* state,
                           int32_t keyIDtype, const void* keyID, int32_t keyIDlength,
                           int32_t itemType, int32_t flags) noexcept {
  const Pkcs11Info* info = pkcs11InfoOf(device);
  if (info == nullptr || certificate == nullptr || state == nullptr ||
      keyIDtype != QUIL_IKEYID_KEYID || keyID == nullptr || keyIDlength < 1 ||
      keyIDlength > 1023 || itemType != KEYMGMT_ITEM_PUBLICKEY || flags < 0 ||
      flags >= KEYMGMT_FLAG_LIMIT) {
    return QUIL_ERROR_INTERNAL;
  }
  *certificate = -1;
  // Set before the search, so that after a failure pkcs11GetNextCert finds an ended enumeration.
  storeState(state, -1);
  CK_ATTRIBUTE byID[3];
  certTemplate(byID, CKA_ID, keyID, keyIDlength);
  CK_OBJECT_HANDLE object = CK_INVALID_HANDLE_ALL_ONES;
  if (statusError(findObject(info, &object, byID, 3))) return QUIL_ERROR_INTERNAL;
  const int32_t status =
      instantiateCert(info, object, certificate, (flags & KEYMGMT_FLAG_CERT_DATAONLY) == 0);
  // The state holds the handle without taking a reference of its own, so the certificate must
  // still exist at the next call, which reads the issuer name from it.
  if (statusOK(status)) storeState(state, *certificate);
  return status;
}

// Goes one step up the chain: the issuer DN of the certificate in the state is the subject DN to
// look for. With certificate 40 in the state and its issuer imported as 41, the state becomes 41.
// A self-signed certificate leads to the same token object again, as its issuer and subject are
// equal.
int32_t pkcs11GetNextCert(DeviceInfo* device, int32_t* certificate, int32_t* state,
                          int32_t flags) noexcept {
  const Pkcs11Info* info = pkcs11InfoOf(device);
  if (info == nullptr || certificate == nullptr || state == nullptr) return QUIL_ERROR_INTERNAL;
  const int32_t previous = loadState(state);
  if ((previous != -1 && !validHandle(previous)) || flags < 0 || flags >= KEYMGMT_FLAG_LIMIT) {
    return QUIL_ERROR_INTERNAL;
  }
  *certificate = -1;
  // The enumeration has ended, or its first step failed.
  if (previous == -1) return QUIL_ERROR_NOTFOUND;
  DynBuf issuer;
  int32_t status = dynCreate(&issuer, previous, QUIL_IATTR_ISSUER);
  if (statusError(status)) return status;
  CK_ATTRIBUTE bySubject[3];
  certTemplate(bySubject, CKA_SUBJECT, issuer.data, issuer.length);
  CK_OBJECT_HANDLE object = CK_INVALID_HANDLE_ALL_ONES;
  status = findObject(info, &object, bySubject, 3);
  if (statusOK(status)) {
    status = instantiateCert(info, object, certificate, (flags & KEYMGMT_FLAG_CERT_DATAONLY) == 0);
  } else {
    // Tokens that keep no CKA_SUBJECT, or a different encoding of it: compare each certificate.
    status = (issuer.length >= 2 && issuer.length <= 1023)
                 ? searchDeviceObjects(info, certificate, nullptr, CERT_MATCH_SUBJECT,
                                       issuer.data, issuer.length)
                 : QUIL_ERROR_NOTFOUND;
  }
  // Both searches point into the issuer's buffer, so it is released after them.
  dynDestroy(&issuer);
  // A failure stores -1, and later calls then return QUIL_ERROR_NOTFOUND at once.
  storeState(state, statusOK(status) ? *certificate : -1);
  return status;
}

}  // namespace qv
