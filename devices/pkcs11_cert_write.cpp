// Writing certificates to the token beside the keys it holds, and deleting everything that goes
// by a label.
#include <cstring>
#include <initializer_list>

#include "contexts/context.h"
#include "core/services/services.h"
#include "devices/pkcs11_cert.h"
#include "encodings/asn1.h"
#include "streams/stream.h"

namespace qv {
namespace {

// Stores a certificate and its issuers as token objects, and removes the objects tied to a label.
// pkcs11SetCert locks the certificate, sets its cursor to the first one and calls updateCertChain,
// which moves the cursor from the leaf towards the root and has writeCert create what certOnToken
// does not find. The cursor is shared state: the helpers read the attributes of whichever
// certificate is current, so its position decides what is written. pkcs11DeleteItem first collects
// the handles and destroys nothing until the lookups have shown no ambiguity.
inline constexpr CK_ATTRIBUTE_TYPE CKA_START_DATE_TYPE = 0x110;
inline constexpr CK_ATTRIBUTE_TYPE CKA_END_DATE_TYPE = 0x111;
// Room for a key ID. The SHA-1 hash fills the first 20 bytes, and those alone become the CKA_ID.
inline constexpr int32_t KEYID_BUFFER = 64;
inline constexpr int32_t SHA1_KEYID_SIZE = 20;
inline constexpr int32_t LABEL_BUFFER = 64;
inline constexpr int32_t URL_BUFFER = 255;
// Bounds the walk in updateCertChain, so a cursor that kept moving could not hold it forever.
inline constexpr int32_t CHAIN_WALK_MAX = FAILSAFE_ITERATIONS_SMALL;

// The templates store the addresses of these values, so they must not be locals of the function
// that fills a template in.
constexpr CK_OBJECT_CLASS kCertClass = CKO_CERTIFICATE;
constexpr CK_CERTIFICATE_TYPE kCertType = CKC_X_509;
constexpr CK_BBOOL kTrue = CK_TRUE;

[[nodiscard]] bool validHandle(int32_t handle) noexcept {
  return handle >= 2 && handle < MAX_NO_OBJECTS;
}

[[nodiscard]] int32_t getNumeric(int32_t handle, int32_t attribute, int32_t* value) noexcept {
  return krnlSendMessage(handle, internalMessage(MSG_GET_ATTRIBUTE), value, attribute);
}
[[nodiscard]] int32_t setNumeric(int32_t handle, int32_t attribute, int32_t value) noexcept {
  return krnlSendMessage(handle, internalMessage(MSG_SET_ATTRIBUTE), &value, attribute);
}
// The length is 0 after an error, so a caller never takes a stale length for data in the buffer.
[[nodiscard]] int32_t getString(int32_t handle, int32_t attribute, void* buffer, int32_t size,
                                int32_t* length) noexcept {
  MessageData msgData;
  setMessageData(&msgData, buffer, size);
  const int32_t status =
      krnlSendMessage(handle, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData, attribute);
  *length = statusOK(status) ? msgData.length : 0;
  return status;
}

void certHeader(CK_ATTRIBUTE* entries) noexcept {
  entries[0] = {CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&kCertClass), sizeof(CK_OBJECT_CLASS)};
  entries[1] = {CKA_CERTIFICATE_TYPE, const_cast<CK_CERTIFICATE_TYPE*>(&kCertType),
                sizeof(CK_CERTIFICATE_TYPE)};
}

// The certificate is there already when the token holds its issuer and serial number.
[[nodiscard]] bool certOnToken(const Pkcs11Info* info, const DynBuf& iAndS) noexcept {
  CK_ATTRIBUTE presence[4];
  certHeader(presence);
  // Empty places for the issuer and the serial number; addIAndSToTemplate fills both from the one
  // encoded value, starting at the entry it is given.
  presence[2] = {CKA_ISSUER, nullptr, 0};
  presence[3] = {CKA_SERIAL_NUMBER, nullptr, 0};
  // An issuer and serial number that can't be taken apart count as not present. writeCert does the
  // same step on the same attribute and returns the error.
  if (statusError(addIAndSToTemplate(presence + 2, iAndS.data, iAndS.length))) return false;
  CK_OBJECT_HANDLE object = CK_INVALID_HANDLE_ALL_ONES;
  return statusOK(findObject(info, &object, presence, 4));
}

// The key ID of the chain's current certificate: SHA-1 of its SubjectPublicKeyInfo. The key ID
// attribute of a chain names the leaf's key whichever certificate is current.
[[nodiscard]] int32_t currentKeyID(int32_t certificate, uint8_t keyID[KEYID_BUFFER],
                                   int32_t* length) noexcept {
  *length = 0;
  DynBuf spki;
  const int32_t status = dynCreate(&spki, certificate, QUIL_IATTR_SPKI);
  if (statusError(status)) return status;
  // Hashed before the buffer is released. The caller may use keyID just when the status is OK, as
  // an earlier error leaves it unset.
  shaHashBufferAtomic(keyID, KEYID_BUFFER, spki.data, spki.length);
  dynDestroy(&spki);
  *length = SHA1_KEYID_SIZE;
  return QUIL_OK;
}

// A private key, else a public key, with this CKA_ID.
[[nodiscard]] bool keyOnToken(const Pkcs11Info* info, const uint8_t* keyID,
                              int32_t keyIDlength) noexcept {
  // Either half of the key pair is enough. The match is on CKA_ID, so a key is found when its ID
  // is the SHA-1 hash that currentKeyID computed, not by comparing key values.
  for (CK_OBJECT_CLASS keyClass : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
    CK_ATTRIBUTE byID[] = {{CKA_CLASS, &keyClass, sizeof(CK_OBJECT_CLASS)},
                           {CKA_ID, const_cast<uint8_t*>(keyID),
                            static_cast<CK_ULONG>(keyIDlength)}};
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE_ALL_ONES;
    if (statusOK(findObject(info, &object, byID, 2))) return true;
  }
  return false;
}

// The time comes as the raw bytes of an int64_t through the string message. Only a failed read is
// an error: convertDate has no status, so a time it can't write becomes a date of eight zero
// bytes.
[[nodiscard]] int32_t readDate(int32_t certificate, int32_t attribute, CK_DATE* date) noexcept {
  int64_t timeValue = 0;
  int32_t length = 0;
  const int32_t status =
      getString(certificate, attribute, &timeValue, sizeof(timeValue), &length);
  if (statusError(status)) return status;
  convertDate(date, timeValue);
  return QUIL_OK;
}

// Creates the token object for the current certificate, with fewer optional entries when the
// token refuses them.
[[nodiscard]] int32_t writeCert(const Pkcs11Info* info, int32_t certificate, const uint8_t* keyID,
                                int32_t keyIDlength) noexcept {
  CK_DATE startDate;
  CK_DATE endDate;
  // The dates are read before any buffer is created, so this early return has nothing to release.
  int32_t status = readDate(certificate, QUIL_ATTR_CERT_VALIDFROM, &startDate);
  if (statusOK(status)) status = readDate(certificate, QUIL_ATTR_CERT_VALIDTO, &endDate);
  if (statusError(status)) return status;
  DynBuf subject;
  DynBuf iAndS;
  DynBuf encoded;
  // A failure stops the later creations but still runs down to the three dynDestroy calls at the
  // end.
  status = dynCreate(&subject, certificate, QUIL_IATTR_SUBJECT);
  if (statusOK(status)) status = dynCreate(&iAndS, certificate, QUIL_IATTR_ISSUERANDSERIALNUMBER);
  if (statusOK(status)) status = dynCreateCert(&encoded, certificate, QUIL_CERTFORMAT_CERTIFICATE);
  // Exactly enough: eight fixed entries, the label, two dates and the URL make 12. Another
  // optional entry needs a larger array.
  CK_ATTRIBUTE entries[12];
  certHeader(entries);
  entries[2] = {CKA_TOKEN, const_cast<CK_BBOOL*>(&kTrue), sizeof(CK_BBOOL)};
  entries[3] = {CKA_ID, const_cast<uint8_t*>(keyID), static_cast<CK_ULONG>(keyIDlength)};
  entries[4] = {CKA_SUBJECT, subject.data, static_cast<CK_ULONG>(subject.length)};
  // Positions 5 and 6 are filled by addIAndSToTemplate below, so they have to stay next to each
  // other.
  entries[5] = {CKA_ISSUER, nullptr, 0};
  entries[6] = {CKA_SERIAL_NUMBER, nullptr, 0};
  entries[7] = {CKA_VALUE, encoded.data, static_cast<CK_ULONG>(encoded.length)};
  if (statusOK(status)) status = addIAndSToTemplate(entries + 5, iAndS.data, iAndS.length);
  if (statusOK(status)) {
    // The entries point into these two buffers, which therefore live in the same block as the
    // C_CreateObject calls.
    char label[LABEL_BUFFER];
    char url[URL_BUFFER];
    int32_t labelLength = 0;
    int32_t urlLength = 0;
    CK_ULONG count = 8;
    if (statusOK(getString(certificate, QUIL_IATTR_HOLDERNAME, label, sizeof(label),
                           &labelLength)) &&
        labelLength > 0) {
      entries[count++] = {CKA_LABEL, label, static_cast<CK_ULONG>(labelLength)};
    }
    // The attempts are prefixes of one array, so what may be dropped first has to stand last. With
    // a label and a URL the counts are 9, 11 and 12; with neither, they are 8, 10 and 10. Despite
    // its name, this count includes the label if there is one.
    const CK_ULONG mandatory = count;
    entries[count++] = {CKA_START_DATE_TYPE, &startDate, sizeof(CK_DATE)};
    entries[count++] = {CKA_END_DATE_TYPE, &endDate, sizeof(CK_DATE)};
    const CK_ULONG withDates = count;
    if (statusOK(getString(certificate, QUIL_IATTR_HOLDERALTNAME, url, sizeof(url),
                           &urlLength)) &&
        urlLength > 0) {
      entries[count++] = {CKA_URL, url, static_cast<CK_ULONG>(urlLength)};
    }
    // Every entry, then without the URL, then without the URL and the dates.
    const CK_ULONG attempts[] = {count, withDates, mandatory};
    CK_RV result = CKR_GENERAL_ERROR;
    for (size_t i = 0; i < 3; i++) {
      // With no URL the first two attempts would be identical, so the second is skipped: 10
      // entries, then 8.
      if (i == 1 && count == withDates) continue;  // there was no URL to leave out
      CK_OBJECT_HANDLE object = CK_INVALID_HANDLE_ALL_ONES;
      result = info->functionList->C_CreateObject(info->hSession, entries, attempts[i], &object);
      // Just the two results that object to the template lead to a shorter try. Success ends the
      // loop, and so does any other error, which fewer entries would not cure.
      if (result != CKR_TEMPLATE_INCONSISTENT && result != CKR_ATTRIBUTE_TYPE_INVALID) break;
    }
    status = (result == CKR_OK) ? QUIL_OK : pkcs11MapError(result, QUIL_ERROR_FAILED);
  }
  dynDestroy(&encoded);
  dynDestroy(&iAndS);
  dynDestroy(&subject);
  return status;
}

// Finds an object of one class by its label. Certificates are searched with class and type, so the
// label is the third entry for them and the second for keys. The template points at the
// objectClass parameter and is not to be used after the return.
[[nodiscard]] int32_t findByLabel(const Pkcs11Info* info, CK_OBJECT_CLASS objectClass,
                                  const void* label, int32_t labelLength,
                                  CK_OBJECT_HANDLE* object) noexcept {
  CK_ATTRIBUTE byLabel[3];
  int32_t count = 2;
  if (objectClass == CKO_CERTIFICATE) {
    certHeader(byLabel);
    count = 3;
  } else {
    byLabel[0] = {CKA_CLASS, &objectClass, sizeof(CK_OBJECT_CLASS)};
  }
  byLabel[count - 1] = {CKA_LABEL, const_cast<void*>(label), static_cast<CK_ULONG>(labelLength)};
  return findObject(info, object, byLabel, count);
}

// The sibling of a class, none when there is none; DUPLICATE when it is ambiguous.
[[nodiscard]] int32_t findSibling(const Pkcs11Info* info, CK_OBJECT_HANDLE object,
                                  CK_OBJECT_CLASS objectClass, CK_OBJECT_HANDLE* found) noexcept {
  *found = CK_INVALID_HANDLE_ALL_ONES;
  // Lets pkcs11DeleteItem pass on a handle that was not found without testing it first: no object
  // has no sibling, and that is no error.
  if (object == CK_INVALID_HANDLE_ALL_ONES) return QUIL_OK;
  const int32_t status = findObjectFromObject(info, object, objectClass, found);
  if (status == QUIL_ERROR_DUPLICATE) return status;
  // Errors other than a duplicate count as no sibling, and the handle is set again in case the
  // call has changed it.
  if (statusError(status)) *found = CK_INVALID_HANDLE_ALL_ONES;
  return QUIL_OK;
}

}  // namespace

