// The operating-system layer: the only code that includes operating-system headers. Everything
// else reaches the machine through these functions, so that another platform needs only this folder.
#pragma once

#include <cstdint>

namespace qv::platform {

// Page size in bytes, and the number of processors that may run our threads.
[[nodiscard]] int32_t pageSize() noexcept;
[[nodiscard]] int32_t processorCount() noexcept;

}  // namespace qv::platform
