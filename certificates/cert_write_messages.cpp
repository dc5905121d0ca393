// The body writers of OCSP and RTCS messages and CMS attribute sets, and the fresh nonces their
// requests carry. The entry writers write their SEQUENCE OF themselves, and their sizes include it.
#include <cstring>
#include <initializer_list>

#include "certificates/attributes.h"
#include "certificates/cert_io.h"
#include "certificates/cert_write_internal.h"
#include "certificates/entries.h"
#include "encodings/asn1.h"

namespace qv {

namespace {

// Both nonce attributes use this length, in bytes; setNonce relies on it when it overwrites an
// existing value.
constexpr int32_t kNonceSize = 16;
constexpr int32_t kOcspVersion2 = 2;

// The buffer has to hold kNonceSize bytes. The random bytes come from the system device, and on
// failure the content of the buffer must not be used.
[[nodiscard]] int32_t getNonce(uint8_t* buffer) noexcept {
  MessageData msgData;
  setMessageData(&msgData, buffer, kNonceSize);
  return krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                         QUIL_IATTR_RANDOM_NONCE);
}

}  // namespace

// A nonce that already exists is refreshed in place, so that every encoding has its own.
int32_t setNonce(AttrList* attributeList, int32_t attributeType) noexcept {
  // Only the CMS nonce of RTCS requests and the OCSP nonce extension are handled; another
  // attribute type is a caller's mistake.
  if (attributeList == nullptr ||
      (attributeType != QUIL_ATTR_CMS_RANDOMNONCE && attributeType != QUIL_ATTR_EXT_OCSP_NONCE)) {
    return QUIL_ERROR_INTERNAL;
  }
  uint8_t nonce[kNonceSize];
  // Drawn before the list is looked at, so a failing random source leaves the attributes
  // unchanged.
  int32_t status = getNonce(nonce);
  if (statusError(status)) return status;
  const AttrList existing = findAttributeField(*attributeList, attributeType, 0);
  if (existing.get() != nullptr) {
    void* value = nullptr;
    int32_t valueLength = 0;
    status = getAttributeDataPtr(existing, &value, &valueLength);
    // The copy below writes straight into the attribute's own storage and cannot resize it. Into
    // an 8-byte value, for instance, 16 bytes would run 8 past the end, so any other length is
    // refused.
    if (statusOK(status) && (value == nullptr || valueLength != kNonceSize)) {
      status = QUIL_ERROR_INTERNAL;
    }
    if (statusOK(status)) std::memcpy(value, nonce, kNonceSize);
    return status;
  }
  int32_t errorLocus = 0;
  int32_t errorType = 0;
  return addAttributeFieldString(attributeList, attributeType, 0, nonce, kNonceSize, 0,
                                 &errorLocus, &errorType);
}

