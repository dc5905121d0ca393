// Heap copies of option texts: allocated on a change, wiped before they are freed.
#pragma once

#include <cstdint>

namespace qv {

// A copy of the text (not terminated), or null when memory is short.
[[nodiscard]] const char* copyOptionText(const char* text, int32_t length) noexcept;
// Wipes the copy before it is freed.
void freeOptionText(const char* copy) noexcept;

}  // namespace qv
