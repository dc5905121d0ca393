// The certificate cursor (chain position, CRL, OCSP and RTCS entries) and the attribute cursor
// with its three levels: attribute, field and instance.
#include "certificates/attributes.h"
#include "certificates/cert_select_internal.h"
#include "certificates/components.h"
#include "certificates/dn.h"
#include "certificates/entries.h"

namespace qv {

namespace {

// Moves a certificate object's two cursors. setCertificateCursor picks the chain position or the
// current list entry by object type, while setAttributeCursor works on the attribute list and on
// the name selection kept beside it. The value given to the latter is either a move code or the
// number of something to select, and this range test tells them apart; it relies on the codes
// running downward from QUIL_CURSOR_FIRST to QUIL_CURSOR_LAST. The move helpers work out the new
// position first and store it only if it exists, so running off an end leaves the cursor where it
// was.
bool isCursorMove(int32_t value) noexcept {
  return value <= QUIL_CURSOR_FIRST && value >= QUIL_CURSOR_LAST;
}

// Positions run from -1, the leaf, to chainEnd - 1. With chainEnd 2, moving next goes from -1 to 0
// to 1 and then gives QUIL_ERROR_NOTFOUND.
int32_t moveChainCursor(CertCertInfo* certCert, int32_t move) noexcept {
  switch (move) {
    case QUIL_CURSOR_FIRST:
      certCert->chainPos = -1;
      return QUIL_OK;
    case QUIL_CURSOR_PREVIOUS:
      if (certCert->chainPos <= -1) return QUIL_ERROR_NOTFOUND;
      certCert->chainPos--;
      return QUIL_OK;
    case QUIL_CURSOR_NEXT:
      if (certCert->chainPos >= certCert->chainEnd - 1) return QUIL_ERROR_NOTFOUND;
      certCert->chainPos++;
      return QUIL_OK;
    default:
      // With no certificates above the leaf, chainEnd is 0 and this gives -1, so the last
      // certificate is the leaf.
      certCert->chainPos = certCert->chainEnd - 1;
      return QUIL_OK;
  }
}

// Entries of CRLs, OCSP and RTCS messages: doubly linked, with a current one.
template <typename Entry>
int32_t moveEntryCursor(CheckedPtr<Entry*> head, CheckedPtr<Entry*>* current, int32_t move,
                        bool canGoBack) noexcept {
  // Only the move to the first entry works without a current one; the other moves start from it
  // and give QUIL_ERROR_NOTFOUND when it is null.
  Entry* entry = current->get();
  switch (move) {
    case QUIL_CURSOR_FIRST:
      if (head.get() == nullptr) return QUIL_ERROR_NOTFOUND;
      current->set(head.get());
      return QUIL_OK;
    case QUIL_CURSOR_PREVIOUS:
      if (!canGoBack || entry == nullptr || entry == head.get() || entry->prev.get() == nullptr) {
        return QUIL_ERROR_NOTFOUND;
      }
      current->set(entry->prev.get());
      return QUIL_OK;
    case QUIL_CURSOR_NEXT:
      if (entry == nullptr || entry->next.get() == nullptr) return QUIL_ERROR_NOTFOUND;
      current->set(entry->next.get());
      return QUIL_OK;
    default:
      if (entry == nullptr) return QUIL_ERROR_NOTFOUND;
      for (int32_t count = 0; entry->next.get() != nullptr; count++) {
        // The limit stops the walk on a list that loops back on itself. The current entry is set
        // after the loop, so this error leaves it unchanged.
        if (count >= FAILSAFE_ITERATIONS_MED) return QUIL_ERROR_INTERNAL;
        entry = entry->next.get();
      }
      current->set(entry);
      return QUIL_OK;
  }
}

// Instances of the selected DN component type in the selected name.
int32_t countComponentInstances(const DnList* dnList, int32_t type, int32_t* count) noexcept {
  *count = 0;
  const DnComponent* component = dnList->get();
  for (int32_t steps = 0; component != nullptr; steps++) {
    if (steps >= FAILSAFE_ITERATIONS_MED) return QUIL_ERROR_INTERNAL;
    // The count rises only for a matching type, and too many matches are treated as a damaged
    // list. On an error the count is partial and must not be used.
    if (component->type == type && ++*count > FAILSAFE_ITERATIONS_SMALL) {
      return QUIL_ERROR_INTERNAL;
    }
    component = component->next.get();
  }
  return QUIL_OK;
}

int32_t moveComponentInstance(CertificateInfo* certInfo, int32_t move) noexcept {
  SelectionInfo* selection = &certInfo->selection;
  int32_t count = 0;
  // Counted afresh for each move, so the limits fit the name as it is now. Instances are numbered
  // from 0: with a count of 3 the last is 2, and moving next from there fails.
  const int32_t status = countComponentInstances(selection->dnList, selection->dnComponent, &count);
  if (statusError(status)) return status;
  int32_t instance = selection->dnComponentInstance;
  switch (move) {
    case QUIL_CURSOR_FIRST:
      instance = 0;
      break;
    case QUIL_CURSOR_PREVIOUS:
      if (instance <= 0) return QUIL_ERROR_NOTFOUND;
      instance--;
      break;
    case QUIL_CURSOR_NEXT:
      if (instance + 1 >= count) return QUIL_ERROR_NOTFOUND;
      instance++;
      break;
    default:
      if (count < 1) return QUIL_ERROR_NOTFOUND;
      instance = count - 1;
      break;
  }
  selection->dnComponentInstance = instance;
  return QUIL_OK;
}

int32_t moveAttributeCursor(CertificateInfo* certInfo, int32_t level, int32_t move) noexcept {
  // This is a working copy; the object's own cursor changes only once the move has found a target.
  AttrList cursor = certInfo->attributeCursor;
  if (move == QUIL_CURSOR_FIRST || move == QUIL_CURSOR_LAST) {
    if (certInfo->attributes.get() == nullptr) return QUIL_ERROR_NOTFOUND;
    // A move between whole attributes starts at the head of the list. At the finer levels an
    // existing cursor is kept as the start, because first and last are then relative to where it
    // stands.
    if (level == QUIL_ATTR_GEN_CURRENT_GROUP || cursor.get() == nullptr) {
      cursor = certInfo->attributes;
    }
  } else if (cursor.get() == nullptr) {
    return QUIL_ERROR_NOTINITED;
  }
  const AttrList moved = certMoveAttributeCursor(cursor, level, move);
  if (moved.get() == nullptr) return QUIL_ERROR_NOTFOUND;
  certInfo->attributeCursor.set(moved.get());
  // Must follow the store above, as the selection is brought into line with the new cursor
  // position.
  return syncSelection(certInfo);
}

// The first item of the attribute that holds a field (or is the attribute).
AttributeListItem* findAttributeOfField(AttrList list, int32_t number) noexcept {
  // Two passes are needed because the number may belong to a field in the middle of an attribute.
  // If items carry attribute and field numbers 10/11, 10/12 and 20/21, looking for 12 finds
  // attribute 10 at the second item, and the second pass returns the first.
  AttributeListItem* item = list.get();
  int32_t attributeId = 0;
  for (int32_t count = 0; item != nullptr && count < FAILSAFE_ITERATIONS_LARGE; count++) {
    if (item->fieldId == number || item->attributeId == number) {
      attributeId = item->attributeId;
      break;
    }
    item = item->next.get();
  }
  // Zero serves as the mark for nothing found, so it cannot be used as an attribute's number.
  if (attributeId == 0) return nullptr;
  item = list.get();
  for (int32_t count = 0; item != nullptr && count < FAILSAFE_ITERATIONS_LARGE; count++) {
    if (item->attributeId == attributeId) return item;
    item = item->next.get();
  }
  return nullptr;
}

int32_t selectByNumber(CertificateInfo* certInfo, int32_t level, int32_t value) noexcept {
  if (isAttributeFieldNumber(value)) {
    // Selecting a whole attribute needs it to be present already, whereas the finer levels pass
    // the number on to the selection code.
    if (level == QUIL_ATTR_GEN_CURRENT_GROUP) {
      AttributeListItem* first = findAttributeOfField(certInfo->attributes, value);
      if (first == nullptr) return QUIL_ERROR_NOTFOUND;
      certInfo->attributeCursor.set(first);
      return syncSelection(certInfo);
    }
    if (!isGeneralNameSelectionComponent(value)) return moveCursorToField(certInfo, value);
    const int32_t status = selectGeneralName(certInfo, value, SELECT_GIVEN);
    // Only a complaint about the value is renamed, to one about the first numeric argument; other
    // statuses pass through as they are.
    return (status == QUIL_ARGERROR_VALUE) ? QUIL_ARGERROR_NUM1 : status;
  }
  if (level == QUIL_ATTR_GEN_CURRENT &&
      (value == QUIL_ATTR_CERT_SUBJECTNAME || value == QUIL_ATTR_CERT_ISSUERNAME)) {
    return selectDN(certInfo, value, SELECT_GIVEN);
  }
  if (level == QUIL_ATTR_GEN_CURRENT_INSTANCE && value >= QUIL_ATTR_DN_OTHERNAME_TYPEID &&
      value <= QUIL_ATTR_DN_REGISTEREDID) {
    const int32_t status = selectGeneralNameComponent(certInfo, value);
    return (status == QUIL_ARGERROR_VALUE) ? QUIL_ARGERROR_NUM1 : status;
  }
  if (level == QUIL_ATTR_GEN_CURRENT_INSTANCE && value >= QUIL_ATTR_DN_COUNTRYNAME &&
      value <= QUIL_ATTR_DN_COMMONNAME) {
    // A name must already be selected and present before one of its components can be chosen.
    const int32_t status = selectDN(certInfo, 0, MUST_BE_PRESENT);
    if (statusError(status)) return status;
    certInfo->selection.dnComponent = value;
    // Without this reset an index left from another component type would carry over, such as 1
    // from a second organisational unit being applied to a country name.
    certInfo->selection.dnComponentInstance = 0;
    return QUIL_OK;
  }
  return QUIL_ERROR_INTERNAL;
}

}  // namespace

int32_t setCertificateCursor(CertificateInfo* certInfo, int32_t cursorMove) noexcept {
  if (!isCursorMove(cursorMove)) return QUIL_ERROR_INTERNAL;
  switch (certInfo->type) {
    case QUIL_CERTTYPE_CERTIFICATE:
    case QUIL_CERTTYPE_ATTRIBUTE_CERT: {
      const CertCertInfo* certCert = certCertInfo(certInfo);
      // A lone certificate has nothing above it, so first and last succeed without moving
      // anything, and previous and next find nothing.
      if (certCert == nullptr || certCert->chainEnd != 0) return QUIL_ERROR_INTERNAL;
      return (cursorMove == QUIL_CURSOR_FIRST || cursorMove == QUIL_CURSOR_LAST)
                 ? QUIL_OK
                 : QUIL_ERROR_NOTFOUND;
    }
    case QUIL_CERTTYPE_CERTCHAIN: {
      CertCertInfo* certCert = certCertInfo(certInfo);
      // The range is checked first because the chain moves derive positions from chainEnd.
      if (certCert == nullptr || certCert->chainEnd < 0 || certCert->chainEnd > MAX_CHAIN_ENTRIES) {
        return QUIL_ERROR_INTERNAL;
      }
      return moveChainCursor(certCert, cursorMove);
    }
    case QUIL_CERTTYPE_CRL:
    case QUIL_CERTTYPE_OCSP_REQUEST:
    case QUIL_CERTTYPE_OCSP_RESPONSE: {
      CertRevInfo* certRev = certRevInfo(certInfo);
      if (certRev == nullptr) return QUIL_ERROR_INTERNAL;
      // The false refuses backward moves for these entries; the RTCS case below allows them.
      return moveEntryCursor(certRev->revocations, &certRev->currentRevocation, cursorMove, false);
    }
    case QUIL_CERTTYPE_RTCS_REQUEST:
    case QUIL_CERTTYPE_RTCS_RESPONSE: {
      CertValInfo* certVal = certValInfo(certInfo);
      if (certVal == nullptr) return QUIL_ERROR_INTERNAL;
      return moveEntryCursor(certVal->validities, &certVal->currentValidity, cursorMove, true);
    }
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

int32_t setAttributeCursor(CertificateInfo* certInfo, int32_t certInfoType, int32_t value) noexcept {
  if (certInfoType < QUIL_ATTR_GEN_CURRENT_GROUP || certInfoType > QUIL_ATTR_GEN_CURRENT_INSTANCE ||
      !sanityCheckSelectionInfo(certInfo)) {
    return QUIL_ERROR_INTERNAL;
  }
  int32_t status = QUIL_OK;
  if (!isCursorMove(value)) {
    status = selectByNumber(certInfo, certInfoType, value);
  } else if (certInfoType != QUIL_ATTR_GEN_CURRENT_GROUP && certInfo->selection.generalName != 0) {
    status = QUIL_ERROR_NOTFOUND;
  } else if (certInfoType == QUIL_ATTR_GEN_CURRENT_INSTANCE &&
             certInfo->attributeCursor.get() == nullptr && certInfo->selection.dnList != nullptr &&
             certInfo->selection.dnComponent != 0) {
    status = moveComponentInstance(certInfo, value);
  } else {
    status = moveAttributeCursor(certInfo, certInfoType, value);
  }
  // Runs after failed steps too, so an inconsistent selection is reported in place of the step's
  // own status.
  if (!sanityCheckSelectionInfo(certInfo)) return QUIL_ERROR_INTERNAL;
  return status;
}

}  // namespace qv
