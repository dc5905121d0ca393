// Setting string, text and time components (MSG_SET_ATTRIBUTE_STRING).
#include <cstring>

#include "certificates/attributes.h"
#include "certificates/components.h"
#include "certificates/components_internal.h"
#include "certificates/dn.h"
#include "certificates/entries.h"
#include "encodings/asn1.h"

namespace qv {

namespace {

// Stores validFrom or thisUpdate, which share one field. A stored time of at least MIN_TIME_VALUE
// counts as set and can't be replaced. Start and end may be set in either order, since each setter
// checks against the other time only if that one is already set.
[[nodiscard]] int32_t setStartTime(CertificateInfo* certInfo, int32_t attribute,
                                   int64_t timeValue) noexcept {
  const bool isCrl = (attribute == QUIL_ATTR_CERT_THISUPDATE);
  if (certInfo->validFrom >= MIN_TIME_VALUE) {
    return setCertError(certInfo, attribute, QUIL_ERRTYPE_ATTR_PRESENT, QUIL_ERROR_INITED);
  }
  // The start must lie strictly before the end: with an end of 1700000000, a start of 1699999999
  // passes and 1700000000 is refused. The error locus names the end time, the field that the new
  // value conflicts with.
  if (certInfo->validTo >= MIN_TIME_VALUE && timeValue >= certInfo->validTo) {
    return setCertError(certInfo, isCrl ? QUIL_ATTR_CERT_NEXTUPDATE : QUIL_ATTR_CERT_VALIDTO,
                        QUIL_ERRTYPE_CONSTRAINT, QUIL_ARGERROR_STR1);
  }
  certInfo->validFrom = timeValue;
  return QUIL_OK;
}

// Mirror image of setStartTime for validTo or nextUpdate: an end equal to the start is refused
// too, and the locus then names the start time.
[[nodiscard]] int32_t setEndTime(CertificateInfo* certInfo, int32_t attribute,
                                 int64_t timeValue) noexcept {
  const bool isCrl = (attribute == QUIL_ATTR_CERT_NEXTUPDATE);
  if (certInfo->validTo >= MIN_TIME_VALUE) {
    return setCertError(certInfo, attribute, QUIL_ERRTYPE_ATTR_PRESENT, QUIL_ERROR_INITED);
  }
  if (certInfo->validFrom >= MIN_TIME_VALUE && timeValue <= certInfo->validFrom) {
    return setCertError(certInfo, isCrl ? QUIL_ATTR_CERT_THISUPDATE : QUIL_ATTR_CERT_VALIDFROM,
                        QUIL_ERRTYPE_CONSTRAINT, QUIL_ARGERROR_STR1);
  }
  certInfo->validTo = timeValue;
  return QUIL_OK;
}

// Writes through a pointer to the time that getEntryTimePtr picks, so the object must have such a
// time to begin with; with none, the result is QUIL_ERROR_NOTFOUND. As with the validity times, a
// time already set stays.
[[nodiscard]] int32_t setRevocationDate(CertificateInfo* certInfo, int64_t timeValue) noexcept {
  bool isDefault = false;
  int64_t* timePtr = getEntryTimePtr(certInfo, &isDefault);
  if (timePtr == nullptr) return QUIL_ERROR_NOTFOUND;
  if (*timePtr >= MIN_TIME_VALUE) {
    return setCertError(certInfo, QUIL_ATTR_CERT_REVOCATIONDATE, QUIL_ERRTYPE_ATTR_PRESENT,
                        QUIL_ERROR_INITED);
  }
  *timePtr = timeValue;
  return QUIL_OK;
}

// Adds one component to the selected DN, creating the DN if need be. Creating it can change the
// selection, so the state is saved first and put back if the selection or the insert fails.
[[nodiscard]] int32_t addDnComponent(CertificateInfo* certInfo, int32_t attribute,
                                     const void* data, int32_t length) noexcept {
  const SelectionSnapshot snapshot = saveSelection(certInfo);
  int32_t status = selectDN(certInfo, 0, CREATE_IF_ABSENT);
  if (statusError(status)) {
    restoreSelection(certInfo, snapshot);
    return status;
  }
  // Read only after selectDN, which settles which DN the selection refers to.
  DnList* dnList = certInfo->selection.dnList;
  if (dnList == nullptr) return QUIL_ERROR_INTERNAL;
  int32_t errorType = 0;
  status = insertDNComponent(dnList, attribute, data, length, &errorType);
  if (statusError(status)) {
    restoreSelection(certInfo, snapshot);
    // Running out of memory says nothing about the component, so it is returned without a locus;
    // other errors are recorded against the attribute.
    if (status != QUIL_ERROR_MEMORY) {
      return setCertError(certInfo, attribute, errorType, status);
    }
    return status;
  }
  // The selection still has a cursor update outstanding, so the same GeneralName is selected again
  // now that the DN has content. The result is ignored, because the component is already in.
  if (certInfo->selection.updateCursor == TRUE_WORD) {
    (void)selectGeneralName(certInfo, certInfo->selection.generalName, SELECT_GIVEN);
  }
  return QUIL_OK;
}

// Compares the cursor with the head of the list by address. An empty list gives false, since a
// null cursor is ruled out first.
[[nodiscard]] bool cursorOnFirstItem(const CertificateInfo* certInfo) noexcept {
  const AttributeListItem* cursor = certInfo->attributeCursor.get();
  return cursor != nullptr && cursor == certInfo->attributes.get();
}

// Adds one subfield, such as a name string, to the selected GeneralName. Two copies of the state
// are kept for different ends: the snapshot undoes everything on failure, while savedSelection
// puts back just the selection after a successful add.
[[nodiscard]] int32_t addGeneralNameField(CertificateInfo* certInfo, int32_t attribute,
                                          const void* data, int32_t length) noexcept {
  // Adding through a subject or issuer selection must leave that selection standing.
  const SelectionSnapshot snapshot = saveSelection(certInfo);
  const SelectionInfo savedSelection = certInfo->selection;
  // True when the selected DN is one of the object's own two names and not one inside a
  // GeneralName. It has to be worked out before selectGeneralName, which may change dnList.
  const bool nameSelected = certInfo->selection.dnList == &certInfo->subjectDn ||
                            certInfo->selection.dnList == &certInfo->issuerDn;
  // Noted before the add, because an insert at the head changes which item is first.
  const bool wasOnFirst = cursorOnFirstItem(certInfo);

  int32_t status = selectGeneralName(certInfo, 0, CREATE_IF_ABSENT);
  if (statusError(status)) {
    restoreSelection(certInfo, snapshot);
    return status;
  }
  const AttributeListItem* cursor = certInfo->attributeCursor.get();
  // If the cursor stands on an item, that item tells which GeneralName to extend. Without a cursor
  // the GeneralName is only selected and has no field in the list yet, so its id comes from the
  // selection.
  const int32_t field = (cursor != nullptr) ? cursor->fieldId : certInfo->selection.generalName;
  status = addAttributeFieldString(&certInfo->attributes, field, attribute, data, length, 0,
                                   &certInfo->errorLocus, &certInfo->errorType);
  if (statusError(status)) {
    restoreSelection(certInfo, snapshot);
    return status;
  }
  if (nameSelected) {
    certInfo->selection = savedSelection;
  } else if (certInfo->selection.updateCursor == TRUE_WORD) {
    (void)selectGeneralName(certInfo, certInfo->selection.generalName, SELECT_GIVEN);
  }
  // An insert in front of the item the cursor stood on leaves it pointing past the new field:
  // go back to the GeneralName as a pending selection and find it again.
  if (wasOnFirst && !cursorOnFirstItem(certInfo)) {
    certInfo->attributeCursor.set(nullptr);
    certInfo->selection.generalName = field;
    if (statusError(selectGeneralName(certInfo, 0, MUST_BE_PRESENT))) return QUIL_ERROR_INTERNAL;
  }
  return QUIL_OK;
}

// Three of the attributes describe a single revocation entry and go to that entry's list; the rest
// go to the object's own. The list pointer starts at the object's list and is redirected only for
// those three.
[[nodiscard]] int32_t addExtensionString(CertificateInfo* certInfo, int32_t attribute,
                                         const void* data, int32_t length) noexcept {
  AttrList* list = &certInfo->attributes;
  if (attribute == QUIL_ATTR_EXT_HOLDINSTRUCTIONCODE ||
      attribute == QUIL_ATTR_EXT_INVALIDITYDATE || attribute == QUIL_ATTR_EXT_REASONCODE) {
    const int32_t status = getEntryLevelList(certInfo, &list);
    if (statusError(status)) return status;
  }
  return addAttributeFieldString(list, attribute, 0, data, length, 0, &certInfo->errorLocus,
                                 &certInfo->errorType);
}

// Reads one encoded entry straight into the revocation list. The type is tested as well as the
// revocation part, so another object type that has this part is still refused.
[[nodiscard]] int32_t addCrlEntry(CertificateInfo* certInfo, const void* data,
                                  int32_t length) noexcept {
  CertRevInfo* revInfo = certRevInfo(certInfo);
  if (revInfo == nullptr || certInfo->type != QUIL_CERTTYPE_CRL) return QUIL_ERROR_INTERNAL;
  Stream stream{};
  sMemConnect(&stream, data, length);
  // The stream position after the read shows how much was consumed: if an entry takes 30 of 34
  // bytes, the result is QUIL_ERROR_BADDATA. A read error keeps its own status.
  int32_t status = readCRLentry(&stream, &revInfo->revocations, 0, &certInfo->errorLocus,
                                &certInfo->errorType);
  // The data is one entry, nothing after it.
  if (statusOK(status) && stell(&stream) != length) status = QUIL_ERROR_BADDATA;
  (void)sMemDisconnect(&stream);
  return status;
}

}  // namespace

// Entry point for byte strings and times. Components with a handler of their own are dealt with in
// the switch; the rest are sorted into DN components, GeneralName subfields and extensions, in
// that order, and what fits none of them is an internal error.
int32_t addCertComponentString(CertificateInfo* certInfo, int32_t certInfoType,
                               const void* certInfo2, int32_t certInfoLength) noexcept {
  if (certInfo == nullptr || certInfo2 == nullptr || certInfoLength < 1 ||
      certInfoLength > MAX_INTLENGTH_SHORT) {
    return QUIL_ERROR_INTERNAL;
  }
  // Takes the same two number ranges as addCertComponent, but refuses the span from SELFSIGNED to
  // OCSP_SIGNERCERTS, whose values are numeric.
  if (!((certInfoType >= 1 && certInfoType <= 7005) ||
        (certInfoType >= 8001 && certInfoType <= 8073)) ||
      (certInfoType >= QUIL_ATTR_CERT_SELFSIGNED && certInfoType <= QUIL_ATTR_CERT_OCSP_SIGNERCERTS)) {
    return QUIL_ERROR_INTERNAL;
  }
  certInfo->errorLocus = 0;
  certInfo->errorType = 0;
  int64_t timeValue = 0;
  const bool isTime = certInfoType == QUIL_ATTR_CERT_VALIDFROM ||
                      certInfoType == QUIL_ATTR_CERT_THISUPDATE ||
                      certInfoType == QUIL_ATTR_CERT_VALIDTO ||
                      certInfoType == QUIL_ATTR_CERT_NEXTUPDATE ||
                      certInfoType == QUIL_ATTR_CERT_REVOCATIONDATE;
  if (isTime) {
    // A time must arrive as exactly one int64_t, 8 bytes. It is copied out, not read through a
    // cast, because the caller's buffer need not be aligned for that type.
    if (certInfoLength != static_cast<int32_t>(sizeof(int64_t))) return QUIL_ARGERROR_STR1;
    std::memcpy(&timeValue, certInfo2, sizeof(int64_t));
  }
  switch (certInfoType) {
    case QUIL_ATTR_CERT_SERIALNUMBER: {
      const CertCertInfo* certPart = certCertInfo(certInfo);
      if (certInfo->type != QUIL_CERTTYPE_CERTIFICATE || certPart == nullptr) {
        return QUIL_ERROR_INTERNAL;
      }
      // Tested here although setSerialNumber refuses a second serial too: that function returns a
      // bare internal error, while this one records which attribute was already present.
      if (certPart->serialNumber != nullptr) {
        return setCertError(certInfo, QUIL_ATTR_CERT_SERIALNUMBER, QUIL_ERRTYPE_ATTR_PRESENT,
                            QUIL_ERROR_INITED);
      }
      return setSerialNumber(certInfo, certInfo2, certInfoLength);
    }
    case QUIL_ATTR_CERT_VALIDFROM:
    case QUIL_ATTR_CERT_THISUPDATE:
      return setStartTime(certInfo, certInfoType, timeValue);
    case QUIL_ATTR_CERT_VALIDTO:
    case QUIL_ATTR_CERT_NEXTUPDATE:
      return setEndTime(certInfo, certInfoType, timeValue);
    case QUIL_ATTR_CERT_REVOCATIONDATE:
      return setRevocationDate(certInfo, timeValue);
    case QUIL_IATTR_CRLENTRY:
      return addCrlEntry(certInfo, certInfo2, certInfoLength);
    case QUIL_IATTR_AUTHCERTID: {
      CertRequestInfo* request = certRequestInfo(certInfo);
      // The destination is a fixed field of KEYID_SIZE bytes, so a shorter or longer id is
      // refused, neither padded nor cut.
      if (request == nullptr || certInfoLength != KEYID_SIZE) return QUIL_ERROR_INTERNAL;
      std::memcpy(request->authCertId, certInfo2, KEYID_SIZE);
      return QUIL_OK;
    }
    default:
      break;
  }
  if (isDnComponent(certInfoType)) {
    return addDnComponent(certInfo, certInfoType, certInfo2, certInfoLength);
  }
  if (isGeneralNameSubfield(certInfoType)) {
    return addGeneralNameField(certInfo, certInfoType, certInfo2, certInfoLength);
  }
  if (isExtensionOrCmsAttribute(certInfoType)) {
    return addExtensionString(certInfo, certInfoType, certInfo2, certInfoLength);
  }
  return QUIL_ERROR_INTERNAL;
}

}  // namespace qv
