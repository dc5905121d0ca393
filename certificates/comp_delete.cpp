// Deleting components (MSG_DELETE_ATTRIBUTE). Every list deletion hands over the attribute cursor
// and the name selection, so neither is left pointing into freed items.
#include "certificates/attributes.h"
#include "certificates/components.h"
#include "certificates/components_internal.h"
#include "certificates/dn.h"

namespace qv {

namespace {

// Removes one component from a certificate object, with deleteCertComponent choosing the route by
// component number. Cursor, GeneralName and extension numbers end in the attribute-list deletion
// functions, DN numbers edit the selected name, and the remaining numbers reset a plain field,
// flag or time. Routes that need a selection set it first and then delete what the cursor points
// to. A component that is absent generally gives QUIL_ERROR_NOTFOUND, while a locked extension
// gives QUIL_ERROR_PERMISSION.
[[nodiscard]] int32_t deleteCursorItem(CertificateInfo* certInfo, int32_t attribute) noexcept {
  const AttrList cursor = certInfo->attributeCursor;
  if (cursor.get() == nullptr) return QUIL_ERROR_NOTFOUND;
  if (attribute == QUIL_ATTR_GEN_CURRENT_GROUP) {
    return deleteAttribute(&certInfo->attributes, &certInfo->attributeCursor, cursor,
                           &certInfo->selection);
  }
  return deleteAttributeField(&certInfo->attributes, &certInfo->attributeCursor, cursor,
                              &certInfo->selection);
}

// Any value below MIN_TIME_VALUE counts as unset. A null pointer is accepted because
// getEntryTimePtr returns one for objects that have no such time, and both cases report not found.
[[nodiscard]] int32_t clearTime(int64_t* timePtr) noexcept {
  if (timePtr == nullptr || *timePtr < MIN_TIME_VALUE) return QUIL_ERROR_NOTFOUND;
  *timePtr = 0;
  return QUIL_OK;
}

// Deletes a whole GeneralName, including the fields that make it up. The selection is moved to the
// name first, and the second select call requires that it exists, so the cursor then marks the
// item to delete. The caller's earlier selection is not brought back.
[[nodiscard]] int32_t deleteGeneralNameSelection(CertificateInfo* certInfo,
                                                 int32_t attribute) noexcept {
  int32_t status = selectGeneralName(certInfo, attribute, SELECT_GIVEN);
  if (statusOK(status)) status = selectGeneralName(certInfo, 0, MUST_BE_PRESENT);
  if (statusError(status)) return status;
  return deleteCompositeAttributeField(&certInfo->attributes, &certInfo->attributeCursor,
                                       certInfo->attributeCursor, &certInfo->selection);
}

// Deletes a single field inside the selected GeneralName. Finding the field moves the selection,
// so the item is noted, the caller's selection is restored, and only then is the item deleted.
[[nodiscard]] int32_t deleteGeneralNameField(CertificateInfo* certInfo, int32_t attribute) noexcept {
  const SelectionSnapshot snapshot = saveSelection(certInfo);
  // The chain position is not part of the snapshot, so it is carried separately.
  const int32_t chainPos = (certCertInfo(certInfo) != nullptr) ? certCertInfo(certInfo)->chainPos
                                                               : 0;
  const int32_t status = selectGeneralNameComponent(certInfo, attribute);
  if (statusError(status)) return status;
  const AttrList item = certInfo->attributeCursor;
  // Restoring has to come before the deletion: the deletion gets the live cursor and selection to
  // adjust, and a snapshot put back afterwards could point into the freed item.
  restoreSelection(certInfo, snapshot);
  if (CertCertInfo* certPart = certCertInfo(certInfo); certPart != nullptr) {
    certPart->chainPos = chainPos;
  }
  if (item.get() == nullptr) return QUIL_ERROR_NOTFOUND;
  return deleteAttributeField(&certInfo->attributes, &certInfo->attributeCursor, item,
                              &certInfo->selection);
}

// The item for an entry-level number in the current entry's list; a missing reasonCode is
// looked for as the extended one, which is where reasons above the standard ones go.
[[nodiscard]] AttrList findEntryItem(AttrList list, int32_t attribute) noexcept {
  AttrList item = findAttributeFieldEx(list, attribute);
  if (item.get() == nullptr && attribute == QUIL_ATTR_EXT_REASONCODE) {
    item = findAttributeFieldEx(list, QUIL_ATTR_EXT_EXTENDEDREASONCODE);
  }
  return item;
}

// Finds the item in either the current entry's list or the object's own list, then deletes the
// single field or, when the number names a complete attribute, the attribute as a whole.
[[nodiscard]] int32_t deleteExtension(CertificateInfo* certInfo, int32_t attribute) noexcept {
  AttrList* list = &certInfo->attributes;
  AttrList item;
  item.set(nullptr);
  if (isEntryLevelAttribute(attribute) &&
      (isCertRevType(certInfo->type) || isCertValType(certInfo->type))) {
    list = getEntryAttributeListHead(certInfo);
    // No current entry is selected. Unlike reading a revocation date, this does not fall back to
    // the first entry.
    if (list == nullptr) return QUIL_ERROR_INTERNAL;
    item = findEntryItem(*list, attribute);
  } else {
    const int32_t status = findAttributeComponent(&item, certInfo, attribute);
    if (status == QUIL_ERROR_NOTAVAIL) return status;
    if (statusError(status)) return QUIL_ERROR_NOTFOUND;
  }
  if (item.get() == nullptr) return QUIL_ERROR_NOTFOUND;
  // A field that merely holds its default value reports success and leaves the list unchanged.
  if (checkAttributeProperty(item, ATTRPROP_DEFAULTFIELD)) return QUIL_OK;
  // The cursor deletions of entries act on the object's own list only.
  AttrList* cursor = (list == &certInfo->attributes) ? &certInfo->attributeCursor : nullptr;
  AttrList noCursor;
  noCursor.set(nullptr);
  if (cursor == nullptr) cursor = &noCursor;
  if (checkAttributeProperty(item, ATTRPROP_COMPLETEATTRIBUTE)) {
    // The lock is checked on the attribute's first real item, since the item found above only
    // signals that the complete attribute was asked for.
    const AttrList first = findAttribute(*list, attribute, false);
    if (first.get() != nullptr && checkAttributeProperty(first, ATTRPROP_LOCKED)) {
      return QUIL_ERROR_PERMISSION;
    }
    return deleteWholeAttribute(list, cursor, attribute, &certInfo->selection);
  }
  if (checkAttributeProperty(item, ATTRPROP_LOCKED)) return QUIL_ERROR_PERMISSION;
  return deleteAttributeField(list, cursor, item, &certInfo->selection);
}

}  // namespace

// Tries the single-item deletion first and uses its QUIL_ERROR_INTERNAL result as the signal to
// try the other way. If no first item is found either, that original status is returned.
int32_t deleteWholeAttribute(AttrList* list, AttrList* cursor, int32_t attributeId,
                             SelectionInfo* selection) noexcept {
  const int32_t status = deleteCompleteAttribute(list, cursor, attributeId, selection);
  if (status != QUIL_ERROR_INTERNAL) return status;
  // An attribute spread over several items goes item by item, from its first one.
  const AttrList first = findAttribute(*list, attributeId, false);
  if (first.get() == nullptr) return status;
  return deleteAttribute(list, cursor, first, selection);
}

// Copies the selection and the cursor by value. The snapshot holds pointers into the attribute
// list, so it is valid only while those items exist.
SelectionSnapshot saveSelection(const CertificateInfo* certInfo) noexcept {
  return SelectionSnapshot{certInfo->selection, certInfo->attributeCursor};
}

// Puts both parts back together, as a cursor from one moment and a selection from another would
// not describe the same place.
void restoreSelection(CertificateInfo* certInfo, const SelectionSnapshot& snapshot) noexcept {
  certInfo->selection = snapshot.selection;
  certInfo->attributeCursor = snapshot.cursor;
}

int32_t deleteCertComponent(CertificateInfo* certInfo, int32_t certInfoType) noexcept {
  if (certInfo == nullptr) return QUIL_ERROR_INTERNAL;
  // Numbers from 7006 to 8000 lie between the two accepted ranges and are refused, as are 0,
  // negatives and anything above 8073.
  if (!((certInfoType >= 1 && certInfoType <= 7005) ||
        (certInfoType >= 8001 && certInfoType <= 8073))) {
    return QUIL_ERROR_INTERNAL;
  }
  if (isGeneralNameSelectionComponent(certInfoType)) {
    return deleteGeneralNameSelection(certInfo, certInfoType);
  }
  if (isCursorAttribute(certInfoType) || certInfoType == QUIL_ATTR_CERT_CERTCURSOR) {
    return deleteCursorItem(certInfo, certInfoType);
  }
  if (isDnComponent(certInfoType)) {
    // The selected DN must already exist; deleting a component does not create an empty name
    // first.
    const int32_t status = selectDN(certInfo, 0, MUST_BE_PRESENT);
    if (statusError(status)) return status;
    if (certInfo->selection.dnList == nullptr) return QUIL_ERROR_NOTFOUND;
    return deleteDNComponent(certInfo->selection.dnList, certInfoType, nullptr, 0);
  }
  if (isGeneralNameSubfield(certInfoType)) return deleteGeneralNameField(certInfo, certInfoType);
  if (isExtensionOrCmsAttribute(certInfoType)) return deleteExtension(certInfo, certInfoType);

  CertCertInfo* certPart = certCertInfo(certInfo);
  switch (certInfoType) {
    case QUIL_ATTR_CERT_SELFSIGNED:
      if (!certHasFlag(certInfo, CERTFLAG_SELF_SIGNED)) return QUIL_ERROR_NOTFOUND;
      certClearFlag(certInfo, CERTFLAG_SELF_SIGNED);
      return QUIL_OK;
    case QUIL_ATTR_CERT_TRUSTED_USAGE:
      if (certPart == nullptr || certPart->trustedUsage == -1) return QUIL_ERROR_NOTFOUND;
      certPart->trustedUsage = -1;
      return QUIL_OK;
    case QUIL_ATTR_CERT_TRUSTED_IMPLICIT: {
      // Implicit trust is kept by the owning user object, so the request goes to ownerHandle with
      // this object's handle as data.
      int32_t object = certInfo->objectHandle;
      return krnlSendMessage(certInfo->ownerHandle, internalMessage(MSG_USER_TRUST_MGMT), &object,
                             MSG_TRUSTMGMT_DELETE);
    }
    case QUIL_ATTR_CERT_VALIDFROM:
    case QUIL_ATTR_CERT_THISUPDATE:
      return clearTime(&certInfo->validFrom);
    case QUIL_ATTR_CERT_VALIDTO:
    case QUIL_ATTR_CERT_NEXTUPDATE:
      return clearTime(&certInfo->validTo);
    case QUIL_ATTR_CERT_SUBJECTNAME:
      // The selection is dropped before the name is freed, so that no later DN operation works
      // through a stale component.
      if (certInfo->selection.dnList == &certInfo->subjectDn) {
        certInfo->selection.dnList = nullptr;
        certInfo->selection.dnComponent = 0;
        certInfo->selection.dnComponentInstance = 0;
      }
      if (certInfo->subjectDn.get() == nullptr) return QUIL_ERROR_NOTFOUND;
      deleteDN(&certInfo->subjectDn);
      return QUIL_OK;
    case QUIL_ATTR_CERT_REVOCATIONDATE: {
      bool isDefault = false;
      // Without any entries, revocation objects hand back their default revocation time, so that
      // is what gets cleared.
      return clearTime(getEntryTimePtr(certInfo, &isDefault));
    }
    case QUIL_ATTR_CERT_PKIUSER_RA: {
      CertPkiUserInfo* pkiUser = certPkiUserInfo(certInfo);
      if (pkiUser == nullptr || pkiUser->isRa != TRUE_WORD) return QUIL_ERROR_NOTFOUND;
      pkiUser->isRa = FALSE_WORD;
      return QUIL_OK;
    }
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

}  // namespace qv
