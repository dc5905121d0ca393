// Reading values out of attribute-list items, comparing attributes, and moving e-mail
// addresses out of names after decoding.
#include <cstring>

#include "certificates/attr_list_internal.h"
#include "certificates/dn.h"

namespace qv {

namespace {

// Hands out an attribute item's contents by type and compares attributes field by field. A lookup
// by field ID goes through findAttributeField to the matching item getter, and the getters pass
// their item through checkedItem, which turns an item that fails its sanity check, or a
// placeholder, into null. Outputs are cleared before the item is looked at, so a refused read
// leaves zero or null behind. The pointer getters return addresses held by the item, not copies,
// so they depend on the item staying alive. fixAttributes stands apart and works on the
// certificate record's two names.
const AttributeListItem* checkedItem(AttrList attributePtr) noexcept {
  if (!sanityCheckAttribute(attributePtr)) return nullptr;
  const AttributeListItem* item = attributePtr.get();
  return isAttributePlaceholder(item) ? nullptr : item;
}

bool valuesEqual(const AttributeListItem* a, const AttributeListItem* b) noexcept {
  const int32_t type = a->fieldType;
  // Items of type 5 are equal by type alone; their stored values are not consulted.
  if (type == 5) return true;
  if (isIntValueType(type)) return a->intValue == b->intValue;
  if (type == ATTRFIELD_DN) return compareDN(&a->dnValue, &b->dnValue, false, nullptr);
  // Lengths are compared before memcmp so that it never reads past the shorter value. A null value
  // on either side makes the pair unequal.
  if (isDataValueType(type)) {
    return a->valueLength == b->valueLength && a->value != nullptr && b->value != nullptr &&
           !std::memcmp(a->value, b->value, a->valueLength);
  }
  return false;
}

}  // namespace

int32_t getAttributeDataValue(AttrList attributePtr, int32_t* value) noexcept {
  if (value == nullptr) return QUIL_ERROR_INTERNAL;
  *value = 0;
  const AttributeListItem* item = checkedItem(attributePtr);
  if (item == nullptr || isBlobItem(item) || !isIntValueType(item->fieldType)) {
    return QUIL_ERROR_INTERNAL;
  }
  *value = item->intValue;
  return QUIL_OK;
}

int32_t getAttributeDataTime(AttrList attributePtr, int64_t* value) noexcept {
  if (value == nullptr) return QUIL_ERROR_INTERNAL;
  *value = 0;
  const AttributeListItem* item = checkedItem(attributePtr);
  // A time is kept as the eight raw bytes of an int64_t, the form readAttributeField stores. The
  // length test guards the memcpy, which is used because the value buffer need not be aligned for
  // a direct int64_t read.
  if (item == nullptr || isBlobItem(item) || !isTimeType(item->fieldType) ||
      item->value == nullptr || item->valueLength != static_cast<int32_t>(sizeof(int64_t))) {
    return QUIL_ERROR_INTERNAL;
  }
  std::memcpy(value, item->value, sizeof(int64_t));
  return QUIL_OK;
}

// Only the list head is assigned, so the result refers to the same name as the item. A caller that
// deletes it would pull the name out from under the list.
int32_t getAttributeDataDN(AttrList attributePtr, DnList* dnList) noexcept {
  if (dnList == nullptr) return QUIL_ERROR_INTERNAL;
  dnList->word = CHECKED_NULL;
  const AttributeListItem* item = checkedItem(attributePtr);
  if (item == nullptr || item->fieldType != ATTRFIELD_DN) return QUIL_ERROR_INTERNAL;
  *dnList = item->dnValue;
  return QUIL_OK;
}

// Gives the address of the item's own DnList, so a change made through it changes the attribute
// itself.
int32_t getAttributeDataDNPtr(AttrList attributePtr, DnList** dnListPtr) noexcept {
  if (dnListPtr == nullptr) return QUIL_ERROR_INTERNAL;
  *dnListPtr = nullptr;
  const AttributeListItem* item = checkedItem(attributePtr);
  if (item == nullptr || item->fieldType != ATTRFIELD_DN) return QUIL_ERROR_INTERNAL;
  *dnListPtr = &attributePtr.get()->dnValue;
  return QUIL_OK;
}

int32_t getAttributeDataPtr(AttrList attributePtr, void** dataPtr, int32_t* dataLength) noexcept {
  if (dataPtr == nullptr || dataLength == nullptr) return QUIL_ERROR_INTERNAL;
  *dataPtr = nullptr;
  *dataLength = 0;
  const AttributeListItem* item = checkedItem(attributePtr);
  if (item == nullptr || isBlobItem(item) || !isDataValueType(item->fieldType)) {
    return QUIL_ERROR_INTERNAL;
  }
  *dataPtr = item->value;
  *dataLength = item->valueLength;
  return QUIL_OK;
}

// The counterpart of getAttributeDataPtr: that one refuses blob items, this one accepts nothing
// else.
int32_t getBlobAttributeDataPtr(AttrList attributePtr, void** dataPtr,
                                int32_t* dataLength) noexcept {
  if (dataPtr == nullptr || dataLength == nullptr) return QUIL_ERROR_INTERNAL;
  *dataPtr = nullptr;
  *dataLength = 0;
  const AttributeListItem* item = checkedItem(attributePtr);
  if (item == nullptr || !isBlobItem(item)) return QUIL_ERROR_INTERNAL;
  *dataPtr = item->value;
  *dataLength = item->valueLength;
  return QUIL_OK;
}

int32_t getAttributeFieldValue(AttrList attributeList, int32_t fieldId, int32_t subFieldId,
                               int32_t* value) noexcept {
  if (value == nullptr) return QUIL_ERROR_INTERNAL;
  *value = 0;
  const AttrList item = findAttributeField(attributeList, fieldId, subFieldId);
  // A missing field is reported as not found, while a field that exists but holds another type
  // gives the internal error from the item getter.
  if (item.get() == nullptr) return QUIL_ERROR_NOTFOUND;
  return getAttributeDataValue(item, value);
}

int32_t getAttributeFieldTime(AttrList attributeList, int32_t fieldId, int32_t subFieldId,
                              int64_t* value) noexcept {
  if (value == nullptr) return QUIL_ERROR_INTERNAL;
  *value = 0;
  const AttrList item = findAttributeField(attributeList, fieldId, subFieldId);
  if (item.get() == nullptr) return QUIL_ERROR_NOTFOUND;
  return getAttributeDataTime(item, value);
}

// The default and the error share one return value, so the caller has to pass a field ID that is
// in the table.
int32_t getDefaultFieldValue(int32_t fieldId) noexcept {
  const AttributeInfo* row = fieldIDToAttribute(attributeTableOf(fieldId), fieldId, 0, nullptr);
  if (row == nullptr) return QUIL_ERROR_INTERNAL;
  return row->defaultValue;
}

bool compareAttribute(AttrList attribute1, AttrList attribute2) noexcept {
  const AttributeListItem* a = checkedItem(attribute1);
  const AttributeListItem* b = checkedItem(attribute2);
  if (a == nullptr || b == nullptr || isBlobItem(a) || isBlobItem(b) ||
      a->attributeId != b->attributeId) {
    return false;
  }
  const int32_t attributeId = a->attributeId;
  bool broken = false;
  for (int32_t i = 0; i < FAILSAFE_ITERATIONS_MED; i++) {
    // Only the critical flag has to agree. The XOR leaves the bits in which the two differ and the
    // mask drops the rest, so other flags don't make attributes unequal.
    if (a->fieldId != b->fieldId || a->subFieldId != b->subFieldId ||
        a->fieldType != b->fieldType ||
        ((a->flags.value ^ b->flags.value) & ATTRFLAG_CRITICAL) != 0 || !valuesEqual(a, b)) {
      return false;
    }
    a = nextItem(a, &broken);
    b = nextItem(b, &broken);
    if (broken) return false;
    // Items reached by walking haven't been through checkedItem, so they are checked here before
    // their IDs are read.
    if (a != nullptr && !sanityCheckAttributePtr(a)) return false;
    if (b != nullptr && !sanityCheckAttributePtr(b)) return false;
    const bool aEnded = a == nullptr || a->attributeId != attributeId;
    const bool bEnded = b == nullptr || b->attributeId != attributeId;
    // Both attributes must run out at the same step. With two fields against three, the first ends
    // after round two while the second goes on, and the result is false.
    if (aEnded || bEnded) return aEnded && bEnded;
  }
  return false;
}

int32_t fixAttributes(CertificateInfo* certInfo) noexcept {
  if (certInfo == nullptr) return QUIL_ERROR_INTERNAL;
  const int32_t status =
      convertEmail(certInfo, &certInfo->subjectDn, QUIL_ATTR_EXT_SUBJECTALTNAME);
  // A failure on the subject name returns before the issuer name is touched.
  if (status < 0) return status;
  return convertEmail(certInfo, &certInfo->issuerDn, QUIL_ATTR_EXT_ISSUERALTNAME);
}

}  // namespace qv
