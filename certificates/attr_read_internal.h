// The attribute reader's walk state, shared by its row walk and its field readers.
#pragma once

#include <cstdint>

#include "certificates/attr_codec_internal.h"

namespace qv {

// Where GeneralName fields go: under the GeneralName's number, the field as sub-field.
struct GeneralNameTarget {
  int32_t parent;  // 0 outside a GeneralName
  int32_t flags;   // ATTRFLAG_MULTIVALUED for a name that may repeat
};

struct AttributeReadState {
  Stream* stream;
  AttrList* attributeList;
  bool critical;
  int32_t fieldCount;
  int32_t fieldBudget;
  int32_t steps;
  int32_t errorLocus;  // the row at which reading failed
  int32_t errorType;   // 0 for a fault of the value
};

// One primitive or raw field, stored in the list; tag TAG_DEFAULT or a context tag.
[[nodiscard]] int32_t readAttributeField(AttributeReadState* state, const AttributeInfo* row,
                                         int32_t tag, const GeneralNameTarget* target) noexcept;
// Stores a numeric value (a flag, a keyed OID, a default) for a row.
[[nodiscard]] int32_t storeAttributeValue(AttributeReadState* state, const AttributeInfo* row,
                                          const GeneralNameTarget* target, int32_t value,
                                          bool existingOK) noexcept;
// The tag byte a row's encoding starts with, 0 when any tag goes (raw and DN fields), -1 for an
// ATTRFIELD_ANYSTRING row without a context tag.
[[nodiscard]] int32_t expectedTagByte(const AttributeInfo* row) noexcept;
inline constexpr int32_t TAG_ANYSTRING = -1;
[[nodiscard]] bool tagMatchesRow(const AttributeInfo* row, int32_t tagByte) noexcept;

}  // namespace qv
