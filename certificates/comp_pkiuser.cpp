// Applying a PKI-user record to a certification request: the user's name bounds the request's,
// the request may add only a final common name (an RA may replace the user's), and the user's
// attributes are merged in.
#include <cstdlib>
#include <cstring>

#include "certificates/attributes.h"
#include "certificates/components.h"
#include "certificates/components_internal.h"
#include "certificates/dn.h"
#include "streams/stream.h"

namespace qv {

namespace {

// Longest common name carried over from a request. It sizes the local buffers and is also the
// limit passed to the reads, so the two stay in step.
inline constexpr int32_t MAX_REBUILT_CN = 64;
inline constexpr int32_t MAX_REBUILT_DN = 16384;

// Asks for the size only, so the length of the name does not matter and nothing is copied.
[[nodiscard]] bool hasCommonName(const DnList* dnList) noexcept {
  int32_t length = 0;
  return statusOK(getDNComponentValue(dnList, QUIL_ATTR_DN_COMMONNAME, 0, nullptr, 0, &length));
}

// Searches from the given component to the end of the name, the start included. A null start or a
// run past the iteration bound counts as no common name.
[[nodiscard]] bool hasCommonNameFrom(const DnComponent* component) noexcept {
  for (int32_t i = 0; component != nullptr && i < FAILSAFE_ITERATIONS_MED; i++) {
    if (component->type == QUIL_ATTR_DN_COMMONNAME) return true;
    component = component->next.get();
  }
  return false;
}

// Compares octet by octet, so a difference in case makes two names differ. A common name that is
// absent or can't be read into 64 bytes also counts as different.
[[nodiscard]] bool sameCommonName(const DnList* dn1, const DnList* dn2) noexcept {
  uint8_t value1[MAX_REBUILT_CN], value2[MAX_REBUILT_CN];
  int32_t length1 = 0, length2 = 0;
  return statusOK(getDNComponentValue(dn1, QUIL_ATTR_DN_COMMONNAME, 0, value1, MAX_REBUILT_CN,
                                      &length1)) &&
         statusOK(getDNComponentValue(dn2, QUIL_ATTR_DN_COMMONNAME, 0, value2, MAX_REBUILT_CN,
                                      &length2)) &&
         length1 == length2 && std::memcmp(value1, value2, static_cast<size_t>(length1)) == 0;
}

[[nodiscard]] bool isFinalCommonName(const DnComponent* component) noexcept {
  return component != nullptr && component->type == QUIL_ATTR_DN_COMMONNAME &&
         component->next.get() == nullptr;
}

// Replaces the request's name and its encoding with newDn (taken over on success).
[[nodiscard]] int32_t replaceSubjectName(CertificateInfo* request, DnList* newDn) noexcept {
  // The result is either a size or a negative error status, so the status test has to come before
  // the range check.
  const int32_t size = sizeofDN(newDn);
  if (statusError(size)) return size;
  if (size < 1 || size > MAX_REBUILT_DN) return QUIL_ERROR_OVERFLOW;
  auto* encoding = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)));
  if (encoding == nullptr) return QUIL_ERROR_MEMORY;
  Stream stream{};
  sMemOpen(&stream, encoding, size);
  // The new name is encoded before the request is touched. A failure up to here frees the buffer
  // and leaves the old name and encoding in place.
  const int32_t status = writeDN(&stream, newDn, -1);
  (void)sMemDisconnect(&stream);
  if (statusError(status)) {
    std::free(encoding);
    return status;
  }
  deleteDN(&request->subjectDn);
  // The list changes owner: the request takes the head and newDn is emptied, so that rebuildName's
  // cleanup does not free components the request now uses.
  request->subjectDn = *newDn;
  newDn->set(nullptr);
  // subjectDnCopy owns the memory and subjectDnEncoding only points to it. Both must change
  // together, or the second would point at freed memory.
  std::free(request->subjectDnCopy);
  request->subjectDnCopy = encoding;
  request->subjectDnEncoding = encoding;
  request->subjectDnEncodingLength = size;
  // A selected component belonged to the old list, so the selection is reset if it stood on this
  // name.
  if (request->selection.dnList == &request->subjectDn) request->selection.dnComponent = 0;
  return QUIL_OK;
}

// Builds the user's name plus the request's common name. A request of CN=Bob and a user of C=DE,
// O=Org give C=DE, O=Org, CN=Bob. Here isRa means that the user's own common name is to be dropped
// first; mergeNames also passes true for a non-RA request with the same common name.
[[nodiscard]] int32_t rebuildName(CertificateInfo* request, const CertificateInfo* pkiUser,
                                  bool isRa) noexcept {
  uint8_t commonName[MAX_REBUILT_CN];
  int32_t cnLength = 0;
  // A common name too long to carry over leaves the request's name as it is.
  if (statusError(getDNComponentValue(&request->subjectDn, QUIL_ATTR_DN_COMMONNAME, 0, commonName,
                                      MAX_REBUILT_CN, &cnLength))) {
    return QUIL_OK;
  }
  DnList newDn;
  newDn.set(nullptr);
  int32_t status = copyDN(&newDn, &pkiUser->subjectDn);
  if (statusOK(status) && isRa) {
    status = deleteDNComponent(&newDn, QUIL_ATTR_DN_COMMONNAME, nullptr, 0);
  }
  int32_t errorType = 0;
  if (statusOK(status)) {
    status = insertDNComponent(&newDn, QUIL_ATTR_DN_COMMONNAME, commonName, cnLength, &errorType);
  }
  if (statusOK(status)) status = replaceSubjectName(request, &newDn);
  // After success the list is already empty; this frees a partly built copy when one of the steps
  // failed.
  if (newDn.get() != nullptr) deleteDN(&newDn);
  return status;
}

