// Private to core/services: the steps the attribute searches and the cursor share.
#pragma once

#include <cstdint>

#include "core/kernel/kernel.h"
#include "core/services/services.h"

namespace qv::attribute_walk {

inline constexpr int32_t MAX_WALK_STEPS = FAILSAFE_ITERATIONS_LARGE;

struct AttributeIds {
  int32_t group;
  int32_t attribute;
  int32_t instance;
};

// An attribute number: 1..7005 or 8001..8073.
[[nodiscard]] constexpr bool isValidAttributeNumber(int32_t identifier) noexcept {
  return (identifier >= 1 && identifier <= QUIL_ATTR_LAST_PUBLIC) ||
         (identifier >= QUIL_IATTR_FIRST && identifier <= QUIL_IATTR_LAST);
}
// An attribute number or 0 (none).
[[nodiscard]] constexpr bool isValidIdentifier(int32_t identifier) noexcept {
  return identifier == 0 || isValidAttributeNumber(identifier);
}
// The entry's own identifiers (all 0 when the accessor refuses).
[[nodiscard]] AttributeIds readIds(const void* entry, GetAttrFunction getAttrFunction) noexcept;
// One move; *ids := the identifiers of the entry reached.
[[nodiscard]] const void* step(const void* entry, GetAttrFunction getAttrFunction, int32_t moveCode,
                               AttributeIds* ids) noexcept;
// The first (ATTR_PREV) or last (ATTR_NEXT) entry of the entry's group; none for group 0 or a
// walk that reaches the step limit.
[[nodiscard]] const void* findGroupEdge(const void* entry, GetAttrFunction getAttrFunction,
                                        int32_t moveCode) noexcept;

}  // namespace qv::attribute_walk
