// Attribute-list items: their sanity check, allocation and linking, the static placeholders, the
// accessor the generic list walkers use, properties and enumeration.
#include <cstdlib>
#include <cstring>

#include "certificates/attr_list_internal.h"
#include "certificates/dn.h"
#include "platform/platform.h"
#include "certificates/attr_list_walk.h"

namespace qv {

namespace {

// The pair 0 and 0 is what isBlobItem tests for. Using -1 for one of the two numbers keeps the
// complete-attribute and default-field placeholders from passing as blobs, and lies outside the
// real attribute ranges.
constexpr AttributeListItem makePlaceholder(int32_t attributeId, int32_t fieldId) noexcept {
  AttributeListItem item{};
  item.attributeId = attributeId;
  item.fieldId = fieldId;
  item.flags.set(0);
  item.prev.word = CHECKED_NULL;
  item.next.word = CHECKED_NULL;
  return item;
}

// Read-only storage: a stray write through a placeholder faults instead of spreading.
constexpr AttributeListItem completeAttributeData = makePlaceholder(-1, 0);
constexpr AttributeListItem defaultFieldData = makePlaceholder(0, -1);
constexpr AttributeListItem blobAttributeData = makePlaceholder(0, 0);

bool linkValid(const AttrList& link) noexcept { return link.isValid(); }

}  // namespace

// Both handles are null until initAttributes runs. Before that, a lookup returning one would look
// the same as a failed search.
AttrList completeAttribute{CHECKED_NULL};
AttrList defaultFieldAttribute{CHECKED_NULL};

// The const_cast only fits the handle type; the data stays read-only. Code that changes or frees
// items must therefore test isAttributePlaceholder first.
void initAttributes() noexcept {
  completeAttribute.set(const_cast<AttributeListItem*>(&completeAttributeData));
  defaultFieldAttribute.set(const_cast<AttributeListItem*>(&defaultFieldData));
}

// Placeholders are recognised by address and not by content, so a list item with the same numbers
// is not taken for one.
bool isAttributePlaceholder(const AttributeListItem* item) noexcept {
  return item == &completeAttributeData || item == &defaultFieldData ||
         item == &blobAttributeData;
}

// The length byte doesn't count the tag and itself: with a length byte of 3, oidLength must be 5.
// The null and range tests come first so that both header bytes can be read.
bool isEncodedOID(const uint8_t* oid, int32_t oidLength) noexcept {
  return oid != nullptr && oidLength >= 5 && oidLength <= 32 && oid[0] == 0x06 &&
         oid[1] + 2 == oidLength;
}

// Checks an item's own fields and the validity of its links, but not whether the neighbours point
// back; code that relinks items tests that itself. A null item fails.
bool sanityCheckAttributePtr(const AttributeListItem* item) noexcept {
  if (item == nullptr) return false;
  // Placeholders pass before the number checks, which their -1 would fail. Passing this function
  // therefore doesn't mean an item may be modified.
  if (isAttributePlaceholder(item)) return true;
  if (!item->flags.isValid() || !linkValid(item->prev) || !linkValid(item->next)) return false;
  if (item->valueLength < 0 || item->valueLength > ATTR_MAX_VALUE_LENGTH ||
      item->storageSize < 0) {
    return false;
  }
  // A blob is identified by its OID alone, so it must have one, and it carries no sub-field or
  // encoded size. Only the critical and ignored flags are allowed on it.
  if (isBlobItem(item)) {
    return item->subFieldId == 0 && item->oid != nullptr && item->encodedSize == 0 &&
           (item->flags.value & ~(ATTRFLAG_CRITICAL | ATTRFLAG_IGNORED)) == 0;
  }
  if (!isAttributeNumber(item->attributeId) || !isAttributeNumber(item->fieldId)) return false;
  // A sub-field is either absent, a GeneralName choice or another attribute number.
  if (item->subFieldId != 0 && !isGeneralNameSubField(item->subFieldId) &&
      !isAttributeNumber(item->subFieldId)) {
    return false;
  }
  // The wrapper position may equal the count but not pass it, and the count is capped by
  // ATTRIBUTE_MAX_WRAPPERS.
  return item->encodedSize >= 0 && item->encodedSize <= ATTR_MAX_VALUE_LENGTH &&
         item->fieldType >= -9 && item->fieldType <= 255 && item->flags.value >= 0 &&
         item->flags.value <= ATTRFLAG_MAX && item->wrapperCount >= 0 &&
         item->wrapperCount <= ATTRIBUTE_MAX_WRAPPERS && item->wrapperPos >= 0 &&
         item->wrapperPos <= item->wrapperCount;
}

bool sanityCheckAttribute(AttrList attributePtr) noexcept {
  return attributePtr.isValid() && sanityCheckAttributePtr(attributePtr.get());
}

// A null return has two meanings, the end of the list or a damaged link, and only *broken tells
// them apart. It is never reset here, so callers set it to false beforehand.
AttributeListItem* nextItem(const AttributeListItem* item, bool* broken) noexcept {
  if (!item->next.isValid()) {
    *broken = true;
    return nullptr;
  }
  return item->next.get();
}

// Header and value bytes share one block, so a single free releases both. The size limit is 16383
// + 64, or 16447 bytes.
AttributeListItem* allocAttributeItem(int32_t storageSize) noexcept {
  if (storageSize < 0 || storageSize > ATTR_MAX_VALUE_LENGTH + 64) return nullptr;
  auto* item = static_cast<AttributeListItem*>(
      std::calloc(1, sizeof(AttributeListItem) + static_cast<size_t>(storageSize)));
  if (item == nullptr) return nullptr;
  // Flags and links are set explicitly even though the memory is zeroed, because their checked
  // form has to pass isValid and plain zero bytes are not relied on for that.
  item->flags.set(0);
  item->prev.set(nullptr);
  item->next.set(nullptr);
  // The size is recorded because freeAttributeItem uses it to wipe the inline storage as well as
  // the header.
  item->storageSize = storageSize;
  return item;
}

void freeAttributeItem(AttributeListItem* item) noexcept {
  if (item == nullptr || isAttributePlaceholder(item)) return;
  // Values may be key identifiers or passwords: wipe before release.
  platform::wipeMemory(item, sizeof(AttributeListItem) + static_cast<size_t>(item->storageSize));
  std::free(item);
}

void freeAttributeChain(AttributeListItem* first) noexcept {
  AttributeListItem* item = first;
  for (int32_t i = 0; item != nullptr && i < FAILSAFE_ITERATIONS_MED; i++) {
    // The next pointer must be read first, as the item's memory is wiped and freed below.
    AttributeListItem* next = item->next.get();
    if (item->fieldType == ATTRFIELD_DN) deleteDN(&item->dnValue);
    freeAttributeItem(item);
    item = next;
  }
}

// All tests precede the first link change, so on failure the list is unchanged and the caller
// still owns the chain. On success the list owns it. The chain must be detached at both ends.
int32_t linkAttributeChain(AttrList* attributeList, AttributeListItem* insertPoint,
                           AttributeListItem* first, AttributeListItem* last) noexcept {
  if (attributeList == nullptr || !attributeList->isValid() || first == nullptr ||
      last == nullptr || first == insertPoint || isAttributePlaceholder(first) ||
      !sanityCheckAttributePtr(first) || !sanityCheckAttributePtr(last) ||
      first->prev.get() != nullptr || last->next.get() != nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  // Every walk stops at the bound, so a list may never grow past it.
  int32_t count = 0;
  // Counting stops one past the bound, so even a chain that loops back on itself ends here and is
  // then refused.
  for (const AttributeListItem* item = first; item != nullptr && count <= FAILSAFE_ITERATIONS_MED;
       item = item->next.get()) {
    count++;
  }
  for (const AttributeListItem* item = attributeList->get();
       item != nullptr && count <= FAILSAFE_ITERATIONS_MED; item = item->next.get()) {
    count++;
  }
  // A total equal to the bound is accepted. With two places left, a chain of two fits and a chain
  // of three gives QUIL_ERROR_OVERFLOW.
  if (count > FAILSAFE_ITERATIONS_MED) return QUIL_ERROR_OVERFLOW;
  AttributeListItem* head = attributeList->get();
  if (insertPoint == nullptr) {
    // The head must have no predecessor. If it had one, attributeList would point into the middle
    // of a list, and inserting here would cut off the items before it.
    if (head != nullptr && (!head->prev.isValid() || head->prev.get() != nullptr)) {
      return QUIL_ERROR_INTERNAL;
    }
    last->next.set(head);
    if (head != nullptr) head->prev.set(last);
    attributeList->set(first);
    return QUIL_OK;
  }
  if (!sanityCheckAttributePtr(insertPoint) || isAttributePlaceholder(insertPoint)) {
    return QUIL_ERROR_INTERNAL;
  }
  AttributeListItem* following = insertPoint->next.get();
  // The successor must point back at insertPoint before anything is written, or the chain would be
  // spliced into a damaged list.
  if (following != nullptr && following->prev.get() != insertPoint) return QUIL_ERROR_INTERNAL;
  first->prev.set(insertPoint);
  last->next.set(following);
  if (following != nullptr) following->prev.set(last);
  insertPoint->next.set(first);
  return QUIL_OK;
}

// Outputs are zeroed first, so a null return leaves zeros and not stale numbers. A blob ends a
// walk instead of being stepped over, so decoded items are reachable only while they stand before
// the blobs.
const void* getAttrFunction(const void* attributePtr, int32_t* groupID, int32_t* attributeID,
                            int32_t* instanceID, int32_t attrGetType) noexcept {
  if (groupID != nullptr) *groupID = 0;
  if (attributeID != nullptr) *attributeID = 0;
  if (instanceID != nullptr) *instanceID = 0;
  const auto* item = static_cast<const AttributeListItem*>(attributePtr);
  if (item == nullptr || isAttributePlaceholder(item)) return nullptr;
  switch (attrGetType) {
    case ATTRWALK_CURRENT:
      // Walks start here; every item they move to is checked on arrival.
      if (!sanityCheckAttributePtr(item)) return nullptr;
      break;
    case ATTRWALK_PREV:
      if (!item->prev.isValid()) return nullptr;
      item = item->prev.get();
      break;
    case ATTRWALK_NEXT:
      if (!item->next.isValid()) return nullptr;
      item = item->next.get();
      break;
    default:
      return nullptr;
  }
  // Blobs stay out of the generic walks: they see only the decoded part of the list.
  if (item == nullptr || !sanityCheckAttributePtr(item) || isBlobItem(item)) return nullptr;
  // The walkers' group, attribute and instance correspond to the item's attribute, field and
  // sub-field numbers.
  if (groupID != nullptr) *groupID = item->attributeId;
  if (attributeID != nullptr) *attributeID = item->fieldId;
  if (instanceID != nullptr) *instanceID = item->subFieldId;
  return item;
}

// The default-field and complete-attribute properties depend on the item's address, so they hold
// only for the placeholders themselves. Others are read from flags, type or numbers.
bool checkAttributeListProperty(const AttributeListItem* item, int32_t property) noexcept {
  if (!sanityCheckAttributePtr(item)) return false;
  const int32_t flags = item->flags.value;
  switch (property) {
    case ATTRPROP_DEFAULTFIELD:
      return item == &defaultFieldData;
    case ATTRPROP_BLOB:
      return isBlobItem(item) && item->subFieldId == 0;
    case ATTRPROP_COMPLETEATTRIBUTE:
      return item == &completeAttributeData;
    case ATTRPROP_LOCKED:
      return (flags & ATTRFLAG_LOCKED) != 0;
    case ATTRPROP_CRITICAL:
      return (flags & ATTRFLAG_CRITICAL) != 0;
    case ATTRPROP_DN:
      return item->fieldType == ATTRFIELD_DN;
    case ATTRPROP_OID:
      return item->fieldType == 6;
    case ATTRPROP_IGNORED:
      return (flags & ATTRFLAG_IGNORED) != 0;
    default:
      return false;
  }
}

bool checkAttributeProperty(AttrList attributePtr, int32_t property) noexcept {
  if (!attributePtr.isValid()) return false;
  return checkAttributeListProperty(attributePtr.get(), property);
}

// Returns nothing, so a rejected call passes silently. Flags can only be switched on here, and
// only with optValue 0; a call with 1 leaves them as they were.
void setAttributeProperty(AttrList attributePtr, int32_t property, int32_t optValue) noexcept {
  if (!attributePtr.isValid() || property < 1 || property > 9 || optValue < 0) return;
  AttributeListItem* item = attributePtr.get();
  if (!sanityCheckAttributePtr(item) || isAttributePlaceholder(item)) return;
  switch (property) {
    case ATTRPROP_LOCKED:
      if (optValue == 0) item->flags.set(item->flags.value | ATTRFLAG_LOCKED);
      break;
    case ATTRPROP_CRITICAL:
      if (optValue == 0) item->flags.set(item->flags.value | ATTRFLAG_CRITICAL);
      break;
    case ATTRPROP_VALUE:
      // Only numeric items hold intValue; elsewhere it would overwrite the value pointer.
      if (optValue != 0 && isIntValueType(item->fieldType) && !isBlobItem(item)) {
        item->intValue = optValue;
      }
      break;
    default:
      break;
  }
}

// A blob gives QUIL_ERROR_NOTFOUND with all outputs at zero. Placeholders are not rejected: the
// complete-attribute one reports -1 as its attribute number.
int32_t getAttributeIdInfo(AttrList attributePtr, int32_t* attributeId, int32_t* fieldId,
                           int32_t* subFieldId) noexcept {
  if (attributeId != nullptr) *attributeId = 0;
  if (fieldId != nullptr) *fieldId = 0;
  if (subFieldId != nullptr) *subFieldId = 0;
  if (!sanityCheckAttribute(attributePtr)) return QUIL_ERROR_INTERNAL;
  const AttributeListItem* item = attributePtr.get();
  if (isBlobItem(item)) return QUIL_ERROR_NOTFOUND;
  if (attributeId != nullptr) *attributeId = item->attributeId;
  if (fieldId != nullptr) *fieldId = item->fieldId;
  if (subFieldId != nullptr) *subFieldId = item->subFieldId;
  return QUIL_OK;
}

// The state is reset before the list is checked, so a failed start leaves an enumeration that
// getNextAttribute also treats as finished.
AttrList getFirstAttribute(AttributeEnumState* state, AttrList attributeList,
                           int32_t enumKind) noexcept {
  const AttrList none{CHECKED_NULL};
  if (state == nullptr) return none;
  state->current = none;
  state->kind = enumKind;
  if (!sanityCheckAttribute(attributeList)) return none;
  AttributeListItem* item = attributeList.get();
  if (enumKind == ATTRENUM_DECODED) {
    // Decoded items are expected ahead of blobs, so a blob at the head means there are none to
    // enumerate.
    if (isBlobItem(item)) return none;
  } else if (enumKind == ATTRENUM_BLOBS) {
    bool broken = false;
    int32_t i = 0;
    // Skips the decoded items to reach the first blob, checking each new item before its numbers
    // are tested.
    for (; item != nullptr && i < FAILSAFE_ITERATIONS_MED && !isBlobItem(item); i++) {
      item = nextItem(item, &broken);
      if (item != nullptr && !sanityCheckAttributePtr(item)) return none;
    }
    if (item == nullptr || broken || i >= FAILSAFE_ITERATIONS_MED) return none;
  } else {
    return none;
  }
  state->current.set(item);
  return state->current;
}

// The state holds a plain pointer to the current item, so that item must not be freed between
// calls.
AttrList getNextAttribute(AttributeEnumState* state) noexcept {
  const AttrList none{CHECKED_NULL};
  if (state == nullptr || !sanityCheckAttribute(state->current)) return none;
  bool broken = false;
  AttributeListItem* next = nextItem(state->current.get(), &broken);
  // Clearing the state before the remaining tests makes the end permanent: once null has been
  // returned, later calls return null too.
  state->current = none;
  if (next == nullptr || !sanityCheckAttributePtr(next)) return none;
  // The enumeration ends at the first item of the other kind instead of skipping it, which relies
  // on each kind standing together in the list.
  const bool wanted = (state->kind == ATTRENUM_BLOBS) ? isBlobItem(next) : !isBlobItem(next);
  if (!wanted) return none;
  state->current.set(next);
  return state->current;
}

}  // namespace qv
