// Reading a certificate object's numeric components, and finding the attribute-list item that
// holds an attribute number (in the current entry for entry-level attributes).
#include <cstring>

#include "certificates/attributes.h"
#include "certificates/cert_select_internal.h"
#include "certificates/components.h"
#include "certificates/entries.h"

namespace qv {

namespace {

// 1.3.6.1.4.1.32473.88.89.90.90.89, the placeholder policy.
constexpr uint8_t kPlaceholderPolicyOid[] = {0x06, 0x0D, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x81,
                                             0xFD, 0x59, 0x58, 0x59, 0x5A, 0x5A, 0x59};

// These three numbers are looked up in the current entry instead of the object's own list, except
// in a revocation request.
bool isEntryLevelAttribute(int32_t attribute) noexcept {
  return attribute == QUIL_ATTR_EXT_REASONCODE || attribute == QUIL_ATTR_EXT_HOLDINSTRUCTIONCODE ||
         attribute == QUIL_ATTR_EXT_INVALIDITYDATE;
}

// Turns a C++ bool into the TRUE_WORD or FALSE_WORD form that callers receive and that flags such
// as isRa are compared with.
int32_t boolWord(bool value) noexcept { return value ? TRUE_WORD : FALSE_WORD; }

// TRUE when the object holds the GeneralName; the selection moved to find it is put back.
int32_t getGeneralNamePresence(CertificateInfo* certInfo, int32_t attribute,
                               int32_t* value) noexcept {
  SavedSelection saved{};
  // Saved before any select call, since those calls move the selection even when used only to test
  // for presence.
  saveSelectionState(certInfo, &saved);
  int32_t status = QUIL_OK;
  // Numbers in this range name a field inside a GeneralName. Others name the GeneralName itself,
  // which is selected first and then required to be present.
  if (attribute >= QUIL_ATTR_DN_OTHERNAME_TYPEID && attribute <= QUIL_ATTR_DN_REGISTEREDID) {
    status = selectGeneralNameComponent(certInfo, attribute);
  } else {
    status = selectGeneralName(certInfo, attribute, SELECT_GIVEN);
    if (statusOK(status)) status = selectGeneralName(certInfo, 0, MUST_BE_PRESENT);
  }
  // Restored on success and failure alike, so a read leaves the caller's position as it was. An
  // absent name gives FALSE_WORD together with the error status, not QUIL_OK.
  restoreSelectionState(certInfo, &saved);
  *value = boolWord(statusOK(status));
  return status;
}

// Reports where the attribute cursor stands. Without a cursor it can still describe a selected DN;
// with one, it gives the attribute, field or subfield number, depending on which of the three was
// asked for.
int32_t getCursorComponent(const CertificateInfo* certInfo, int32_t attribute,
                           int32_t* value) noexcept {
  const AttributeListItem* cursor = certInfo->attributeCursor.get();
  if (cursor == nullptr) {
    const SelectionInfo* selection = &certInfo->selection;
    // A DN inside an attribute is excluded, because only the object's own subject and issuer names
    // have a component number to report here.
    if (attribute == QUIL_ATTR_GEN_CURRENT && selection->dnList != nullptr &&
        selection->dnInAttribute == FALSE_WORD) {
      *value = (selection->dnList == &certInfo->subjectDn) ? QUIL_ATTR_CERT_SUBJECTNAME
                                                           : QUIL_ATTR_CERT_ISSUERNAME;
      return QUIL_OK;
    }
    // With no cursor, the instance is the selected DN component; zero means none is selected.
    if (attribute == QUIL_ATTR_GEN_CURRENT_INSTANCE && selection->dnComponent != 0) {
      *value = selection->dnComponent;
      return QUIL_OK;
    }
    return QUIL_ERROR_NOTINITED;
  }
  if (cursor->attributeId == 0) return QUIL_ERROR_NOTFOUND;  // a blob has no number
  int32_t attributeId = 0, fieldId = 0, subFieldId = 0;
  // If the lookup of the three numbers fails, those stored in the cursor's item are used instead.
  if (statusError(getAttributeIdInfo(certInfo->attributeCursor, &attributeId, &fieldId,
                                     &subFieldId))) {
    attributeId = cursor->attributeId;
    fieldId = cursor->fieldId;
    subFieldId = cursor->subFieldId;
  }
  switch (attribute) {
    case QUIL_ATTR_GEN_CURRENT_GROUP:
      *value = attributeId;
      return QUIL_OK;
    case QUIL_ATTR_GEN_CURRENT:
      *value = fieldId;
      return QUIL_OK;
    // Asking for the instance gives the most specific number: the subfield if there is one, else
    // the field.
    default:
      *value = (subFieldId != 0) ? subFieldId : fieldId;
      return QUIL_OK;
  }
}

// Reads an extension or attribute field as a number. A missing field fails in the lookup, a
// default field takes its value from getDefaultFieldValue, a complete attribute yields just
// TRUE_WORD for its presence, and an ordinary item yields its stored data.
int32_t getAttributeValue(const CertificateInfo* certInfo, int32_t attribute,
                          int32_t* value) noexcept {
  AttrList item{CHECKED_NULL};
  int32_t status = findAttributeComponent(&item, certInfo, attribute);
  if (statusError(status)) return status;
  // These two checks must precede the data read, as such items stand for a state and not for a
  // stored value.
  if (checkAttributeProperty(item, ATTRPROP_DEFAULTFIELD)) {
    *value = getDefaultFieldValue(attribute);
    return QUIL_OK;
  }
  if (checkAttributeProperty(item, ATTRPROP_COMPLETEATTRIBUTE)) {
    *value = TRUE_WORD;
    return QUIL_OK;
  }
  return getAttributeDataValue(item, value);
}

// True when the first policy identifier found equals the placeholder OID. The length is compared
// before the bytes, so memcmp never runs past a shorter value. An object with no policies gives
// FALSE_WORD and still returns QUIL_OK.
int32_t getPlaceholder(const CertificateInfo* certInfo, int32_t* value) noexcept {
  const AttributeListItem* item =
      findFirstField(certInfo->attributes, QUIL_ATTR_EXT_CERTIFICATEPOLICIES_POLICYIDENTIFIER);
  *value = boolWord(item != nullptr && item->valueLength == sizeof(kPlaceholderPolicyOid) &&
                    std::memcmp(item->value, kPlaceholderPolicyOid,
                                sizeof(kPlaceholderPolicyOid)) == 0);
  return QUIL_OK;
}

// Reads the status of the current entry, or of the first one when none is selected. The wrong kind
// of object gives an internal error, and an empty list gives not found.
int32_t getEntryStatus(const CertificateInfo* certInfo, int32_t attribute, int32_t* value) noexcept {
  if (attribute == QUIL_ATTR_CERT_REVOCATIONSTATUS) {
    const CertRevInfo* certRev = certRevInfo(certInfo);
    if (certRev == nullptr) return QUIL_ERROR_INTERNAL;
    const RevocationInfo* entry = certRev->currentRevocation.get();
    if (entry == nullptr) entry = certRev->revocations.get();
    if (entry == nullptr) return QUIL_ERROR_NOTFOUND;
    *value = entry->status;
    return QUIL_OK;
  }
  const CertValInfo* certVal = certValInfo(certInfo);
  if (certVal == nullptr) return QUIL_ERROR_INTERNAL;
  const ValidityInfo* entry = certVal->currentValidity.get();
  if (entry == nullptr) entry = certVal->validities.get();
  if (entry == nullptr) return QUIL_ERROR_NOTFOUND;
  *value = entry->extStatus;
  return QUIL_OK;
}

// Asks the owning user object whether this certificate is trusted. A failed check of any sort is
// reported as FALSE_WORD with QUIL_OK, so callers cannot tell "not trusted" from a check that
// could not be made.
int32_t getTrustedImplicit(const CertificateInfo* certInfo, int32_t* value) noexcept {
  int32_t handle = certInfo->objectHandle;
  const int32_t status = krnlSendMessage(certInfo->ownerHandle,
                                         internalMessage(MSG_USER_TRUST_MGMT), &handle,
                                         MSG_TRUSTMGMT_CHECK);
  *value = boolWord(statusOK(status));
  return QUIL_OK;
}

}  // namespace

// Looks up the item for a number and leaves the output null unless it succeeds. Entry-level
// numbers are searched in the selected entry only, without falling back to the first entry as
// getEntryStatus does.
int32_t findAttributeComponent(AttrList* attributePtr, const CertificateInfo* certInfo,
                               int32_t certInfoType) noexcept {
  attributePtr->set(nullptr);
  AttrList list = certInfo->attributes;
  if (isEntryLevelAttribute(certInfoType) && certInfo->type != QUIL_CERTTYPE_REVOCATION_REQUEST) {
    // Emptying the list first means that an object without a selected entry, or without entries at
    // all, ends as not found and is never searched at object level.
    list.set(nullptr);
    if (const CertValInfo* certVal = certValInfo(certInfo); certVal != nullptr) {
      const ValidityInfo* entry = certVal->currentValidity.get();
      if (entry != nullptr) list = entry->attributes;
    } else if (const CertRevInfo* certRev = certRevInfo(certInfo); certRev != nullptr) {
      const RevocationInfo* entry = certRev->currentRevocation.get();
      if (entry != nullptr) {
        list = entry->attributes;
        // When the entry has no plain reason code, the search moves to the extended one, so a
        // reason stored there is still found under the number the caller gave.
        if (certInfoType == QUIL_ATTR_EXT_REASONCODE &&
            findAttributeFieldEx(list, certInfoType).get() == nullptr) {
          certInfoType = QUIL_ATTR_EXT_EXTENDEDREASONCODE;
        }
      }
    }
    if (list.get() == nullptr) return QUIL_ERROR_NOTFOUND;
  }
  const AttrList item = findAttributeFieldEx(list, certInfoType);
  if (item.get() == nullptr) return QUIL_ERROR_NOTFOUND;
  *attributePtr = item;
  return QUIL_OK;
}

// Central read function for numeric components. The ranges of GeneralName and attribute numbers
// are handled first by helpers; what is left goes through the switch, which reads a field or calls
// a helper. The output is zeroed at the start, but a nonzero value does not by itself mean
// success, so the status has to be checked.
int32_t getCertComponent(CertificateInfo* certInfo, int32_t certInfoType, int32_t* value) noexcept {
  if (value == nullptr) return QUIL_ERROR_INTERNAL;
  *value = 0;
  // Accepts 1 to 7005 and 8001 to 8073, the same ranges as deleteCertComponent: 7005 passes, while
  // 7006 is refused.
  if (certInfoType < 1 || (certInfoType > 7005 && certInfoType < 8001) || certInfoType > 8073) {
    return QUIL_ERROR_INTERNAL;
  }
  if (isGeneralNameSelectionComponent(certInfoType) ||
      (certInfoType >= QUIL_ATTR_DN_OTHERNAME_TYPEID && certInfoType <= QUIL_ATTR_DN_REGISTEREDID)) {
    return getGeneralNamePresence(certInfo, certInfoType, value);
  }
  if (isAttributeFieldNumber(certInfoType)) return getAttributeValue(certInfo, certInfoType, value);
  const CertCertInfo* certCert = certCertInfo(certInfo);
  switch (certInfoType) {
    case QUIL_ATTR_GEN_CURRENT_GROUP:
    case QUIL_ATTR_GEN_CURRENT:
    case QUIL_ATTR_GEN_CURRENT_INSTANCE:
      return getCursorComponent(certInfo, certInfoType, value);
    case QUIL_ATTR_CERT_SELFSIGNED:
      *value = boolWord(certHasFlag(certInfo, CERTFLAG_SELF_SIGNED));
      return QUIL_OK;
    // An object counts as immutable once it has an encoded form, since changing its fields would
    // no longer match those bytes.
    case QUIL_ATTR_CERT_IMMUTABLE:
      *value = boolWord(certInfo->encodedObject != nullptr);
      return QUIL_OK;
    case QUIL_ATTR_CERT_PLACEHOLDER:
      return getPlaceholder(certInfo, value);
    case QUIL_ATTR_CERT_CERTTYPE:
      *value = certInfo->type;
      return QUIL_OK;
    case QUIL_ATTR_CERT_TRUSTED_USAGE:
      if (certCert == nullptr) return QUIL_ERROR_INTERNAL;
      // A trusted usage of -1 means that none was set, which is reported as not found and not as a
      // value.
      if (certCert->trustedUsage == -1) return QUIL_ERROR_NOTFOUND;
      *value = certCert->trustedUsage;
      return QUIL_OK;
    case QUIL_ATTR_CERT_TRUSTED_IMPLICIT:
      return getTrustedImplicit(certInfo, value);
    case QUIL_ATTR_CERT_OCSP_SIGNERCERTS: {
      const CertRevInfo* certRev = certRevInfo(certInfo);
      if (certRev == nullptr) return QUIL_ERROR_INTERNAL;
      *value = certRev->signerCertsIncluded;
      return QUIL_OK;
    }
    case QUIL_ATTR_CERT_VERSION:
      *value = certInfo->version;
      return QUIL_OK;
    case QUIL_ATTR_CERT_ISSUERNAME:
    // For names the value only tells whether the DN exists. A missing one gives FALSE_WORD along
    // with the not-found status.
    case QUIL_ATTR_CERT_SUBJECTNAME: {
      const DnList* name = (certInfoType == QUIL_ATTR_CERT_ISSUERNAME) ? &certInfo->issuerDn
                                                                       : &certInfo->subjectDn;
      *value = boolWord(name->get() != nullptr);
      return (name->get() != nullptr) ? QUIL_OK : QUIL_ERROR_NOTFOUND;
    }
    case QUIL_ATTR_CERT_REVOCATIONSTATUS:
    case QUIL_ATTR_CERT_CERTSTATUS:
      return getEntryStatus(certInfo, certInfoType, value);
    case QUIL_ATTR_CERT_PKIUSER_RA: {
      const CertPkiUserInfo* pkiUser = certPkiUserInfo(certInfo);
      if (pkiUser == nullptr) return QUIL_ERROR_INTERNAL;
      *value = pkiUser->isRa;
      return QUIL_OK;
    }
    case QUIL_IATTR_CERT_KEYALGO:
      *value = certInfo->keyAlgorithm;
      return QUIL_OK;
    case QUIL_IATTR_CERT_HASHALGO:
      if (certCert == nullptr) return QUIL_ERROR_INTERNAL;
      *value = certCert->hashAlgorithm;
      return QUIL_OK;
    case QUIL_IATTR_REQFROMRA: {
      const CertRequestInfo* certReq = certRequestInfo(certInfo);
      if (certReq == nullptr) return QUIL_ERROR_INTERNAL;
      *value = certReq->requestFromRa;
      return QUIL_OK;
    }
    // Here the value is the handle of a newly created object, not a property of this one, and it
    // becomes -1 if the copy fails.
    case QUIL_IATTR_CERTCOPY:
    case QUIL_IATTR_CERTCOPY_DATAONLY:
      return getCertCopy(certInfo, value, certInfoType == QUIL_IATTR_CERTCOPY_DATAONLY);
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

}  // namespace qv
