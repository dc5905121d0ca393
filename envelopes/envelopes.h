// The envelope module as the rest of the library sees it: its constructor, called by the system
// device through its create-object table.
#pragma once

#include <cstdint>

namespace qv {

struct CreateObjectInfo;
[[nodiscard]] int32_t createEnvelope(CreateObjectInfo* createInfo, const void* auxData,
                                   int32_t auxValue) noexcept;

}  // namespace qv
