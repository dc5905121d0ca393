// After signing: the object's subject name, issuer name and public key are found again inside
// its new encoding, and a certificate gets a key context made from its own SubjectPublicKeyInfo.
#include <cstdlib>

#include "certificates/checks_internal.h"
#include "encodings/algoid.h"
#include "encodings/asn1.h"
#include "streams/stream.h"

namespace qv {
namespace {

// Walks a signed encoding just far enough to find its names and public key, then points the
// certificate's fields at those bytes. recoverCertData frees the old copies, picks the locate
// function for the object type and moves the ranges gathered in Located into CertificateInfo. A
// null pointer in Located means nothing was found, and the matching fields then keep their values.
// For a certificate without a key context, attachPublicKey runs last, because it reads the key
// fields just set.
struct Located {
  const uint8_t* subjectDn;
  int32_t subjectDnLength;
  const uint8_t* issuerDn;
  int32_t issuerDnLength;
  const uint8_t* keyInfo;
  int32_t keyInfoLength;
};

// The whole object at the stream's position: where it starts and how long it is, then past it.
int32_t locateObject(Stream* stream, const uint8_t* base, const uint8_t** start,
                     int32_t* length) noexcept {
  // The position is taken first because it marks the object's tag. The length must include the
  // header and be obtained without moving the stream, since it is skipped from this same place.
  // base has to be the buffer the stream is connected to, or base + position points elsewhere.
  const int32_t position = stell(stream);
  int32_t objectLength = 0;
  int32_t status = getLongStreamObjectLength(stream, &objectLength);
  if (statusError(status)) return status;
  *start = base + position;
  *length = objectLength;
  return sSkip(stream, objectLength, MAX_BUFFER_SIZE);
}

int32_t skipObject(Stream* stream) noexcept {
  int32_t objectLength = 0;
  const int32_t status = getLongStreamObjectLength(stream, &objectLength);
  if (statusError(status)) return status;
  return sSkip(stream, objectLength, MAX_BUFFER_SIZE);
}

// TBSCertificate ::= SEQUENCE { version [0] EXPLICIT OPTIONAL, serialNumber, signature,
//   issuer, validity, subject, subjectPublicKeyInfo, ... }
int32_t locateCertificate(Stream* stream, const uint8_t* base, Located* found) noexcept {
  int32_t length = 0;
  // The first call enters the outer SEQUENCE, the second TBSCertificate. length is only a place
  // for the result; fields are found by stepping over them in order.
  int32_t status = readLongSequence(stream, &length);
  if (statusOK(status)) status = readLongSequence(stream, &length);
  // 0xA0 is the constructed context tag [0]. Version 1 certificates omit the field, so an
  // unconditional skip would take the serial number for it and shift each later field by one.
  if (statusOK(status) && peekTag(stream) == 0xA0) status = skipObject(stream);
  if (statusOK(status)) status = skipObject(stream);  // serialNumber
  if (statusOK(status)) status = skipObject(stream);  // signature
  if (statusOK(status)) status = locateObject(stream, base, &found->issuerDn, &found->issuerDnLength);
  if (statusOK(status)) status = skipObject(stream);  // validity
  if (statusOK(status)) {
    status = locateObject(stream, base, &found->subjectDn, &found->subjectDnLength);
  }
  if (statusOK(status)) status = locateObject(stream, base, &found->keyInfo, &found->keyInfoLength);
  return status;
}

// CertificationRequestInfo ::= SEQUENCE { version, subject, subjectPKInfo, attributes [0] }
int32_t locatePkcs10(Stream* stream, const uint8_t* base, Located* found) noexcept {
  int32_t length = 0;
  int32_t status = readLongSequence(stream, &length);
  if (statusOK(status)) status = readLongSequence(stream, &length);
  if (statusOK(status)) status = skipObject(stream);  // version
  if (statusOK(status)) {
    status = locateObject(stream, base, &found->subjectDn, &found->subjectDnLength);
  }
  if (statusOK(status)) status = locateObject(stream, base, &found->keyInfo, &found->keyInfoLength);
  return status;
}

// CertReqMsg ::= SEQUENCE { certReq SEQUENCE { certReqId, certTemplate SEQUENCE { ...,
//   subject [5] Name OPTIONAL, publicKey [6] SubjectPublicKeyInfo OPTIONAL, ... } ... } ... }
// RevDetails ::= SEQUENCE { certDetails SEQUENCE { ..., issuer [3] Name, ... } ... }
int32_t locateTemplate(Stream* stream, const uint8_t* base, bool isCrmf, Located* found) noexcept {
  int32_t length = 0;
  int32_t status = readLongSequence(stream, &length);
  // A CRMF request has one more SEQUENCE level and a certReqId ahead of its template.
  if (statusOK(status) && isCrmf) status = readLongSequence(stream, &length);
  if (statusOK(status) && isCrmf) status = skipObject(stream);  // certReqId
  if (statusOK(status)) status = readLongSequence(stream, &length);
  if (statusError(status)) return status;
  // Taken right after the template's header is read, so end is the first position past the
  // template.
  const int32_t end = stell(stream) + length;
  for (int32_t i = 0; i < FAILSAFE_ITERATIONS_SMALL && stell(stream) < end; i++) {
    const int32_t tag = peekTag(stream);
    if (statusError(tag)) return tag;
    // 0xA5 is [5] and 0xA3 is [3], both constructed; tag & 0x1F gives back the 5 or 3. A Name is a
    // CHOICE, so its tag is explicit: the wrapper is opened here and locateObject records the
    // inner object without it.
    if ((isCrmf && tag == 0xA5) || (!isCrmf && tag == 0xA3)) {
      status = readConstructedExt(stream, &length, tag & 0x1F, LENGTH_NONZERO);
      const uint8_t** dn = isCrmf ? &found->subjectDn : &found->issuerDn;
      int32_t* dnLength = isCrmf ? &found->subjectDnLength : &found->issuerDnLength;
      if (statusOK(status)) status = locateObject(stream, base, dn, dnLength);
      // Only the issuer is wanted from a revocation request. A CRMF request goes on, because the
      // key follows the subject.
      if (!isCrmf) return status;
    } else if (isCrmf && tag == 0xA6) {
      // This tag replaces the SEQUENCE tag instead of wrapping it, so the recorded range starts
      // with the byte 0xA6.
      return locateObject(stream, base, &found->keyInfo, &found->keyInfoLength);
    } else {
      status = skipObject(stream);
    }
    if (statusError(status)) return status;
  }
  // A template without the wanted field still succeeds and leaves its pointer null. A position
  // beyond end means that a field ran past the template's declared length.
  return stell(stream) <= end ? QUIL_OK : QUIL_ERROR_BADDATA;
}

// TBSCertList ::= SEQUENCE { version INTEGER OPTIONAL, signature, issuer, ... }
int32_t locateCrl(Stream* stream, const uint8_t* base, Located* found) noexcept {
  int32_t length = 0;
  int32_t status = readLongSequence(stream, &length);
  if (statusOK(status)) status = readLongSequence(stream, &length);
  // The version is optional. The signature field that follows is a SEQUENCE, so an INTEGER here
  // can only be the version.
  if (statusOK(status) && peekTag(stream) == BER_INTEGER) status = skipObject(stream);
  if (statusOK(status)) status = skipObject(stream);  // signature
  if (statusOK(status)) status = locateObject(stream, base, &found->issuerDn, &found->issuerDnLength);
  // The walk stops at the issuer, so a long list of revoked entries is not read.
  return status;
}

int32_t locatePkiUser(Stream* stream, const uint8_t* base, Located* found) noexcept {
  int32_t length = 0;
  int32_t status = readLongSequence(stream, &length);
  if (statusOK(status)) {
    status = locateObject(stream, base, &found->subjectDn, &found->subjectDnLength);
  }
  return status;
}

// length must be the one that belongs to the copy, so this has to run before a new length is
// stored. Nulling the pointer makes a second call harmless.
void freeCopy(uint8_t** copy, int32_t length) noexcept {
  if (*copy == nullptr) return;
  if (length > 0) wipeCertData(*copy, length);
  std::free(*copy);
  *copy = nullptr;
}

// A public-key context from the certificate's SubjectPublicKeyInfo, attached to it.
int32_t attachPublicKey(CertificateInfo* certInfo) noexcept {
  Stream stream;
  sMemConnect(&stream, certInfo->keyInfo, certInfo->keyInfoLength);
  int32_t length = 0, algorithm = 0, parameterLength = 0;
  int32_t status = readSequenceExt(&stream, &length, LENGTH_NONZERO);
  // Only the algorithm matters here; a DSA key carries its domain parameters in the identifier.
  if (statusOK(status)) {
    status = readAlgoIDparam(&stream, &algorithm, &parameterLength, ALGOID_KIND_PKC);
  }
  (void)sMemDisconnect(&stream);
  if (statusError(status)) return status;
  CreateObjectInfo createInfo;
  setMessageCreateObjectInfo(&createInfo, algorithm);
  status = krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT),
                           &createInfo, OBJTYPE_CONTEXT);
  if (statusError(status)) return status;
  const int32_t context = createInfo.objectHandle;
  MessageData msgData;
  // The context gets the whole SubjectPublicKeyInfo, header included, not just what the stream had
  // left unread.
  setMessageData(&msgData, const_cast<uint8_t*>(certInfo->keyInfo), certInfo->keyInfoLength);
  status = krnlSendMessage(context, internalMessage(MSG_SET_ATTRIBUTE_STRING), &msgData,
                           QUIL_IATTR_KEY_SPKI);
  int32_t dependent = context;
  if (statusOK(status)) {
    // With SETDEP_OPTION_NOINCREF the certificate takes over the reference from creation, so
    // success needs no release.
    status = krnlSendMessage(certInfo->objectHandle, internalMessage(MSG_SET_DEPENDENT),
                             &dependent, SETDEP_OPTION_NOINCREF);
  }
  // After a refused key or a failed attachment that reference is still held here and must be
  // dropped, or the context would leak.
  if (statusError(status)) {
    (void)krnlSendMessage(context, internalMessage(MSG_DEC_REFCOUNT), nullptr, 0);
    return status;
  }
  // Set only once the context is attached, so a failure leaves these fields as they were.
  certInfo->keyContext = context;
  certInfo->keyAlgorithm = algorithm;
  certClearFlag(certInfo, CERTFLAG_KEY_AS_DATA);
  return QUIL_OK;
}

}  // namespace

