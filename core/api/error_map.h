// Translation of internal argument statuses (-100..-105) into the parameter codes of an export.
#pragma once

#include <cstdint>

#include "core/common.h"

namespace qv {

// Kinds of an export's parameters, in parameter order; a map ends with two ARGKIND_END entries.
enum ArgKind : int8_t {
  ARGKIND_NONE = 0,     // an output pointer or a length: never named by an internal status
  ARGKIND_OBJECT = 1,   // receives QUIL_ARGERROR_OBJECT
  ARGKIND_VALUE = 2,    // receives QUIL_ARGERROR_VALUE
  ARGKIND_NUMERIC = 3,  // the first receives QUIL_ARGERROR_NUM1, the second NUM2
  ARGKIND_STRING = 4,   // the first receives QUIL_ARGERROR_STR1, the second STR2
  ARGKIND_END = 5,
};

// No export has more than seven parameters; the bound also keeps a map without its end in check.
inline constexpr int32_t ERROR_MAP_MAX_ENTRIES = 16;

// The full form: an argument status becomes QUIL_ERROR_PARAMn of the parameter it names, or
// QUIL_ERROR_INTERNAL when the map has no such parameter; any other status passes unchanged.
[[nodiscard]] int32_t mapError(const int8_t* errorMap, int32_t status) noexcept;

// The short form of the single-message exports: only the object status names a parameter (1).
[[nodiscard]] int32_t mapErrorShort(int32_t status) noexcept;

}  // namespace qv
