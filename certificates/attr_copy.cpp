// Copying items, attributes and whole attribute lists between objects. Copies are built apart
// and linked only when complete, so a failure leaves the destination as it was.
#include <cstring>

#include "certificates/attr_list_internal.h"
#include "certificates/dn.h"

namespace qv {

// Copies attribute items as separate allocations and splices them into a destination list sorted
// by attribute number, with blobs last. copyAttributeField duplicates one item; copyAttribute uses
// it to build a private chain for one whole attribute and links that chain in a single step.
// copyAttributes first looks for conflicts across the whole source, then passes decoded attributes
// to copyAttribute one by one and appends the blobs singly. A copy belongs to the function that
// made it until linkAttributeChain succeeds, and is freed there on failure.
int32_t copyAttributeField(AttributeListItem** destItem, const AttributeListItem* srcItem) noexcept {
  if (destItem == nullptr) return QUIL_ERROR_INTERNAL;
  *destItem = nullptr;
  if (!sanityCheckAttributePtr(srcItem) || isAttributePlaceholder(srcItem)) {
    return QUIL_ERROR_INTERNAL;
  }
  AttributeListItem* item = allocAttributeItem(srcItem->storageSize);
  if (item == nullptr) return QUIL_ERROR_MEMORY;
  // A byte copy brings over the trailing storage in one go, but also the source's links and
  // pointers. Everything below replaces those with the copy's own.
  std::memcpy(item, srcItem, sizeof(AttributeListItem) + srcItem->storageSize);
  // Cleared before any failure path, since freeing the copy as a chain would otherwise run on into
  // the source list.
  item->prev.set(nullptr);
  item->next.set(nullptr);

  if (srcItem->fieldType == ATTRFIELD_DN && !isBlobItem(srcItem)) {
    // Detached before anything can fail, so the copy is never freed while it still refers to the
    // source's DN. A source with a null DN gives a copy with a null DN.
    item->dnValue.set(nullptr);
    if (!srcItem->dnValue.isValid()) {
      freeAttributeItem(item);
      return QUIL_ERROR_INTERNAL;
    }
    if (srcItem->dnValue.get() != nullptr) {
      const int32_t status = copyDN(&item->dnValue, &srcItem->dnValue);
      if (status < 0) {
        freeAttributeItem(item);
        return status;
      }
    }
  } else if (srcItem->storageSize > 0 && !isIntValueType(srcItem->fieldType)) {
    // Re-point into the copy's own storage.
    const auto* srcStorage = srcItem->storage;
    if (srcItem->value != nullptr) {
      // Keeps the offset and changes the base: a value 12 bytes into the source's storage ends up
      // 12 bytes into the copy's. This relies on value and oid pointing into the item's own
      // storage.
      item->value = item->storage + (static_cast<const uint8_t*>(srcItem->value) - srcStorage);
    }
    if (srcItem->oid != nullptr) item->oid = item->storage + (srcItem->oid - srcStorage);
  }
  // Checked last, because only now do all the copy's pointers refer to its own data.
  if (!sanityCheckAttributePtr(item)) {
    freeAttributeChain(item);
    return QUIL_ERROR_INTERNAL;
  }
  *destItem = item;
  return QUIL_OK;
}

namespace {

// The last decoded item of the destination whose attribute number is below the target's.
int32_t findAttributeInsertPoint(AttrList destList, int32_t attributeId,
                                 AttributeListItem** insertPoint) noexcept {
  *insertPoint = nullptr;
  AttributeListItem* item = destList.get();
  bool broken = false;
  int32_t i = 0;
  for (; item != nullptr && i < FAILSAFE_ITERATIONS_MED; i++) {
    if (!sanityCheckAttributePtr(item)) return QUIL_ERROR_INTERNAL;
    if (isBlobItem(item) || item->attributeId >= attributeId) break;
    *insertPoint = item;
    item = nextItem(item, &broken);
  }
  return (broken || i >= FAILSAFE_ITERATIONS_MED) ? QUIL_ERROR_INTERNAL : QUIL_OK;
}

// Issuer-to-subject copies rename the two attributes that describe the issuer.
void renameForSubject(AttributeListItem* item, int32_t copyMode) noexcept {
  if (copyMode != COPY_SUBJECT_TO_ISSUER) return;
  if (item->attributeId == QUIL_ATTR_EXT_SUBJECTALTNAME) {
    item->attributeId = QUIL_ATTR_EXT_ISSUERALTNAME;
    item->fieldId = QUIL_ATTR_EXT_ISSUERALTNAME;
  } else if (item->attributeId == QUIL_ATTR_EXT_SUBJECTKEYIDENTIFIER) {
    item->attributeId = QUIL_ATTR_EXT_AUTHORITYKEYIDENTIFIER;
    item->fieldId = QUIL_ATTR_EXT_AUTHORITYKEYIDENTIFIER_KEYIDENTIFIER;
  }
  // The copy is re-encoded under its new row.
  item->encodingInfo = nullptr;
  item->encodedSize = 0;
  item->wrapperCount = 0;
  item->wrapperPos = 0;
}

// The field number an item gets in the destination.
int32_t targetFieldId(const AttributeListItem* item, int32_t copyMode) noexcept {
  if (copyMode != COPY_SUBJECT_TO_ISSUER) return item->fieldId;
  if (item->attributeId == QUIL_ATTR_EXT_SUBJECTALTNAME) return QUIL_ATTR_EXT_ISSUERALTNAME;
  if (item->attributeId == QUIL_ATTR_EXT_SUBJECTKEYIDENTIFIER) {
    return QUIL_ATTR_EXT_AUTHORITYKEYIDENTIFIER_KEYIDENTIFIER;
  }
  return item->fieldId;
}

// A copy may join an attribute the destination already holds only where both are one field
// (GeneralNames merging into one extension); anything else would split the attribute's fields.
bool mergeKeepsOrder(AttrList destList, const AttributeListItem* source, int32_t targetId,
                     int32_t copyMode) noexcept {
  const AttributeListItem* existing = findAttribute(destList, targetId, false).get();
  if (existing == nullptr) return true;
  const int32_t field = existing->fieldId;
  bool broken = false;
  for (int32_t i = 0; existing != nullptr && existing->attributeId == targetId &&
                      i < FAILSAFE_ITERATIONS_MED;
       i++) {
    if (existing->fieldId != field) return false;
    existing = nextItem(existing, &broken);
  }
  const int32_t sourceId = source->attributeId;
  for (int32_t i = 0; source != nullptr && source->attributeId == sourceId &&
                      i < FAILSAFE_ITERATIONS_MED;
       i++) {
    if (targetFieldId(source, copyMode) != field) return false;
    source = nextItem(source, &broken);
  }
  return !broken;
}

}  // namespace

// Copies from the given item forwards, so srcAttribute has to be the first item of its attribute
// or the earlier ones are left out. The merge test and the insert point come before any
// allocation, and the destination is touched only by the final link.
int32_t copyAttribute(AttrList* destList, AttrList srcAttribute, int32_t copyMode) noexcept {
  if (destList == nullptr || !destList->isValid() ||
      (copyMode != COPY_DIRECT && copyMode != COPY_SUBJECT_TO_ISSUER) ||
      !sanityCheckAttribute(srcAttribute) || srcAttribute.get() == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  const AttributeListItem* source = srcAttribute.get();
  // Blobs and placeholders have no attribute number to sort by and are refused here;
  // copyAttributes handles blobs itself.
  if (isAttributePlaceholder(source) || !isAttributeNumber(source->attributeId)) {
    return QUIL_ERROR_INTERNAL;
  }
  const int32_t sourceId = source->attributeId;
  int32_t targetId = sourceId;
  if (copyMode == COPY_SUBJECT_TO_ISSUER) {
    if (sourceId == QUIL_ATTR_EXT_SUBJECTALTNAME) targetId = QUIL_ATTR_EXT_ISSUERALTNAME;
    if (sourceId == QUIL_ATTR_EXT_SUBJECTKEYIDENTIFIER) {
      targetId = QUIL_ATTR_EXT_AUTHORITYKEYIDENTIFIER;
    }
  }
  if (!mergeKeepsOrder(*destList, source, targetId, copyMode)) return QUIL_ERROR_DUPLICATE;
  AttributeListItem* insertPoint = nullptr;
  int32_t status = findAttributeInsertPoint(*destList, targetId, &insertPoint);
  if (status < 0) return status;

  AttributeListItem* first = nullptr;
  AttributeListItem* last = nullptr;
  bool broken = false;
  int32_t i = 0;
  for (; source != nullptr && i < FAILSAFE_ITERATIONS_MED; i++) {
    if (!sanityCheckAttributePtr(source)) {
      status = QUIL_ERROR_INTERNAL;
      break;
    }
    // The attribute ends at the next attribute or at the blobs behind the decoded items.
    if (source->attributeId != sourceId) break;
    AttributeListItem* copy = nullptr;
    status = copyAttributeField(&copy, source);
    if (status < 0) break;
    // Applied to the copy alone. The source keeps its number, which the loop still compares with
    // sourceId.
    renameForSubject(copy, copyMode);
    if (last == nullptr) {
      first = copy;
    } else {
      last->next.set(copy);
      copy->prev.set(last);
    }
    last = copy;
    source = nextItem(source, &broken);
  }
  // A chain cut short by a broken link or by the iteration limit counts as a failure, so a partly
  // copied attribute is never linked.
  if (status == QUIL_OK && (broken || i >= FAILSAFE_ITERATIONS_MED || first == nullptr)) {
    status = QUIL_ERROR_INTERNAL;
  }
  if (status == QUIL_OK) status = linkAttributeChain(destList, insertPoint, first, last);
  // Covers a failed copy as well as a failed link, since in both cases the chain is still owned
  // here.
  if (status < 0) freeAttributeChain(first);
  return status;
}

namespace {

// Step 1: every conflict is found before anything is copied.
int32_t findCopyConflicts(AttrList destList, AttrList srcList, int32_t* errorLocus,
                          int32_t* errorType) noexcept {
  const AttributeListItem* item = srcList.get();
  int32_t previousId = 0;
  bool broken = false;
  int32_t i = 0;
  for (; item != nullptr && i < FAILSAFE_ITERATIONS_MED; i++) {
    if (!sanityCheckAttributePtr(item)) return QUIL_ERROR_INTERNAL;
    if (isBlobItem(item)) {
      // A blob has no field number to report, so the locus is 0 and only the error type tells what
      // happened.
      if (findAttributeByOID(destList, item->oid, getOIDEncodedLength(item->oid)).get() !=
          nullptr) {
        *errorLocus = 0;
        *errorType = QUIL_ERRTYPE_ATTR_PRESENT;
        return QUIL_ERROR_DUPLICATE;
      }
    } else {
      // Falling numbers would mean that an attribute's items may lie apart, while the copy loop
      // takes each attribute as one unbroken run.
      if (item->attributeId < previousId) return QUIL_ERROR_INTERNAL;
      previousId = item->attributeId;
      if (findAttributeField(destList, item->fieldId, 0).get() != nullptr) {
        *errorLocus = item->fieldId;
        *errorType = QUIL_ERRTYPE_ATTR_PRESENT;
        return QUIL_ERROR_DUPLICATE;
      }
    }
    item = nextItem(item, &broken);
  }
  return (broken || i >= FAILSAFE_ITERATIONS_MED) ? QUIL_ERROR_INTERNAL : QUIL_OK;
}

// Uses the row left by an earlier encoding when there is one and looks the attribute up otherwise.
// When no row is found it returns false with known false, so callers must test known before they
// copy.
bool isNoCopyAttribute(const AttributeListItem* item, bool* known) noexcept {
  const AttributeInfo* row = item->encodingInfo;
  if (row == nullptr) {
    row = fieldIDToAttribute(attributeTableOf(item->attributeId), item->attributeId, 0, nullptr);
  }
  *known = row != nullptr;
  return row != nullptr && (row->typeFlags & TYPEINFO_NOCOPY) != 0;
}

AttributeListItem* lastItem(AttrList list, bool* broken) noexcept {
  AttributeListItem* item = list.get();
  for (int32_t i = 0; item != nullptr && i < FAILSAFE_ITERATIONS_MED; i++) {
    AttributeListItem* next = nextItem(item, broken);
    if (next == nullptr || *broken) return item;
    item = next;
  }
  *broken = true;
  return nullptr;
}

}  // namespace

int32_t copyAttributes(AttrList* destList, AttrList srcList, int32_t* errorLocus,
                       int32_t* errorType) noexcept {
  if (destList == nullptr || !destList->isValid() || !sanityCheckAttribute(srcList) ||
      srcList.get() == nullptr || errorLocus == nullptr || errorType == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  *errorLocus = 0;
  *errorType = 0;
  // Run over the whole source first, so a duplicate near its end is found before the first
  // attribute is linked.
  int32_t status = findCopyConflicts(*destList, srcList, errorLocus, errorType);
  if (status < 0) return status;

  // Decoded attributes, one attribute at a time.
  const AttributeListItem* item = srcList.get();
  bool broken = false;
  int32_t i = 0;
  for (; item != nullptr && !isBlobItem(item) && i < FAILSAFE_ITERATIONS_MED; i++) {
    const int32_t attributeId = item->attributeId;
    bool known = false;
    // The first item answers for the whole attribute. One that may not be copied is skipped
    // without an error.
    if (!isNoCopyAttribute(item, &known)) {
      if (!known) return QUIL_ERROR_INTERNAL;
      AttrList source{CHECKED_NULL};
      // The cast is needed because AttrList holds a non-const pointer; copyAttribute reads the
      // source only through const pointers.
      source.set(const_cast<AttributeListItem*>(item));
      status = copyAttribute(destList, source, COPY_DIRECT);
      if (status < 0) return status;
    }
    // Moves past the entire attribute, whether it was copied as a whole or skipped, so the next
    // round starts at the first item of another one.
    for (int32_t j = 0; item != nullptr && item->attributeId == attributeId &&
                        j < FAILSAFE_ITERATIONS_MED; j++) {
      item = nextItem(item, &broken);
    }
    // The item reached is checked here because the loop condition reads it straight away through
    // isBlobItem.
    if (broken || (item != nullptr && !sanityCheckAttributePtr(item))) return QUIL_ERROR_INTERNAL;
  }
  if (i >= FAILSAFE_ITERATIONS_MED) return QUIL_ERROR_INTERNAL;

  // Blobs, in order, after everything the destination holds.
  for (int32_t j = 0; item != nullptr && j < FAILSAFE_ITERATIONS_MED; j++) {
    AttributeListItem* copy = nullptr;
    status = copyAttributeField(&copy, item);
    if (status < 0) return status;
    AttributeListItem* tail = lastItem(*destList, &broken);
    if (broken) status = QUIL_ERROR_INTERNAL;
    // The copy is passed as both first and last, which makes it a chain of one.
    if (status == QUIL_OK) status = linkAttributeChain(destList, tail, copy, copy);
    if (status < 0) {
      // Not linked yet, so the copy is still owned here.
      freeAttributeChain(copy);
      return status;
    }
    item = nextItem(item, &broken);
    if (broken) return QUIL_ERROR_INTERNAL;
  }
  return QUIL_OK;
}

}  // namespace qv
