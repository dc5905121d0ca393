// Copying between certificate objects: the source is acquired, checked, copied from by the
// attribute that named it, and released on every path.
#include <cstdlib>
#include <cstring>

#include "certificates/attributes.h"
#include "certificates/checks.h"
#include "certificates/components.h"
#include "certificates/components_internal.h"
#include "certificates/copy_internal.h"
#include "certificates/dn.h"
#include "certificates/entries.h"

namespace qv {

namespace {

// Fills one certificate object with data from another. copyCertObject acquires the source and
// hands it to copyFromSource, which picks the copy by attribute number; for a certificate,
// copyCertificate then picks again by the target's type. The copies return a status, and where a
// caller can act on the cause they also record the attribute and error type in the target, not in
// the source. Filling a certificate or a response requires that the part to be filled is still
// empty, so these copies run once per object. readEssCertId also serves the OCSP copy in
// copy_revocation.cpp.
inline constexpr int64_t CRMF_START_WINDOW = 31535999;  // a year less a second

// Takes the subject name, the public key and the attributes of a certificate into a CRMF request.
// A subject name already there means the request has been filled, and the copy is refused; a key
// already there is kept, so a request for a new key can still borrow the rest from an old
// certificate.
[[nodiscard]] int32_t copyToCrmfRequest(CertificateInfo* certInfo, CertificateInfo* srcCertInfo,
                                        int32_t givenHandle) noexcept {
  if (certInfo->subjectDn.get() != nullptr) {
    return setCertError(certInfo, QUIL_ATTR_CERT_CERTIFICATE, QUIL_ERRTYPE_ATTR_PRESENT,
                        QUIL_ERROR_INITED);
  }
  int32_t status = copyDN(&certInfo->subjectDn, &srcCertInfo->subjectDn);
  // The key step is skipped for a request that has a key, because copyPublicKeyInfo would refuse
  // it with QUIL_ERROR_INITED. It gets the handle, not srcCertInfo, since as a source object it
  // takes only requests.
  if (statusOK(status) && certInfo->keyContext == -1 && certInfo->keyInfo == nullptr) {
    status = copyPublicKeyInfo(certInfo, givenHandle, nullptr);
  }
  if (statusOK(status) && srcCertInfo->attributes.get() != nullptr) {
    status = copyCRMFRequestAttributes(&certInfo->attributes, srcCertInfo->attributes);
  }
  // Without this, the subject name left behind would make the check at the top refuse the next
  // attempt.
  if (statusError(status)) deleteDN(&certInfo->subjectDn);
  return status;
}

// Names the certificate to revoke by its encoded issuer name, serial number and encoded subject
// name. The steps that can fail all come before the serial and subject fields are written, so the
// request never holds only some of the three.
[[nodiscard]] int32_t copyToRevRequest(CertificateInfo* certInfo,
                                       const CertificateInfo* srcCertInfo) noexcept {
  CertRequestInfo* request = certRequestInfo(certInfo);
  if (request == nullptr) return QUIL_ERROR_INTERNAL;
  // A finished copy leaves issuerDnEncoding set, so that test is what stops a second certificate
  // from replacing the first.
  if (certInfo->subjectDn.get() != nullptr || certInfo->issuerDnEncoding != nullptr) {
    return setCertError(certInfo, QUIL_ATTR_CERT_CERTIFICATE, QUIL_ERRTYPE_ATTR_PRESENT,
                        QUIL_ERROR_INITED);
  }
  const uint8_t* serial = nullptr;
  int32_t serialLength = 0;
  int32_t status = getSerialOf(srcCertInfo, &serial, &serialLength);
  // The serial goes into the request's inline buffer, not into allocated memory, so the limit here
  // is SERIALNO_INLINE_SIZE, whatever length getSerialOf itself accepts.
  if (statusError(status) || serialLength > SERIALNO_INLINE_SIZE ||
      srcCertInfo->subjectDnEncoding == nullptr || srcCertInfo->subjectDnEncodingLength < 1) {
    return QUIL_ERROR_INTERNAL;
  }
  // Allocated before the issuer name is copied: if memory runs out here, the request is still
  // untouched.
  auto* subjectCopy =
      static_cast<uint8_t*>(std::malloc(static_cast<size_t>(srcCertInfo->subjectDnEncodingLength)));
  if (subjectCopy == nullptr) return QUIL_ERROR_MEMORY;
  status = copyIssuerDnData(certInfo, srcCertInfo);
  if (statusError(status)) {
    std::free(subjectCopy);
    return status;
  }
  // The serial is copied as the INTEGER it is, so a negative one names the same certificate.
  std::memcpy(request->serialNumberBuffer, serial, static_cast<size_t>(serialLength));
  request->serialNumber = request->serialNumberBuffer;
  request->serialNumberLength = serialLength;
  std::memcpy(subjectCopy, srcCertInfo->subjectDnEncoding,
              static_cast<size_t>(srcCertInfo->subjectDnEncodingLength));
  // subjectDnCopy owns the block and subjectDnEncoding only points into it, so the two are
  // replaced together.
  std::free(certInfo->subjectDnCopy);
  certInfo->subjectDnCopy = subjectCopy;
  certInfo->subjectDnEncoding = subjectCopy;
  certInfo->subjectDnEncodingLength = srcCertInfo->subjectDnEncodingLength;
  return QUIL_OK;
}

// Adds one validity entry to an RTCS request, identified by a hash over the complete encoded
// certificate. The responder URL is filled in first and stays even when the entry can't be added.
[[nodiscard]] int32_t copyToRtcsRequest(CertificateInfo* certInfo,
                                        CertificateInfo* srcCertInfo) noexcept {
  CertValInfo* valInfo = certValInfo(certInfo);
  if (valInfo == nullptr) return QUIL_ERROR_INTERNAL;
  copyResponderURL(certInfo, srcCertInfo);
  uint8_t hash[KEYID_SIZE];
  hashData(hash, KEYID_SIZE, srcCertInfo->encodedObject, srcCertInfo->encodedObjectLength);
  ValidityInfo* entry = nullptr;
  const int32_t status = addValidityEntry(&valInfo->validities, &entry, hash, KEYID_SIZE);
  // The same certificate gives the same hash, so adding it twice ends here, reported as an
  // attribute that is already present.
  if (status == QUIL_ERROR_DUPLICATE) {
    return setCertError(certInfo, QUIL_ATTR_CERT_CERTIFICATE, QUIL_ERRTYPE_ATTR_PRESENT, status);
  }
  if (statusError(status)) return status;
  valInfo->currentValidity.set(entry);
  return QUIL_OK;
}

// Checks what the copies below rely on: a certificate or chain that has its encoding, and a handle
// in the object range. givenHandle must belong to the source; only the CRMF copy uses it, to reach
// the public key.
[[nodiscard]] int32_t copyCertificate(CertificateInfo* certInfo, CertificateInfo* srcCertInfo,
                                      int32_t givenHandle) noexcept {
  if ((srcCertInfo->type != QUIL_CERTTYPE_CERTIFICATE &&
       srcCertInfo->type != QUIL_CERTTYPE_CERTCHAIN) ||
      srcCertInfo->encodedObject == nullptr || givenHandle < 2 || givenHandle >= MAX_NO_OBJECTS) {
    return QUIL_ERROR_INTERNAL;
  }
  switch (certInfo->type) {
    case QUIL_CERTTYPE_CRMF_REQUEST:
      return copyToCrmfRequest(certInfo, srcCertInfo, givenHandle);
    case QUIL_CERTTYPE_REVOCATION_REQUEST:
      return copyToRevRequest(certInfo, srcCertInfo);
    case QUIL_CERTTYPE_CRL:
      return copyRevocationInfo(certInfo, srcCertInfo);
    case QUIL_CERTTYPE_RTCS_REQUEST:
      return copyToRtcsRequest(certInfo, srcCertInfo);
    // The URL is taken before the CertID is built. If that then fails because the CA certificate
    // hasn't been given yet, the URL stays, and the repeated call leaves it as it is.
    case QUIL_CERTTYPE_OCSP_REQUEST:
      copyResponderURL(certInfo, srcCertInfo);
      return copyCertToOCSPRequest(certInfo, srcCertInfo);
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

// A request's key goes into a certificate only once its signature holds. An encryption-only
// key can't sign its request: its proof of possession is by key encipherment instead.
[[nodiscard]] int32_t checkRequestProven(CertificateInfo* certInfo,
                                         CertificateInfo* request) noexcept {
  // Once the flag is set, the signature isn't checked again.
  if (certHasFlag(request, CERTFLAG_SIGNATURE_CHECKED)) return QUIL_OK;
  if (request->type == QUIL_CERTTYPE_CRMF_REQUEST && request->keyContext != -1 &&
      !checkContextCapability(request->keyContext, MSG_CHECK_PKC_SIGCHECK)) {
    return QUIL_OK;
  }
  // A CRMF request read with the keyEncipherment proof carries no signature; it stands for a
  // key that may not sign.
  int32_t keyUsage = 0;
  // A request whose key usage can't be read, or has either of the two signing bits, goes on to the
  // signature check below.
  if (request->type == QUIL_CERTTYPE_CRMF_REQUEST && request->encodedObject != nullptr &&
      !certHasFlag(request, CERTFLAG_SELF_SIGNED) &&
      statusOK(getAttributeFieldValue(request->attributes, QUIL_ATTR_EXT_KEYUSAGE, 0,
                                      &keyUsage)) &&
      (keyUsage & (KEYUSAGE_SIGN | KEYUSAGE_NONREPUDIATION)) == 0) {
    return QUIL_OK;
  }
  // The error is recorded in the certificate being built, because that is the object the caller is
  // working on.
  const int32_t status = checkCertValidity(request, QUIL_UNUSED);
  if (statusError(status)) {
    return setCertError(certInfo, QUIL_ATTR_CERT_CERTREQUEST, QUIL_ERRTYPE_ATTR_VALUE, status);
  }
  return QUIL_OK;
}

// Takes over the validity a CRMF request asks for, as far as it is plausible. The two ends are
// judged separately, and one that doesn't fit is ignored instead of failing the copy, so the
// certificate keeps its own value there.
void takeCrmfValidity(CertificateInfo* certInfo, const CertificateInfo* request) noexcept {
  // A clock that reads earlier than MIN_TIME_VALUE is raised to it, so the comparisons below don't
  // work from an unset time.
  int64_t now = getApproxTime();
  if (now < MIN_TIME_VALUE) now = MIN_TIME_VALUE;
  const int64_t start = request->validFrom;
  // With now at 1,800,000,000, a start from 1,768,464,001 to 1,831,535,999 is taken, both ends
  // included.
  if (start >= MIN_TIME_VALUE && start >= now - CRMF_START_WINDOW &&
      start <= now + CRMF_START_WINDOW) {
    certInfo->validFrom = start;
  }
  const int64_t end = request->validTo;
  // Compared with the validFrom that holds after the step above, so the start has to be settled
  // first. An end of zero fails the first test and leaves validTo alone.
  if (end > now && end > certInfo->validFrom) certInfo->validTo = end;
}

// Builds a certificate's contents from a PKCS #10 or CRMF request. Proof that the requester holds
// the key comes first, before anything is written; then come the name, the key, the attributes and
// last the validity. A non-empty subjectDn marks a certificate as filled, which is why failures
// after the name copy delete it again.
[[nodiscard]] int32_t copyCertRequest(CertificateInfo* certInfo, CertificateInfo* request) noexcept {
  if (!isCertCertType(certInfo->type) || certInfo->subjectDn.get() != nullptr ||
      (request->type != QUIL_CERTTYPE_PKCS10_REQUEST &&
       request->type != QUIL_CERTTYPE_CRMF_REQUEST)) {
    return QUIL_ERROR_INTERNAL;
  }
  int32_t status = checkRequestProven(certInfo, request);
  if (statusError(status)) return status;
  status = copyDN(&certInfo->subjectDn, &request->subjectDn);
  if (statusError(status)) {
    deleteDN(&certInfo->subjectDn);
    return status;
  }
  // The flag says the request holds its key as bytes and not as a context. copyPublicKeyInfo takes
  // one source or the other: the request with QUIL_UNUSED as handle, or a handle with no request.
  if (certHasFlag(request, CERTFLAG_KEY_AS_DATA)) {
    status = copyPublicKeyInfo(certInfo, QUIL_UNUSED, request);
  } else {
    status = copyPublicKeyInfo(certInfo, request->keyContext, nullptr);
  }
  if (statusOK(status) && request->attributes.get() != nullptr) {
    status = copyAttributes(&certInfo->attributes, request->attributes, &certInfo->errorLocus,
                            &certInfo->errorType);
  }
  if (statusError(status)) {
    deleteDN(&certInfo->subjectDn);
    return status;
  }
  // A PKCS #10 request has no validity period to take. This step can't fail, so it needs no
  // undoing.
  if (request->type == QUIL_CERTTYPE_CRMF_REQUEST) takeCrmfValidity(certInfo, request);
  return QUIL_OK;
}

// Starts an RTCS response with the entries its request asks about, followed by the request's
// attributes. A response that already has entries is refused, so those of two requests don't mix.
[[nodiscard]] int32_t copyRtcsRequest(CertificateInfo* certInfo,
                                      const CertificateInfo* request) noexcept {
  CertValInfo* target = certValInfo(certInfo);
  const CertValInfo* source = certValInfo(request);
  if (certInfo->type != QUIL_CERTTYPE_RTCS_RESPONSE || target == nullptr ||
      target->validities.get() != nullptr || request->type != QUIL_CERTTYPE_RTCS_REQUEST ||
      source == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  const int32_t status = copyValidityEntries(&target->validities, source->validities);
  // Covers two cases: an error, and a request without attributes, where the status returned is
  // that of the successful entry copy.
  if (statusError(status) || request->attributes.get() == nullptr) return status;
  return copyRTCSRequestAttributes(&certInfo->attributes, request->attributes);
}

// Does for an OCSP response what copyRtcsRequest does for an RTCS one, with the revocation entries
// in place of the validity entries and the same rule that the response must start without any.
[[nodiscard]] int32_t copyOcspRequest(CertificateInfo* certInfo,
                                      const CertificateInfo* request) noexcept {
  CertRevInfo* target = certRevInfo(certInfo);
  const CertRevInfo* source = certRevInfo(request);
  if (certInfo->type != QUIL_CERTTYPE_OCSP_RESPONSE || target == nullptr ||
      target->revocations.get() != nullptr || request->type != QUIL_CERTTYPE_OCSP_REQUEST ||
      source == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  int32_t status = copyRevocationEntries(&target->revocations, source->revocations);
  if (statusError(status) || request->attributes.get() == nullptr) return status;
  status = copyOCSPRequestAttributes(&certInfo->attributes, request->attributes);
  return statusError(status) ? status : QUIL_OK;
}

// Turns a revocation request into a CRL entry. copyRevocationInfo adds the entry, then the
// request's attributes go into that entry's own list and not the CRL's, because they concern this
// one certificate.
[[nodiscard]] int32_t copyRevRequest(CertificateInfo* certInfo,
                                     const CertificateInfo* request) noexcept {
  if (certInfo->type != QUIL_CERTTYPE_CRL ||
      request->type != QUIL_CERTTYPE_REVOCATION_REQUEST) {
    return QUIL_ERROR_INTERNAL;
  }
  const int32_t status = copyRevocationInfo(certInfo, request);
  if (statusError(status) || request->attributes.get() == nullptr) return status;
  // Relies on copyRevocationInfo having just made the new entry the current one. It has also
  // refused a target without revocation data, so certRevInfo isn't null here.
  RevocationInfo* entry = certRevInfo(certInfo)->currentRevocation.get();
  if (entry == nullptr) return QUIL_ERROR_INTERNAL;
  return copyRevocationAttributes(&entry->attributes, request->attributes);
}

// Tells whether a template rules out an attribute of the certificate. The template lists what is
// not allowed: having the same attribute is a conflict, whatever its value, except that key usages
// conflict only in shared bits. A template usage of 0x06 lets 0x01 pass (no common bit) but not
// 0x03 (0x02 is common).
[[nodiscard]] bool templateConflicts(const AttributeListItem* templateItem,
                                     AttrList targetItem) noexcept {
  // An attribute the certificate doesn't have can't conflict, and a locked one is exempt from the
  // template.
  if (targetItem.get() == nullptr || checkAttributeProperty(targetItem, ATTRPROP_LOCKED)) {
    return false;
  }
  if (templateItem->fieldId == QUIL_ATTR_EXT_KEYUSAGE) {
    int32_t targetUsage = 0;
    // A usage that can't be read counts as a conflict.
    if (statusError(getAttributeDataValue(targetItem, &targetUsage))) return true;
    return (templateItem->intValue & targetUsage) != 0;
  }
  return true;
}

// Holds a certificate against a template without copying anything from it. The first conflicting
// attribute ends the walk with its number as the error locus; without a conflict the certificate's
// names are checked as well.
[[nodiscard]] int32_t applyTemplate(CertificateInfo* certInfo,
                                    const CertificateInfo* templateInfo) noexcept {
  if (!isCertCertType(certInfo->type) || !templateInfo->attributes.isValid()) {
    return QUIL_ERROR_INTERNAL;
  }
  if (certInfo->attributes.get() != nullptr && templateInfo->attributes.get() != nullptr) {
    AttributeEnumState state{};
    AttrList item = getFirstAttribute(&state, templateInfo->attributes, ATTRENUM_DECODED);
    int32_t iterations = 0;
    for (; item.get() != nullptr && iterations < FAILSAFE_ITERATIONS_LARGE; iterations++) {
      const AttributeListItem* templateItem = item.get();
      const AttrList targetItem = findAttributeField(certInfo->attributes, templateItem->fieldId,
                                                     templateItem->subFieldId);
      if (templateConflicts(templateItem, targetItem)) {
        return setCertError(certInfo, templateItem->fieldId, QUIL_ERRTYPE_ATTR_VALUE,
                            QUIL_ERROR_INVALID);
      }
      item = getNextAttribute(&state);
    }
    // Tells a walk that reached the end of the list from one stopped by the limit, so a
    // half-compared certificate isn't accepted.
    if (iterations >= FAILSAFE_ITERATIONS_LARGE) return QUIL_ERROR_INTERNAL;
  }
  return checkCertWellFormed(certInfo);
}

}  // namespace

// Applies the same country, common name and form checks to the subject name and, when there is
// one, to the directory name in the subjectAltName.
int32_t checkCertWellFormed(CertificateInfo* certInfo) noexcept {
  int32_t status = checkDN(&certInfo->subjectDn, DNCHECK_FLAG_COUNTRY | DNCHECK_FLAG_COMMONNAME |
                                                     DNCHECK_FLAG_WELLFORMED,
                           &certInfo->errorLocus, &certInfo->errorType);
  if (statusError(status)) return status;
  const AttrList altName = findAttributeField(certInfo->attributes, QUIL_ATTR_EXT_SUBJECTALTNAME,
                                              QUIL_ATTR_DN_DIRECTORYNAME);
  if (altName.get() == nullptr) return QUIL_OK;
  DnList dirName;
  dirName.set(nullptr);
  // These take the details of an error inside the directory name. They are dropped, and the error
  // is reported on the subjectAltName, so it isn't mistaken for one in the subject name.
  int32_t locus = 0;
  int32_t type = 0;
  status = getAttributeDataDN(altName, &dirName);
  if (statusOK(status)) {
    status = checkDN(&dirName, DNCHECK_FLAG_COUNTRY | DNCHECK_FLAG_COMMONNAME |
                                   DNCHECK_FLAG_WELLFORMED,
                     &locus, &type);
  }
  if (statusError(status)) {
    return setCertError(certInfo, QUIL_ATTR_EXT_SUBJECTALTNAME, QUIL_ERRTYPE_ATTR_VALUE, status);
  }
  return QUIL_OK;
}

// Asks the kernel for the ESSCertID by handle. A failed read and an empty value both give
// QUIL_ERROR_NOTFOUND with length 0, so a caller has one case to handle.
int32_t readEssCertId(int32_t certHandle, DynBufHolder* value) noexcept {
  MessageData msgData{};
  setMessageData(&msgData, value->data, ESSCERTID_MAX_SIZE);
  const int32_t status = krnlSendMessage(certHandle, internalMessage(MSG_GET_ATTRIBUTE_STRING),
                                         &msgData, QUIL_IATTR_ESSCERTID);
  value->length = statusOK(status) ? msgData.length : 0;
  return statusOK(status) && value->length > 0 ? QUIL_OK : QUIL_ERROR_NOTFOUND;
}

// Chooses the copy by attribute number and leaves the checks of object types to the copies.
// certInfo2 matters only for QUIL_ATTR_CERT_CERTIFICATE, where it must be the source's own handle.
int32_t copyFromSource(CertificateInfo* certInfo, CertificateInfo* srcCertInfo,
                       int32_t certInfoType, int32_t certInfo2) noexcept {
  switch (certInfoType) {
    case QUIL_ATTR_CERT_CERTIFICATE:
      return copyCertificate(certInfo, srcCertInfo, certInfo2);
    case QUIL_ATTR_CERT_CACERTIFICATE:
      return setOcspIssuerKeyHash(certInfo, srcCertInfo);
    case QUIL_ATTR_CERT_CERTREQUEST:
      return copyCertRequest(certInfo, srcCertInfo);
    case QUIL_IATTR_RTCSREQUEST:
      return copyRtcsRequest(certInfo, srcCertInfo);
    case QUIL_IATTR_OCSPREQUEST:
      return copyOcspRequest(certInfo, srcCertInfo);
    case QUIL_IATTR_REVREQUEST:
      return copyRevRequest(certInfo, srcCertInfo);
    case QUIL_IATTR_PKIUSERINFO:
      return copyPkiUserToCertReq(certInfo, srcCertInfo);
    case QUIL_IATTR_CERTTEMPLATE:
      return applyTemplate(certInfo, srcCertInfo);
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

// The entry point for copies by handle. srcCertInfo may be used only between acquire and release,
// so nothing stored in certInfo may point into it.
int32_t copyCertObject(CertificateInfo* certInfo, int32_t addedCert, int32_t certInfoType,
                       int32_t certInfo2) noexcept {
  if (certInfo == nullptr || addedCert < 2 || addedCert >= MAX_NO_OBJECTS) {
    return QUIL_ERROR_INTERNAL;
  }
  void* sourcePtr = nullptr;
  int32_t status =
      krnlAcquireObject(addedCert, OBJTYPE_CERTIFICATE, &sourcePtr, QUIL_ARGERROR_NUM1);
  if (statusError(status)) return status;
  auto* srcCertInfo = static_cast<CertificateInfo*>(sourcePtr);
  // A source that fails the check is not copied from, but it has been acquired, so this path also
  // has to reach the release.
  status = sanityCheckCert(srcCertInfo)
               ? copyFromSource(certInfo, srcCertInfo, certInfoType, certInfo2)
               : QUIL_ERROR_INTERNAL;
  (void)krnlReleaseObject(addedCert);
  return status;
}

}  // namespace qv
