// The two core services the name code calls, declared as core/services/services.h declares them:
// that header can't be included beside cert.h, which defines its own time bounds.
#pragma once

#include <cstdint>

namespace qv {

[[nodiscard]] int32_t attributeCopyParams(void* dest, int32_t destMaxLength, int32_t* destLength,
                                          const void* source, int32_t sourceLength) noexcept;
[[nodiscard]] int32_t mbstowcs_s(int32_t* convertedCount, char16_t* dest, int32_t destSize,
                                 const char* source, int32_t count) noexcept;

}  // namespace qv