// Used only for a request without a name, so there is no old list to free. Allocating first means
// that running out of memory leaves the request unchanged. The encoding is duplicated because each
// object frees its own.
[[nodiscard]] int32_t copyUserName(CertificateInfo* request, const CertificateInfo* pkiUser) noexcept {
  auto* encoding =
      static_cast<uint8_t*>(std::malloc(static_cast<size_t>(pkiUser->subjectDnEncodingLength)));
  if (encoding == nullptr) return QUIL_ERROR_MEMORY;
  const int32_t status = copyDN(&request->subjectDn, &pkiUser->subjectDn);
  if (statusError(status)) {
    std::free(encoding);
    deleteDN(&request->subjectDn);
    return status;
  }
  std::memcpy(encoding, pkiUser->subjectDnEncoding,
              static_cast<size_t>(pkiUser->subjectDnEncodingLength));
  std::free(request->subjectDnCopy);
  request->subjectDnCopy = encoding;
  request->subjectDnEncoding = encoding;
  request->subjectDnEncodingLength = pkiUser->subjectDnEncodingLength;
  return QUIL_OK;
}

[[nodiscard]] int32_t mergeNames(CertificateInfo* request, const CertificateInfo* pkiUser,
                                 bool isRa) noexcept {
  const DnList* reqDn = &request->subjectDn;
  const DnList* userDn = &pkiUser->subjectDn;
  if (reqDn->get() == nullptr && userDn->get() == nullptr) {
    return setCertError(request, QUIL_ATTR_CERT_SUBJECTNAME, QUIL_ERRTYPE_ATTR_ABSENT,
                        QUIL_ERROR_INVALID);
  }
  // One of the two names must supply a common name. The null test goes first so that an empty
  // request name is not searched.
  if ((reqDn->get() == nullptr || !hasCommonName(reqDn)) && !hasCommonName(userDn)) {
    return setCertError(request, QUIL_ATTR_DN_COMMONNAME, QUIL_ERRTYPE_ATTR_ABSENT,
                        QUIL_ERROR_INVALID);
  }
  if (reqDn->get() == nullptr) return copyUserName(request, pkiUser);
  if (compareDN(reqDn, userDn, false, nullptr)) return QUIL_OK;

  // The request may not stop short of the user's name, nor differ from it but in a final CN.
  DnComponent* reqMismatch = nullptr;
  if (compareDN(reqDn, userDn, true, &reqMismatch)) {
    return setCertError(request, QUIL_ATTR_CERT_SUBJECTNAME, QUIL_ERRTYPE_ISSUERCONSTRAINT,
                        QUIL_ERROR_INVALID);
  }
  // reqMismatch is where the request leaves the user's name. With a user of C=DE, O=Org, a request
  // ending in CN=Bob passes; one with O=Other, CN=Bob stops at O and is refused. The inner test
  // only chooses which error is recorded.
  if (!isFinalCommonName(reqMismatch)) {
    if (!hasCommonNameFrom(reqMismatch)) {
      return setCertError(request, QUIL_ATTR_DN_COMMONNAME, QUIL_ERRTYPE_ATTR_ABSENT,
                          QUIL_ERROR_INVALID);
    }
    return setCertError(request, QUIL_ATTR_CERT_SUBJECTNAME, QUIL_ERRTYPE_ISSUERCONSTRAINT,
                        QUIL_ERROR_INVALID);
  }
  // A user name with a CN of its own can have it replaced only by an RA.
  DnComponent* userMismatch = nullptr;
  bool raCase = false;
  // The comparison is now turned round to find where the user's name departs. For C=DE, CN=Ann
  // against C=DE, CN=Bob that is CN=Ann, which an RA may have replaced and others may not.
  if (!compareDN(userDn, reqDn, true, &userMismatch) && userMismatch != nullptr &&
      userMismatch->type == QUIL_ATTR_DN_COMMONNAME) {
    if (!isFinalCommonName(userMismatch) || !isRa) {
      return setCertError(request, QUIL_ATTR_DN_COMMONNAME, QUIL_ERRTYPE_ISSUERCONSTRAINT,
                          QUIL_ERROR_INVALID);
    }
    raCase = true;
  }
  // The mismatch is already known to be the last component, so if it is also the first, the
  // request consists of a single common name.
  const bool onlyCommonName = (reqMismatch == reqDn->get());
  // A bare CN against a user name with a CN of its own: the same CN takes the user's name,
  // another one only an RA may put in.
  if (onlyCommonName && !raCase && hasCommonName(userDn)) {
    if (!isRa && !sameCommonName(reqDn, userDn)) {
      return setCertError(request, QUIL_ATTR_DN_COMMONNAME, QUIL_ERRTYPE_ISSUERCONSTRAINT,
                          QUIL_ERROR_INVALID);
    }
    // True is passed even for a non-RA request, because the user's common name must go before the
    // request's is inserted; otherwise the name would hold two.
    return rebuildName(request, pkiUser, true);
  }
  if (onlyCommonName || raCase) return rebuildName(request, pkiUser, raCase);
  // The request brought more than a bare common name and replaces none of the user's, so its own
  // name and encoding stay.
  return QUIL_OK;
}

