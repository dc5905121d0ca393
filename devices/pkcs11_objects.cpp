// Finding token objects and reading their attributes. Every value a token returns is outside
// data: its length is checked against our buffer before it is read.
#include <cstdlib>
#include <cstring>

#include "core/kernel/kernel.h"
#include "devices/pkcs11.h"
#include "encodings/asn1.h"
#include "streams/stream.h"

namespace qv {
namespace {

// Searches a token for objects, reads their attributes and turns usage attributes into permission
// words. Attribute reads call the token twice, first with a null pointer for the length and then
// for the data, and check both answers. findObjectFromObject joins reading and searching to pair
// objects by ID, and getKeyPairActionFlags builds on it. The closing functions prepare certificate
// searches whose entries point into the caller's encoded data, so that data must outlive the
// search.
inline constexpr int32_t LABEL_LOCAL_SIZE = 64;
inline constexpr int32_t ID_LOCAL_SIZE = 1024;
inline constexpr int32_t MIN_LABEL_BUFFER = 16;

// A failed read, a wrong size and a false value all give false, so an attribute the token doesn't
// have grants nothing.
[[nodiscard]] bool readBoolean(const Pkcs11Info* info, CK_OBJECT_HANDLE object,
                               CK_ATTRIBUTE_TYPE type) noexcept {
  CK_BBOOL value = CK_FALSE;
  CK_ATTRIBUTE entry{type, &value, sizeof(CK_BBOOL)};
  return info->functionList->C_GetAttributeValue(info->hSession, object, &entry, 1) == CKR_OK &&
         entry.ulValueLen == sizeof(CK_BBOOL) && value == CK_TRUE;
}

[[nodiscard]] int32_t perm(int32_t action) noexcept {
  return mkActionPerm(action, ACTION_PERM_ALL);
}

// Keeps only the high bit of every field: ALL becomes INTERNAL.
[[nodiscard]] int32_t internalOnly(int32_t permissions) noexcept { return permissions & 0xAAA; }

// The actions a key object's usage attributes grant, each as ACTION_PERM_ALL.
[[nodiscard]] int32_t readActionFlags(const Pkcs11Info* info, CK_OBJECT_HANDLE object,
                                      int32_t keyClass, int32_t algo) noexcept {
  // Decrypt and sign attributes are skipped for public keys, whatever the token says about them.
  const bool secretOrPrivate = keyClass != KEYCLASS_PUBLIC;
  int32_t permissions = 0;
  if (algo <= 99) {
    if (readBoolean(info, object, CKA_ENCRYPT)) permissions |= perm(MSG_CTX_ENCRYPT);
    if (secretOrPrivate && readBoolean(info, object, CKA_DECRYPT)) {
      permissions |= perm(MSG_CTX_DECRYPT);
    }
    return permissions;
  }
  // Keyed hashing has one action for both directions, so either verify or sign grants
  // MSG_CTX_HASH.
  if (algo >= 300) {
    if (readBoolean(info, object, CKA_VERIFY)) permissions |= perm(MSG_CTX_HASH);
    if (secretOrPrivate && readBoolean(info, object, CKA_SIGN)) permissions |= perm(MSG_CTX_HASH);
    return permissions;
  }
  const bool crypts = algo == QUIL_ALGO_RSA || algo == QUIL_ALGO_ELGAMAL;
  const bool signs = algo == QUIL_ALGO_RSA || algo == QUIL_ALGO_DSA || algo == QUIL_ALGO_ECDSA;
  if (crypts) {
    // Wrapping a key is encryption to the library, so either attribute is enough.
    if (readBoolean(info, object, CKA_ENCRYPT) || readBoolean(info, object, CKA_WRAP)) {
      permissions |= perm(MSG_CTX_ENCRYPT);
    }
    // Unwrap counts only for a private key, while decrypt also counts for a secret one.
    if (secretOrPrivate &&
        (readBoolean(info, object, CKA_DECRYPT) ||
         (keyClass == KEYCLASS_PRIVATE && readBoolean(info, object, CKA_UNWRAP)))) {
      permissions |= perm(MSG_CTX_DECRYPT);
    }
  }
  if (signs) {
    if (secretOrPrivate && readBoolean(info, object, CKA_SIGN)) permissions |= perm(MSG_CTX_SIGN);
    if (readBoolean(info, object, CKA_VERIFY)) permissions |= perm(MSG_CTX_SIG_CHECK);
  }
  return permissions;  // DH, ECDH and hashes grant nothing
}

// Public-key words are for internal use unless the algorithm's rule allows more.
[[nodiscard]] int32_t restrictActionFlags(int32_t permissions, int32_t algo) noexcept {
  if (algo <= 99 || algo >= 300) return permissions;
  if (algo == QUIL_ALGO_RSA) {
    const int32_t cryptMask = perm(MSG_CTX_ENCRYPT) | perm(MSG_CTX_DECRYPT);
    const int32_t signMask = perm(MSG_CTX_SIGN) | perm(MSG_CTX_SIG_CHECK);
    // An RSA key able both to crypt and to sign keeps its full permissions. One with a single
    // purpose is masked below, where each two-bit field of 11 becomes 10.
    if ((permissions & cryptMask) && (permissions & signMask)) return permissions;
  }
  return internalOnly(permissions);
}

}  // namespace

// Leaves the object handle invalid unless the result is QUIL_OK. With unique set a second match is
// an error, otherwise the first one found is used.
int32_t findDeviceObjects(const Pkcs11Info* info, CK_OBJECT_HANDLE* object,
                          CK_ATTRIBUTE* objectTemplate, int32_t count, bool unique) noexcept {
  if (object == nullptr || objectTemplate == nullptr || count < 1 ||
      count > PKCS11_TEMPLATE_MAX) {
    return QUIL_ERROR_INTERNAL;
  }
  *object = CK_INVALID_HANDLE_ALL_ONES;
  CK_RV result = info->functionList->C_FindObjectsInit(info->hSession, objectTemplate,
                                                      static_cast<CK_ULONG>(count));
  if (result != CKR_OK) return pkcs11MapError(result, QUIL_ERROR_NOTFOUND);
  // Two places are enough: one for the answer and one to show that it isn't the only match.
  CK_OBJECT_HANDLE found[2] = {CK_INVALID_HANDLE_ALL_ONES, CK_INVALID_HANDLE_ALL_ONES};
  CK_ULONG foundCount = 0;
  result = info->functionList->C_FindObjects(info->hSession, found, 2, &foundCount);
  // Closed before the result is examined, because a search left open would make the session's next
  // C_FindObjectsInit fail.
  if (info->functionList->C_FindObjectsFinal != nullptr) {
    (void)info->functionList->C_FindObjectsFinal(info->hSession);
  }
  if (result != CKR_OK) return pkcs11MapError(result, QUIL_ERROR_NOTFOUND);
  if (foundCount == 0) return QUIL_ERROR_NOTFOUND;
  if (foundCount > 2) return QUIL_ERROR_OVERFLOW;  // more than the room we gave
  if (foundCount > 1 && unique) return QUIL_ERROR_DUPLICATE;
  *object = found[0];
  return QUIL_OK;
}

int32_t findObject(const Pkcs11Info* info, CK_OBJECT_HANDLE* object, CK_ATTRIBUTE* objectTemplate,
                   int32_t count) noexcept {
  return findDeviceObjects(info, object, objectTemplate, count, true);
}

int32_t findObjectEx(const Pkcs11Info* info, CK_OBJECT_HANDLE* object,
                     CK_ATTRIBUTE* objectTemplate, int32_t count) noexcept {
  return findDeviceObjects(info, object, objectTemplate, count, false);
}

// Returns the value in localBuffer if it fits and in heap memory if not, so each success must be
// followed by freeAttributeValue. On failure the value is null and nothing is left to free.
int32_t getAttributeValue(const Pkcs11Info* info, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                          void** value, int32_t* length, void* localBuffer,
                          int32_t localSize) noexcept {
  // The minimum of 16 matches the bytes cleared just below.
  if (value == nullptr || length == nullptr || localBuffer == nullptr || localSize < 16) {
    return QUIL_ERROR_INTERNAL;
  }
  std::memset(localBuffer, 0, 16);
  *value = nullptr;
  *length = 0;
  CK_ATTRIBUTE entry{type, nullptr, 0};
  CK_RV result = info->functionList->C_GetAttributeValue(info->hSession, object, &entry, 1);
  if (result != CKR_OK) return pkcs11MapError(result, QUIL_ERROR_NOTFOUND);
  // This marker is the largest possible length, so without its own test a missing attribute would
  // be reported as an overflow.
  if (entry.ulValueLen == CK_UNAVAILABLE_INFORMATION) return QUIL_ERROR_NOTFOUND;
  void* buffer = localBuffer;
  // With a 64-byte local buffer, a value of 64 bytes stays local and one of 65 is allocated, up to
  // MAX_INTLENGTH_SHORT.
  if (entry.ulValueLen > static_cast<CK_ULONG>(localSize)) {
    if (entry.ulValueLen > static_cast<CK_ULONG>(MAX_INTLENGTH_SHORT)) return QUIL_ERROR_OVERFLOW;
    buffer = std::malloc(entry.ulValueLen);
    if (buffer == nullptr) return QUIL_ERROR_MEMORY;
  }
  // The second call overwrites ulValueLen, so the announced length is kept for comparison.
  const CK_ULONG room = entry.ulValueLen;
  entry.pValue = buffer;
  result = info->functionList->C_GetAttributeValue(info->hSession, object, &entry, 1);
  // A token that now claims more than it announced has written past nothing of ours, but its
  // answer can't be trusted.
  if (result == CKR_OK && entry.ulValueLen > room) result = CKR_GENERAL_ERROR;
  if (result != CKR_OK) {
    if (buffer != localBuffer) std::free(buffer);
    return pkcs11MapError(result, QUIL_ERROR_NOTFOUND);
  }
  *value = buffer;
  *length = static_cast<int32_t>(entry.ulValueLen);
  return QUIL_OK;
}

void freeAttributeValue(void* value, const void* localBuffer) noexcept {
  // The address alone tells the two cases apart, so callers must pass the same local buffer they
  // gave to getAttributeValue.
  if (value != nullptr && value != localBuffer) std::free(value);
}

// Takes no buffer size: the buffer must hold PKCS11_VALUE_BUFFER bytes. The length stays -1 on
// failure and may be 0 on success, which callers have to check themselves.
int32_t readAttributeValue(const Pkcs11Info* info, CK_OBJECT_HANDLE object,
                           CK_ATTRIBUTE_TYPE type, uint8_t* buffer, int32_t* length) noexcept {
  *length = -1;
  CK_ATTRIBUTE entry{type, nullptr, 0};
  CK_RV result = info->functionList->C_GetAttributeValue(info->hSession, object, &entry, 1);
  if (result != CKR_OK) return pkcs11MapError(result, QUIL_ERROR_FAILED);
  // The all-ones length of an unavailable attribute is also caught here and reported as an
  // overflow.
  if (entry.ulValueLen > static_cast<CK_ULONG>(PKCS11_VALUE_BUFFER)) return QUIL_ERROR_OVERFLOW;
  const CK_ULONG room = entry.ulValueLen;
  entry.pValue = buffer;
  result = info->functionList->C_GetAttributeValue(info->hSession, object, &entry, 1);
  if (result == CKR_OK && entry.ulValueLen > room) return QUIL_ERROR_OVERFLOW;
  if (result != CKR_OK) return pkcs11MapError(result, QUIL_ERROR_FAILED);
  *length = static_cast<int32_t>(entry.ulValueLen);
  return QUIL_OK;
}

int32_t getObjectLabel(const Pkcs11Info* info, CK_OBJECT_HANDLE object, char* buffer,
                       int32_t bufferSize, int32_t* length) noexcept {
  if (buffer == nullptr || length == nullptr || bufferSize < MIN_LABEL_BUFFER ||
      bufferSize > MAX_INTLENGTH_SHORT) {
    return QUIL_ERROR_INTERNAL;
  }
  // Clearing the whole buffer gives a shorter label its terminator. A label that fills the buffer
  // has none, so callers must go by the length.
  std::memset(buffer, 0, static_cast<size_t>(bufferSize));
  *length = 0;
  uint8_t local[LABEL_LOCAL_SIZE];
  void* value = nullptr;
  int32_t valueLength = 0;
  const int32_t status =
      getAttributeValue(info, object, CKA_LABEL, &value, &valueLength, local, sizeof(local));
  if (statusError(status)) return status;
  // A longer label is cut without an error: 40 bytes read into a 16-byte buffer give a length of
  // 16.
  const int32_t copied = (valueLength < bufferSize) ? valueLength : bufferSize;
  std::memcpy(buffer, value, static_cast<size_t>(copied));
  freeAttributeValue(value, local);
  *length = copied;
  return QUIL_OK;
}

// Finds the object of the given class that shares this object's CKA_ID, such as the public key
// belonging to a private one. Several matches give QUIL_ERROR_DUPLICATE.
int32_t findObjectFromObject(const Pkcs11Info* info, CK_OBJECT_HANDLE object,
                             CK_OBJECT_CLASS objectClass, CK_OBJECT_HANDLE* found) noexcept {
  *found = CK_INVALID_HANDLE_ALL_ONES;
  uint8_t local[ID_LOCAL_SIZE];
  void* id = nullptr;
  int32_t idLength = 0;
  int32_t status = getAttributeValue(info, object, CKA_ID, &id, &idLength, local, sizeof(local));
  if (statusError(status)) return status;
  // An empty ID would match every other object without one: it pairs nothing.
  if (idLength < 1) {
    freeAttributeValue(id, local);
    return QUIL_ERROR_NOTFOUND;
  }
  // The template points at the ID rather than copying it, so the ID may be released only after the
  // search.
  CK_ATTRIBUTE sibling[] = {{CKA_CLASS, &objectClass, sizeof(CK_OBJECT_CLASS)},
                            {CKA_ID, id, static_cast<CK_ULONG>(idLength)}};
  status = findObject(info, found, sibling, 2);
  freeAttributeValue(id, local);
  return status;
}

// The result is either a permission word or an error status, returned through the same integer.
int32_t getActionFlags(const Pkcs11Info* info, CK_OBJECT_HANDLE object, int32_t keyClass,
                       int32_t algo) noexcept {
  if (keyClass < KEYCLASS_PUBLIC || keyClass > KEYCLASS_SECRET || algo < 1 || algo > 399) {
    return QUIL_ERROR_INTERNAL;
  }
  return restrictActionFlags(readActionFlags(info, object, keyClass, algo), algo);
}

int32_t getKeyPairActionFlags(const Pkcs11Info* info, CK_OBJECT_HANDLE privateObject,
                              CK_OBJECT_HANDLE publicObject, int32_t algo) noexcept {
  if (algo < 100 || algo > 199) return QUIL_ERROR_INTERNAL;
  int32_t permissions = readActionFlags(info, privateObject, KEYCLASS_PRIVATE, algo);
  // With no public handle given, the partner is looked up by ID. Not finding one isn't an error:
  // the private key's attributes then decide alone.
  if (publicObject == CK_INVALID_HANDLE_ALL_ONES &&
      statusError(findObjectFromObject(info, privateObject, CKO_PUBLIC_KEY, &publicObject))) {
    publicObject = CK_INVALID_HANDLE_ALL_ONES;
  }
  if (publicObject != CK_INVALID_HANDLE_ALL_ONES) {
    // For RSA, a private half that only signs and a public half that encrypts together meet both
    // masks in restrictActionFlags, though neither would by itself.
    permissions |= readActionFlags(info, publicObject, KEYCLASS_PUBLIC, algo);
  }
  // The pair is one key: the internal-use rule looks at both halves together.
  return restrictActionFlags(permissions, algo);
}

// Points two consecutive entries at the issuer and the serial number inside data. Nothing is
// copied, and the attribute types are left for the caller to set.
int32_t addIAndSToTemplate(CK_ATTRIBUTE* entries, const void* data, int32_t length) noexcept {
  if (entries == nullptr || data == nullptr || length < 1 || length > MAX_INTLENGTH_SHORT) {
    return QUIL_ERROR_INTERNAL;
  }
  // IssuerAndSerialNumber ::= SEQUENCE { issuer Name, serialNumber CertificateSerialNumber }
  Stream stream;
  sMemConnect(&stream, data, length);
  int32_t sequenceLength = 0;
  int32_t status = readSequenceExt(&stream, &sequenceLength, LENGTH_NONZERO);
  for (int32_t i = 0; i < 2 && statusOK(status); i++) {
    int32_t elementLength = 0;
    // Taken before the element's header is read, so the entry covers the complete encoding, header
    // included.
    const int32_t offset = stell(&stream);
    status = getStreamObjectLength(&stream, &elementLength);
    // Keeps each entry within data: at offset 20 of 30 bytes, an element may claim 10 at most.
    if (statusOK(status) && (elementLength < 1 || elementLength > MAX_INTLENGTH_SHORT ||
                             elementLength > length - offset)) {
      status = QUIL_ERROR_BADDATA;
    }
    if (statusOK(status)) {
      entries[i].pValue = const_cast<uint8_t*>(static_cast<const uint8_t*>(data) + offset);
      entries[i].ulValueLen = static_cast<CK_ULONG>(elementLength);
      // Moves past the issuer so that the second pass begins at the serial number.
      status = sSkip(&stream, elementLength, MAX_INTLENGTH_SHORT);
    }
  }
  (void)sMemDisconnect(&stream);
  return status;
}

// Fills two four-entry templates for the same certificate that differ only in the form of the
// serial number. Both are usable only when the result is QUIL_OK.
int32_t initIAndSTemplate(CK_ATTRIBUTE* iAndSTemplate, CK_ATTRIBUTE* altTemplate,
                          const void* data, int32_t length) noexcept {
  // Static storage is needed because the templates keep the addresses of these two constants after
  // the function returns.
  static constexpr CK_OBJECT_CLASS kCertClass = CKO_CERTIFICATE;
  static constexpr CK_CERTIFICATE_TYPE kCertType = CKC_X_509;
  if (length < 2 || length > 1023) return QUIL_ERROR_INTERNAL;
  iAndSTemplate[0] = {CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&kCertClass),
                      sizeof(CK_OBJECT_CLASS)};
  iAndSTemplate[1] = {CKA_CERTIFICATE_TYPE, const_cast<CK_CERTIFICATE_TYPE*>(&kCertType),
                      sizeof(CK_CERTIFICATE_TYPE)};
  iAndSTemplate[2] = {CKA_ISSUER, nullptr, 0};
  iAndSTemplate[3] = {CKA_SERIAL_NUMBER, nullptr, 0};
  int32_t status = addIAndSToTemplate(iAndSTemplate + 2, data, length);
  if (statusError(status)) return status;
  // Copied once the issuer and serial are in place, so only the last entry has to change.
  std::memcpy(altTemplate, iAndSTemplate, 4 * sizeof(CK_ATTRIBUTE));
  // Some tokens keep the serial number's contents without its INTEGER header.
  Stream stream;
  sMemConnect(&stream, iAndSTemplate[3].pValue, static_cast<int32_t>(iAndSTemplate[3].ulValueLen));
  int32_t contentLength = 0;
  status = readGenericHoleExt(&stream, &contentLength, 1, BER_INTEGER, LENGTH_NONZERO);
  // The position just after the header equals the header's length. For a serial encoded as 02 03
  // 01 02 03 it is 2 and the content length is 3, so the alternative entry covers 01 02 03.
  const int32_t headerLength = stell(&stream);
  (void)sMemDisconnect(&stream);
  if (statusError(status)) return status;
  altTemplate[3].pValue = static_cast<uint8_t*>(iAndSTemplate[3].pValue) + headerLength;
  altTemplate[3].ulValueLen = static_cast<CK_ULONG>(contentLength);
  return QUIL_OK;
}

}  // namespace qv