int32_t recoverCertData(CertificateInfo* certInfo, int32_t certType, const void* encodedCertData,
                        int32_t encodedCertDataLength) noexcept {
  // CRLs may be far longer than other objects: thousands of entries.
  const int32_t maxLength =
      certType == QUIL_CERTTYPE_CRL ? MAX_BUFFER_SIZE : MAX_INTLENGTH_SHORT;
  if (certInfo == nullptr || encodedCertData == nullptr || certType != certInfo->type ||
      encodedCertDataLength < 16 || encodedCertDataLength > maxLength) {
    return QUIL_ERROR_INTERNAL;
  }
  freeCopy(&certInfo->keyInfoCopy, certInfo->keyInfoLength);
  // A revocation request keeps its subject copy, because locateTemplate finds only an issuer in
  // that mode.
  if (certType != QUIL_CERTTYPE_REVOCATION_REQUEST) {
    freeCopy(&certInfo->subjectDnCopy, certInfo->subjectDnEncodingLength);
  }
  freeCopy(&certInfo->issuerDnCopy, certInfo->issuerDnEncodingLength);

  const auto* base = static_cast<const uint8_t*>(encodedCertData);
  Located found{};
  Stream stream;
  sMemConnect(&stream, encodedCertData, encodedCertDataLength);
  int32_t status = QUIL_OK;
  switch (certType) {
    case QUIL_CERTTYPE_CERTIFICATE:
    // A chain object is walked as a single certificate encoding.
    case QUIL_CERTTYPE_CERTCHAIN:
      status = locateCertificate(&stream, base, &found);
      break;
    case QUIL_CERTTYPE_PKCS10_REQUEST:
      status = locatePkcs10(&stream, base, &found);
      break;
    case QUIL_CERTTYPE_CRMF_REQUEST:
      status = locateTemplate(&stream, base, true, &found);
      break;
    case QUIL_CERTTYPE_REVOCATION_REQUEST:
      status = locateTemplate(&stream, base, false, &found);
      break;
    case QUIL_CERTTYPE_CRL:
      status = locateCrl(&stream, base, &found);
      break;
    case QUIL_CERTTYPE_PKIUSER:
      status = locatePkiUser(&stream, base, &found);
      break;
    default:
      status = QUIL_ERROR_INTERNAL;
      break;
  }
  (void)sMemDisconnect(&stream);
  if (statusError(status)) return QUIL_ERROR_INTERNAL;
  if (found.subjectDn != nullptr && certInfo->subjectDnCopy == nullptr) {
    // These pointers lead into encodedCertData and own nothing, so that buffer must stay in place
    // for as long as certInfo uses them.
    certInfo->subjectDnEncoding = found.subjectDn;
    certInfo->subjectDnEncodingLength = found.subjectDnLength;
  }
  if (found.issuerDn != nullptr) {
    certInfo->issuerDnEncoding = found.issuerDn;
    certInfo->issuerDnEncodingLength = found.issuerDnLength;
  }
  if (found.keyInfo != nullptr) {
    certInfo->keyInfo = found.keyInfo;
    certInfo->keyInfoLength = found.keyInfoLength;
  }
  // A keyContext of 2 or more counts as an existing context and is kept.
  if ((certType == QUIL_CERTTYPE_CERTIFICATE || certType == QUIL_CERTTYPE_CERTCHAIN) &&
      certInfo->keyContext < 2) {
    if (certInfo->keyInfo == nullptr) return QUIL_ERROR_INTERNAL;
    status = attachPublicKey(certInfo);
    if (statusError(status)) return QUIL_ERROR_INTERNAL;
  }
  return QUIL_OK;
}

}  // namespace qv