//   TBSRequest ::= SEQUENCE { version [0] EXPLICIT DEFAULT v1, requestorName [1] EXPLICIT
//     GeneralName OPTIONAL, requestList SEQUENCE OF Request, requestExtensions [2] EXPLICIT }
int32_t writeOcspRequestInfo(Stream* stream, CertificateInfo* subjectCertInfo,
                             const CertificateInfo* issuerCertInfo,
                             int32_t iIssuerCryptContext) noexcept {
  CertificateInfo* certInfo = subjectCertInfo;
  CertRevInfo* revPart = certInfo != nullptr ? certRevInfo(certInfo) : nullptr;
  // The key is optional for a request: QUIL_UNUSED stands for an unsigned one, and any other value
  // has to be a possible object handle. The key is only checked here, not used for signing.
  if (stream == nullptr || revPart == nullptr ||
      (iIssuerCryptContext != QUIL_UNUSED && !isSigningKey(iIssuerCryptContext))) {
    return QUIL_ERROR_INTERNAL;
  }
  // The requestor name needs an issuer object whose subject DN is already encoded; without that
  // encoding the field is left out and the issuer checks are skipped.
  const bool hasSigner = issuerCertInfo != nullptr && issuerCertInfo->subjectDnEncoding != nullptr;
  // The preparation belongs to the counting pass alone. Renewing the nonce or the entries in the
  // writing pass would let the output differ from what was measured. The nonce is set first so
  // that the later steps and the sizes below include it.
  if (isCountingPass(stream)) {
    int32_t status = setNonce(&certInfo->attributes, QUIL_ATTR_EXT_OCSP_NONCE);
    if (statusOK(status)) status = preEncodeCertificate(certInfo, nullptr, PRE_SET_REVINFO);
    if (statusOK(status)) {
      status = hasSigner ? preCheckCertificate(certInfo, issuerCertInfo,
                                               PRE_CHECK_ISSUERDN | PRE_CHECK_REVENTRIES, 1)
                         : preCheckCertificate(certInfo, nullptr, PRE_CHECK_REVENTRIES, 0);
    }
    if (statusError(status)) return status;
  }
  const int32_t extensionSize = sizeofCertAttributes(certInfo, QUIL_CERTTYPE_OCSP_REQUEST);
  const int32_t entriesSize = sizeofOcspRequestEntries(revPart->revocations);
  // The size functions report failure as a negative number, which has to be caught before it
  // enters the sum.
  if (extensionSize < 0) return extensionSize;
  if (entriesSize < 0) return entriesSize;
  // Version 1 is the default, which DER omits. For version 2 the INTEGER takes 3 bytes and its [0]
  // wrapper 2 more, so 5 in all.
  const int32_t versionSize = certInfo->version == kOcspVersion2 ? sizeofObject(3) : 0;
  // The DN gets two wrappers, [1] and the [4] of a directoryName: a 60-byte DN becomes 62 and then
  // 64 bytes.
  const int32_t signerSize =
      hasSigner ? sizeofObject(sizeofObject(issuerCertInfo->subjectDnEncodingLength)) : 0;
  // The extensions also get two wrappers, so 40 bytes of them count as 44. entriesSize goes in as
  // it is, since it already covers its own SEQUENCE OF.
  const int64_t length = versionSize + signerSize + entriesSize +
                         (extensionSize > 0 ? sizeofObject(sizeofObject(extensionSize)) : 0);
  int32_t status = writeSequence(stream, length);
  if (statusOK(status) && versionSize > 0) {
    status = writeConstructed(stream, sizeofShortObject(1), 0);
    // Version numbers count from 0 in the encoding, so 1 means version 2.
    if (statusOK(status)) status = writeShortInteger(stream, 1, TAG_DEFAULT);
  }
  if (statusOK(status) && hasSigner) {
    status = writeConstructed(stream, sizeofObject(issuerCertInfo->subjectDnEncodingLength), 1);
    // Tag [4] is the directoryName choice of GeneralName. It goes around the complete DN encoding,
    // whose own SEQUENCE header is kept.
    if (statusOK(status)) status = writeConstructed(stream, issuerCertInfo->subjectDnEncodingLength, 4);
    if (statusOK(status)) {
      status = swrite(stream, issuerCertInfo->subjectDnEncoding,
                      issuerCertInfo->subjectDnEncodingLength);
    }
  }
  if (statusOK(status)) status = writeOcspRequestEntries(stream, revPart->revocations);
  if (statusOK(status)) {
    // Gets the bare extension size, while the length above counts both wrappers; writeAttributes
    // therefore has to write them itself for the type given.
    status = writeCertAttributes(stream, certInfo, QUIL_CERTTYPE_OCSP_REQUEST, extensionSize);
  }
  return status;
}

