// The generic list walkers as the attribute list uses them, on raw item pointers. Kept apart
// from the certificate record's header, whose time bounds clash with the services' ones.
#pragma once

#include <cstdint>

namespace qv {

// The accessor's move codes, as the generic walkers number them.
inline constexpr int32_t ATTRWALK_CURRENT = 1;
inline constexpr int32_t ATTRWALK_PREV = 2;
inline constexpr int32_t ATTRWALK_NEXT = 3;

[[nodiscard]] const void* attrWalkFindStart(const void* item) noexcept;
[[nodiscard]] const void* attrWalkFindGroup(const void* list, int32_t group) noexcept;
[[nodiscard]] const void* attrWalkFindField(const void* list, int32_t field) noexcept;
[[nodiscard]] const void* attrWalkFindSubField(const void* list, int32_t field,
                                               int32_t subField) noexcept;
[[nodiscard]] const void* attrWalkFindNextInstance(const void* item) noexcept;
[[nodiscard]] const void* attrWalkMoveCursor(const void* cursor, int32_t level,
                                             int32_t move) noexcept;

}  // namespace qv
