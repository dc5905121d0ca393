// Helpers shared by the import, export, reader and writer files of the certificate module.
#pragma once

#include <cstdint>

#include "certificates/attributes.h"
#include "certificates/cert.h"
#include "streams/stream.h"

namespace qv {

// The smallest object of each import type 0..16 (0: detection).
[[nodiscard]] int32_t getMinObjectLength(int32_t type) noexcept;

// Whether an object of this type carries the outer signature that import reads after the body.
[[nodiscard]] bool hasOuterSignature(int32_t type) noexcept;

// The wrapping keys of PKI-user password blocks: the configured key, or the default when none is
// configured. keyOut gets keyLength bytes (16 for AES, 24 for 3DES).
inline constexpr int32_t PKIUSER_AES_KEY_SIZE = 16;
inline constexpr int32_t PKIUSER_3DES_KEY_SIZE = 24;
[[nodiscard]] int32_t getPkiUserWrapKey(int32_t algorithm, bool useDefault, uint8_t* keyOut,
                                        int32_t keyLength) noexcept;
// Sets (key non-null) or clears (nullptr) the configured wrapping key of an algorithm.
[[nodiscard]] int32_t setPkiUserWrapKey(int32_t algorithm, const uint8_t* key,
                                        int32_t keyLength) noexcept;

// Skips encoded objects until the next tag is tag, tag2 or tag3 (TAG_NONE for none), at most
// seven of them, stopping 11 bytes before end (an absolute position).
[[nodiscard]] int32_t skipCrmfJunk(Stream* stream, int32_t end, int32_t tag, int32_t tag2,
                                   int32_t tag3) noexcept;
// A UTCTime or GeneralizedTime.
[[nodiscard]] int32_t readValidityTime(Stream* stream, int64_t* timeValue) noexcept;

// ---- Body readers ----------------------------------------------------------------------------
// What remains of a body that ends at end.
[[nodiscard]] inline int32_t dataLeft(const Stream* stream, int32_t end) noexcept {
  return end - stell(stream);
}

// The object's own attributes or extensions, a failure's locus and type kept in the object.
[[nodiscard]] inline int32_t readExtensions(Stream* stream, CertificateInfo* certInfo, int32_t type,
                                            int32_t length) noexcept {
  return readAttributes(stream, &certInfo->attributes, type, length, &certInfo->errorLocus,
                        &certInfo->errorType);
}

}  // namespace qv
