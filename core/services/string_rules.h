// Private to core/services: the character rules of the string functions, ASCII whatever the
// locale.
#pragma once

#include <cstdint>

#include "core/common.h"

namespace qv::string_rules {

[[nodiscard]] constexpr bool isValidText(const char* text, int32_t length) noexcept {
  return text != nullptr && length >= 1 && length <= MAX_INTLENGTH_SHORT;
}
[[nodiscard]] constexpr bool isBlank(char ch) noexcept { return ch == ' ' || ch == '\t'; }
[[nodiscard]] constexpr bool isPrintableAscii(unsigned char ch) noexcept {
  return ch >= 0x20 && ch <= 0x7E;
}
[[nodiscard]] constexpr int32_t toUpperAscii(unsigned char ch) noexcept {
  return (ch >= 'a' && ch <= 'z') ? ch - ('a' - 'A') : ch;
}

}  // namespace qv::string_rules
