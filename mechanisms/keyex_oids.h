// The object identifiers of the key-exchange records, encoded with tag and length.
#pragma once

#include <cstdint>

namespace qv {

// 1.2.840.113549.1.5.12 (RFC 8018 PBKDF2).
inline constexpr uint8_t OID_PBKDF2[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                         0xF7, 0x0D, 0x01, 0x05, 0x0C};
// 1.2.840.113549.1.9.16.3.9 (RFC 3211 id-alg-PWRI-KEK).
inline constexpr uint8_t OID_PWRI_KEK[] = {0x06, 0x0B, 0x2A, 0x86, 0x48, 0x86, 0xF7,
                                           0x0D, 0x01, 0x09, 0x10, 0x03, 0x09};
static_assert(sizeof(OID_PBKDF2) == 11 && sizeof(OID_PWRI_KEK) == 13);

}  // namespace qv
