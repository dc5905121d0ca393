// Fetching keys from the token (MSG_KEY_GET_KEY): a key named by label, key ID or
// issuerAndSerialNumber becomes a context bound to the token object, or, for a public key the
// token holds only as components, an ordinary software context.
#include <cstring>
#include <iterator>

#include "core/services/services.h"
#include "devices/pkcs11.h"
#include "devices/pkcs11_cert.h"

namespace qv {
namespace {

inline constexpr char NO_LABEL[] = "Label-less PKCS #11 key";
inline constexpr int32_t NO_LABEL_LENGTH = 23;
// Keeps the hand-written length in step with the text. The terminator isn't counted, as the label
// is copied and passed on by length alone.
static_assert(sizeof(NO_LABEL) - 1 == NO_LABEL_LENGTH);
inline constexpr int32_t ID_LOCAL_SIZE = 1024;
inline constexpr int32_t MAX_MECHANISM_ROWS = FAILSAFE_ITERATIONS_SMALL;
inline constexpr int32_t CREATE_DEVICE_KEY_PERSISTENT = CTXCREATE_DEVICE_KEY | CTXCREATE_PERSISTENT;

// The attribute whose length is a public key's size.
constexpr MapTable kKeySizeMapTbl[] = {
    {QUIL_ALGO_RSA, static_cast<int32_t>(CKA_MODULUS)},
    {QUIL_ALGO_DSA, static_cast<int32_t>(CKA_PRIME)},
    {QUIL_ALGO_DH, static_cast<int32_t>(CKA_PRIME)},
    {MAPTABLE_END, MAPTABLE_END},
};
// Three algorithms and the end marker. The lookup in getItemFunction passes the size less one, so
// the marker isn't counted as a row.
static_assert(std::size(kKeySizeMapTbl) == 4);

// Handles 0 and 1 are refused along with negative ones. An owner may be 1, which is why
// createDeviceObject tests its owner separately.
[[nodiscard]] bool validHandle(int32_t handle) noexcept {
  return handle >= 2 && handle < MAX_NO_OBJECTS;
}

// Takes the value by copy because the kernel message needs an address, which lets callers pass
// constants and expressions.
[[nodiscard]] int32_t setNumeric(int32_t handle, int32_t attribute, int32_t value) noexcept {
  return krnlSendMessage(handle, internalMessage(MSG_SET_ATTRIBUTE), &value, attribute);
}

// Works out the algorithm of a token key from its CKA_KEY_TYPE, then looks for that algorithm in
// the device's capability list. It fails with QUIL_ERROR_NOTAVAIL when either step finds nothing,
// so a caller that gets QUIL_OK has both an algorithm and a non-null capability.
[[nodiscard]] int32_t getMechanismInfo(const Pkcs11Info* info, CK_OBJECT_HANDLE object,
                                       const CapabilityListEntry* list, bool publicKey,
                                       const CapabilityInfo** capability, int32_t* algo) noexcept {
  *capability = nullptr;
  *algo = 0;
  CK_KEY_TYPE keyType = 0;
  CK_ATTRIBUTE entry{CKA_KEY_TYPE, &keyType, sizeof(CK_KEY_TYPE)};
  // The length is checked as well as the result, since a token that returned another size would
  // leave keyType unreliable.
  if (info->functionList->C_GetAttributeValue(info->hSession, object, &entry, 1) != CKR_OK ||
      entry.ulValueLen != sizeof(CK_KEY_TYPE)) {
    return QUIL_ERROR_FAILED;
  }
  // A generic secret says nothing about its use, so it is always treated as an HMAC-SHA1 key and
  // the mechanism tables aren't consulted.
  if (keyType == CKK_GENERIC_SECRET) {
    *algo = QUIL_ALGO_HMAC_SHA1;
  } else {
    int32_t count = 0;
    const Pkcs11MechanismInfo* table =
        publicKey ? getMechanismInfoPKC(&count) : getMechanismInfoConv(&count);
    // The first matching row wins, because setting the algorithm ends the loop. With a match at
    // row 2, i becomes 3 and the condition stops the search before row 3 is read.
    for (int32_t i = 0; *algo == 0; i++) {
      if (i >= count || i >= MAX_MECHANISM_ROWS) return QUIL_ERROR_NOTAVAIL;
      // Rows without a mechanism are passed over even when their key type matches.
      if (table[i].mechanism != PKCS11_NO_MECHANISM && table[i].keyType == keyType) {
        *algo = table[i].algo;
      }
    }
  }
  *capability = findCapabilityInfo(list, *algo);
  return (*capability == nullptr) ? QUIL_ERROR_NOTAVAIL : QUIL_OK;
}

// Loads the public values of a token key into a context. With lookUp set, the object may be a
// private key and its public sibling is searched for first; without it, the object itself must be
// the public key, RSA excepted.
[[nodiscard]] int32_t setPublicComponents(const Pkcs11Info* info, int32_t context,
                                          CK_OBJECT_HANDLE object, int32_t algo, bool lookUp,
                                          bool fullLoad) noexcept {
  if (!validHandle(context) || algo < 100 || algo > 199) return QUIL_ERROR_INTERNAL;
  // RSA goes first and skips the lookup: the given object is used directly, whichever half of the
  // pair it is.
  if (algo == QUIL_ALGO_RSA) return rsaSetPublicComponents(info, context, object, fullLoad);
  CK_OBJECT_HANDLE publicObject = object;
  // A DSA private key object holds the domain parameters and the private value but not the public
  // value, so that has to come from the public object.
  if (lookUp) {
    const int32_t status = findObjectFromObject(info, object, CKO_PUBLIC_KEY, &publicObject);
    if (statusError(status)) return status;
  }
  if (algo == QUIL_ALGO_DSA) {
    return pkcs11::dsaSetPublicComponents(info, context, publicObject, fullLoad);
  }
  // Diffie-Hellman keys end here: they have a row in the size table, but their components can't be
  // loaded by this route.
  return QUIL_ERROR_NOTAVAIL;
}

// Builds a context that works through a token object. Permissions and label are read before the
// context exists, so those failures need no cleanup; from creation onwards each step runs only if
// the one before succeeded, and a single exit releases the context on error. The output handle
// stays -1 unless everything worked.
[[nodiscard]] int32_t createDeviceObject(const Pkcs11Info* info, int32_t* context,
                                         CK_OBJECT_HANDLE object, int32_t certificate,
                                         int32_t owner, int32_t deviceHandle,
                                         const CapabilityInfo* capability, int32_t keyClass,
                                         int32_t algo, int32_t keySize) noexcept {
  *context = -1;
  // Key sizes are in bytes, here 8 to 512. The object handle must fit an int32_t because it is
  // stored below as a numeric attribute.
  if ((certificate != QUIL_UNUSED && !validHandle(certificate)) || owner < 1 ||
      owner >= MAX_NO_OBJECTS || !validHandle(deviceHandle) || algo < 1 || algo > 399 ||
      keySize < 8 || keySize > 512 || object > static_cast<CK_OBJECT_HANDLE>(INT32_MAX)) {
    return QUIL_ERROR_INTERNAL;
  }
  // A private key may also do what its public object (the CKA_ID sibling) allows.
  const int32_t permissions =
      (keyClass == KEYCLASS_PRIVATE && algo >= 100 && algo <= 199)
          ? getKeyPairActionFlags(info, object, CK_INVALID_HANDLE_ALL_ONES, algo)
          : getActionFlags(info, object, keyClass, algo);
  // Zero permissions are reported as an error, because the resulting context could do nothing.
  if (permissions <= 0) return (permissions < 0) ? permissions : QUIL_ERROR_PERMISSION;
  char label[DEVICE_LABEL_MAX];
  int32_t labelLength = 0;
  int32_t status = getObjectLabel(info, object, label, DEVICE_LABEL_MAX, &labelLength);
  if (statusError(status)) return status;
  // Every context gets a label, so a token object without one is given the fixed text.
  if (labelLength <= 0) {
    std::memcpy(label, NO_LABEL, NO_LABEL_LENGTH);
    labelLength = NO_LABEL_LENGTH;
  }
  int32_t handle = -1;
  status = createContextFromCapability(&handle, owner, capability, CREATE_DEVICE_KEY_PERSISTENT);
  if (statusError(status)) return status;
  int32_t device = deviceHandle;
  // The context takes its own reference to the device, which the device's other users don't lose.
  status = krnlSendMessage(handle, internalMessage(MSG_SET_DEPENDENT), &device,
                           SETDEP_OPTION_INCREF);
  if (statusOK(status)) status = setNumeric(handle, QUIL_IATTR_ACTIONPERMS, permissions);
  if (statusOK(status)) {
    MessageData msgData;
    setMessageData(&msgData, label, labelLength);
    status = krnlSendMessage(handle, internalMessage(MSG_SET_ATTRIBUTE_STRING), &msgData,
                             QUIL_IATTR_EXISTINGLABEL);
  }
  // Public keys need their size too: the context describes a key only once it knows it.
  if (statusOK(status)) status = setNumeric(handle, QUIL_IATTR_KEYSIZE, keySize);
  // The lookup is on, since a private key may arrive here, and the full load is off, since the
  // operations run on the token object.
  if (statusOK(status) && algo >= 100 && algo <= 199) {
    status = setPublicComponents(info, handle, object, algo, true, false);
  }
  if (statusOK(status)) {
    // From here on the context refers to the token object. It is marked initialised only
    // afterwards, when size, public components and handle are all in place.
    status = setNumeric(handle, QUIL_IATTR_DEVICEOBJECT, static_cast<int32_t>(object));
  }
  if (statusOK(status)) status = setNumeric(handle, QUIL_IATTR_INITIALISED, QUIL_UNUSED);
  // The certificate is attached last and without a new reference: the context takes over the
  // caller's. If an earlier step fails, the certificate is still the caller's to release.
  if (statusOK(status) && certificate != QUIL_UNUSED) {
    int32_t cert = certificate;
    status = krnlSendMessage(handle, internalMessage(MSG_SET_DEPENDENT), &cert,
                             SETDEP_OPTION_NOINCREF);
  }
  if (statusError(status)) {
    (void)krnlSendNotifier(handle, internalMessage(MSG_DEC_REFCOUNT));
    return status;
  }
  *context = handle;
  return QUIL_OK;
}

// Searches by object class and one identifying attribute, either CKA_LABEL or CKA_ID. Callers rely
// on QUIL_ERROR_NOTFOUND to decide whether to try another attribute or class.
[[nodiscard]] int32_t findKey(const Pkcs11Info* info, CK_OBJECT_CLASS keyClass,
                              CK_ATTRIBUTE_TYPE idType, const void* keyID, int32_t keyIDlength,
                              CK_OBJECT_HANDLE* object) noexcept {
  CK_ATTRIBUTE keyTemplate[] = {
      {CKA_CLASS, &keyClass, sizeof(CK_OBJECT_CLASS)},
      {idType, const_cast<void*>(keyID), static_cast<CK_ULONG>(keyIDlength)},
  };
  return findObject(info, object, keyTemplate, 2);
}

// Answers a query that needs no context. The existence flag takes priority and leaves the buffer
// alone; otherwise the label is written and auxInfoLength changes from the buffer's size to the
// label's length.
[[nodiscard]] int32_t answerFlags(const Pkcs11Info* info, CK_OBJECT_HANDLE object, void* auxInfo,
                                  int32_t* auxInfoLength, int32_t flags) noexcept {
  if (flags & KEYMGMT_FLAG_EXISTS_ONLY) return QUIL_OK;
  int32_t length = 0;
  const int32_t status = getObjectLabel(info, object, static_cast<char*>(auxInfo),
                                        *auxInfoLength, &length);
  if (statusError(status)) return status;
  if (length <= 0) return QUIL_ERROR_INTERNAL;  // an empty label can't be handed out
  *auxInfoLength = length;
  return QUIL_OK;
}

// A private key named by issuerAndSerialNumber: the key of the certificate with that issuer and
// serial number or, with no such certificate, the token's only decrypting (or unwrapping) key.
[[nodiscard]] int32_t findPrivateByIAndS(const Pkcs11Info* info, const void* keyID,
                                         int32_t keyIDlength, CK_OBJECT_HANDLE* object,
                                         CK_OBJECT_HANDLE* certObject) noexcept {
  CK_ATTRIBUTE iAndS[4];
  CK_ATTRIBUTE altIAndS[4];
  // One name gives two templates. They are tried in turn, followed by a search through the token's
  // objects, and each further attempt is made only after QUIL_ERROR_NOTFOUND, so other errors
  // reach the caller unchanged.
  int32_t status = initIAndSTemplate(iAndS, altIAndS, keyID, keyIDlength);
  if (statusError(status)) return status;
  status = findObject(info, certObject, iAndS, 4);
  if (status == QUIL_ERROR_NOTFOUND) status = findObject(info, certObject, altIAndS, 4);
  if (status == QUIL_ERROR_NOTFOUND) {
    status = searchDeviceObjects(info, nullptr, certObject, QUIL_IKEYID_ISSUERANDSERIALNUMBER,
                                 keyID, keyIDlength);
  }
  // Once a certificate matches, only its own private key will do. If that key is missing the call
  // fails and doesn't fall back to the decrypting key below, which could belong to a different
  // certificate.
  if (statusOK(status)) return findObjectFromObject(info, *certObject, CKO_PRIVATE_KEY, object);
  *certObject = CK_INVALID_HANDLE_ALL_ONES;
  if (status != QUIL_ERROR_NOTFOUND) return status;
  CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
  CK_BBOOL trueValue = CK_TRUE;
  CK_ATTRIBUTE keyTemplate[] = {{CKA_CLASS, &privateClass, sizeof(CK_OBJECT_CLASS)},
                                {CKA_DECRYPT, &trueValue, sizeof(CK_BBOOL)}};
  status = findObject(info, object, keyTemplate, 2);
  // Several decrypting keys make the choice ambiguous, so a duplicate is returned as it is. After
  // any other failure the same template is reused with the attribute changed to CKA_UNWRAP.
  if (statusError(status) && status != QUIL_ERROR_DUPLICATE) {
    keyTemplate[1].type = CKA_UNWRAP;
    status = findObject(info, object, keyTemplate, 2);
  }
  return status;
}

// Secret keys have no certificate, so this path is short: find the object, identify its algorithm,
// read its length and bind a context to it. Names and key IDs are the only accepted ways to refer
// to one.
[[nodiscard]] int32_t getSecretKey(DeviceInfo* device, Pkcs11Info* info, int32_t* handle,
                                   int32_t keyIDtype, const void* keyID, int32_t keyIDlength,
                                   int32_t flags) noexcept {
  if (keyIDtype != QUIL_KEYID_NAME && keyIDtype != QUIL_IKEYID_KEYID) return QUIL_ERROR_INTERNAL;
  CK_OBJECT_HANDLE object = CK_INVALID_HANDLE_ALL_ONES;
  int32_t status = findKey(info, CKO_SECRET_KEY,
                           keyIDtype == QUIL_KEYID_NAME ? CKA_LABEL : CKA_ID, keyID, keyIDlength,
                           &object);
  // A name that matches no label is tried once more as a CKA_ID.
  if (status == QUIL_ERROR_NOTFOUND) {
    status = findKey(info, CKO_SECRET_KEY, CKA_ID, keyID, keyIDlength, &object);
  }
  if (statusError(status)) return status;
  // Answered before the algorithm is examined, so a key of a type the device list lacks still
  // counts as present.
  if (flags & KEYMGMT_FLAG_EXISTS_ONLY) return QUIL_OK;
  const CapabilityInfo* capability = nullptr;
  int32_t algo = 0;
  status = getMechanismInfo(info, object, deviceCapabilityList(device), false, &capability, &algo);
  if (statusError(status)) return status;
  CK_ULONG valueLength = 0;
  CK_ATTRIBUTE entry{CKA_VALUE_LEN, &valueLength, sizeof(CK_ULONG)};
  const CK_RV result = info->functionList->C_GetAttributeValue(info->hSession, object, &entry, 1);
  if (result != CKR_OK) return pkcs11MapError(result, QUIL_ERROR_NOTINITED);
  // Checked before the narrowing cast below. The length is in bytes: a 128-bit AES key reports 16
  // and becomes a key size of 16.
  if (valueLength < 8 || valueLength > 256) return QUIL_ERROR_INTERNAL;
  return createDeviceObject(info, handle, object, QUIL_UNUSED, device->ownerHandle,
                            device->objectHandle, capability, KEYCLASS_SECRET, algo,
                            static_cast<int32_t>(valueLength));
}

// A public key held only as components becomes a software context of the system device.
[[nodiscard]] int32_t nativePublicContext(const Pkcs11Info* info, int32_t* handle,
                                          CK_OBJECT_HANDLE object, int32_t algo) noexcept {
  if (algo < 1 || algo > 399) return QUIL_ERROR_INTERNAL;
  // The permissions come from the token object, so the software copy keeps the limits the token
  // set.
  const int32_t permissions = getActionFlags(info, object, KEYCLASS_PUBLIC, algo);
  if (permissions <= 0) return (permissions < 0) ? permissions : QUIL_ERROR_PERMISSION;
  CreateObjectInfo createInfo;
  setMessageCreateObjectInfo(&createInfo, algo);
  int32_t status = krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT),
                                   &createInfo, OBJTYPE_CONTEXT);
  if (statusError(status)) return status;
  // The object is already the public key, so no lookup is needed. The full load is on because this
  // context never gets a token object handle and must compute with the values itself.
  status = setPublicComponents(info, createInfo.objectHandle, object, algo, false, true);
  if (statusOK(status)) {
    status = setNumeric(createInfo.objectHandle, QUIL_IATTR_ACTIONPERMS, permissions);
  }
  // The new context is released on failure, and the caller's handle is written only after the last
  // step.
  if (statusError(status)) {
    (void)krnlSendNotifier(createInfo.objectHandle, internalMessage(MSG_DEC_REFCOUNT));
    return status;
  }
  *handle = createInfo.objectHandle;
  return QUIL_OK;
}

