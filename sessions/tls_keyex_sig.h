// The handshake signatures: the server's over its key-exchange parameters, and the client's
// CertificateVerify over the transcript up to it.
#pragma once

#include <cstdint>

#include "sessions/tls.h"

namespace qv {

// A finalised hash of the algorithm (200..299, size parameter when non-zero) over clientNonce ||
// serverNonce || data, or with isLTS over the hello hash || data.
[[nodiscard]] int32_t createKeyexHash(const SSLHandshakeInfo* handshakeInfo, int32_t* hashContext,
                                      int32_t hashAlgo, int32_t hashParam, const void* data,
                                      int32_t dataLength, bool isLTS) noexcept;
// The signature record (SSL form below TLS 1.2, TLS 1.2 form at 1.2) written to the stream.
[[nodiscard]] int32_t createKeyexSignature(SessionInfo* sessionInfo,
                                           SSLHandshakeInfo* handshakeInfo, Stream* stream,
                                           const void* keyexData, int32_t keyexDataLength) noexcept;
// The signature record read from the stream and checked against keyexContext; the stream moves
// past it.
[[nodiscard]] int32_t checkKeyexSignature(SessionInfo* sessionInfo,
                                          SSLHandshakeInfo* handshakeInfo, Stream* stream,
                                          const void* keyexData, int32_t keyexDataLength,
                                          bool isECC) noexcept;

// The client's signature over the session hash's clones (MD5 || SHA-1 in the SSL form below TLS
// 1.2, as its peers sign it), which it releases.
[[nodiscard]] int32_t createCertVerify(SessionInfo* sessionInfo, SSLHandshakeInfo* handshakeInfo,
                                       Stream* stream) noexcept;
// A server checks the client's CertificateVerify (length bytes) against peerAuthContext.
[[nodiscard]] int32_t checkCertVerify(SessionInfo* sessionInfo, SSLHandshakeInfo* handshakeInfo,
                                      Stream* stream, int32_t length) noexcept;

}  // namespace qv