void convertDate(CK_DATE* date, int64_t timeValue) noexcept {
  // Cleared first, so the paths that copy nothing leave the eight zero bytes.
  std::memset(date, 0, sizeof(CK_DATE));
  uint8_t buffer[32];
  Stream stream;
  sMemOpen(&stream, buffer, sizeof(buffer));
  const int32_t status = writeGeneralizedTime(&stream, timeValue, TAG_DEFAULT);
  // The position is the number of bytes written, and has to be read while the stream is still
  // connected. For 20300115120000Z it is 2 + 15 = 17, and the eight bytes after the first two are
  // 20300115.
  const int32_t length = stell(&stream);
  (void)sMemDisconnect(&stream);
  // GeneralizedTime YYYYMMDDHHMMSSZ after its tag and length: the first eight characters.
  if (statusOK(status) && length >= 2 + 8) std::memcpy(date, buffer + 2, sizeof(CK_DATE));
}

int32_t updateCertChain(const Pkcs11Info* info, int32_t certificate) noexcept {
  if (info == nullptr || !validHandle(certificate)) return QUIL_ERROR_INTERNAL;
  int32_t certType = 0;
  int32_t status = getNumeric(certificate, QUIL_ATTR_CERT_CERTTYPE, &certType);
  if (statusError(status)) return (status == QUIL_ARGERROR_OBJECT) ? QUIL_ARGERROR_NUM1 : status;
  // A key is needed for the first certificate, except for a single certificate that is implicitly
  // trusted. Chains don't get that exception, as the trust attribute is read for single
  // certificates only.
  bool keyRequired = true;
  if (certType == QUIL_CERTTYPE_CERTIFICATE) {
    int32_t trusted = FALSE_WORD;
    if (statusError(getNumeric(certificate, QUIL_ATTR_CERT_TRUSTED_IMPLICIT, &trusted))) {
      return QUIL_ARGERROR_NUM1;
    }
    keyRequired = trusted == FALSE_WORD;
  }
  bool written = false;
  for (int32_t handled = 1; handled <= CHAIN_WALK_MAX; handled++) {
    DynBuf iAndS;
    status = dynCreate(&iAndS, certificate, QUIL_IATTR_ISSUERANDSERIALNUMBER);
    if (statusError(status)) return status;
    // A certificate already on the token is passed over, not an error, so a chain can be
    // completed: with the leaf there and the issuer missing, the issuer alone is written and the
    // result is OK.
    const bool present = certOnToken(info, iAndS);
    dynDestroy(&iAndS);
    if (!present) {
      uint8_t keyID[KEYID_BUFFER];
      int32_t keyIDlength = 0;
      if (statusError(currentKeyID(certificate, keyID, &keyIDlength))) return QUIL_ARGERROR_NUM1;
      // A certificate of the token's own key, unless it needs none.
      if (keyRequired && !keyOnToken(info, keyID, keyIDlength)) return QUIL_ARGERROR_NUM1;
      status = writeCert(info, certificate, keyID, keyIDlength);
      // Certificates written earlier in the walk stay on the token. A repeated call finds them
      // present and goes on with the rest.
      if (statusError(status)) return status;
      written = true;
    }
    // Once the leaf is on the token, its issuers follow without keys of their own.
    keyRequired = false;
    // The cursor refusing to move is how the end of the chain shows. If the whole walk found every
    // certificate present, the result is QUIL_ERROR_DUPLICATE.
    status = setNumeric(certificate, QUIL_ATTR_CERT_CERTCURSOR, QUIL_CURSOR_NEXT);
    if (handled == CHAIN_WALK_MAX) return QUIL_ERROR_INTERNAL;
    if (statusError(status)) return written ? QUIL_OK : QUIL_ERROR_DUPLICATE;
  }
  return QUIL_ERROR_INTERNAL;
}