// Serves every single-key fetch. Secret keys branch off early. A public key is looked for as a
// certificate, then as a key object; a private key is located first and then joined to its
// certificate if there is one. The result is a certificate, a token-bound context or a software
// context, unless the flags ask only for existence or a label.
[[nodiscard]] int32_t getItemFunction(DeviceInfo* device, int32_t* handle, int32_t itemType,
                                      int32_t keyIDtype, const void* keyID, int32_t keyIDlength,
                                      void* auxInfo, int32_t* auxInfoLength,
                                      int32_t flags) noexcept {
  Pkcs11Info* info = pkcs11InfoOf(device);
  // The buffer and its length must agree: no buffer means a missing or zero length, and a buffer
  // needs a length of at least 1.
  const bool auxOK = (auxInfo == nullptr) ? (auxInfoLength == nullptr || *auxInfoLength == 0)
                                          : (auxInfoLength != nullptr && *auxInfoLength >= 1 &&
                                             *auxInfoLength <= MAX_INTLENGTH_SHORT);
  if (info == nullptr || handle == nullptr || keyID == nullptr || keyIDlength < 2 ||
      keyIDlength > 1023 || !auxOK || flags < 0 || flags >= KEYMGMT_FLAG_LIMIT ||
      deviceCapabilityList(device) == nullptr ||
      (itemType != KEYMGMT_ITEM_PUBLICKEY && itemType != KEYMGMT_ITEM_PRIVATEKEY &&
       itemType != KEYMGMT_ITEM_SECRETKEY) ||
      (keyIDtype != QUIL_KEYID_NAME && keyIDtype != QUIL_KEYID_URI &&
       keyIDtype != QUIL_IKEYID_KEYID && keyIDtype != QUIL_IKEYID_ISSUERANDSERIALNUMBER)) {
    return QUIL_ERROR_INTERNAL;
  }
  *handle = -1;
  if ((flags & KEYMGMT_FLAG_LABEL_WANTED) && auxInfo == nullptr) return QUIL_ERROR_INTERNAL;
  if (itemType == KEYMGMT_ITEM_SECRETKEY) {
    return getSecretKey(device, info, handle, keyIDtype, keyID, keyIDlength, flags);
  }
  const bool isPublic = itemType == KEYMGMT_ITEM_PUBLICKEY;
  const int32_t deviceHandle = device->objectHandle;
  if (!validHandle(deviceHandle)) return QUIL_ERROR_INTERNAL;
  int32_t status = QUIL_ERROR_NOTFOUND;
  // A public key is best served by its certificate.
  if (isPublic) {
    // A query asks findCert for the object handle only, so no certificate is imported just to
    // answer it.
    if (flags & (KEYMGMT_FLAG_EXISTS_ONLY | KEYMGMT_FLAG_LABEL_WANTED)) {
      CK_OBJECT_HANDLE certObject = CK_INVALID_HANDLE_ALL_ONES;
      status = findCert(info, deviceHandle, keyIDtype, keyID, keyIDlength, nullptr, &certObject);
      if (statusOK(status)) return answerFlags(info, certObject, auxInfo, auxInfoLength, flags);
    } else {
      status = findCert(info, deviceHandle, keyIDtype, keyID, keyIDlength, handle, nullptr);
      if (statusOK(status)) return QUIL_OK;
    }
    // Issuer and serial number belong to certificates, not to public key objects, so a search of
    // the key objects couldn't succeed.
    if (keyIDtype == QUIL_IKEYID_ISSUERANDSERIALNUMBER) return status;
  }
  // Names and URIs are both compared with CKA_LABEL; only key IDs go to CKA_ID.
  const CK_ATTRIBUTE_TYPE idType = (keyIDtype == QUIL_IKEYID_KEYID) ? CKA_ID : CKA_LABEL;
  const CK_OBJECT_CLASS keyClass = isPublic ? CKO_PUBLIC_KEY : CKO_PRIVATE_KEY;
  CK_OBJECT_HANDLE object = CK_INVALID_HANDLE_ALL_ONES;
  CK_OBJECT_HANDLE certObject = CK_INVALID_HANDLE_ALL_ONES;
  bool servedByPrivate = false;
  if (keyIDtype == QUIL_IKEYID_ISSUERANDSERIALNUMBER) {
    status = findPrivateByIAndS(info, keyID, keyIDlength, &object, &certObject);
  } else {
    status = findKey(info, keyClass, idType, keyID, keyIDlength, &object);
    // Only a plain name gets this second try as a CKA_ID. A URI doesn't, and a key ID has already
    // been compared with that attribute.
    if (status == QUIL_ERROR_NOTFOUND && keyIDtype == QUIL_KEYID_NAME) {
      status = findKey(info, keyClass, CKA_ID, keyID, keyIDlength, &object);
    }
    // When the token has only the private half, that object stands in for the public key. The flag
    // records this because the object can then lead to a certificate but can't be loaded as a
    // public key.
    if (status == QUIL_ERROR_NOTFOUND && isPublic) {
      status = findKey(info, CKO_PRIVATE_KEY, idType, keyID, keyIDlength, &object);
      servedByPrivate = true;
    } else if (status == QUIL_ERROR_NOTFOUND) {
      // The private key of a certificate that only a look at each certificate finds.
      status = searchDeviceObjects(info, nullptr, &certObject, keyIDtype, keyID, keyIDlength);
      // The certificate handle found here is kept, so the chain can later be fetched from it
      // directly without going through CKA_ID.
      if (statusOK(status)) status = findObjectFromObject(info, certObject, CKO_PRIVATE_KEY, &object);
    }
  }
  if (statusError(status)) return status;
  if (flags & (KEYMGMT_FLAG_EXISTS_ONLY | KEYMGMT_FLAG_LABEL_WANTED)) {
    return answerFlags(info, object, auxInfo, auxInfoLength, flags);
  }
  const CapabilityInfo* capability = nullptr;
  int32_t algo = 0;
  // Secret keys have already left, so the public-key mechanism table is the right one for both
  // remaining item types.
  status = getMechanismInfo(info, object, deviceCapabilityList(device), true, &capability, &algo);
  if (statusError(status)) return status;
  int32_t sizeAttribute = 0;
  status = mapValue(algo, &sizeAttribute, kKeySizeMapTbl,
                    static_cast<int32_t>(std::size(kKeySizeMapTbl)) - 1);
  if (statusError(status)) return QUIL_ERROR_NOTAVAIL;
  // With a null value pointer the token reports only the attribute's length, so the key's size is
  // learned without fetching the number.
  CK_ATTRIBUTE sizeEntry{static_cast<CK_ATTRIBUTE_TYPE>(sizeAttribute), nullptr, 0};
  const CK_RV result =
      info->functionList->C_GetAttributeValue(info->hSession, object, &sizeEntry, 1);
  if (result != CKR_OK) return pkcs11MapError(result, QUIL_ERROR_FAILED);
  // The length is in bytes and meets two limits. A 1024-bit modulus gives 128 and passes both; a
  // 512-bit one gives 64, which is within this range but is refused below as too short; 20 bytes
  // is already an error here.
  if (sizeEntry.ulValueLen < 30 || sizeEntry.ulValueLen > 512) return QUIL_ERROR_INTERNAL;
  const auto keySize = static_cast<int32_t>(sizeEntry.ulValueLen);
  // As wherever a key is loaded, short public-key values aren't secure.
  if (keySize < 126) return QUIL_ERROR_NOSECURE;
  int32_t certificate = -1;
  if (certObject != CK_INVALID_HANDLE_ALL_ONES) {
    status = getCertChain(info, deviceHandle, certObject, &certificate, false);
  } else {
    // A certificate found through the key's CKA_ID.
    uint8_t local[ID_LOCAL_SIZE];
    void* id = nullptr;
    int32_t idLength = 0;
    // The value is released through freeAttributeValue, which gets both the returned pointer and
    // the local buffer, so this block must not return before that call.
    status = getAttributeValue(info, object, CKA_ID, &id, &idLength, local, sizeof(local));
    // An empty ID can't identify a certificate, so it is treated the same as finding none.
    if (statusOK(status) && idLength >= 1) {
      // For a public key the certificate itself is handed out and so needs a usable context. For a
      // private key it is only attached to the device context, and its data is enough.
      status = findCertFromID(info, deviceHandle, id, idLength, &certificate, nullptr,
                              isPublic ? CERTFORM_WITH_CONTEXT : CERTFORM_DATA_ONLY);
    } else if (statusOK(status)) {
      status = QUIL_ERROR_NOTFOUND;
    }
    freeAttributeValue(id, local);
    // Having no certificate isn't an error for a key that can stand alone: a public key becomes a
    // software context and a private key a token context. A public key found only through its
    // private object has neither option, so its QUIL_ERROR_NOTFOUND falls through to the check
    // below.
    if (status == QUIL_ERROR_NOTFOUND && !(isPublic && servedByPrivate)) {
      return isPublic ? nativePublicContext(info, handle, object, algo)
                      : createDeviceObject(info, handle, object, QUIL_UNUSED,
                                           device->ownerHandle, deviceHandle, capability,
                                           KEYCLASS_PRIVATE, algo, keySize);
    }
  }
  if (statusError(status)) return status;
  // The caller receives the certificate handle itself, and its reference passes along with it.
  if (isPublic) {
    *handle = certificate;
    return QUIL_OK;
  }
  status = createDeviceObject(info, handle, object, certificate, device->ownerHandle,
                              deviceHandle, capability, KEYCLASS_PRIVATE, algo, keySize);
  // createDeviceObject attaches the certificate as its final step, so after a failure the
  // reference is still held here and has to be dropped.
  if (statusError(status)) (void)krnlSendNotifier(certificate, internalMessage(MSG_DEC_REFCOUNT));
  return status;
}

}  // namespace

// Installs the device's item handlers. Only the single fetch is implemented here; listing, storing
// and deleting go to the pkcs11 functions named below. Each pointer is wrapped by makeCheckedWord,
// so a replacement handler must be stored in the same form.
int32_t initPKCS11Read(DeviceInfo* device) noexcept {
  device->getItemFunction = makeCheckedWord(&getItemFunction);
  device->getFirstItemFunction = makeCheckedWord(&pkcs11GetFirstCert);
  device->getNextItemFunction = makeCheckedWord(&pkcs11GetNextCert);
  device->setItemFunction = makeCheckedWord(&pkcs11SetCert);
  device->deleteItemFunction = makeCheckedWord(&pkcs11DeleteItem);
  return QUIL_OK;
}

}  // namespace qv
