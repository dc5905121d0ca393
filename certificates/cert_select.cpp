// The DN and GeneralName selection of a certificate object: which name DN components address,
// which GeneralName GeneralName fields go into, and the checks that keep the two consistent.
#include <initializer_list>

#include "certificates/attributes.h"
#include "certificates/cert_select_internal.h"
#include "certificates/components.h"

namespace qv {

namespace {

// Extension and CMS fields whose value is a GeneralName.
constexpr int32_t kGeneralNameFields[] = {
    QUIL_ATTR_EXT_AUTHORITYINFOACCESS_RTCS,
    QUIL_ATTR_EXT_AUTHORITYINFOACCESS_OCSP,
    QUIL_ATTR_EXT_AUTHORITYINFOACCESS_CAISSUERS,
    QUIL_ATTR_EXT_AUTHORITYINFOACCESS_HTTPCERTS,
    QUIL_ATTR_EXT_AUTHORITYINFOACCESS_HTTPCRLS,
    QUIL_ATTR_EXT_RESERVED2216,
    QUIL_ATTR_EXT_SUBJECTINFOACCESS_TIMESTAMPING,
    QUIL_ATTR_EXT_SUBJECTINFOACCESS_CAREPOSITORY,
    QUIL_ATTR_EXT_SUBJECTINFOACCESS_SIGNEDOBJECTREPOSITORY,
    QUIL_ATTR_EXT_SUBJECTINFOACCESS_RPKIMANIFEST,
    QUIL_ATTR_EXT_SUBJECTINFOACCESS_SIGNEDOBJECT,
    QUIL_ATTR_EXT_RESERVED2241,
    QUIL_ATTR_EXT_RESERVED2243,
    QUIL_ATTR_EXT_SUBJECTALTNAME,
    QUIL_ATTR_EXT_ISSUERALTNAME,
    QUIL_ATTR_EXT_ISSUINGDISTRIBUTIONPOINT_FULLNAME,
    QUIL_ATTR_EXT_CERTIFICATEISSUER,
    QUIL_ATTR_EXT_NAMECONSTRAINTS_PERMITTEDSUBTREES,
    QUIL_ATTR_EXT_NAMECONSTRAINTS_EXCLUDEDSUBTREES,
    QUIL_ATTR_EXT_CRLDISTRIBUTIONPOINTS_FULLNAME,
    QUIL_ATTR_EXT_CRLDISTRIBUTIONPOINTS_CRLISSUER,
    QUIL_ATTR_EXT_AUTHORITYKEYIDENTIFIER_CERTISSUER,
    QUIL_ATTR_EXT_RESERVED2332,
    QUIL_ATTR_EXT_RESERVED2334,
    QUIL_ATTR_EXT_RESERVED2338,
    QUIL_ATTR_EXT_RESERVED2342,
    QUIL_ATTR_EXT_RESERVED2347,
    QUIL_ATTR_EXT_RESERVED2354,
    QUIL_ATTR_CMS_RESERVED2530,
    QUIL_ATTR_CMS_RESERVED2541,
    QUIL_ATTR_CMS_RESERVED2542,
};

// The flags in SelectionInfo are stored as integer words, so a damaged one can hold a third value;
// sanityCheckSelectionInfo uses this to refuse anything but the two.
bool isBoolWord(int32_t value) noexcept { return value == TRUE_WORD || value == FALSE_WORD; }

}  // namespace

// Both ranges are inclusive, and the gap between them is refused: 2385 and 2500 pass, 2386 and
// 2499 do not.
bool isAttributeFieldNumber(int32_t number) noexcept {
  return (number >= 2200 && number <= 2385) || (number >= 2500 && number <= 2584);
}

// The walk stops after FAILSAFE_ITERATIONS_LARGE items, so a list linked into a loop still ends.
// Reaching that limit gives nullptr, which callers cannot tell from an absent field.
AttributeListItem* findFirstField(AttrList list, int32_t fieldId) noexcept {
  AttributeListItem* item = list.get();
  for (int32_t count = 0; item != nullptr && count < FAILSAFE_ITERATIONS_LARGE; count++) {
    if (item->fieldId == fieldId) return item;
    item = item->next.get();
  }
  return nullptr;
}

// Leaves generalName and updateCursor as they are. selectGeneralName depends on this: it clears
// the DN while its pending GeneralName has to survive.
void clearNameSelection(SelectionInfo* selection) noexcept {
  selection->dnList = nullptr;
  selection->dnComponent = 0;
  selection->dnComponentInstance = 0;
  selection->dnInAttribute = FALSE_WORD;
}

// The copied selection may hold a dnList that points into an attribute item, and the cursor points
// at one too. The reads between save and restore must therefore not delete items from the list. An
// object without a certificate part gets -1 as its chain position.
void saveSelectionState(const CertificateInfo* certInfo, SavedSelection* saved) noexcept {
  const CertCertInfo* certCert = certCertInfo(certInfo);
  saved->chainPos = (certCert != nullptr) ? certCert->chainPos : -1;
  saved->selection = certInfo->selection;
  saved->cursor = certInfo->attributeCursor;
}

void restoreSelectionState(CertificateInfo* certInfo, const SavedSelection* saved) noexcept {
  // The chain position goes back only to an object that has a certificate part, so the -1 saved
  // for other objects is not written anywhere.
  if (CertCertInfo* certCert = certCertInfo(certInfo); certCert != nullptr) {
    certCert->chainPos = saved->chainPos;
  }
  certInfo->selection = saved->selection;
  certInfo->attributeCursor = saved->cursor;
}

// The numeric bounds turn away zero, negative and far-off numbers before the table is scanned; the
// table alone decides for the rest. A new field holding a GeneralName has to be added to
// kGeneralNameFields, or the cursor code treats it as an ordinary field.
bool isGeneralNameSelectionComponent(int32_t certInfoType) noexcept {
  if (certInfoType < 1 || (certInfoType > 7005 && certInfoType < 8001) || certInfoType > 8073) {
    return false;
  }
  for (const int32_t field : kGeneralNameFields) {
    if (field == certInfoType) return true;
  }
  return false;
}

// The answer depends on the item under the cursor alone. A GeneralName that is merely pending in
// selection.generalName does not count as selected, and neither does an empty cursor.
bool isGeneralNameSelected(const CertificateInfo* certInfo) noexcept {
  const AttributeListItem* cursor = certInfo->attributeCursor.get();
  return cursor != nullptr && isGeneralNameSelectionComponent(cursor->fieldId);
}

// Checks the invariants that the select functions keep between the pending GeneralName, the cursor
// and the DN. It changes nothing and reports the first rule broken as false.
bool sanityCheckSelectionInfo(const CertificateInfo* certInfo) noexcept {
  const SelectionInfo* selection = &certInfo->selection;
  if (selection->generalName != 0 && !isAttributeFieldNumber(selection->generalName)) return false;
  if (selection->dnComponent != 0 &&
      (selection->dnComponent < QUIL_ATTR_DN_COUNTRYNAME ||
       selection->dnComponent > QUIL_ATTR_DN_COMMONNAME)) {
    return false;
  }
  if (!isBoolWord(selection->dnInAttribute) || !isBoolWord(selection->updateCursor)) return false;
  // Without a component the instance has to be 0; with one it may run from 0 to
  // MAX_INTLENGTH_SHORT.
  if (selection->dnComponent == 0 ? selection->dnComponentInstance != 0
                                  : (selection->dnComponentInstance < 0 ||
                                     selection->dnComponentInstance > MAX_INTLENGTH_SHORT)) {
    return false;
  }
  // A GeneralName is either pending, waiting to be created, or present under the cursor. Both at
  // once would leave two targets for the next field.
  if (selection->generalName != 0 && isGeneralNameSelected(certInfo)) return false;
  if (selection->dnList == nullptr) return selection->dnInAttribute == FALSE_WORD;
  if (!selection->dnList->isValid()) return false;
  // An empty list passes wherever it lives. One with components has to belong to an attribute, or
  // be the subject or issuer name of this very object, which is compared by address and not by
  // content.
  return selection->dnList->get() == nullptr || selection->dnInAttribute == TRUE_WORD ||
         selection->dnList == &certInfo->subjectDn || selection->dnList == &certInfo->issuerDn;
}

int32_t findDnInGeneralName(CertificateInfo* certInfo, bool moveCursor) noexcept {
  // The pending GeneralName is dropped before the search, so it is gone even when no directoryName
  // turns up. Callers that still need the number keep a copy first, as selectDN does.
  certInfo->selection.generalName = 0;
  const AttributeListItem* cursor = certInfo->attributeCursor.get();
  if (cursor == nullptr) return QUIL_ERROR_NOTFOUND;
  // The search starts at the first item of the cursor's field and not at the cursor, so a
  // directoryName listed ahead of the cursor is found as well. It ends at the first item of
  // another field, which relies on the items of one field standing together.
  AttributeListItem* item = findFirstField(certInfo->attributes, cursor->fieldId);
  for (int32_t count = 0; item != nullptr && item->fieldId == cursor->fieldId; count++) {
    if (count >= FAILSAFE_ITERATIONS_MED) return QUIL_ERROR_INTERNAL;
    if (item->subFieldId == QUIL_ATTR_DN_DIRECTORYNAME) {
      // dnList points at the list head inside the item, so components added through the selection
      // land in the attribute itself. The pointer is good only while that item exists.
      certInfo->selection.dnList = &item->dnValue;
      certInfo->selection.dnInAttribute = TRUE_WORD;
      certInfo->selection.dnComponent = 0;
      certInfo->selection.dnComponentInstance = 0;
      if (moveCursor) certInfo->attributeCursor.set(item);
      return QUIL_OK;
    }
    item = item->next.get();
  }
  return QUIL_ERROR_NOTFOUND;
}

int32_t moveCursorToField(CertificateInfo* certInfo, int32_t certInfoType) noexcept {
  AttributeListItem* item = findFirstField(certInfo->attributes, certInfoType);
  // An absent field is reported before anything is written, so cursor and selection stay as they
  // were and selectGeneralName can go on to make the field pending.
  if (item == nullptr) return QUIL_ERROR_NOTFOUND;
  certInfo->selection.updateCursor = FALSE_WORD;
  certInfo->attributeCursor.set(item);
  if (isGeneralNameSelectionComponent(certInfoType)) {
    certInfo->selection.generalName = 0;
    const int32_t status = findDnInGeneralName(certInfo, false);
    // A GeneralName may hold just a URI or an e-mail address, so finding no directoryName in it is
    // no failure of the move. Other errors are passed on.
    if (statusError(status) && status != QUIL_ERROR_NOTFOUND) return status;
  }
  return QUIL_OK;
}

// Brings the DN selection into line with wherever the cursor now stands: the directoryName of the
// GeneralName under it, or no DN at all. The result is QUIL_OK in either case.
int32_t syncSelection(CertificateInfo* certInfo) noexcept {
  certInfo->selection.generalName = 0;
  if (isGeneralNameSelected(certInfo) && statusOK(findDnInGeneralName(certInfo, false))) {
    return QUIL_OK;
  }
  clearNameSelection(&certInfo->selection);
  return QUIL_OK;
}

int32_t selectGeneralName(CertificateInfo* certInfo, int32_t certInfoType, int32_t option) noexcept {
  SelectionInfo* selection = &certInfo->selection;
  if (option == SELECT_GIVEN) {
    if (!isGeneralNameSelectionComponent(certInfoType)) return QUIL_ERROR_INTERNAL;
    if (!checkAttributeAvailable(certInfoType)) return QUIL_ARGERROR_VALUE;
    selection->updateCursor = FALSE_WORD;
    if (statusOK(moveCursorToField(certInfo, certInfoType))) return QUIL_OK;
    // An object that is already encoded cannot gain a field, so here absence is final. Otherwise
    // the choice is remembered in generalName until a field is added.
    if (certInfo->encodedObject != nullptr) return QUIL_ERROR_NOTFOUND;
    // Created by the next GeneralName field added.
    selection->generalName = certInfoType;
    // With the cursor left on another GeneralName, the pending one would break the rule that
    // sanityCheckSelectionInfo enforces.
    certInfo->attributeCursor.set(nullptr);
    return QUIL_OK;
  }
  if ((option != MUST_BE_PRESENT && option != CREATE_IF_ABSENT) || certInfoType != 0) {
    return QUIL_ERROR_INTERNAL;
  }
  selection->updateCursor = FALSE_WORD;
  if (selection->generalName == 0) {
    if (isGeneralNameSelected(certInfo)) return QUIL_OK;
    // With nothing pending and no GeneralName under the cursor, the subject alternative name is
    // the default target.
    selection->generalName = QUIL_ATTR_EXT_SUBJECTALTNAME;
  }
  const int32_t pending = selection->generalName;
  if (statusOK(moveCursorToField(certInfo, pending))) return QUIL_OK;
  if (option == MUST_BE_PRESENT) return QUIL_ERROR_NOTFOUND;
  // The cursor follows the GeneralName once a field creates it.
  clearNameSelection(selection);
  selection->updateCursor = TRUE_WORD;
  return QUIL_OK;
}

// Puts the cursor on one component of the current GeneralName. It never creates one:
// MUST_BE_PRESENT makes an absent GeneralName an error.
int32_t selectGeneralNameComponent(CertificateInfo* certInfo, int32_t certInfoType) noexcept {
  if (certInfoType < QUIL_ATTR_DN_OTHERNAME_TYPEID || certInfoType > QUIL_ATTR_DN_REGISTEREDID) {
    return QUIL_ERROR_INTERNAL;
  }
  int32_t status = selectGeneralName(certInfo, 0, MUST_BE_PRESENT);
  if (statusError(status)) return status;
  if (!isGeneralNameSelected(certInfo)) return QUIL_ERROR_INTERNAL;
  // From the cursor on, then from the GeneralName's start: a field listed before the cursor's
  // item is still in the current GeneralName.
  AttributeListItem* cursor = certInfo->attributeCursor.get();
  const int32_t fieldId = cursor->fieldId;
  // With items A, B and C in the field, the cursor on C and A wanted, the first pass sees only C
  // and the second finds A. Starting at the cursor means that, of two equal components, the one at
  // or after it wins.
  for (AttributeListItem* start : {cursor, findFirstField(certInfo->attributes, fieldId)}) {
    AttributeListItem* item = start;
    for (int32_t count = 0; item != nullptr && item->fieldId == fieldId; count++) {
      if (count >= FAILSAFE_ITERATIONS_MED) return QUIL_ERROR_INTERNAL;
      if (item->subFieldId == certInfoType) {
        certInfo->selection.updateCursor = FALSE_WORD;
        certInfo->attributeCursor.set(item);
        return QUIL_OK;
      }
      item = item->next.get();
    }
  }
  return QUIL_ERROR_NOTFOUND;
}

int32_t selectDN(CertificateInfo* certInfo, int32_t certInfoType, int32_t option) noexcept {
  SelectionInfo* selection = &certInfo->selection;
  if (option == SELECT_GIVEN) {
    if (certInfoType == QUIL_ATTR_CERT_ISSUERNAME) {
      // A self-signed object without an issuer name of its own is its own issuer.
      const bool useSubject =
          certHasFlag(certInfo, CERTFLAG_SELF_SIGNED) && certInfo->issuerDn.get() == nullptr;
      selection->dnList = useSubject ? &certInfo->subjectDn : &certInfo->issuerDn;
    } else if (certInfoType == QUIL_ATTR_CERT_SUBJECTNAME) {
      selection->dnList = &certInfo->subjectDn;
    } else {
      return QUIL_ERROR_INTERNAL;
    }
    selection->dnComponent = 0;
    selection->dnComponentInstance = 0;
    selection->dnInAttribute = FALSE_WORD;
    // Dropping the cursor deselects the GeneralName under it, since the DN now addressed is one of
    // the object's own.
    certInfo->attributeCursor.set(nullptr);
    return QUIL_OK;
  }
  if ((option != MUST_BE_PRESENT && option != CREATE_IF_ABSENT) || certInfoType != 0) {
    return QUIL_ERROR_INTERNAL;
  }
  // A DN already selected is kept only when no GeneralName is pending; a pending one takes
  // precedence and is resolved below.
  if (selection->dnList != nullptr && selection->generalName == 0) return QUIL_OK;
  // Read before selectGeneralName runs, because that call can clear the number or replace it with
  // the default.
  const int32_t pendingAtCall = selection->generalName;
  int32_t status = selectGeneralName(certInfo, 0, option);
  if (statusError(status)) return status;
  int32_t nameNumber = selection->generalName;
  if (isGeneralNameSelected(certInfo)) {
    AttributeListItem* cursor = certInfo->attributeCursor.get();
    if (cursor->subFieldId == QUIL_ATTR_DN_DIRECTORYNAME) {
      selection->dnList = &cursor->dnValue;
      selection->dnInAttribute = TRUE_WORD;
      return QUIL_OK;
    }
    status = findDnInGeneralName(certInfo, true);
    if (status != QUIL_ERROR_NOTFOUND) return status;
    if (option == MUST_BE_PRESENT) return QUIL_ERROR_NOTFOUND;
    // The GeneralName exists but has no directoryName, so the new one joins the same field. With
    // nothing selected and no subject alternative name, the number instead stays the default that
    // selectGeneralName made pending.
    nameNumber = cursor->fieldId;
  }
  if (option == MUST_BE_PRESENT) return QUIL_ERROR_NOTFOUND;
  // The directoryName goes into the GeneralName pending at the call, else the one this call
  // made pending; 0 never reaches the list.
  if (pendingAtCall != 0) nameNumber = pendingAtCall;
  if (!isGeneralNameSelectionComponent(nameNumber)) return QUIL_ERROR_INTERNAL;
  int32_t errorLocus = 0, errorType = 0;
  status = addAttributeField(&certInfo->attributes, nameNumber, QUIL_ATTR_DN_DIRECTORYNAME,
                             QUIL_UNUSED, 0, &errorLocus, &errorType);
  if (statusError(status)) return status;
  // Selecting the field again finds the item just added, points dnList at its still empty name and
  // clears the pending number.
  return selectGeneralName(certInfo, nameNumber, SELECT_GIVEN);
}

}  // namespace qv