int32_t pkcs11SetCert(DeviceInfo* device, int32_t objectHandle) noexcept {
  const Pkcs11Info* info = pkcs11InfoOf(device);
  if (info == nullptr || !validHandle(objectHandle)) return QUIL_ERROR_INTERNAL;
  int32_t immutable = FALSE_WORD;
  // A certificate that can still change is refused, and so is an object whose state can't be read.
  if (statusError(getNumeric(objectHandle, QUIL_ATTR_CERT_IMMUTABLE, &immutable)) ||
      immutable == FALSE_WORD) {
    return QUIL_ERROR_NOTINITED;
  }
  // The certificate is asked for through the object passed in, and from here on the handle that
  // comes back is the one used.
  int32_t certificate = -1;
  int32_t status = krnlSendMessage(objectHandle, internalMessage(MSG_GET_DEPENDENT), &certificate,
                                   OBJTYPE_CERTIFICATE);
  // Locked before the cursor moves and unlocked after the walk, whatever its result, because the
  // walk writes whichever certificate the cursor is on. When the lock is refused there is nothing
  // to undo.
  if (statusOK(status)) status = setNumeric(certificate, QUIL_IATTR_LOCKED, TRUE_WORD);
  if (statusError(status)) return status;
  status = setNumeric(certificate, QUIL_ATTR_CERT_CERTCURSOR, QUIL_CURSOR_FIRST);
  if (statusOK(status)) status = updateCertChain(info, certificate);
  (void)setNumeric(certificate, QUIL_IATTR_LOCKED, FALSE_WORD);
  return status;
}

