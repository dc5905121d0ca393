// OpenPGP version 4 signature packets (RFC 4880 5.2) around the signature records, private to
// this folder. The caller's hash context has hashed the signed data and is completed here.
#pragma once

#include <cstdint>

#include "core/common.h"

namespace qv {

inline constexpr int32_t PGP_SIG_MAX_HEADER = 16383;

// Version byte through the unhashed-area length. buffer nullptr (maximum 0) asks for the length.
// extra: hashed subpacket data written unchanged, or nullptr with length 0; iAndSLength the size
// of the signing key's issuerAndSerialNumber, 0 for none.
[[nodiscard]] int32_t writePgpSigPacketHeader(uint8_t* buffer, int32_t maxLength, int32_t* length,
                                              int32_t signContext, int32_t hashContext,
                                              const void* extra, int32_t extraLength,
                                              int32_t sigType, int32_t iAndSLength) noexcept;

// The whole signature packet; signature nullptr (maximum 0) asks for the length, which RSA
// gives exactly and DSA as a bound. A buffer of the queried length always suffices.
[[nodiscard]] int32_t createSignaturePGP(void* signature, int32_t sigMaxLength, int32_t* sigLength,
                                         int32_t signContext, int32_t hashContext,
                                         const void* extra, int32_t extraLength,
                                         int32_t sigType) noexcept;

// A version 3 or 4 signature packet, checked against the key context's key and the hash.
[[nodiscard]] int32_t checkSignaturePGP(const void* signature, int32_t sigLength,
                                        int32_t sigCheckContext, int32_t hashContext) noexcept;

// Hashes the signed part of a packet, then for version 4 the trailer 0x04 0xFF and the part's
// 4-byte length, and completes the hash. A hash that was already completed is
// the caller's argument fault, QUIL_ARGERROR_NUM2.
[[nodiscard]] int32_t hashPgpSigPart(int32_t hashContext, const uint8_t* hashed,
                                     int32_t hashedLength, bool isV4) noexcept;

}  // namespace qv
