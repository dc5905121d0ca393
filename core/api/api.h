// The exported interface: every quil... function is defined in this folder. Nothing else in the
// library calls the exports; the rest of the library sees only what is declared here.
#pragma once

#include <cstdint>

#include "core/common.h"

// Marks a definition as part of the shared library's interface (the rest is hidden).
#define QUIL_EXPORT extern "C" __attribute__((visibility("default")))

namespace qv {

// TRUE_WORD after a successful quilInit, FALSE_WORD before it and once quilEnd has begun.
[[nodiscard]] bool isInitCalled() noexcept;

}  // namespace qv
