// The table-driven attribute codec's own helpers: how definition rows nest, which rows make up an
// attribute, and the small pieces the reader, checker and writer share. Private to the codec.
#pragma once

#include <cstdint>

#include "certificates/attributes.h"
#include "encodings/asn1.h"

namespace qv {

// An attribute's rows run from its first row to its last; no attribute or sub-table is longer.
inline constexpr int32_t ATTR_MAX_ROWS = FAILSAFE_ITERATIONS_SMALL;
// Nesting of open constructs while reading, GeneralNames included.
inline constexpr int32_t ATTR_MAX_READ_DEPTH = 16;
// Longest encoded attribute value, string or raw field the reader takes.
inline constexpr int32_t ATTR_MAX_VALUE_LENGTH = 1023;
inline constexpr int32_t ATTR_MAX_FIELD_LENGTH = 256;
inline constexpr int32_t ATTR_MAX_RAW_FIELD_LENGTH = 1024;
inline constexpr int32_t ATTR_MAX_EXPLICITTEXT = 200;

// A run of rows: [begin, end) of a table.
struct RowRange {
  const AttributeInfo* rows;
  int32_t begin;
  int32_t end;
};

[[nodiscard]] constexpr int32_t rowClosedLevels(const AttributeInfo* row) noexcept {
  return row->codingFlags & ENCODING_LEVEL_MASK;
}
[[nodiscard]] constexpr bool rowIsConstruct(const AttributeInfo* row) noexcept {
  return row->fieldType == BER_SEQUENCE || row->fieldType == BER_SET;
}
[[nodiscard]] constexpr bool rowHas(const AttributeInfo* row, int32_t codingFlag) noexcept {
  return (row->codingFlags & codingFlag) != 0;
}
// The number a row stores or stands for (a FIELDID_FOLLOWS row takes the next row's).
[[nodiscard]] inline int32_t rowFieldId(const AttributeInfo* row) noexcept {
  return (row->fieldId == FIELDID_FOLLOWS) ? row[1].fieldId : row->fieldId;
}
[[nodiscard]] inline int32_t rowLocus(const AttributeInfo* row) noexcept {
  const int32_t fieldId = rowFieldId(row);
  return (fieldId >= 2001 && fieldId <= 2584) ? fieldId : 0;
}
// The catch-all of a keyed or identifier list: an OID-less fixed raw row.
[[nodiscard]] inline bool rowIsCatchAll(const AttributeInfo* row) noexcept {
  return row->fieldType == ATTRFIELD_RAWANY && row->oid == nullptr &&
         rowHas(row, ENCODING_FIXED);
}
// 0 for a row without a DER OID (the capability rows of algorithms this build lacks).
[[nodiscard]] inline int32_t oidLength(const uint8_t* oid) noexcept {
  return (oid == nullptr || oid[0] != BER_OBJECT_IDENTIFIER || oid[1] > 0x7F) ? 0 : oid[1] + 2;
}

// The rows of the attribute starting at first (up to its TYPEINFO_LAST row), or of a whole
// sub-table; QUIL_ERROR_INTERNAL for a table that doesn't end within the bound.
[[nodiscard]] int32_t getAttributeRows(const AttributeInfo* first, RowRange* range) noexcept;
// The index just after the construct that opens at index (the row itself for a leaf).
[[nodiscard]] int32_t getConstructEnd(const RowRange* range, int32_t index) noexcept;
// The first row of the sub-table that a GeneralName or OID-choice row points to.
[[nodiscard]] const AttributeInfo* getSubTable(const AttributeInfo* row) noexcept;
// The first row of an attribute in a table.
[[nodiscard]] const AttributeInfo* findAttributeStartRow(int32_t attributeTable,
                                                         int32_t attributeId) noexcept;

// The string tags an ATTRFIELD_ANYSTRING value may have.
[[nodiscard]] bool isAllowedStringTag(int32_t tag) noexcept;
// The universal tag of a field type, 0 for types without one.
[[nodiscard]] int32_t universalTagOf(int32_t fieldType) noexcept;

// The string tag an item was read with (0 for text set through the interface).
[[nodiscard]] int32_t getItemStringTag(const AttributeListItem* item) noexcept;

// Named-bit BIT STRINGs: bit n of the value is bit n of the string.
[[nodiscard]] int32_t readNamedBits(Stream* stream, int32_t* value, int32_t tag) noexcept;
[[nodiscard]] int32_t sizeofNamedBits(int32_t value) noexcept;

// The configured compliance level and blob option of the default user.
[[nodiscard]] int32_t getComplianceLevel(int32_t* level) noexcept;
[[nodiscard]] int32_t getEncodeBlobsOption(bool* encodeBlobs) noexcept;

}  // namespace qv
