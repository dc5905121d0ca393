// Lookups in an attribute list: by attribute, field and sub-field number through the generic
// walkers, by OID among the blobs, and the attribute cursor.
#include <cstring>

#include "certificates/attr_list_internal.h"
#include "certificates/attr_table_check.h"
#include "certificates/attr_list_walk.h"

namespace qv {

namespace {

// Wraps a raw walker result as a checked pointer, with null meaning not found. The const is
// dropped because callers use the same handle type for reading and changing items.
AttrList toAttrList(const void* item) noexcept {
  AttrList result{CHECKED_NULL};
  result.set(static_cast<AttributeListItem*>(const_cast<void*>(item)));
  return result;
}

// A handle that fails its validity test is treated like an empty list, so the walkers never
// receive a corrupted pointer.
const AttributeListItem* listHead(AttrList attributeList) noexcept {
  if (!attributeList.isValid()) return nullptr;
  return attributeList.get();
}

}  // namespace

AttrList findAttributeStart(AttrList attributePtr) noexcept {
  return toAttrList(attrWalkFindStart(listHead(attributePtr)));
}

// With isFieldId set, a field number is first mapped to the attribute that owns it, and the search
// is for that owner. Without it the number must itself be an attribute. A number with no table row
// is then still searched for as given.
AttrList findAttribute(AttrList attributeList, int32_t attributeId, bool isFieldId) noexcept {
  if (!isAttributeNumber(attributeId)) return toAttrList(nullptr);
  int32_t owner = 0;
  const AttributeInfo* row =
      fieldIDToAttribute(attributeTableOf(attributeId), attributeId, 0, &owner);
  int32_t group = attributeId;
  if (isFieldId) {
    if (row == nullptr) return toAttrList(nullptr);
    group = owner;
  } else if (row != nullptr && owner != attributeId) {
    // A field of a larger attribute is not an attribute.
    return toAttrList(nullptr);
  }
  return toAttrList(attrWalkFindGroup(listHead(attributeList), group));
}

// A subFieldId of 0 means no sub-field was asked for. Other values must lie in the GeneralName
// range, 2100 to 2115.
AttrList findAttributeField(AttrList attributeList, int32_t fieldId, int32_t subFieldId) noexcept {
  if (!isAttributeNumber(fieldId)) return toAttrList(nullptr);
  if (subFieldId == 0) {
    return toAttrList(attrWalkFindField(listHead(attributeList), fieldId));
  }
  if (!isGeneralNameSubField(subFieldId)) return toAttrList(nullptr);
  return toAttrList(
      attrWalkFindSubField(listHead(attributeList), fieldId, subFieldId));
}

// May return a placeholder instead of a list item, so callers have to test for one before reading
// a value or changing anything. A real item takes precedence over both placeholders.
AttrList findAttributeFieldEx(AttrList attributeList, int32_t fieldId) noexcept {
  const AttrList found = findAttributeField(attributeList, fieldId, 0);
  if (found.get() != nullptr) return found;
  int32_t owner = 0;
  const AttributeInfo* row = fieldIDToAttribute(attributeTableOf(fieldId), fieldId, 0, &owner);
  // Placeholders are given only when the owning attribute is in the list; a default means nothing
  // for an attribute that isn't there.
  if (row == nullptr || findAttribute(attributeList, owner, false).get() == nullptr) {
    return toAttrList(nullptr);
  }
  // The field is absent but has a default. This test precedes the one for the attribute's own
  // number, so it decides when both apply.
  if (row->codingFlags & ENCODING_DEFAULT) return defaultFieldAttribute;
  if (fieldId == owner) return completeAttribute;
  return toAttrList(nullptr);
}

AttrList findAttributeByOID(AttrList attributeList, const uint8_t* oid,
                            int32_t oidLength) noexcept {
  if (!isEncodedOID(oid, oidLength)) return toAttrList(nullptr);
  const AttributeListItem* item = listHead(attributeList);
  bool broken = false;
  for (int32_t i = 0; item != nullptr && i < FAILSAFE_ITERATIONS_MED; i++) {
    if (!sanityCheckAttributePtr(item)) return toAttrList(nullptr);
    // Only blobs are matched, so a decoded attribute is not found by its OID. Comparing lengths
    // first keeps memcmp within both encodings.
    if (isBlobItem(item) && getOIDEncodedLength(item->oid) == oidLength &&
        !std::memcmp(item->oid, oid, oidLength)) {
      return toAttrList(item);
    }
    item = nextItem(item, &broken);
  }
  return toAttrList(nullptr);
}

AttrList findNextFieldInstance(AttrList attributePtr) noexcept {
  return toAttrList(attrWalkFindNextInstance(listHead(attributePtr)));
}

// The search starts at the given item and moves forward, so a name before it is not found. It ends
// where the attribute or field number changes.
AttrList findDnInAttribute(AttrList attributePtr) noexcept {
  const AttributeListItem* item = listHead(attributePtr);
  // The sanity check has to come first: it rejects null, and the tests after it read the item.
  if (!sanityCheckAttributePtr(item) || isAttributePlaceholder(item) || isBlobItem(item) ||
      !isGeneralNameField(item->fieldId)) {
    return toAttrList(nullptr);
  }
  const int32_t attributeId = item->attributeId;
  const int32_t fieldId = item->fieldId;
  bool broken = false;
  for (int32_t i = 0; item != nullptr && i < FAILSAFE_ITERATIONS_MED; i++) {
    if (!sanityCheckAttributePtr(item) || item->attributeId != attributeId ||
        item->fieldId != fieldId) {
      break;
    }
    if (item->fieldType == ATTRFIELD_DN) return toAttrList(item);
    item = nextItem(item, &broken);
  }
  return toAttrList(nullptr);
}

bool checkAttributePresent(AttrList attributeList, int32_t attributeId) noexcept {
  return findAttribute(attributeList, attributeId, false).get() != nullptr;
}

// Unlike findAttributeFieldEx, this doesn't count a field that is absent but has a default.
bool checkAttributeFieldPresent(AttrList attributeList, int32_t fieldId) noexcept {
  return findAttributeField(attributeList, fieldId, 0).get() != nullptr;
}

// Valid positions run from QUIL_CURSOR_LAST up to QUIL_CURSOR_FIRST. A null result means the move
// failed, so the caller should keep its old cursor until it has checked.
AttrList certMoveAttributeCursor(AttrList currentCursor, int32_t certInfoType,
                                 int32_t position) noexcept {
  if (certInfoType < QUIL_ATTR_GEN_CURRENT_GROUP || certInfoType > QUIL_ATTR_GEN_CURRENT_INSTANCE ||
      position > QUIL_CURSOR_FIRST || position < QUIL_CURSOR_LAST) {
    return toAttrList(nullptr);
  }
  return toAttrList(attrWalkMoveCursor(listHead(currentCursor), certInfoType, position));
}

}  // namespace qv
