// The consistency check over the attribute definition rows. It is a constant expression, so the
// build refuses a broken row and start-up runs the same check again.
#pragma once

#include <cstdint>
#include <iterator>

#include "certificates/attributes.h"
#include "core/common.h"
#include "encodings/asn1.h"

namespace qv {

inline constexpr int32_t EXTENSION_INFO_ENTRIES = 127;
inline constexpr int32_t CMS_ATTRIBUTE_INFO_ENTRIES = 69;
inline constexpr int32_t GENERAL_NAME_INFO_ENTRIES = 15;
inline constexpr int32_t CONTENT_TYPE_INFO_ENTRIES = 12;

// The sub-tables rows may point at: GeneralName rows must point at the first, the one OID
// choice at the second.
struct AttrSubTables {
  const AttributeInfo* generalNames;
  const AttributeInfo* contentTypes;
  int32_t contentTypeCount;
};

struct AttrMapEntry {
  int32_t source;
  int32_t value;
};
// typeFlags level field to compliance level, and closed-level count to levels ended.
inline constexpr AttrMapEntry checkComplianceTbl[] = {
    {0x000, 0}, {0x100, 1}, {0x200, 2}, {0x300, 3}, {0x400, 4}, {-1, -1}, {-1, -1}};
inline constexpr AttrMapEntry checkNestingTbl[] = {
    {0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {-1, -1}, {-1, -1}};

// The fields whose value is a GeneralName (the component layer's GeneralName selections).
inline constexpr int32_t ATTR_GENERALNAME_FIELDS[] = {
    2204, 2205, 2206, 2207, 2208, 2216, 2232, 2233, 2234, 2235, 2236, 2241, 2243, 2270, 2271, 2281,
    2286, 2288, 2289, 2291, 2293, 2305, 2332, 2334, 2338, 2342, 2347, 2354, 2530, 2541, 2542};

[[nodiscard]] constexpr bool isGeneralNameField(int32_t fieldId) noexcept {
  for (const int32_t value : ATTR_GENERALNAME_FIELDS) {
    if (value == fieldId) return true;
  }
  return false;
}

// -1 when the source value is absent; every walk ends at a -1 row.
[[nodiscard]] constexpr int32_t mapAttrCheckValue(const AttrMapEntry* table, int32_t maxEntries,
                                                  int32_t source) noexcept {
  for (int32_t i = 0; i < maxEntries && table[i].source != -1; i++) {
    if (table[i].source == source) return table[i].value;
  }
  return -1;
}

[[nodiscard]] constexpr bool checkAttributeRow(const AttributeInfo* table, int32_t noEntries,
                                               int32_t index, bool isFirst,
                                               const AttrSubTables& sub) noexcept {
  const AttributeInfo& row = table[index];
  const int32_t closed = row.codingFlags & ENCODING_LEVEL_MASK;
  const int32_t level = (row.typeFlags & TYPEINFO_LEVEL_MASK) >> TYPEINFO_LEVEL_SHIFT;
  if (closed > 5 || level > 4) return false;
  if (row.fieldType < -9 || row.fieldType > 190) return false;
  if (!isFirst && (row.typeFlags & TYPEINFO_FIRST)) return false;

  const bool optional = (row.codingFlags & ENCODING_OPTIONAL) != 0;
  const bool explicitTag = (row.codingFlags & ENCODING_EXPLICITTAG) != 0;
  switch (row.fieldType) {
    case ATTRFIELD_OIDCHOICE: {
      // The only choice sub-table; it holds key rows alone and ends within bounds.
      if (row.extra != static_cast<const void*>(sub.contentTypes)) return false;
      int32_t i = 0;
      for (; i < FAILSAFE_ITERATIONS_SMALL && i < sub.contentTypeCount; i++) {
        if (sub.contentTypes[i].fieldId == FIELDID_END) break;
        if (sub.contentTypes[i].fieldType != ATTRFIELD_KEYOID) return false;
        if (sub.contentTypes[i].typeFlags & TYPEINFO_LAST) break;
      }
      if (i >= FAILSAFE_ITERATIONS_SMALL || i >= sub.contentTypeCount) return false;
      break;
    }
    case ATTRFIELD_DN:
      if (row.extra == nullptr) return false;
      if (optional && !explicitTag) return false;
      break;
    case ATTRFIELD_RAWANY:
      if (optional && !explicitTag) return false;
      break;
    case ATTRFIELD_ALTNAME:
      if (row.extra != static_cast<const void*>(sub.generalNames)) return false;
      if (!isGeneralNameField(row.fieldId)) return false;
      break;
    default:
      break;
  }
  if (row.codingFlags & ENCODING_KEYED) {
    if (index + 1 >= noEntries) return false;
    const AttributeInfo& next = table[index + 1];
    if (next.oid == nullptr && next.fieldType != ATTRFIELD_RAWANY) return false;
  }
  if ((row.codingFlags & ENCODING_DEFAULT) && row.fieldType != BER_BOOLEAN) return false;
  if (row.defaultValue > 0x7FEFFFFE) return false;
  if ((row.codingFlags & ENCODING_MAYBEEMPTY) && row.fieldId != 2272) return false;
  if (row.tag != QUIL_UNUSED) {
    if (row.tag < 0 || row.tag > (explicitTag ? 190 : 30)) return false;
  }
  if ((row.codingFlags & ENCODING_REQATTR) &&
      (!(row.typeFlags & TYPEINFO_LAST) || (row.typeFlags & 0x1F) != TYPEINFO_KIND_REQUEST)) {
    return false;
  }
  return true;
}

// Field numbers rise strictly within an attribute; 0 and FIELDID_FOLLOWS don't count.
[[nodiscard]] constexpr bool attributeFieldOrderOK(int32_t previous, int32_t fieldId) noexcept {
  if (fieldId == 0 || fieldId == FIELDID_FOLLOWS || fieldId > 7005) return true;
  if (fieldId > previous) return true;
  if (fieldId == 2547 && previous == 2548) return true;
  return (fieldId == 2562 || fieldId == 2564) && fieldId == previous;
}

// Walks the table attribute by attribute up to its end row or the row count.
[[nodiscard]] constexpr bool checkExtensionTableWith(const AttributeInfo* table,
                                                     int32_t noEntries, bool oidsRequired,
                                                     bool contentTypeNumbering,
                                                     const AttrSubTables& sub) noexcept {
  int32_t minId = contentTypeNumbering ? 1 : 2000;
  int32_t index = 0;
  int32_t iterations = 0;
  for (; iterations < FAILSAFE_ITERATIONS_MED && index < noEntries; iterations++) {
    const AttributeInfo& first = table[index];
    if (first.fieldId == FIELDID_END && first.oid == nullptr) break;

    int32_t attributeId = first.fieldId;
    if (attributeId == FIELDID_FOLLOWS) {
      if (index + 1 >= noEntries) return false;
      attributeId = table[index + 1].fieldId;
    }
    if (contentTypeNumbering ? (attributeId < 1 || attributeId > 49)
                             : (attributeId < 2000 || attributeId > 2584)) {
      return false;
    }
    if (attributeId < minId) return false;
    // The OCSP copy of signingCertificate sits out of order in the extension rows.
    if (attributeId != 2552 && attributeId != 2553) minId = attributeId + 1;
    if (!(first.typeFlags & TYPEINFO_FIRST)) return false;
    if (oidsRequired && first.oid == nullptr) return false;

    int32_t nesting = 0;
    int32_t previousField = 0;
    int32_t rows = 0;
    for (; rows < FAILSAFE_ITERATIONS_SMALL; rows++) {
      if (index + rows >= noEntries) return false;
      const AttributeInfo& row = table[index + rows];
      if (!checkAttributeRow(table, noEntries, index + rows, rows == 0, sub)) return false;
      if (!attributeFieldOrderOK(previousField, row.fieldId)) return false;
      if (row.fieldId != 0 && row.fieldId != FIELDID_FOLLOWS && row.fieldId <= 7005) {
        previousField = row.fieldId;
      }
      if (row.fieldType == BER_SEQUENCE || row.fieldType == BER_SET) nesting++;
      nesting -= row.codingFlags & ENCODING_LEVEL_MASK;
      if (nesting < 0) return false;
      if (row.typeFlags & TYPEINFO_LAST) break;
    }
    if (rows >= FAILSAFE_ITERATIONS_SMALL) return false;
    if (nesting > 4) return false;
    index += rows + 1;
  }
  return iterations < FAILSAFE_ITERATIONS_MED;
}

[[nodiscard]] constexpr bool checkAttributeMapTables() noexcept {
  for (int32_t level = 0; level <= 4; level++) {
    if (mapAttrCheckValue(checkComplianceTbl, std::size(checkComplianceTbl), level * 0x100) !=
        level) {
      return false;
    }
  }
  for (int32_t count = 0; count <= 3; count++) {
    if (mapAttrCheckValue(checkNestingTbl, std::size(checkNestingTbl), count) != count) {
      return false;
    }
  }
  return true;
}

// The same check over this build's sub-tables (for tests on altered copies of a table).
[[nodiscard]] bool checkExtensionTable(const AttributeInfo* table, int32_t noEntries,
                                       bool oidsRequired, bool contentTypeNumbering) noexcept;

}  // namespace qv
