// Shared by the CMS header readers and writers.
#pragma once

#include <cstdint>

#include "encodings/algoid.h"

namespace qv {

// The content type as an encoded OID of 5..32 bytes.
[[nodiscard]] constexpr bool isEncodedOid(const uint8_t* oid, int32_t length) noexcept {
  return oid != nullptr && length >= 5 && length <= MAX_OID_SIZE &&
         oid[0] == BER_OBJECT_IDENTIFIER && oid[1] + 2 == length;
}

[[nodiscard]] constexpr bool isContentLength(int32_t length) noexcept {
  return length == QUIL_UNUSED || (length >= 1 && length <= MAX_INTLENGTH);
}

// id-data, 1.2.840.113549.1.7.1
inline constexpr uint8_t OID_CMS_DATA[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                           0xF7, 0x0D, 0x01, 0x07, 0x01};

}  // namespace qv