//   ResponseData ::= SEQUENCE { version [0] EXPLICIT, responderID [1] byName, producedAt,
//     responses SEQUENCE OF SingleResponse, responseExtensions [1] EXPLICIT OPTIONAL }
int32_t writeOcspResponseInfo(Stream* stream, CertificateInfo* subjectCertInfo,
                              const CertificateInfo* issuerCertInfo,
                              int32_t iIssuerCryptContext) noexcept {
  CertificateInfo* certInfo = subjectCertInfo;
  CertRevInfo* revPart = certInfo != nullptr ? certRevInfo(certInfo) : nullptr;
  // A response has to name its responder and be signed, so the issuer, its encoded DN and a key
  // are all required here, where a request may do without.
  if (stream == nullptr || revPart == nullptr || issuerCertInfo == nullptr ||
      issuerCertInfo->subjectDnEncoding == nullptr || !isSigningKey(iIssuerCryptContext)) {
    return QUIL_ERROR_INTERNAL;
  }
  // No nonce is made for a response; the counting pass only checks the issuer name and the entries
  // before anything is measured.
  if (isCountingPass(stream)) {
    const int32_t status = preCheckCertificate(certInfo, issuerCertInfo,
                                               PRE_CHECK_ISSUERDN | PRE_CHECK_REVENTRIES, 1);
    if (statusError(status)) return status;
  }
  const int32_t extensionSize = sizeofCertAttributes(certInfo, QUIL_CERTTYPE_OCSP_RESPONSE);
  const int32_t entriesSize = sizeofOcspResponseEntries(revPart->revocations);
  if (extensionSize < 0) return extensionSize;
  if (entriesSize < 0) return entriesSize;
  const int32_t responderSize = issuerCertInfo->subjectDnEncodingLength;
  // Two bytes of tag and length, then the 15 characters.
  constexpr int32_t kProducedAtSize = 17;  // GeneralizedTime YYYYMMDDHHMMSSZ
  // With a 60-byte responder DN the fixed part is 5 for the version, 62 for the name and 17 for
  // the time, 84 bytes in all, before entries and extensions. The version is counted without a
  // condition because it is always written below.
  const int64_t length = sizeofObject(3) + sizeofObject(responderSize) + kProducedAtSize +
                         entriesSize +
                         (extensionSize > 0 ? sizeofObject(sizeofObject(extensionSize)) : 0);
  int32_t status = writeSequence(stream, length);
  if (statusOK(status)) status = writeConstructed(stream, sizeofShortObject(1), 0);
  if (statusOK(status)) status = writeShortInteger(stream, 1, TAG_DEFAULT);
  // One wrapper is enough here: [1] selects the name form of the responder ID directly, with no
  // GeneralName in between as in the request.
  if (statusOK(status)) status = writeConstructed(stream, responderSize, 1);
  if (statusOK(status)) status = swrite(stream, issuerCertInfo->subjectDnEncoding, responderSize);
  // validFrom serves as the production time, and the same value is handed to the entry writer
  // below, so the message and its entries are built on one moment.
  if (statusOK(status)) status = writeGeneralizedTime(stream, certInfo->validFrom, TAG_DEFAULT);
  if (statusOK(status)) {
    status = writeOcspResponseEntries(stream, revPart->revocations, certInfo->validFrom);
  }
  if (statusOK(status)) {
    status = writeCertAttributes(stream, certInfo, QUIL_CERTTYPE_OCSP_RESPONSE, extensionSize);
  }
  return status;
}

// SEQUENCE { SEQUENCE OF entries, attributes SET OPTIONAL }
int32_t writeRtcsRequestInfo(Stream* stream, CertificateInfo* subjectCertInfo,
                             const CertificateInfo* issuerCertInfo,
                             int32_t iIssuerCryptContext) noexcept {
  CertificateInfo* certInfo = subjectCertInfo;
  CertValInfo* valPart = certInfo != nullptr ? certValInfo(certInfo) : nullptr;
  // An RTCS body carries no signer information, so passing an issuer or a key is an error instead
  // of being ignored.
  if (stream == nullptr || valPart == nullptr || issuerCertInfo != nullptr ||
      iIssuerCryptContext != QUIL_UNUSED) {
    return QUIL_ERROR_INTERNAL;
  }
  if (isCountingPass(stream)) {
    // The nonce is added in the counting pass only, so the writing pass emits the one that was
    // measured.
    int32_t status = setNonce(&certInfo->attributes, QUIL_ATTR_CMS_RANDOMNONCE);
    if (statusOK(status)) status = preCheckCertificate(certInfo, nullptr, PRE_CHECK_VALENTRIES, 0);
    if (statusError(status)) return status;
  }
  const int32_t extensionSize = sizeofCertAttributes(certInfo, QUIL_CERTTYPE_RTCS_REQUEST);
  const int32_t entriesSize = sizeofRtcsRequestEntries(valPart->validities);
  if (extensionSize < 0) return extensionSize;
  if (entriesSize < 0) return entriesSize;
  // The attributes get a single SET wrapper, so 40 bytes count as 42, where the OCSP extensions
  // need two. It is counted only when there are attributes, because an empty set is not written.
  int32_t status = writeSequence(
      stream, entriesSize + (extensionSize > 0 ? sizeofObject(extensionSize) : 0));
  if (statusOK(status)) status = writeRtcsRequestEntries(stream, valPart->validities);
  if (statusOK(status)) {
    status = writeCertAttributes(stream, certInfo, QUIL_CERTTYPE_RTCS_REQUEST, extensionSize);
  }
  return status;
}

