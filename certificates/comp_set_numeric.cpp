// Setting numeric, boolean and object-valued components (MSG_SET_ATTRIBUTE).
#include "certificates/attributes.h"
#include "certificates/chain.h"
#include "certificates/checks.h"
#include "certificates/components.h"
#include "certificates/components_internal.h"

namespace qv {

namespace {

// Files a revocation reason on the current entry's own attribute list, not on the object's. The
// field follows from the value, not from the attribute the caller named: 10 is stored as
// QUIL_ATTR_EXT_REASONCODE, 11 as QUIL_ATTR_EXT_EXTENDEDREASONCODE, whichever of the two was
// requested.
[[nodiscard]] int32_t setEntryReason(CertificateInfo* certInfo, int32_t value) noexcept {
  AttrList* list = nullptr;
  const int32_t status = getEntryLevelList(certInfo, &list);
  if (statusError(status)) return status;
  // Reasons above the standard ones are kept as the extended code.
  const int32_t field = (value <= 10) ? QUIL_ATTR_EXT_REASONCODE : QUIL_ATTR_EXT_EXTENDEDREASONCODE;
  return addAttributeField(list, field, 0, value, 0, &certInfo->errorLocus, &certInfo->errorType);
}

// Counterpart of setEntryReason for entry fields whose attribute is stored as given. If
// getEntryLevelList reports an error, nothing is added and that status goes back to the caller.
[[nodiscard]] int32_t setEntryField(CertificateInfo* certInfo, int32_t attribute,
                                    int32_t value) noexcept {
  AttrList* list = nullptr;
  const int32_t status = getEntryLevelList(certInfo, &list);
  if (statusError(status)) return status;
  return addAttributeField(list, attribute, 0, value, 0, &certInfo->errorLocus,
                           &certInfo->errorType);
}

// Works in two steps: the first call hands over the attribute as the new selection, the second
// passes 0 to act on that selection and insists that it is present. An error in the first step
// skips the second.
[[nodiscard]] int32_t selectGeneralNameValue(CertificateInfo* certInfo, int32_t attribute) noexcept {
  int32_t status = selectGeneralName(certInfo, attribute, SELECT_GIVEN);
  if (statusOK(status)) status = selectGeneralName(certInfo, 0, MUST_BE_PRESENT);
  return status;
}

// The value is a handle to an object that has a certificate as its dependent, so the certificate
// handle is fetched first. A chain object appends that handle to its list, while other types copy
// data out of the certificate into this object.
[[nodiscard]] int32_t addCertificate(CertificateInfo* certInfo, int32_t value) noexcept {
  int32_t certificate = QUIL_UNUSED;
  const int32_t status = krnlSendMessage(value, internalMessage(MSG_GET_DEPENDENT), &certificate,
                                         OBJTYPE_CERTIFICATE);
  if (statusError(status)) return status;
  if (certInfo->type == QUIL_CERTTYPE_CERTCHAIN) return appendChainCert(certInfo, certificate);
  return copyCertObject(certInfo, certificate, QUIL_ATTR_CERT_CERTIFICATE, value);
}

// Three gates run before anything is copied: no CA certificate hash recorded yet, a key able to
// act for a CA, and a dependent certificate to copy from. A failure at one of them leaves the
// object's data as it was.
[[nodiscard]] int32_t addCaCertificate(CertificateInfo* certInfo, int32_t value) noexcept {
  // A valid SHA-1 fingerprint serves as the sign that a CA certificate has already been added, so
  // a second one is refused instead of replacing the first.
  if (certInfo->fingerprintSha1Valid == TRUE_WORD) {
    return setCertError(certInfo, QUIL_ATTR_CERT_CACERTIFICATE, QUIL_ERRTYPE_ATTR_PRESENT,
                        QUIL_ERROR_INITED);
  }
  // Either capability is enough. A context that can only check CA signatures passes as well as one
  // that can create them; only a context with neither is refused.
  if (!checkContextCapability(value, MSG_CHECK_CA_SIGCHECK) &&
      !checkContextCapability(value, MSG_CHECK_CA_SIGN)) {
    return QUIL_ARGERROR_NUM1;
  }
  int32_t certificate = QUIL_UNUSED;
  const int32_t status = krnlSendMessage(value, internalMessage(MSG_GET_DEPENDENT), &certificate,
                                         OBJTYPE_CERTIFICATE);
  if (statusError(status)) return status;
  return copyCertObject(certInfo, certificate, QUIL_ATTR_CERT_CACERTIFICATE, QUIL_UNUSED);
}

// The request is copied only into an object that has no key and no subject name yet. A key may be
// held as a context or as encoded key info, so both are tested along with the DN; one of the three
// is enough to refuse.
[[nodiscard]] int32_t addCertRequest(CertificateInfo* certInfo, int32_t value) noexcept {
  if (certInfo->keyContext != -1 || certInfo->keyInfo != nullptr ||
      certInfo->subjectDn.get() != nullptr) {
    return setCertError(certInfo, QUIL_ATTR_CERT_CERTREQUEST, QUIL_ERRTYPE_ATTR_PRESENT,
                        QUIL_ERROR_INITED);
  }
  return copyCertObject(certInfo, value, QUIL_ATTR_CERT_CERTREQUEST, QUIL_UNUSED);
}

// The RA flag can be raised once. While it is not TRUE_WORD it may be written freely, but after
// that even a value of 0 gets QUIL_ERROR_INITED, so it can't be cleared through here.
[[nodiscard]] int32_t setPkiUserRa(CertificateInfo* certInfo, int32_t value) noexcept {
  CertPkiUserInfo* pkiUser = certPkiUserInfo(certInfo);
  if (pkiUser == nullptr) return QUIL_ERROR_INTERNAL;
  if (pkiUser->isRa == TRUE_WORD) {
    return setCertError(certInfo, QUIL_ATTR_CERT_PKIUSER_RA, QUIL_ERRTYPE_ATTR_PRESENT,
                        QUIL_ERROR_INITED);
  }
  pkiUser->isRa = (value != 0) ? TRUE_WORD : FALSE_WORD;
  return QUIL_OK;
}

// Handles the components that belong to the object itself, as opposed to its attribute lists. What
// the value means depends on the attribute: a boolean, a number with its own range, a cursor move
// or an object handle.
[[nodiscard]] int32_t setCertComponentValue(CertificateInfo* certInfo, int32_t attribute,
                                            int32_t value) noexcept {
  // May be nullptr for object types without this part, so a case that uses it has to test it
  // first.
  CertCertInfo* certPart = certCertInfo(certInfo);
  switch (attribute) {
    case QUIL_ATTR_CERT_SELFSIGNED:
      if (value != 0) {
        certSetFlag(certInfo, CERTFLAG_SELF_SIGNED);
      } else {
        certClearFlag(certInfo, CERTFLAG_SELF_SIGNED);
      }
      return QUIL_OK;
    case QUIL_ATTR_CERT_PLACEHOLDER:
      return setPlaceholder(certInfo);
    case QUIL_ATTR_CERT_CERTCURSOR:
      return setCertificateCursor(certInfo, value);
    case QUIL_ATTR_CERT_TRUSTED_USAGE:
      if (certPart == nullptr) return QUIL_ERROR_INTERNAL;
      // The kernel's rows bound the public values; internal callers are held to the same ones.
      if (value < 0 || value > 511) return QUIL_ARGERROR_NUM1;
      certPart->trustedUsage = value;
      return QUIL_OK;
    case QUIL_ATTR_CERT_OCSP_SIGNERCERTS: {
      CertRevInfo* revInfo = certRevInfo(certInfo);
      if (revInfo == nullptr) return QUIL_ERROR_INTERNAL;
      // Range checks come before the store, so a refused value leaves the earlier setting in
      // place.
      if (value < 0 || value > 2) return QUIL_ARGERROR_NUM1;
      revInfo->signerCertsIncluded = value;
      return QUIL_OK;
    }
    case QUIL_ATTR_CERT_TRUSTED_IMPLICIT:
      return setImplicitTrust(certInfo, value);
    case QUIL_ATTR_CERT_VERSION:
      if (value < 0 || value > 3) return QUIL_ARGERROR_NUM1;
      certInfo->version = value;
      return QUIL_OK;
    case QUIL_ATTR_CERT_SUBJECTPUBLICKEYINFO:
      // Here the value is a handle; the nullptr says there is no source certificate object to take
      // the key from.
      return copyPublicKeyInfo(certInfo, value, nullptr);
    case QUIL_ATTR_CERT_CERTIFICATE:
      return addCertificate(certInfo, value);
    case QUIL_ATTR_CERT_CACERTIFICATE:
      return addCaCertificate(certInfo, value);
    case QUIL_ATTR_CERT_CERTREQUEST:
      return addCertRequest(certInfo, value);
    case QUIL_ATTR_CERT_PKIUSER_RA:
      return setPkiUserRa(certInfo, value);
    case QUIL_ATTR_CERT_ISSUERNAME:
    case QUIL_ATTR_CERT_SUBJECTNAME:
      // Selections, which also stand once the object is encoded.
      return selectDN(certInfo, attribute, SELECT_GIVEN);
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

}  // namespace

// Entry point for numeric values. The tests run from the most specific group to the most general,
// and the first match decides the handler. The entry-level fields must be tested before the
// general extension test, because that branch writes to the object's own list and not to the
// current entry's.
int32_t addCertComponent(CertificateInfo* certInfo, int32_t certInfoType,
                         int32_t certInfo2) noexcept {
  if (certInfo == nullptr) return QUIL_ERROR_INTERNAL;
  // Two ranges of attribute numbers are accepted, with a gap between them: 7005 and 8001 pass,
  // 7006 and 8000 do not.
  if (!((certInfoType >= 1 && certInfoType <= 7005) ||
        (certInfoType >= 8001 && certInfoType <= 8073))) {
    return QUIL_ERROR_INTERNAL;
  }
  // Error details of an earlier call are cleared so that they can't be taken for this call's. For
  // attributes between these two bounds they are left standing, unless the handler sets new ones.
  if (certInfoType < QUIL_ATTR_CERT_SELFSIGNED || certInfoType > QUIL_ATTR_CERT_OCSP_SIGNERCERTS) {
    certInfo->errorLocus = 0;
    certInfo->errorType = 0;
  }
  if (isGeneralNameSelectionComponent(certInfoType)) {
    return selectGeneralNameValue(certInfo, certInfoType);
  }
  if (isCursorAttribute(certInfoType)) {
    return setAttributeCursor(certInfo, certInfoType, certInfo2);
  }
  if (certInfoType >= QUIL_ATTR_CERT_SELFSIGNED && certInfoType <= QUIL_ATTR_CERT_PKIUSER_RA) {
    return setCertComponentValue(certInfo, certInfoType, certInfo2);
  }
  if (certInfoType == QUIL_ATTR_EXT_REASONCODE ||
      certInfoType == QUIL_ATTR_EXT_EXTENDEDREASONCODE) {
    return setEntryReason(certInfo, certInfo2);
  }
  if (certInfoType == QUIL_ATTR_EXT_HOLDINSTRUCTIONCODE ||
      certInfoType == QUIL_ATTR_EXT_INVALIDITYDATE) {
    return setEntryField(certInfo, certInfoType, certInfo2);
  }
  // General case: the value goes to the attribute list of the object as a whole, with 0 as the
  // subfield.
  if (isExtensionOrCmsAttribute(certInfoType)) {
    return addAttributeField(&certInfo->attributes, certInfoType, 0, certInfo2, 0,
                             &certInfo->errorLocus, &certInfo->errorType);
  }
  switch (certInfoType) {
    case QUIL_IATTR_CHAIN_ADDCERT:
      return copyCertChain(certInfo, certInfo2, true);
    case QUIL_IATTR_RTCSREQUEST:
    case QUIL_IATTR_OCSPREQUEST:
    case QUIL_IATTR_REVREQUEST:
    case QUIL_IATTR_PKIUSERINFO:
    case QUIL_IATTR_CERTTEMPLATE:
      return copyCertObject(certInfo, certInfo2, certInfoType, QUIL_UNUSED);
    case QUIL_IATTR_REQFROMRA: {
      CertRequestInfo* request = certRequestInfo(certInfo);
      if (request == nullptr) return QUIL_ERROR_INTERNAL;
      // Any nonzero input is normalised to TRUE_WORD, so that later comparisons with TRUE_WORD
      // hold.
      request->requestFromRa = (certInfo2 != 0) ? TRUE_WORD : FALSE_WORD;
      return QUIL_OK;
    }
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

}  // namespace qv