void deleteIfPresent(CertificateInfo* request, int32_t attributeId) noexcept {
  // Absence is normal here, so it is tested first and not treated as an error.
  if (!checkAttributePresent(request->attributes, attributeId)) return;
  (void)deleteWholeAttribute(&request->attributes, &request->attributeCursor, attributeId,
                             &request->selection);
}

[[nodiscard]] int32_t mergeAttributes(CertificateInfo* request,
                                      const CertificateInfo* pkiUser) noexcept {
  const AttrList reqAltName = findAttribute(request->attributes, QUIL_ATTR_EXT_SUBJECTALTNAME, false);
  const AttrList userAltName = findAttribute(pkiUser->attributes, QUIL_ATTR_EXT_SUBJECTALTNAME, false);
  if (reqAltName.get() != nullptr && userAltName.get() != nullptr) {
    // When both sides have alternative names they must agree. The request's set is then removed,
    // so that the copy below does not meet the same attribute twice.
    if (!compareAttribute(reqAltName, userAltName)) {
      return setCertError(request, QUIL_ATTR_EXT_SUBJECTALTNAME, QUIL_ERRTYPE_ISSUERCONSTRAINT,
                          QUIL_ERROR_INVALID);
    }
    deleteIfPresent(request, QUIL_ATTR_EXT_SUBJECTALTNAME);
  }
  int32_t reqUsage = 0;
  int32_t userUsage = 0;
  // Only a request usage of exactly 0x01 gives way, and only if the user's value has a bit of 0x60
  // set. A user value of 0x20 removes it; a request value of 0x03 stays and meets the copy below.
  if (statusOK(getAttributeFieldValue(request->attributes, QUIL_ATTR_EXT_KEYUSAGE, 0,
                                      &reqUsage)) &&
      reqUsage == 0x01 &&
      statusOK(getAttributeFieldValue(pkiUser->attributes, QUIL_ATTR_EXT_KEYUSAGE, 0,
                                      &userUsage)) &&
      (userUsage & 0x60) != 0) {
    deleteIfPresent(request, QUIL_ATTR_EXT_KEYUSAGE);
  }
  const int32_t status = copyAttributes(&request->attributes, pkiUser->attributes,
                                        &request->errorLocus, &request->errorType);
  if (statusError(status)) return status;
  // The password was for the request alone; the key identifier came from the user record,
  // whose identifier is the user ID, not the key's.
  deleteIfPresent(request, QUIL_ATTR_EXT_CHALLENGEPASSWORD);
  // Must follow copyAttributes, as that is what brings the identifier in.
  deleteIfPresent(request, QUIL_ATTR_EXT_SUBJECTKEYIDENTIFIER);
  return QUIL_OK;
}

}  // namespace

int32_t copyPkiUserToCertReq(CertificateInfo* certInfo, CertificateInfo* pkiUserInfo) noexcept {
  // These checks carry the preconditions of the helpers: copyUserName allocates and copies by the
  // encoding length without testing it again.
  if (certInfo == nullptr || pkiUserInfo == nullptr) return QUIL_ERROR_INTERNAL;
  if ((certInfo->type != QUIL_CERTTYPE_PKCS10_REQUEST &&
       certInfo->type != QUIL_CERTTYPE_CRMF_REQUEST) ||
      pkiUserInfo->type != QUIL_CERTTYPE_PKIUSER || pkiUserInfo->encodedObject == nullptr ||
      pkiUserInfo->subjectDnEncoding == nullptr || pkiUserInfo->subjectDnEncodingLength < 1 ||
      pkiUserInfo->subjectDnEncodingLength > MAX_INTLENGTH_SHORT) {
    return QUIL_ERROR_INTERNAL;
  }
  const CertRequestInfo* requestPart = certRequestInfo(certInfo);
  const bool isRa = requestPart != nullptr && requestPart->requestFromRa == TRUE_WORD;
  // Names are settled first, and a refused name ends the merge before any attribute is touched. An
  // error from mergeAttributes comes after the name may have been replaced, and that is not
  // undone.
  int32_t status = mergeNames(certInfo, pkiUserInfo, isRa);
  if (statusError(status)) return status;
  if (pkiUserInfo->attributes.get() != nullptr) status = mergeAttributes(certInfo, pkiUserInfo);
  return status;
}

}  // namespace qv
