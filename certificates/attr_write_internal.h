// The attribute writer's field encoders and sizes, shared with the checker that computes them.
#pragma once

#include <cstdint>

#include "certificates/attr_codec_internal.h"

namespace qv {

// The encoded size of an entry's field under its recorded row (encodingInfo), the explicit tag
// and any fixed parameters after a fixed key included.
[[nodiscard]] int32_t calculateFieldSize(const AttributeListItem* entry) noexcept;
// Header and content of a recorded construct: SEQUENCE or SET header, key OID, fixed encoding.
[[nodiscard]] int32_t wrapperTotalSize(const AttributeInfo* row, int32_t contentSize) noexcept;
// The fixed parameters written after a fixed key row, nullptr when it has none.
[[nodiscard]] const AttributeInfo* getFixedParameters(const AttributeInfo* keyRow) noexcept;

// One recorded construct, or the entry's own field.
[[nodiscard]] int32_t writeAttributeWrapper(Stream* stream, const AttributeInfo* row,
                                            int32_t contentSize) noexcept;
[[nodiscard]] int32_t writeAttributeField(Stream* stream, const AttributeListItem* entry) noexcept;

// The size of an attribute's value (its first entry's outermost construct or its one field).
[[nodiscard]] int32_t getAttributeValueSize(const AttributeListItem* first) noexcept;

}  // namespace qv
