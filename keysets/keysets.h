// The keyset module as the rest of the library sees it: its constructor, called by the system
// device through its create-object table, and its internal creation option.
#pragma once

#include <cstdint>

namespace qv {

// The creation option beside the public QUIL_KEYOPT_*: a file keyset held by this opener alone.
inline constexpr int32_t QUIL_IKEYOPT_EXCLUSIVEACCESS = 3;

struct CreateObjectInfo;
[[nodiscard]] int32_t createKeyset(CreateObjectInfo* createInfo, const void* auxData,
                                   int32_t auxValue) noexcept;

}  // namespace qv
