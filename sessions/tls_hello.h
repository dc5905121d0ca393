// Reading the peer's hello and the extension block, and writing our own extensions. Used by the
// client and server handshake phases.
#pragma once

#include <cstdint>

#include "sessions/tls.h"

namespace qv {

// The peer's hello: isServer is true for a server reading a ClientHello, false for a client
// reading a ServerHello; the stream starts at the hello's handshake header and ends up behind the
// hello. QUIL_STATUS_SPECIAL when the peer sent a session ID that may resume: on a server a
// 16-byte ID, copied to sessionID; on a client the very ID in sessionID that it offered. A client
// keeps any other ID the server sent as the new sessionID (length 0 for none).
[[nodiscard]] int32_t processHelloSSL(SessionInfo* sessionInfo, SSLHandshakeInfo* handshakeInfo,
                                      Stream* stream, bool isServer) noexcept;
// The extension block of length 1..16383 that the stream is positioned on.
[[nodiscard]] int32_t readExtensions(SessionInfo* sessionInfo, SSLHandshakeInfo* handshakeInfo,
                                     Stream* stream, int32_t length) noexcept;
// Whether a ClientHello at the session's version carries an extension block: TLS 1.1 and 1.2,
// and TLS 1.0 only with ECDH. A hello without one ends its suite list with 0x00FF, so that the
// server still learns we never renegotiate insecurely.
[[nodiscard]] bool clientSendsExtensions(const SessionInfo* sessionInfo) noexcept;
// The ClientHello's extension block with its 16-bit total.
[[nodiscard]] int32_t writeClientExtensions(Stream* stream, SessionInfo* sessionInfo) noexcept;
// The ServerHello's extension block; nothing at all when there is nothing to answer.
[[nodiscard]] int32_t writeServerExtensions(Stream* stream,
                                            const SSLHandshakeInfo* handshakeInfo) noexcept;
// The server name extension's body: a list of one host_name entry.
[[nodiscard]] int32_t writeServerName(Stream* stream, const SessionInfo* sessionInfo) noexcept;
// The signature algorithms extension's body: the (hash, signature) pairs we can check.
[[nodiscard]] int32_t writeSigHashAlgoList(Stream* stream) noexcept;

// TLS-LTS: the hello hash over the ClientHello and then the ServerHello message (each with its
// handshake header), which the first call starts; the value (32 bytes) from a finalised copy.
[[nodiscard]] int32_t ltsHashMessage(SSLHandshakeInfo* handshakeInfo, const void* message,
                                     int32_t length) noexcept;
// The same over a memory stream's bytes from start up to its position.
[[nodiscard]] int32_t ltsHashStreamSince(SSLHandshakeInfo* handshakeInfo, Stream* stream,
                                         int32_t start) noexcept;
[[nodiscard]] int32_t ltsHashValue(const SSLHandshakeInfo* handshakeInfo, uint8_t* buffer,
                                   int32_t bufferMaxLength, int32_t* length) noexcept;
// What TLS-LTS brings along: the extended master secret, and encrypt-then-MAC unless the suite
// is AEAD.
void settleLtsOptions(SessionInfo* sessionInfo) noexcept;

}  // namespace qv