// SEQUENCE { entries }, attributes [0] IMPLICIT SET OPTIONAL
int32_t writeRtcsResponseInfo(Stream* stream, CertificateInfo* subjectCertInfo,
                              const CertificateInfo* issuerCertInfo,
                              int32_t iIssuerCryptContext) noexcept {
  CertificateInfo* certInfo = subjectCertInfo;
  CertValInfo* valPart = certInfo != nullptr ? certValInfo(certInfo) : nullptr;
  if (stream == nullptr || valPart == nullptr || issuerCertInfo != nullptr ||
      iIssuerCryptContext != QUIL_UNUSED) {
    return QUIL_ERROR_INTERNAL;
  }
  // The validity information is filled in once, ahead of the sizes that depend on it.
  if (isCountingPass(stream)) {
    const int32_t status = preEncodeCertificate(certInfo, nullptr, PRE_SET_VALINFO);
    if (statusError(status)) return status;
  }
  // Response type 2 selects the extended form of the entries. The size and the write have to be
  // given the same flag, or the SEQUENCE length would not fit its content.
  const bool extended = valPart->responseType == 2;
  const int32_t extensionSize = sizeofCertAttributes(certInfo, QUIL_CERTTYPE_RTCS_RESPONSE);
  const int32_t entriesSize = sizeofRtcsResponseEntries(valPart->validities, extended);
  if (extensionSize < 0) return extensionSize;
  // No outer header is written here, so the size of the entries serves only to stop on an error
  // before the first byte goes out.
  if (entriesSize < 0) return entriesSize;
  int32_t status = writeRtcsResponseEntries(stream, valPart->validities, extended);
  if (statusOK(status)) {
    status = writeCertAttributes(stream, certInfo, QUIL_CERTTYPE_RTCS_RESPONSE, extensionSize);
  }
  return status;
}

// [0] IMPLICIT SET OF Attribute in DER order; messageDigest and contentType are required
// (RFC 5652 5.3).
int32_t writeCmsAttributes(Stream* stream, CertificateInfo* subjectCertInfo,
                           const CertificateInfo* issuerCertInfo,
                           int32_t iIssuerCryptContext) noexcept {
  CertificateInfo* certInfo = subjectCertInfo;
  if (stream == nullptr || certInfo == nullptr || issuerCertInfo != nullptr ||
      iIssuerCryptContext != QUIL_UNUSED) {
    return QUIL_ERROR_INTERNAL;
  }
  // These checks are not tied to the counting pass and run on each call. The first missing
  // attribute is recorded as the error locus, messageDigest ahead of contentType.
  for (const int32_t required : {QUIL_ATTR_CMS_MESSAGEDIGEST, QUIL_ATTR_CMS_CONTENTTYPE}) {
    if (!checkAttributePresent(certInfo->attributes, required)) {
      return setCertError(certInfo, required, QUIL_ERRTYPE_ATTR_ABSENT, QUIL_ERROR_INVALID);
    }
  }
  // Presence alone is not enough: the whole list is checked against the CMS table before it is
  // sized, with the place and type of an error stored in the object.
  int32_t status = checkAttributes(ATTRIBUTE_TABLE_CMS, certInfo->attributes,
                                   &certInfo->errorLocus, &certInfo->errorType);
  if (statusError(status)) return status;
  const int32_t size = sizeofCertAttributes(certInfo, QUIL_CERTTYPE_CMS_ATTRIBUTES);
  // A negative size is an error code and is returned as the status, so writeAttributes is reached
  // only with a positive size.
  if (size <= 0) return size;
  return writeAttributes(stream, certInfo->attributes, QUIL_CERTTYPE_CMS_ATTRIBUTES, size);
}

}  // namespace qv
