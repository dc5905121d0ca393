// Removing fields, GeneralNames, attributes and whole lists, keeping the cursor and the name
// selection off anything freed.
#include "certificates/attr_list_internal.h"
#include "certificates/dn.h"

namespace qv {

namespace {

// A null listCursor means the caller has no cursor to maintain. One that is passed must hold a
// valid checked pointer, though it may point at no item.
bool listArgumentsValid(const AttrList* attributeList, const AttrList* listCursor) noexcept {
  return attributeList != nullptr && attributeList->isValid() &&
         (listCursor == nullptr || listCursor->isValid());
}

}  // namespace

// Every check comes before the first write, so a refused call leaves the list, cursor and
// selection untouched. After success the item is freed, and any copy of listItem the caller still
// holds must not be used.
int32_t deleteAttributeField(AttrList* attributeList, AttrList* listCursor, AttrList listItem,
                             SelectionInfo* dnSelection) noexcept {
  if (!listArgumentsValid(attributeList, listCursor) || !listItem.isValid()) {
    return QUIL_ERROR_INTERNAL;
  }
  AttributeListItem* item = listItem.get();
  if (item == nullptr || isAttributePlaceholder(item) || !sanityCheckAttributePtr(item)) {
    return QUIL_ERROR_INTERNAL;
  }
  AttributeListItem* previous = item->prev.get();
  AttributeListItem* following = item->next.get();
  // Both neighbours must point back at the item, and an item without a predecessor must be this
  // list's head. Otherwise the relinking below would write through a damaged link or replace the
  // head of the wrong list.
  if ((previous != nullptr && previous->next.get() != item) ||
      (following != nullptr && following->prev.get() != item) ||
      (previous == nullptr && attributeList->get() != item)) {
    return QUIL_ERROR_INTERNAL;
  }

  // The cursor moves while the neighbours are still known: to the next item, else to the previous
  // one, else to null when this was the only item.
  if (listCursor != nullptr && listCursor->get() == item) {
    listCursor->set((following != nullptr) ? following : previous);
  }
  if (previous != nullptr) {
    previous->next.set(following);
  } else {
    attributeList->set(following);
  }
  if (following != nullptr) following->prev.set(previous);
  item->prev.set(nullptr);
  item->next.set(nullptr);

  if (item->fieldType == ATTRFIELD_DN) {
    // A selection of this name would dangle once the name is gone.
    if (dnSelection != nullptr && dnSelection->dnList == &item->dnValue) {
      dnSelection->dnList = nullptr;
      dnSelection->dnInAttribute = 0;
    }
    // The name is released separately because freeAttributeItem only wipes and frees the item's
    // own memory.
    deleteDN(&item->dnValue);
  }
  freeAttributeItem(item);
  return QUIL_OK;
}

// Deletion runs forward from listItem over neighbours with the same attribute and field, without
// rewinding, so the caller passes the first item of the field. A failure partway leaves the items
// before it already gone.
int32_t deleteCompositeAttributeField(AttrList* attributeList, AttrList* listCursor,
                                      AttrList listItem, SelectionInfo* dnSelection) noexcept {
  if (!sanityCheckAttribute(listItem) || listItem.get() == nullptr) return QUIL_ERROR_INTERNAL;
  const AttributeListItem* first = listItem.get();
  const int32_t attributeId = first->attributeId;
  const int32_t fieldId = first->fieldId;
  AttrList current = listItem;
  for (int32_t i = 0; i < FAILSAFE_ITERATIONS_SMALL; i++) {
    bool broken = false;
    AttributeListItem* following = nextItem(current.get(), &broken);
    if (broken) return QUIL_ERROR_INTERNAL;
    if (deleteAttributeField(attributeList, listCursor, current, dnSelection) < 0) {
      return QUIL_ERROR_INTERNAL;
    }
    if (following == nullptr || following->attributeId != attributeId ||
        following->fieldId != fieldId || isBlobItem(following)) {
      return QUIL_OK;
    }
    current.set(following);
  }
  return QUIL_ERROR_INTERNAL;
}

// Any item of the attribute will do as listItem. A blob is a whole attribute in one item and goes
// straight to the single-item delete.
int32_t deleteAttribute(AttrList* attributeList, AttrList* listCursor, AttrList listItem,
                        SelectionInfo* dnSelection) noexcept {
  if (!sanityCheckAttribute(listItem) || listItem.get() == nullptr) return QUIL_ERROR_INTERNAL;
  if (isBlobItem(listItem.get())) {
    return deleteAttributeField(attributeList, listCursor, listItem, nullptr);
  }
  // Rewinding to the first item matters because the loop below only moves forward and would leave
  // earlier fields behind.
  AttrList current = findAttributeStart(listItem);
  if (current.get() == nullptr) return QUIL_ERROR_INTERNAL;
  const int32_t attributeId = current.get()->attributeId;
  for (int32_t i = 0; i < FAILSAFE_ITERATIONS_MED; i++) {
    bool broken = false;
    // The successor is read before the delete, since current is wiped and freed by it.
    AttributeListItem* following = nextItem(current.get(), &broken);
    if (broken) return QUIL_ERROR_INTERNAL;
    const int32_t status = deleteAttributeField(attributeList, listCursor, current, dnSelection);
    if (status < 0) return status;
    if (following == nullptr || following->attributeId != attributeId ||
        isBlobItem(following)) {
      return QUIL_OK;
    }
    current.set(following);
  }
  return QUIL_ERROR_INTERNAL;
}

// Handles only attributes held in a single item. An absent attribute and one spread over several
// items both give QUIL_ERROR_INTERNAL. Blobs carry attribute number 0, which isAttributeNumber
// rejects, so they can't be matched here.
int32_t deleteCompleteAttribute(AttrList* attributeList, AttrList* listCursor,
                                int32_t attributeId, SelectionInfo* dnSelection) noexcept {
  if (!listArgumentsValid(attributeList, listCursor) || !isAttributeNumber(attributeId)) {
    return QUIL_ERROR_INTERNAL;
  }
  AttributeListItem* item = attributeList->get();
  bool broken = false;
  for (int32_t i = 0; item != nullptr && i < FAILSAFE_ITERATIONS_MED; i++) {
    if (!sanityCheckAttributePtr(item)) return QUIL_ERROR_INTERNAL;
    if (item->attributeId == attributeId) {
      const AttributeListItem* following = nextItem(item, &broken);
      if (broken || (following != nullptr && following->attributeId == attributeId)) {
        // Attributes of several items go through the attribute cursor.
        return QUIL_ERROR_INTERNAL;
      }
      AttrList target{CHECKED_NULL};
      target.set(item);
      return deleteAttributeField(attributeList, listCursor, target, dnSelection);
    }
    item = nextItem(item, &broken);
  }
  return QUIL_ERROR_INTERNAL;
}

// Each pass deletes the current head, which moves the list on to the next item until it is null.
// The first failure ends the loop and leaves the remaining items linked.
void deleteAttributes(AttrList* attributeList) noexcept {
  if (attributeList == nullptr || !attributeList->isValid()) return;
  for (int32_t i = 0; attributeList->get() != nullptr && i < FAILSAFE_ITERATIONS_MED; i++) {
    if (deleteAttributeField(attributeList, nullptr, *attributeList, nullptr) < 0) return;
  }
}

}  // namespace qv
