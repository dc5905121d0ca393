// What the token RSA, DSA and Diffie-Hellman contexts share: attribute templates, token
// signatures, the key ID written to the key objects and the permissions taken from them.
#include <cstring>
#include <initializer_list>

#include "core/kernel/kernel.h"
#include "devices/pkcs11.h"

namespace qv {
namespace {

// The templates keep pointers, not copies, so the two booleans need static storage:
// setTemplateBoolean hands out their addresses, and these must still be valid when the token reads
// the template.
constexpr CK_BBOOL kTrueValue = CK_TRUE;
constexpr CK_BBOOL kFalseValue = CK_FALSE;

}  // namespace

// Appends one attribute by storing the caller's pointer, so the value must stay alive and
// unchanged until the template has been used. An entry that is null, empty, too long or beyond the
// last free slot is dropped without a report; a context with a label size of 0, for example,
// yields a template with no CKA_LABEL.
void setTemplateEntry(Pkcs11Template* entries, CK_ATTRIBUTE_TYPE type, const void* value,
                      CK_ULONG length) noexcept {
  if (value == nullptr || length < 1 || length > static_cast<CK_ULONG>(MAX_INTLENGTH_SHORT) ||
      entries->count >= static_cast<CK_ULONG>(PKCS11_TEMPLATE_ENTRIES)) {
    return;
  }
  entries->entries[entries->count++] = {type, const_cast<void*>(value), length};
}

void setTemplateBoolean(Pkcs11Template* entries, CK_ATTRIBUTE_TYPE type, bool value) noexcept {
  setTemplateEntry(entries, type, value ? &kTrueValue : &kFalseValue, sizeof(CK_BBOOL));
}

// Clears the pointers and lengths in the template, not the values they point to. With the count
// back at 0 the template can be filled again from the start.
void wipeTemplate(Pkcs11Template* entries) noexcept {
  std::memset(entries->entries, 0, sizeof(entries->entries));
  entries->count = 0;
}

void setPrivateKeyEntries(Pkcs11Template* entries, const ContextInfo* context,
                          bool tokenObject) noexcept {
  // Leaving CKA_TOKEN out gives a session object, the PKCS #11 default, which vanishes when the
  // session closes.
  if (tokenObject) setTemplateBoolean(entries, CKA_TOKEN, true);
  setTemplateBoolean(entries, CKA_PRIVATE, true);
  // A private key put on a token never leaves it.
  setTemplateBoolean(entries, CKA_SENSITIVE, true);
  setTemplateBoolean(entries, CKA_EXTRACTABLE, false);
  setTemplateEntry(entries, CKA_LABEL, context->label, static_cast<CK_ULONG>(context->labelSize));
}

// Signs in a single pass with the token key whose handle is in context->deviceObject. The written
// count is set to 0 first and changed only on success, so a caller never sees a length from a
// failed call.
int32_t genericSign(Pkcs11Info* info, const ContextInfo* context, CK_MECHANISM_TYPE mechanismType,
                    const void* input, int32_t inputLength, void* output, int32_t outputLength,
                    int32_t* written) noexcept {
  *written = 0;
  if (input == nullptr || output == nullptr || inputLength < 1 ||
      inputLength > MAX_INTLENGTH_SHORT || outputLength < 1 || outputLength > MAX_INTLENGTH_SHORT) {
    return QUIL_ERROR_INTERNAL;
  }
  // A session can run just one signing operation at a time, so this check has to come before
  // C_SignInit.
  if (info->hActiveObject != -1) return QUIL_ERROR_INCOMPLETE;  // a token MAC holds the session
  CK_MECHANISM mechanism{mechanismType, nullptr, 0};
  CK_RV result = info->functionList->C_SignInit(
      info->hSession, &mechanism, static_cast<CK_OBJECT_HANDLE>(context->deviceObject));
  // C_Sign reads this as the size of the output buffer and overwrites it with the signature's
  // length.
  CK_ULONG length = static_cast<CK_ULONG>(outputLength);
  if (result == CKR_OK) {
    result = info->functionList->C_Sign(
        info->hSession, static_cast<CK_BYTE*>(const_cast<void*>(input)),
        static_cast<CK_ULONG>(inputLength), static_cast<CK_BYTE*>(output), &length);
  }
  if (result != CKR_OK) return pkcs11MapError(result, QUIL_ERROR_FAILED);
  if (length > static_cast<CK_ULONG>(outputLength)) return QUIL_ERROR_OVERFLOW;
  *written = static_cast<int32_t>(length);
  return QUIL_OK;
}

// Copies what the token lets the key do into the context's action permissions. A negative result
// is an error code and passes through; zero means no permitted action and is refused.
int32_t updateActionFlags(const Pkcs11Info* info, int32_t contextHandle, CK_OBJECT_HANDLE object,
                          int32_t algo, bool isPrivate, CK_OBJECT_HANDLE publicObject) noexcept {
  int32_t permissions = isPrivate ? getKeyPairActionFlags(info, object, publicObject, algo)
                                  : getActionFlags(info, object, KEYCLASS_PUBLIC, algo);
  if (permissions < 0) return permissions;
  if (permissions == 0) return QUIL_ERROR_PERMISSION;
  return krnlSendMessage(contextHandle, internalMessage(MSG_SET_ATTRIBUTE), &permissions,
                         QUIL_IATTR_ACTIONPERMS);
}

int32_t writeKeyIDToObjects(const Pkcs11Info* info, int32_t contextHandle, CK_OBJECT_HANDLE object,
                            CK_OBJECT_HANDLE second) noexcept {
  uint8_t keyID[KEYID_SIZE];
  MessageData msgData;
  setMessageData(&msgData, keyID, KEYID_SIZE);
  const int32_t status = krnlSendMessage(contextHandle, internalMessage(MSG_GET_ATTRIBUTE_STRING),
                                         &msgData, QUIL_IATTR_KEYID);
  if (statusError(status)) return status;
  // The ID lets a later fetch pair the objects; a token that refuses it still works.
  CK_ATTRIBUTE idEntry{CKA_ID, keyID, static_cast<CK_ULONG>(msgData.length)};
  if (second != CK_INVALID_HANDLE_ALL_ONES) {
    (void)info->functionList->C_SetAttributeValue(info->hSession, second, &idEntry, 1);
  }
  (void)info->functionList->C_SetAttributeValue(info->hSession, object, &idEntry, 1);
  return QUIL_OK;
}

// Removes one or two objects, where the all-ones handle stands for no object. Token errors are
// ignored, and the context forgets both handles either way.
void destroyKeyObjects(const Pkcs11Info* info, ContextInfo* context, CK_OBJECT_HANDLE first,
                       CK_OBJECT_HANDLE second) noexcept {
  for (const CK_OBJECT_HANDLE object : {first, second}) {
    if (object != CK_INVALID_HANDLE_ALL_ONES) {
      (void)info->functionList->C_DestroyObject(info->hSession, object);
    }
  }
  context->deviceObject = -1;
  context->altDeviceObject = -1;
}

int32_t generateKeyPair(const Pkcs11Info* info, CK_MECHANISM_TYPE mechanismType,
                        Pkcs11Template* publicTemplate, Pkcs11Template* privateTemplate,
                        CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey) noexcept {
  *publicKey = CK_INVALID_HANDLE_ALL_ONES;
  *privateKey = CK_INVALID_HANDLE_ALL_ONES;
  CK_MECHANISM mechanism{mechanismType, nullptr, 0};
  const CK_RV result = info->functionList->C_GenerateKeyPair(
      info->hSession, &mechanism, publicTemplate->entries, publicTemplate->count,
      privateTemplate->entries, privateTemplate->count, publicKey, privateKey);
  // Both templates are emptied whether or not generation worked, so a caller must refill them
  // before trying again.
  wipeTemplate(publicTemplate);
  wipeTemplate(privateTemplate);
  return pkcs11MapError(result, QUIL_ERROR_FAILED);
}

// Last step in making a token key: it takes the status of the earlier steps and, on any failure so
// far or here, destroys both objects so that no half-finished key stays referenced.
int32_t completeTokenKey(const Pkcs11Info* info, ContextInfo* context, int32_t status, int32_t algo,
                         bool isPrivate, CK_OBJECT_HANDLE object,
                         CK_OBJECT_HANDLE publicObject) noexcept {
  if (statusOK(status)) {
    status = updateActionFlags(info, context->objectHandle, object, algo, isPrivate, publicObject);
  }
  if (statusError(status)) destroyKeyObjects(info, context, object, publicObject);
  return status;
}

int32_t storeKeyObjects(ContextInfo* context, CK_OBJECT_HANDLE object,
                        CK_OBJECT_HANDLE second) noexcept {
  const auto fits = [](CK_OBJECT_HANDLE handle) {
    return handle <= static_cast<CK_OBJECT_HANDLE>(INT32_MAX);
  };
  // Checked before anything changes, because contexts hold handles as int32_t: 2147483647 fits,
  // 2147483648 would turn negative. The all-ones mark for a missing second object is exempt.
  if (!fits(object) || (second != CK_INVALID_HANDLE_ALL_ONES && !fits(second))) {
    return QUIL_ERROR_INTERNAL;
  }
  int32_t value = static_cast<int32_t>(object);
  const int32_t status = krnlSendMessage(context->objectHandle, internalMessage(MSG_SET_ATTRIBUTE),
                                         &value, QUIL_IATTR_DEVICEOBJECT);
  if (statusError(status)) return status;
  // The second handle and the persistent flag are set only after the kernel has accepted the first
  // handle.
  if (second != CK_INVALID_HANDLE_ALL_ONES) context->altDeviceObject = static_cast<int32_t>(second);
  setContextFlag(context, CTXFLAG_PERSISTENT);
  return QUIL_OK;
}

}  // namespace qv
