// Adding numeric fields and undecoded blob attributes to an attribute list, at the position that
// keeps the list's order.
#include <cstring>

#include "certificates/attr_list_internal.h"

namespace qv {

// Inserts new items so that decoded fields stay in ascending order and undecoded blobs stay at the
// end. addAttributeField checks a numeric value against its definition row, builds an item and
// gives it to linkNewAttributeItem, which asks this function for the position and links it there.
// addAttribute handles attributes known only by their OID and appends them behind the last item
// without a position search. This function returns the item to insert after; a null insert point
// with QUIL_OK means the front of the list, so callers must look at the status first.
int32_t findFieldInsertLocation(AttrList attributeList, int32_t fieldId, int32_t subFieldId,
                                AttrList* insertPoint) noexcept {
  if (insertPoint == nullptr) return QUIL_ERROR_INTERNAL;
  insertPoint->word = CHECKED_NULL;
  if (!attributeList.isValid() || !isAttributeNumber(fieldId)) return QUIL_ERROR_INTERNAL;
  AttributeListItem* previous = nullptr;
  AttributeListItem* item = attributeList.get();
  bool broken = false;
  int32_t i = 0;
  for (; item != nullptr && i < FAILSAFE_ITERATIONS_MED; i++) {
    if (!sanityCheckAttributePtr(item)) return QUIL_ERROR_INTERNAL;
    // Blobs come after every decoded item.
    if (isBlobItem(item)) break;
    if (previous != nullptr && item->attributeId < previous->attributeId) {
      return QUIL_ERROR_INTERNAL;
    }
    if (item->fieldId > fieldId) break;
    if (item->fieldId == fieldId && subFieldId != 0 && item->subFieldId > subFieldId) break;
    previous = item;
    item = nextItem(item, &broken);
  }
  if (broken || i >= FAILSAFE_ITERATIONS_MED) return QUIL_ERROR_INTERNAL;
  insertPoint->set(previous);
  return QUIL_OK;
}

// A field may repeat when either its row or the caller's flags allow several values; otherwise one
// existing item with the same field and subfield blocks it.
bool attributeFieldTaken(AttrList attributeList, const AttributeInfo* attributeInfo,
                         int32_t fieldId, int32_t subFieldId, int32_t flags) noexcept {
  if ((attributeInfo->codingFlags & ENCODING_MULTIPLE) || (flags & ATTRFLAG_MULTIVALUED)) {
    return false;
  }
  return findAttributeField(attributeList, fieldId, subFieldId).get() != nullptr;
}

int32_t linkNewAttributeItem(AttrList* attributeList, AttributeListItem* item) noexcept {
  AttrList insertPoint{CHECKED_NULL};
  int32_t status =
      findFieldInsertLocation(*attributeList, item->fieldId, item->subFieldId, &insertPoint);
  if (status == QUIL_OK) {
    // The item is both first and last of the chain because it is linked on its own.
    status = linkAttributeChain(attributeList, insertPoint.get(), item, item);
  }
  // This function owns the item from the call on. It is freed on failure, so callers must not
  // touch it after an error.
  if (status < 0) freeAttributeItem(item);
  return status;
}

int32_t addAttributeField(AttrList* attributeList, int32_t fieldId, int32_t subFieldId,
                          int32_t value, int32_t flags, int32_t* errorLocus,
                          int32_t* errorType) noexcept {
  if (attributeList == nullptr || !attributeList->isValid() || !isAttributeNumber(fieldId) ||
      (subFieldId != 0 && !isGeneralNameSubField(subFieldId)) || flags < 0 ||
      flags > ATTRFLAG_MAX || errorLocus == nullptr || errorType == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  *errorLocus = 0;
  *errorType = 0;
  int32_t attributeId = 0;
  // The lookup also yields attributeId, which ties the item to its attribute and which the list
  // order check depends on.
  const AttributeInfo* row =
      fieldIDToAttribute(attributeTableOf(fieldId), fieldId, subFieldId, &attributeId);
  if (row == nullptr) return QUIL_ERROR_INTERNAL;

  // Presence is tested before the value, so a duplicate with a bad value is reported as already
  // present.
  if (attributeFieldTaken(*attributeList, row, fieldId, subFieldId, flags)) {
    *errorLocus = fieldId;
    *errorType = QUIL_ERRTYPE_ATTR_PRESENT;
    return QUIL_ERROR_INITED;
  }
  switch (row->fieldType) {
    case 2:
    case 3:
    case 5:
    case 10:
    case ATTRFIELD_OIDCHOICE:
      if (value < row->low || value > row->high) {
        *errorLocus = fieldId;
        *errorType = QUIL_ERRTYPE_ATTR_VALUE;
        return QUIL_ARGERROR_NUM1;
      }
      // A choice must also lie in 1..99 whatever the row permits. Getting here means the row's own
      // range is too wide, hence an internal error and not an argument error.
      if (row->fieldType == ATTRFIELD_OIDCHOICE && (value < 1 || value > 99)) {
        return QUIL_ERROR_INTERNAL;
      }
      break;
    case 1:
      // Any non-zero value is stored as 1, so 5 and 1 give the same item.
      value = (value != 0) ? 1 : 0;
      break;
    case ATTRFIELD_KEYOID:
      // The field carries no number of its own; only the QUIL_UNUSED placeholder is accepted.
      if (value != QUIL_UNUSED) {
        *errorLocus = fieldId;
        *errorType = QUIL_ERRTYPE_ATTR_VALUE;
        return QUIL_ARGERROR_NUM1;
      }
      break;
    case ATTRFIELD_DN:
      if (value != QUIL_UNUSED) return QUIL_ERROR_INTERNAL;
      break;
    // Text, time and other byte-valued types are refused here; they are added through
    // addAttributeFieldString.
    default:
      return QUIL_ERROR_INTERNAL;
  }

  // No extra storage is needed, since the value is held in the item itself.
  AttributeListItem* item = allocAttributeItem(0);
  if (item == nullptr) return QUIL_ERROR_MEMORY;
  item->attributeId = attributeId;
  item->fieldId = fieldId;
  item->subFieldId = subFieldId;
  item->fieldType = row->fieldType;
  item->flags.set(flags);
  if (row->fieldType == ATTRFIELD_DN) {
    item->dnValue.set(nullptr);  // filled through the name selection
  } else {
    item->intValue = value;
  }
  return linkNewAttributeItem(attributeList, item);
}

int32_t addAttribute(int32_t attributeTable, AttrList* attributeList, const uint8_t* oid,
                     int32_t oidLength, bool critical, const void* data, int32_t dataLength,
                     int32_t flags) noexcept {
  if ((attributeTable != ATTRIBUTE_TABLE_EXTENSIONS && attributeTable != ATTRIBUTE_TABLE_CMS) ||
      attributeList == nullptr || !attributeList->isValid() || !isEncodedOID(oid, oidLength) ||
      data == nullptr || dataLength < 1 || dataLength > 1024 ||
      (flags != ADDATTR_MODE_PLAIN && flags != ATTRFLAG_NOCHECK &&
       flags != (ATTRFLAG_NOCHECK | ATTRFLAG_IGNORED))) {
    return QUIL_ERROR_INTERNAL;
  }
  // Callers may only add what the tables don't define; the reader keeps known ones too.
  if (flags == ADDATTR_MODE_PLAIN && oidToAttribute(attributeTable, oid, oidLength) != nullptr) {
    return QUIL_ERROR_PERMISSION;
  }
  AttributeListItem* last = nullptr;
  AttributeListItem* item = attributeList->get();
  bool broken = false;
  int32_t i = 0;
  for (; item != nullptr && i < FAILSAFE_ITERATIONS_MED; i++) {
    if (!sanityCheckAttributePtr(item)) return QUIL_ERROR_INTERNAL;
    // The lengths are compared first, so memcmp never runs past the shorter OID. Only blobs are
    // compared by OID, and a match is refused even if the data differs.
    if (isBlobItem(item) && getOIDEncodedLength(item->oid) == oidLength &&
        !std::memcmp(item->oid, oid, oidLength)) {
      return QUIL_ERROR_INITED;
    }
    // When the walk ends this is the final item, which puts the blob at the end; it stays null for
    // an empty list.
    last = item;
    item = nextItem(item, &broken);
  }
  if (broken || i >= FAILSAFE_ITERATIONS_MED) return QUIL_ERROR_INTERNAL;

  // One allocation holds the data followed by the OID. With 20 bytes of data, value points to
  // offset 0 and oid to offset 20, so both live exactly as long as the item.
  AttributeListItem* blob = allocAttributeItem(dataLength + oidLength);
  if (blob == nullptr) return QUIL_ERROR_MEMORY;
  std::memcpy(blob->storage, data, dataLength);
  std::memcpy(blob->storage + dataLength, oid, oidLength);
  blob->value = blob->storage;
  blob->valueLength = dataLength;
  blob->oid = blob->storage + dataLength;
  // Only the ignored mark is carried over; ATTRFLAG_NOCHECK affects this call and is not stored.
  blob->flags.set((critical ? ATTRFLAG_CRITICAL : 0) | (flags & ATTRFLAG_IGNORED));
  const int32_t status = linkAttributeChain(attributeList, last, blob, blob);
  if (status < 0) freeAttributeItem(blob);
  return status;
}

}  // namespace qv
