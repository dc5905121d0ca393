// Helpers the CMP files share among themselves.
#pragma once

#include <cstdint>

#include "sessions/cmp.h"

namespace qv {

// 1.3.6.1.4.1.32473.3.1.1: the peer runs this library.
inline constexpr uint8_t kOidMarker[] = {0x06, 0x0B, 0x2B, 0x06, 0x01, 0x04, 0x01,
                                         0x81, 0xFD, 0x59, 0x03, 0x01, 0x01};
// 1.3.6.1.4.1.32473.3.1.2: a PKIBoot request.
inline constexpr uint8_t kOidPkiBoot[] = {0x06, 0x0B, 0x2B, 0x06, 0x01, 0x04, 0x01,
                                          0x81, 0xFD, 0x59, 0x03, 0x01, 0x02};
// 1.2.840.113549.1.9.16.2.12 ESS signingCertificate
inline constexpr uint8_t kOidSigningCert[] = {0x06, 0x0B, 0x2A, 0x86, 0x48, 0x86, 0xF7,
                                              0x0D, 0x01, 0x09, 0x10, 0x02, 0x0C};

// A hash context of hashAlgo on the system device, with its size (QUIL_ATTR_CTX_BLOCKSIZE)
// when hashParam isn't 0.
[[nodiscard]] int32_t createCmpHashContext(int32_t hashAlgo, int32_t hashParam,
                                           int32_t* context) noexcept;
// Skips one whole element (tag, length and content) of at most 16383 bytes.
[[nodiscard]] int32_t skipCmpObject(Stream* stream) noexcept;
// The PKIHeader at the stream's position into the transaction record.
[[nodiscard]] int32_t readPkiHeader(Stream* stream, CmpProtocolInfo* protocolInfo,
                                    bool isFirstRead, ErrorInfo* errorInfo) noexcept;
// The confirmation hash of a certificate (RFC 4210 section 5.3.18): the hash of its signature
// algorithm over its DER encoding. *hashAlgo / *hashParam give that hash and its size.
[[nodiscard]] int32_t getCertConfHash(int32_t certificate, uint8_t* hash, int32_t hashMaxLength,
                                      int32_t* hashLength) noexcept;
[[nodiscard]] int32_t getCertHashAlgo(int32_t certificate, int32_t* hashAlgo,
                                      int32_t* hashParam) noexcept;

}  // namespace qv
