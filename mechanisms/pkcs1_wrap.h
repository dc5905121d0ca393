// PKCS #1 v1.5 type 2 blocks (RFC 8017 7.2) for key transport, private to this folder: the block
// checks, the value normalisation, the context parameter readers, and constant-time masks.
#pragma once

#include <cstdint>

#include "core/common.h"

namespace qv {

inline constexpr int32_t PKCS1_MIN_KEYSIZE = 126;
inline constexpr int32_t PKCS1_MAX_KEYSIZE = 512;
inline constexpr int32_t PKCS1_MIN_PADDING = 8;
// Unwrap refuses a separator before this index: at least 68 padding bytes.
inline constexpr int32_t PKCS1_MIN_SEPARATOR = 70;
// An RSA input shorter than this once its leading zeros are gone can't be a wrapped block.
inline constexpr int32_t PKCS1_MIN_VALUE = 118;
inline constexpr int32_t PKCS1_MAX_KEYPAYLOAD = 32;  // normal variant
inline constexpr int32_t PKCS1_MAX_PGPPAYLOAD = 35;  // algorithm byte, 32 key bytes, checksum
inline constexpr int32_t PKCS1_WORKBUFFER = 512;

// All-ones or all-zeros words; no branch depends on the values compared.
[[nodiscard]] constexpr uint32_t ctIsZero(uint32_t a) noexcept {
  return static_cast<uint32_t>(0) - (((~a) & (a - 1)) >> 31);
}
[[nodiscard]] constexpr uint32_t ctEq(uint32_t a, uint32_t b) noexcept { return ctIsZero(a ^ b); }
// a < b for values below 2^31.
[[nodiscard]] constexpr uint32_t ctLess(uint32_t a, uint32_t b) noexcept {
  return static_cast<uint32_t>(0) - ((a - b) >> 31);
}
[[nodiscard]] constexpr uint32_t ctSelect(uint32_t mask, uint32_t a, uint32_t b) noexcept {
  return (mask & a) | (~mask & b);
}

// The outcome of a block check: `goodMask` all-ones when the block is sound, and where its
// payload starts (meaningful only then). Neither was reached by a data-dependent branch.
struct Pkcs1BlockCheck {
  uint32_t goodMask;
  int32_t payloadStart;
};
// Checks 0x00 0x02, the first zero byte at PKCS1_MIN_SEPARATOR or later and at least 8 payload
// bytes after it, reading every byte whatever the data. length 126..512, else QUIL_ERROR_INTERNAL.
[[nodiscard]] int32_t checkPkcs1DataBlock(const uint8_t* block, int32_t length,
                                          Pkcs1BlockCheck* check) noexcept;
// The same, as a status: QUIL_ERROR_BADDATA for any fault.
[[nodiscard]] int32_t recoverPkcs1DataBlock(const uint8_t* block, int32_t length,
                                            int32_t* payloadStart) noexcept;

// Copies a value another party produced into a k-byte big-endian field, right-aligned.
[[nodiscard]] int32_t adjustPKCS1Data(uint8_t* dest, int32_t destMaxLength, const uint8_t* source,
                                      int32_t sourceLength, int32_t keySize) noexcept;

// The public-key context's algorithm (algo may be nullptr) and key size in bytes.
[[nodiscard]] int32_t getPkcAlgoParams(int32_t pkcContext, int32_t* algo, int32_t* keySize) noexcept;
// A hash context's algorithm and output size (hashSize may be nullptr).
[[nodiscard]] int32_t getHashAlgoParams(int32_t hashContext, int32_t* algo,
                                        int32_t* hashSize) noexcept;

}  // namespace qv

namespace qv {

// What a wrap carries: a context's key, raw bytes (the TLS premaster secret), or an OpenPGP
// session key (algorithm byte, key, 16-bit sum).
enum class Pkcs1Variant : int32_t { NORMAL, RAW, PGP };

}  // namespace qv
