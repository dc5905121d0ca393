// The integer reader and writer shared by the byte-string and big-number forms.
#pragma once

#include <cstdint>

#include "encodings/encodings.h"

namespace qv {

// Short-key check kinds, the same numbers that importBignum takes.
inline constexpr int32_t KEYSIZE_CHECK_NONE = 0;
inline constexpr int32_t KEYSIZE_CHECK_PKC = 1;  // RSA/DLP values of 63..125 bytes are too short
inline constexpr int32_t KEYSIZE_CHECK_ECC = 2;  // ECC values of 15..29 bytes are too short

// Smallest public-key value that the PKC check accepts, and the encoded-point bounds (04 || x || y
// of 30..72-byte coordinates) that make readInteger32Checked check a point instead.
inline constexpr int32_t MIN_PKCSIZE = 126;
inline constexpr int32_t MIN_PKCSIZE_ECCPOINT = 61;
inline constexpr int32_t MAX_PKCSIZE_ECCPOINT = 145;

// Reads an integer of the format (INTEGER_FORMAT_*) into buffer (maxLength bytes, or null to skip
// it) with leading zeros dropped. Data faults are latched; a too-short value under a check kind is
// QUIL_ERROR_NOSECURE, not latched.
[[nodiscard]] int32_t readIntegerValue(Stream* stream, uint8_t* buffer, int32_t* length,
                                       int32_t minLength, int32_t maxLength, int32_t format,
                                       int32_t checkKind) noexcept;

// Writes 1..512 bytes in the format: leading zeros dropped, all-zero refused, the 16Ubits form
// with the exact bit count, the 32 form with a sign byte when the top bit is set.
[[nodiscard]] int32_t writeIntegerValue(Stream* stream, const uint8_t* data, int32_t length,
                                        int32_t format) noexcept;

}  // namespace qv
