// Basics every internal file shares: the public header, internal statuses, the boolean word,
// length bounds and loop bounds. Nothing here depends on another subsystem.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quilvane.h"

namespace qv {

// Internal argument statuses: translated by the exported functions, never returned by them.
inline constexpr int32_t QUIL_ARGERROR_OBJECT = -100;
inline constexpr int32_t QUIL_ARGERROR_VALUE = -101;
inline constexpr int32_t QUIL_ARGERROR_STR1 = -102;
inline constexpr int32_t QUIL_ARGERROR_STR2 = -103;
inline constexpr int32_t QUIL_ARGERROR_NUM1 = -104;
inline constexpr int32_t QUIL_ARGERROR_NUM2 = -105;
// Success that asks the caller for a follow-up action.
inline constexpr int32_t QUIL_STATUS_SPECIAL = -123;

inline constexpr int32_t QUIL_OK = 0;

// The internal record formats beside the public QUIL_FORMAT_* ones.
inline constexpr int32_t QUIL_IFORMAT_SSL = 6;
inline constexpr int32_t QUIL_IFORMAT_TLS12 = 7;
inline constexpr int32_t QUIL_IFORMAT_SSH = 8;

[[nodiscard]] constexpr bool statusOK(int32_t status) noexcept { return status >= 0; }
[[nodiscard]] constexpr bool statusError(int32_t status) noexcept { return status < 0; }
[[nodiscard]] constexpr bool isArgError(int32_t status) noexcept {
  return status <= QUIL_ARGERROR_OBJECT && status >= QUIL_ARGERROR_NUM2;
}

// The library's boolean TRUE: a word that a stray bit flip or an uninitialised int can't fake.
inline constexpr int32_t TRUE_WORD = 0x0F3C569F;
inline constexpr int32_t FALSE_WORD = 0;

// Length bounds.
inline constexpr int32_t MAX_INTLENGTH_SHORT = 16383;   // short objects
inline constexpr int32_t MAX_BUFFER_SIZE = 0xFFFFFFE;   // buffers
inline constexpr int32_t MAX_INTLENGTH = 0x7FEFFFFE;    // integers

// Every loop has one of these as its upper bound and fails with QUIL_ERROR_INTERNAL on reaching it.
inline constexpr int32_t FAILSAFE_ITERATIONS_SMALL = 50;
inline constexpr int32_t FAILSAFE_ITERATIONS_MED = 1000;
inline constexpr int32_t FAILSAFE_ITERATIONS_LARGE = 100000;

// Object handles.
inline constexpr int32_t SYSTEM_DEVICE_HANDLE = 0;
inline constexpr int32_t DEFAULT_USER_HANDLE = 1;
inline constexpr int32_t MAX_NO_OBJECTS = 1024;

[[nodiscard]] constexpr bool isHandleRangeValid(int32_t handle) noexcept {
  return handle >= 0 && handle < MAX_NO_OBJECTS;
}

}  // namespace qv