// itemType is checked but does not narrow the deletion: asking for the public key also removes the
// private key and certificate that belong to it. The work is in two stages, finding and then
// destroying, so an ambiguous lookup returns with the token unchanged.
int32_t pkcs11DeleteItem(DeviceInfo* device, int32_t itemType, int32_t keyIDtype,
                         const void* keyID, int32_t keyIDlength) noexcept {
  const Pkcs11Info* info = pkcs11InfoOf(device);
  if (info == nullptr || keyID == nullptr ||
      (itemType != KEYMGMT_ITEM_PUBLICKEY && itemType != KEYMGMT_ITEM_PRIVATEKEY &&
       itemType != KEYMGMT_ITEM_SECRETKEY) ||
      keyIDtype != QUIL_KEYID_NAME || keyIDlength < 2 || keyIDlength > 1023) {
    return QUIL_ERROR_INTERNAL;
  }
  // Every class by the label, each at most once: with two objects of a class under one label
  // there is no telling which belong together, and a destroy can't be undone.
  constexpr CK_OBJECT_CLASS kClasses[] = {CKO_CERTIFICATE, CKO_PUBLIC_KEY, CKO_PRIVATE_KEY,
                                          CKO_SECRET_KEY};
  // Same order as kClasses: certificate, public key, private key, secret key.
  CK_OBJECT_HANDLE byLabel[4];
  for (size_t i = 0; i < 4; i++) {
    const int32_t status = findByLabel(info, kClasses[i], keyID, keyIDlength, &byLabel[i]);
    if (status == QUIL_ERROR_DUPLICATE) return status;
    // Any other failure counts as no object of that class under the label.
    if (statusError(status)) byLabel[i] = CK_INVALID_HANDLE_ALL_ONES;
  }
  CK_OBJECT_HANDLE cert = byLabel[0];
  CK_OBJECT_HANDLE publicKey = CK_INVALID_HANDLE_ALL_ONES;
  CK_OBJECT_HANDLE privateKey = CK_INVALID_HANDLE_ALL_ONES;
  CK_OBJECT_HANDLE secretKey = CK_INVALID_HANDLE_ALL_ONES;
  int32_t status = QUIL_OK;
  if (cert != CK_INVALID_HANDLE_ALL_ONES) {
    // The certificate's key pair goes with it, whatever the keys are labelled.
    status = findSibling(info, cert, CKO_PUBLIC_KEY, &publicKey);
    if (statusOK(status)) status = findSibling(info, cert, CKO_PRIVATE_KEY, &privateKey);
  } else {
    publicKey = byLabel[1];
    privateKey = byLabel[2];
    secretKey = byLabel[3];
    // Either half leads to the certificate, and the private key is preferred. When neither was
    // found the handle stays unset and findSibling returns OK with no certificate.
    const CK_OBJECT_HANDLE keyOfCert =
        (privateKey != CK_INVALID_HANDLE_ALL_ONES) ? privateKey : publicKey;
    status = findSibling(info, keyOfCert, CKO_CERTIFICATE, &cert);
  }
  // The other half of the pair.
  if (statusOK(status) && privateKey == CK_INVALID_HANDLE_ALL_ONES) {
    status = findSibling(info, publicKey, CKO_PRIVATE_KEY, &privateKey);
  } else if (statusOK(status) && publicKey == CK_INVALID_HANDLE_ALL_ONES) {
    status = findSibling(info, privateKey, CKO_PUBLIC_KEY, &publicKey);
  }
  if (statusError(status)) return status;
  const CK_OBJECT_HANDLE doomed[] = {cert, publicKey, privateKey, secretKey};
  bool any = false;
  status = QUIL_OK;
  for (const CK_OBJECT_HANDLE object : doomed) {
    if (object == CK_INVALID_HANDLE_ALL_ONES) continue;
    any = true;
    const CK_RV result = info->functionList->C_DestroyObject(info->hSession, object);
    // A failed destroy does not stop the others, and the first error is the one returned, so after
    // an error some of the objects may be gone.
    if (result != CKR_OK && statusOK(status)) status = pkcs11MapError(result, QUIL_ERROR_FAILED);
  }
  // Nothing under the label and nothing tied to it.
  return any ? status : QUIL_ERROR_NOTFOUND;
}

}  // namespace qv
