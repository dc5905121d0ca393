// Private to the attribute-list files: item allocation and linking, the placeholders and the
// small predicates every walk shares.
#pragma once

#include <cstdint>

#include "certificates/attributes.h"

namespace qv {

inline constexpr int32_t ATTR_MAX_VALUE_LENGTH = 16383;

[[nodiscard]] constexpr bool isAttributeNumber(int32_t value) noexcept {
  return (value >= 2200 && value <= 2385) || (value >= 2500 && value <= 2584);
}
[[nodiscard]] constexpr bool isGeneralNameSubField(int32_t value) noexcept {
  return value >= 2100 && value <= 2115;
}
// The table a field number belongs to.
[[nodiscard]] constexpr int32_t attributeTableOf(int32_t fieldId) noexcept {
  return (fieldId < 2500) ? ATTRIBUTE_TABLE_EXTENSIONS : ATTRIBUTE_TABLE_CMS;
}
// Types whose value lives in intValue.
[[nodiscard]] constexpr bool isIntValueType(int32_t fieldType) noexcept {
  return fieldType == 1 || fieldType == 2 || fieldType == 3 || fieldType == 5 ||
         fieldType == 10 || fieldType == ATTRFIELD_OIDCHOICE || fieldType == ATTRFIELD_KEYOID;
}
// Types whose value is bytes in the item's storage.
[[nodiscard]] constexpr bool isDataValueType(int32_t fieldType) noexcept {
  return fieldType == 4 || fieldType == 6 || fieldType == 12 ||
         (fieldType >= 18 && fieldType <= 28) || fieldType == 30 ||
         fieldType == ATTRFIELD_ANYSTRING || fieldType == ATTRFIELD_RAWANY ||
         fieldType == ATTRFIELD_RAWBITS || fieldType == ATTRFIELD_RAWSEQ;
}
[[nodiscard]] constexpr bool isTimeType(int32_t fieldType) noexcept {
  return fieldType == 23 || fieldType == 24;
}

// The placeholders lookups return; set by initAttributes, never linked, changed or freed.
extern AttrList completeAttribute;
extern AttrList defaultFieldAttribute;

[[nodiscard]] bool isAttributePlaceholder(const AttributeListItem* item) noexcept;
[[nodiscard]] inline bool isBlobItem(const AttributeListItem* item) noexcept {
  return item->attributeId == 0 && item->fieldId == 0;
}
// An encoded OID whose length byte matches its 5..32 bytes.
[[nodiscard]] bool isEncodedOID(const uint8_t* oid, int32_t oidLength) noexcept;

// The item's neighbour; *broken is set when the link fails its complement test.
[[nodiscard]] AttributeListItem* nextItem(const AttributeListItem* item, bool* broken) noexcept;

// An unlinked item with `storageSize` bytes of inline storage, or nullptr.
[[nodiscard]] AttributeListItem* allocAttributeItem(int32_t storageSize) noexcept;
// Wipes and frees an unlinked item (its DN, if any, already released).
void freeAttributeItem(AttributeListItem* item) noexcept;
// Links the chain first..last after insertPoint (nullptr: at the head); QUIL_ERROR_OVERFLOW
// when the list would pass the walk bound.
[[nodiscard]] int32_t linkAttributeChain(AttrList* attributeList, AttributeListItem* insertPoint,
                                         AttributeListItem* first,
                                         AttributeListItem* last) noexcept;
// Frees an unlinked chain built by a copy, DNs included.
void freeAttributeChain(AttributeListItem* first) noexcept;

// TRUE when a new item for the field would be a second one the row doesn't allow.
[[nodiscard]] bool attributeFieldTaken(AttrList attributeList, const AttributeInfo* attributeInfo,
                                       int32_t fieldId, int32_t subFieldId,
                                       int32_t flags) noexcept;
// Links a new single item where the order puts it; frees it on failure.
[[nodiscard]] int32_t linkNewAttributeItem(AttrList* attributeList,
                                           AttributeListItem* item) noexcept;

}  // namespace qv
