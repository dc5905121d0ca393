// Finding definition rows by OID and by field number.
#include <cstring>

#include "certificates/attributes.h"
#include "core/common.h"

namespace qv {

namespace {

// Finds definition rows in two ways: oidToAttribute goes from an encoded OID to an attribute's
// first row, and fieldIDToAttribute from a field number to its row and the attribute that owns it.
// Both scan the table in order under a failsafe limit and return a pointer into it, or nullptr for
// bad input and for no match. Field numbers are accepted from 2200 to 2385 and from 2500 to 2584,
// here and for the attributes met during the scan.
constexpr bool isAttributeNumber(int32_t value) noexcept {
  return (value >= 2200 && value <= 2385) || (value >= 2500 && value <= 2584);
}

// An encoded OID with a length byte that matches its length.
bool isEncodedOID(const uint8_t* oid, int32_t oidLength) noexcept {
  // oidLength counts the tag and length bytes: 06 03 55 1D 0F has length byte 3, and 3 + 2 = 5
  // matches. The minimum size is tested before the bytes are read.
  return oid != nullptr && oidLength >= 5 && oidLength <= 32 && oid[0] == 0x06 &&
         oid[1] + 2 == oidLength;
}

const AttributeInfo* findGeneralNameRow(int32_t subFieldId) noexcept {
  int32_t noEntries = 0;
  const AttributeInfo* rows = getGeneralNameInfo(&noEntries);
  for (int32_t i = 0; i < FAILSAFE_ITERATIONS_SMALL && i < noEntries; i++) {
    if (rows[i].fieldId == FIELDID_END) return nullptr;
    if (rows[i].fieldId == subFieldId) return &rows[i];
  }
  return nullptr;
}

}  // namespace

const AttributeInfo* oidToAttribute(int32_t attributeTable, const uint8_t* oid,
                                    int32_t oidLength) noexcept {
  if (!isEncodedOID(oid, oidLength)) return nullptr;
  int32_t noEntries = 0;
  const AttributeInfo* rows = getAttributeInfo(attributeTable, &noEntries);
  if (rows == nullptr) return nullptr;
  for (int32_t i = 0; i < FAILSAFE_ITERATIONS_MED && i < noEntries; i++) {
    const AttributeInfo& row = rows[i];
    if (row.oid == nullptr) {
      // A later row without an OID is just a field and is passed over, but an attribute whose
      // first row has none ends the search.
      if (row.fieldId == FIELDID_END || (row.typeFlags & TYPEINFO_FIRST)) return nullptr;
      continue;
    }
    // OIDs further inside an attribute are keys or values and don't identify it.
    if (!(row.typeFlags & TYPEINFO_FIRST)) continue;
    if (getOIDEncodedLength(row.oid) == oidLength && !std::memcmp(row.oid, oid, oidLength)) {
      return &row;
    }
  }
  return nullptr;
}

const AttributeInfo* fieldIDToAttribute(int32_t attributeTable, int32_t fieldId,
                                        int32_t subFieldId, int32_t* attributeId) noexcept {
  // Cleared first, so that every failure leaves 0 in it.
  if (attributeId != nullptr) *attributeId = 0;
  if (!isAttributeNumber(fieldId)) return nullptr;
  if (subFieldId != 0 && (subFieldId < 2100 || subFieldId > 2115)) return nullptr;
  int32_t noEntries = 0;
  const AttributeInfo* rows = getAttributeInfo(attributeTable, &noEntries);
  if (rows == nullptr) return nullptr;

  int32_t currentAttribute = 0;
  for (int32_t i = 0; i < FAILSAFE_ITERATIONS_MED && i < noEntries; i++) {
    if (rows[i].fieldId == FIELDID_END && rows[i].oid == nullptr) break;
    if (rows[i].typeFlags & TYPEINFO_FIRST) {
      // This first row has no number of its own; the next row supplies it. Advancing i also makes
      // that next row the one compared with fieldId below.
      if (rows[i].fieldId == FIELDID_FOLLOWS) {
        if (i + 1 >= noEntries) return nullptr;
        i++;
      }
      currentAttribute = rows[i].fieldId;
      // An attribute numbered outside the accepted ranges ends the whole lookup; it isn't skipped.
      if (!isAttributeNumber(currentAttribute)) return nullptr;
    }
    if (rows[i].fieldId != fieldId) continue;

    if (attributeId != nullptr) *attributeId = currentAttribute;
    // A sub-field counts only for a GeneralName row. For other types it is ignored and the field's
    // own row is returned.
    if (subFieldId == 0 || rows[i].fieldType != ATTRFIELD_ALTNAME) return &rows[i];
    const AttributeInfo* subRow = findGeneralNameRow(subFieldId);
    // The field was found but the sub-field wasn't, so the owner set above is withdrawn.
    if (subRow == nullptr && attributeId != nullptr) *attributeId = 0;
    return subRow;
  }
  return nullptr;
}

}  // namespace qv
