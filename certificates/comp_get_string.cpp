// Reading a certificate object's string components: fingerprints, serial numbers, times, names,
// attribute values (OIDs as text), PKI-user texts and the encodings other objects quote.
#include <initializer_list>

#include "certificates/attributes.h"
#include "certificates/cert_select_internal.h"
#include "certificates/cert_io.h"
#include "certificates/comp_get_internal.h"
#include "certificates/components.h"
#include "certificates/dn.h"
#include "certificates/entries.h"
#include "encodings/encodings.h"

namespace qv {

namespace {

// Stored times at or before this (1 January 1998) count as not set.
constexpr int64_t kMinReadableTime = 883008001;
// Bounds the stack buffer in getCertHash. A digest size above it is refused there before any
// hashing, so a longer hash algorithm needs this raised first.
constexpr int32_t kMaxHashSize = 64;
// Sizes both the text and its decoded form in getPkiUserText, so a change here covers the encoding
// and the read-back check together.
constexpr int32_t kPkiUserTextSize = 64;

// Shared last step of the reads. A null buffer, which means a size query, is passed on untested,
// so answering it and holding dataLength against bufferMaxLength are left to copyAttributeValue.
int32_t copyOut(void* buffer, int32_t bufferMaxLength, int32_t* bufferLength, const void* data,
                int32_t dataLength) noexcept {
  return copyAttributeValue(buffer, bufferMaxLength, bufferLength, data, dataLength);
}

// The caller gets the eight raw bytes of the int64_t, not a text. A stored 883008000 gives
// QUIL_ERROR_NOTFOUND while 883008001 is copied, so a time left at zero reads as missing.
int32_t getTime(int64_t timeValue, void* buffer, int32_t bufferMaxLength,
                int32_t* bufferLength) noexcept {
  if (timeValue < kMinReadableTime) return QUIL_ERROR_NOTFOUND;
  return copyOut(buffer, bufferMaxLength, bufferLength, &timeValue, sizeof(timeValue));
}

// Where the number lies depends on the object: the certificate part if there is one, the request
// part for a revocation request, an entry's id for a CRL. Other types have no serial number to
// give and end in QUIL_ERROR_INTERNAL.
int32_t getSerialNumber(const CertificateInfo* certInfo, void* buffer, int32_t bufferMaxLength,
                        int32_t* bufferLength) noexcept {
  if (const CertCertInfo* certCert = certCertInfo(certInfo); certCert != nullptr) {
    return copyOut(buffer, bufferMaxLength, bufferLength, certCert->serialNumber,
                   certCert->serialNumberLength);
  }
  if (certInfo->type == QUIL_CERTTYPE_REVOCATION_REQUEST) {
    const CertRequestInfo* certReq = certRequestInfo(certInfo);
    return copyOut(buffer, bufferMaxLength, bufferLength, certReq->serialNumber,
                   certReq->serialNumberLength);
  }
  if (certInfo->type == QUIL_CERTTYPE_CRL) {
    const CertRevInfo* certRev = certRevInfo(certInfo);
    const RevocationInfo* entry = certRev->currentRevocation.get();
    // Without a selected entry the first one in the list answers. A CRL with no entries at all
    // gives QUIL_ERROR_NOTFOUND, not an internal error.
    if (entry == nullptr) entry = certRev->revocations.get();
    if (entry == nullptr) return QUIL_ERROR_NOTFOUND;
    return copyOut(buffer, bufferMaxLength, bufferLength, entry->id, entry->idLength);
  }
  return QUIL_ERROR_INTERNAL;
}

// A value in PKI-user text form, decoded once more to be sure it reads back.
int32_t getPkiUserText(const void* value, int32_t valueLength, int32_t groups, void* buffer,
                       int32_t bufferMaxLength, int32_t* bufferLength) noexcept {
  char text[kPkiUserTextSize];
  int32_t textLength = 0;
  int32_t status = encodePKIUserValue(text, sizeof(text), &textLength, value, valueLength, groups);
  if (statusError(status)) return status;
  // The decoded bytes are dropped and only the status counts. A text that the decoder refuses is
  // reported as an internal error and does not reach the caller.
  uint8_t decoded[kPkiUserTextSize];
  int32_t decodedLength = 0;
  if (statusError(decodePKIUserValue(decoded, sizeof(decoded), &decodedLength, text, textLength))) {
    return QUIL_ERROR_INTERNAL;
  }
  return copyOut(buffer, bufferMaxLength, bufferLength, text, textLength);
}

int32_t getPkiUserComponent(CertificateInfo* certInfo, int32_t attribute, void* buffer,
                            int32_t bufferMaxLength, int32_t* bufferLength) noexcept {
  // The user ID is not stored as such: it is the record's subjectKeyIdentifier, read into a local
  // buffer and then put into text form. A record without that attribute passes on the status of
  // the attribute read.
  if (attribute == QUIL_ATTR_CERT_PKIUSER_ID) {
    uint8_t keyId[128];
    int32_t keyIdLength = 0;
    const int32_t status = getCertAttributeComponent(
        certInfo, QUIL_ATTR_EXT_SUBJECTKEYIDENTIFIER, keyId, sizeof(keyId), &keyIdLength);
    if (statusError(status)) return status;
    // The ID is encoded with a group count of 3, the passwords below with 4. Whoever decodes these
    // texts depends on the difference, so the two calls must not be merged carelessly.
    return getPkiUserText(keyId, keyIdLength, 3, buffer, bufferMaxLength, bufferLength);
  }
  const CertPkiUserInfo* pkiUser = certPkiUserInfo(certInfo);
  if (pkiUser == nullptr) return QUIL_ERROR_INTERNAL;
  // Any attribute but the issue password ends up at the revocation password, so callers must pass
  // only the three PKI-user attributes, as getCertComponentString does.
  const uint8_t* password = (attribute == QUIL_ATTR_CERT_PKIUSER_ISSUEPASSWORD)
                                ? pkiUser->issuePassword
                                : pkiUser->revocationPassword;
  return getPkiUserText(password, PKIUSER_PASSWORD_SIZE, 4, buffer, bufferMaxLength,
                        bufferLength);
}

int32_t getDnComponent(CertificateInfo* certInfo, int32_t attribute, void* buffer,
                       int32_t bufferMaxLength, int32_t* bufferLength) noexcept {
  // selectDN may move the object's selection, and a read must not be visible to the caller. The
  // state is therefore saved first and put back on success and failure alike.
  SavedSelection saved{};
  saveSelectionState(certInfo, &saved);
  int32_t status = selectDN(certInfo, 0, MUST_BE_PRESENT);
  if (statusOK(status)) {
    const SelectionInfo* selection = &certInfo->selection;
    // If the selection already stands on this component type, its instance is read, so a caller
    // can step through repeated components. With the second organizational unit selected, a read
    // of that type gives the second one, and a read of the common name gives instance 0.
    const int32_t instance =
        (selection->dnComponent == attribute) ? selection->dnComponentInstance : 0;
    status = getDNComponentValue(selection->dnList, attribute, instance, buffer, bufferMaxLength,
                                 bufferLength);
  }
  restoreSelectionState(certInfo, &saved);
  return status;
}

// Works through the attribute cursor: selecting the field positions it, the value is copied from
// there, and the saved state is put back last. Restoring before the copy would make the cursor
// point at the caller's old field.
int32_t getGeneralNameField(CertificateInfo* certInfo, int32_t attribute, void* buffer,
                            int32_t bufferMaxLength, int32_t* bufferLength) noexcept {
  SavedSelection saved{};
  saveSelectionState(certInfo, &saved);
  int32_t status = selectGeneralNameComponent(certInfo, attribute);
  if (statusOK(status)) {
    void* data = nullptr;
    int32_t dataLength = 0;
    status = getAttributeDataPtr(certInfo->attributeCursor, &data, &dataLength);
    if (statusOK(status)) status = copyOut(buffer, bufferMaxLength, bufferLength, data, dataLength);
  }
  restoreSelectionState(certInfo, &saved);
  return status;
}

// Tries the common name, then the organizational unit, then the organization, and returns the
// first that can be read. If none can, the caller gets the status of the last attempt, the
// organization name.
int32_t getHolderName(const CertificateInfo* certInfo, void* buffer, int32_t bufferMaxLength,
                      int32_t* bufferLength) noexcept {
  int32_t status = QUIL_ERROR_NOTFOUND;
  for (const int32_t type : {QUIL_ATTR_DN_COMMONNAME, QUIL_ATTR_DN_ORGANIZATIONALUNITNAME,
                             QUIL_ATTR_DN_ORGANIZATIONNAME}) {
    status = getDNComponentValue(&certInfo->subjectDn, type, 0, buffer, bufferMaxLength,
                                 bufferLength);
    if (statusOK(status)) return status;
  }
  return status;
}

int32_t getHolderAltName(const CertificateInfo* certInfo, void* buffer, int32_t bufferMaxLength,
                         int32_t* bufferLength) noexcept {
  // The type loop is the outer one, so preference beats list order: with a DNS name stored ahead
  // of an e-mail address, the e-mail address is still returned. Swapping the loops would return
  // whichever comes first in the list.
  for (const int32_t type : {QUIL_ATTR_DN_RFC822NAME, QUIL_ATTR_DN_UNIFORMRESOURCEIDENTIFIER,
                             QUIL_ATTR_DN_DNSNAME}) {
    const AttributeListItem* item =
        findFirstField(certInfo->attributes, QUIL_ATTR_EXT_SUBJECTALTNAME);
    // The walk ends at the first item of another attribute, so it relies on the fields of one
    // attribute lying next to each other in the list.
    for (int32_t count = 0; item != nullptr && item->fieldId == QUIL_ATTR_EXT_SUBJECTALTNAME;
         count++) {
      // Guards against a list that is damaged or linked in a circle; reaching the bound is an
      // internal error, not a missing name.
      if (count >= FAILSAFE_ITERATIONS_MED) return QUIL_ERROR_INTERNAL;
      if (item->subFieldId == type) {
        return copyOut(buffer, bufferMaxLength, bufferLength, item->value, item->valueLength);
      }
      item = item->next.get();
    }
  }
  return QUIL_ERROR_NOTFOUND;
}

int32_t getSpki(const CertificateInfo* certInfo, void* buffer, int32_t bufferMaxLength,
                int32_t* bufferLength) noexcept {
  // Objects that carry no key get a plain not-found status, which also keeps a null pointer out of
  // copyOut.
  if (certInfo->keyInfo == nullptr) return QUIL_ERROR_NOTFOUND;
  // The copy comes first because the tag is changed in the caller's buffer only; keyInfo keeps its
  // stored bytes. One tag octet replaces another, so the length given for a size query holds for
  // both forms.
  const int32_t status = copyOut(buffer, bufferMaxLength, bufferLength, certInfo->keyInfo,
                                 certInfo->keyInfoLength);
  // A CRMF key is tagged [6] IMPLICIT; callers want the SubjectPublicKeyInfo SEQUENCE.
  if (statusOK(status) && buffer != nullptr && *static_cast<uint8_t*>(buffer) == 0xA6) {
    *static_cast<uint8_t*>(buffer) = BER_SEQUENCE;
  }
  return status;
}

int32_t getResponderUrl(const CertificateInfo* certInfo, void* buffer, int32_t bufferMaxLength,
                        int32_t* bufferLength) noexcept {
  const char* url = nullptr;
  int32_t urlLength = 0;
  // The URL sits in a different part of the record for each request type, and the type test must
  // come before the part is dereferenced. Only these two types have one.
  if (certInfo->type == QUIL_CERTTYPE_RTCS_REQUEST) {
    url = certValInfo(certInfo)->responderUrl;
    urlLength = certValInfo(certInfo)->responderUrlLength;
  } else if (certInfo->type == QUIL_CERTTYPE_OCSP_REQUEST) {
    url = certRevInfo(certInfo)->responderUrl;
    urlLength = certRevInfo(certInfo)->responderUrlLength;
  } else {
    return QUIL_ERROR_INTERNAL;
  }
  // The text is handed over by its stored length, so no terminating zero is counted or promised.
  // An empty URL is treated like an absent one.
  if (url == nullptr || urlLength < 1) return QUIL_ERROR_NOTFOUND;
  return copyOut(buffer, bufferMaxLength, bufferLength, url, urlLength);
}

int32_t getAuthCertId(const CertificateInfo* certInfo, void* buffer, int32_t bufferMaxLength,
                      int32_t* bufferLength) noexcept {
  const CertRequestInfo* certReq = certRequestInfo(certInfo);
  if (certReq == nullptr) return QUIL_ERROR_INTERNAL;
  // The octets are ORed together, so the result is zero only if each of them is zero, and that
  // state stands for an identifier that was not set.
  uint8_t any = 0;
  for (const uint8_t octet : certReq->authCertId) any |= octet;
  if (any == 0) return QUIL_ERROR_NOTFOUND;
  return copyOut(buffer, bufferMaxLength, bufferLength, certReq->authCertId, KEYID_SIZE);
}

int32_t getCrlEntry(CertificateInfo* certInfo, void* buffer, int32_t bufferMaxLength,
                    int32_t* bufferLength) noexcept {
  const CertRevInfo* certRev = certRevInfo(certInfo);
  if (certInfo->type != QUIL_CERTTYPE_CRL || certRev == nullptr) return QUIL_ERROR_INTERNAL;
  // Unlike the serial number read, this does not fall back to the first entry: an entry must have
  // been selected, or the result is QUIL_ERROR_NOTFOUND.
  if (certRev->currentRevocation.get() == nullptr) return QUIL_ERROR_NOTFOUND;
  const WriteCertFunction writeFunction = getCertWriteFunction(QUIL_CERTTYPE_CRL);
  if (writeFunction == nullptr) return QUIL_ERROR_NOTAVAIL;
  // Entry mode: no issuer, no key.
  Stream stream{};
  // The first pass writes to a stream without a buffer, just to learn the size. That one pass
  // serves both the size query and the space check before the caller's buffer is touched.
  sMemNullOpen(&stream);
  int32_t status = writeFunction(&stream, certInfo, nullptr, QUIL_UNUSED);
  // The position has to be taken before the stream is closed. It is used only after the status of
  // the write has been checked.
  const int32_t size = stell(&stream);
  (void)sMemClose(&stream);
  if (statusError(status)) return status;
  *bufferLength = size;
  if (buffer == nullptr) return QUIL_OK;
  if (size > bufferMaxLength) {
    *bufferLength = 0;
    return QUIL_ERROR_OVERFLOW;
  }
  // The second pass must run on unchanged data to give the same size as the first. The stream is
  // then disconnected, not closed, because the buffer belongs to the caller and holds the result.
  sMemOpen(&stream, buffer, bufferMaxLength);
  status = writeFunction(&stream, certInfo, nullptr, QUIL_UNUSED);
  (void)sMemDisconnect(&stream);
  // A failed write may have left part of an entry in the buffer, so the length goes back to 0 and
  // the caller sees no usable data.
  if (statusError(status)) *bufferLength = 0;
  return status;
}

}  // namespace

int32_t checkStringBuffer(void* buffer, int32_t bufferMaxLength, int32_t* bufferLength) noexcept {
  if (bufferLength == nullptr) return QUIL_ERROR_INTERNAL;
  *bufferLength = 0;
  // Only the pair of null and 0 is a size query. Null with a length, or a buffer with length 0, is
  // a caller's mistake and is refused below.
  if (buffer == nullptr && bufferMaxLength == 0) return QUIL_OK;
  if (buffer == nullptr || bufferMaxLength < 1 || bufferMaxLength > MAX_INTLENGTH_SHORT) {
    return QUIL_ERROR_INTERNAL;
  }
  // Clears at most 16 bytes: a 10-byte buffer is cleared whole, a 4096-byte one only at its start.
  // Callers must go by the returned length, since old bytes may remain further on.
  std::memset(buffer, 0, static_cast<size_t>((bufferMaxLength < 16) ? bufferMaxLength : 16));
  return QUIL_OK;
}

// Takes a non-const object because a SHA-1 result is kept in it. The other two algorithms are
// computed anew on each read.
int32_t getCertHash(CertificateInfo* certInfo, int32_t certInfoType, void* buffer,
                    int32_t bufferMaxLength, int32_t* bufferLength) noexcept {
  int32_t algorithm = 0;
  switch (certInfoType) {
    case QUIL_ATTR_CERT_FINGERPRINT_SHA1:
      algorithm = QUIL_ALGO_SHA1;
      break;
    case QUIL_ATTR_CERT_FINGERPRINT_SHA2:
      algorithm = QUIL_ALGO_SHA2;
      break;
    case QUIL_ATTR_CERT_FINGERPRINT_SHANG:
      algorithm = QUIL_ALGO_SHAng;
      break;
    default:
      return QUIL_ERROR_INTERNAL;
  }
  int32_t status = checkStringBuffer(buffer, bufferMaxLength, bufferLength);
  if (statusError(status)) return status;
  int32_t hashSize = 0;
  status = getHashSize(algorithm, &hashSize);
  if (statusError(status)) return status;
  if (hashSize < 1 || hashSize > kMaxHashSize) return QUIL_ERROR_INTERNAL;
  // The size query is answered before the encoding is looked at, so it also works for an object
  // that has not been encoded yet. The hash itself needs the finished encoding.
  if (buffer == nullptr) {
    *bufferLength = hashSize;
    return QUIL_OK;
  }
  if (certInfo->encodedObject == nullptr || certInfo->encodedObjectLength < 1) {
    return QUIL_ERROR_INTERNAL;
  }
  // The stored fingerprint is trusted by its flag alone. Code that replaces encodedObject must
  // also reset the flag, or this returns the hash of the old encoding.
  if (algorithm == QUIL_ALGO_SHA1 && certInfo->fingerprintSha1Valid == TRUE_WORD) {
    return copyOut(buffer, bufferMaxLength, bufferLength, certInfo->fingerprintSha1, hashSize);
  }
  uint8_t hash[kMaxHashSize];
  status = hashData(algorithm, hash, hashSize, certInfo->encodedObject,
                    certInfo->encodedObjectLength);
  if (statusError(status)) return status;
  // The size test keeps the copy within the identifier-sized field. The flag is set after the
  // bytes are in place, so it never vouches for a half-filled value.
  if (algorithm == QUIL_ALGO_SHA1 && hashSize <= KEYID_SIZE) {
    std::memcpy(certInfo->fingerprintSha1, hash, static_cast<size_t>(hashSize));
    certInfo->fingerprintSha1Valid = TRUE_WORD;
  }
  return copyOut(buffer, bufferMaxLength, bufferLength, hash, hashSize);
}

int32_t getCertAttributeComponent(const CertificateInfo* certInfo, int32_t certInfoType,
                                  void* buffer, int32_t bufferMaxLength,
                                  int32_t* bufferLength) noexcept {
  int32_t status = checkStringBuffer(buffer, bufferMaxLength, bufferLength);
  if (statusError(status)) return status;
  AttrList item{CHECKED_NULL};
  status = findAttributeComponent(&item, certInfo, certInfoType);
  if (statusError(status)) return status;
  // A default field or a complete attribute is only a marker that something is present and has no
  // string value to copy, so asking for one is an error.
  if (checkAttributeProperty(item, ATTRPROP_DEFAULTFIELD) ||
      checkAttributeProperty(item, ATTRPROP_COMPLETEATTRIBUTE)) {
    return QUIL_ERROR_INTERNAL;
  }
  void* data = nullptr;
  int32_t dataLength = 0;
  status = getAttributeDataPtr(item, &data, &dataLength);
  if (statusError(status)) return QUIL_ERROR_INTERNAL;
  if (!checkAttributeProperty(item, ATTRPROP_OID)) {
    return copyOut(buffer, bufferMaxLength, bufferLength, data, dataLength);
  }
  // oidToText demands at least 128 bytes whatever the OID, hence a local buffer and not the
  // caller's. The conversion also runs for a size query, as the text length is known only
  // afterwards. The encoding 06 03 55 04 03 gives "2 5 4 3" with length 7: 0x55 is 85, which
  // splits into 2 and 5.
  char text[128];
  int32_t textLength = 0;
  status = oidToText(static_cast<const uint8_t*>(data), dataLength, text, sizeof(text),
                     &textLength);
  if (statusError(status)) return status;
  return copyOut(buffer, bufferMaxLength, bufferLength, text, textLength);
}

// Returns a pointer into the stored entry, not a copy, so it is good only while that entry exists.
// The selected entry goes first, then the first in the list; null means there is no time.
int64_t* getValidityTimePtr(const CertificateInfo* certInfo) noexcept {
  const CertValInfo* certVal = certValInfo(certInfo);
  if (certInfo->type != QUIL_CERTTYPE_RTCS_RESPONSE || certVal == nullptr) return nullptr;
  ValidityInfo* entry = certVal->currentValidity.get();
  if (entry == nullptr) entry = certVal->validities.get();
  return (entry != nullptr) ? &entry->invalidityTime : nullptr;
}

// Looks in three places in turn: the selected entry, the first entry, then the default time for
// the whole object. The default counts only above MIN_TIME_VALUE; otherwise the result is null. An
// entry's own time is returned without such a test.
int64_t* getRevocationTimePtr(const CertificateInfo* certInfo) noexcept {
  CertRevInfo* certRev = certRevInfo(certInfo);
  if (certRev == nullptr) return nullptr;
  RevocationInfo* entry = certRev->currentRevocation.get();
  if (entry == nullptr) entry = certRev->revocations.get();
  if (entry != nullptr) return &entry->revocationTime;
  return (certRev->defaultRevocationTime > MIN_TIME_VALUE) ? &certRev->defaultRevocationTime
                                                           : nullptr;
}

// Checks the buffer once for all reads, which also zeroes the length, then picks the reader by
// attribute. The numeric ranges are tested before the switch, so an attribute inside one of them
// cannot be given a case of its own below.
int32_t getCertComponentString(CertificateInfo* certInfo, int32_t certInfoType, void* certInfo2,
                               int32_t certInfoMaxLength, int32_t* certInfoLength) noexcept {
  int32_t status = checkStringBuffer(certInfo2, certInfoMaxLength, certInfoLength);
  if (statusError(status)) return status;
  void* buffer = certInfo2;
  const int32_t maxLength = certInfoMaxLength;
  int32_t* length = certInfoLength;
  if (certInfoType >= QUIL_ATTR_DN_COUNTRYNAME && certInfoType <= QUIL_ATTR_DN_COMMONNAME) {
    return getDnComponent(certInfo, certInfoType, buffer, maxLength, length);
  }
  if (certInfoType >= QUIL_ATTR_DN_OTHERNAME_TYPEID && certInfoType <= QUIL_ATTR_DN_REGISTEREDID) {
    return getGeneralNameField(certInfo, certInfoType, buffer, maxLength, length);
  }
  // Comes after the name ranges on purpose: name components need a DN or general name selected
  // first, which the plain attribute read does not do.
  if (isAttributeFieldNumber(certInfoType)) {
    return getCertAttributeComponent(certInfo, certInfoType, buffer, maxLength, length);
  }
  switch (certInfoType) {
    case QUIL_ATTR_CERT_FINGERPRINT_SHA1:
    case QUIL_ATTR_CERT_FINGERPRINT_SHA2:
    case QUIL_ATTR_CERT_FINGERPRINT_SHANG:
      return getCertHash(certInfo, certInfoType, buffer, maxLength, length);
    case QUIL_ATTR_CERT_SERIALNUMBER:
      return getSerialNumber(certInfo, buffer, maxLength, length);
    // Start of validity and issue time of a CRL or response share one stored field, as do the end
    // of validity and the next update. Both names therefore read alike for any type.
    case QUIL_ATTR_CERT_VALIDFROM:
    case QUIL_ATTR_CERT_THISUPDATE:
      return getTime(certInfo->validFrom, buffer, maxLength, length);
    case QUIL_ATTR_CERT_VALIDTO:
    case QUIL_ATTR_CERT_NEXTUPDATE:
      return getTime(certInfo->validTo, buffer, maxLength, length);
    case QUIL_ATTR_CERT_REVOCATIONDATE: {
      const int64_t* timePtr = nullptr;
      // The type picks the helper, since revocation and validity entries live in different parts.
      // A type that has neither is an internal error, while a fitting object without a time gives
      // QUIL_ERROR_NOTFOUND.
      if (certInfo->type == QUIL_CERTTYPE_CRL || certInfo->type == QUIL_CERTTYPE_OCSP_RESPONSE) {
        timePtr = getRevocationTimePtr(certInfo);
      } else if (certInfo->type == QUIL_CERTTYPE_RTCS_RESPONSE) {
        timePtr = getValidityTimePtr(certInfo);
      } else {
        return QUIL_ERROR_INTERNAL;
      }
      if (timePtr == nullptr) return QUIL_ERROR_NOTFOUND;
      return copyOut(buffer, maxLength, length, timePtr, sizeof(int64_t));
    }
    case QUIL_ATTR_CERT_PKIUSER_ID:
    case QUIL_ATTR_CERT_PKIUSER_ISSUEPASSWORD:
    case QUIL_ATTR_CERT_PKIUSER_REVPASSWORD:
      return getPkiUserComponent(certInfo, certInfoType, buffer, maxLength, length);
    case QUIL_IATTR_SUBJECT:
      return copyOut(buffer, maxLength, length, certInfo->subjectDnEncoding,
                     certInfo->subjectDnEncodingLength);
    case QUIL_IATTR_ISSUER:
      return copyOut(buffer, maxLength, length, certInfo->issuerDnEncoding,
                     certInfo->issuerDnEncodingLength);
    case QUIL_IATTR_ISSUERANDSERIALNUMBER:
      return getIssuerAndSerialNumber(certInfo, buffer, maxLength, length);
    case QUIL_IATTR_HOLDERNAME:
      return getHolderName(certInfo, buffer, maxLength, length);
    case QUIL_IATTR_HOLDERALTNAME:
      return getHolderAltName(certInfo, buffer, maxLength, length);
    case QUIL_IATTR_SPKI:
      return getSpki(certInfo, buffer, maxLength, length);
    case QUIL_IATTR_CRLENTRY:
      return getCrlEntry(certInfo, buffer, maxLength, length);
    case QUIL_IATTR_RESPONDERURL:
      return getResponderUrl(certInfo, buffer, maxLength, length);
    case QUIL_IATTR_AUTHCERTID:
      return getAuthCertId(certInfo, buffer, maxLength, length);
    case QUIL_IATTR_ESSCERTID:
      return getEssCertId(certInfo, buffer, maxLength, length);
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

}  // namespace qv
