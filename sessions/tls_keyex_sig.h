// The server's signature over its key-exchange parameters: made by a server, checked by a client.
#pragma once

#include <cstdint>

#include "sessions/tls.h"

namespace qv {

// A finalised hash of the algorithm (200..299, size parameter when non-zero) over clientNonce ||
// serverNonce || data.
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

}  // namespace qv
