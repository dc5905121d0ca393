// The handshake transcript and what is computed from it: the session hash and the Finished
// values. Shared by the handshake phases and their tests.
#pragma once

#include <cstdint>

#include "sessions/tls.h"

namespace qv {

inline constexpr int32_t TLS_FINISHED_SIZE = 12;
inline constexpr int32_t TLS_LTS_FINISHED_SIZE = 32;

// One handshake message (without its record header) into every transcript hash there is.
[[nodiscard]] int32_t hashHSData(SSLHandshakeInfo* handshakeInfo, const void* data,
                                 int32_t length) noexcept;
// What is left unread in a received handshake stream, which stays where it is.
[[nodiscard]] int32_t hashHSPacketRead(SSLHandshakeInfo* handshakeInfo, Stream* stream) noexcept;
// The record written from packetStart + 5 up to the stream position.
[[nodiscard]] int32_t hashHSPacketWrite(SSLHandshakeInfo* handshakeInfo, Stream* stream,
                                        int32_t packetStart) noexcept;
// A new context of the algorithm with the state of hashContext.
[[nodiscard]] int32_t cloneHashContext(int32_t hashContext, int32_t algorithm,
                                       int32_t* clone) noexcept;
// Finalises the context and reads its value (16..64 bytes).
[[nodiscard]] int32_t getSessionHash(int32_t hashContext, void* buffer, int32_t bufferMaxLength,
                                     int32_t* length) noexcept;
// The transcript so far as the session hash; the clones it came from stay for CertificateVerify
// (certVerifyContext, and certVerifyMd5Context below TLS 1.2).
[[nodiscard]] int32_t createSessionHash(SessionInfo* sessionInfo,
                                        SSLHandshakeInfo* handshakeInfo) noexcept;
// TLS 1.0 and 1.1: PRF(master, label, MD5 || SHA-1) over the two (cloned) transcript hashes,
// which are finalised.
[[nodiscard]] int32_t completeTLSHashedMAC(int32_t md5Context, int32_t sha1Context, void* buffer,
                                           int32_t bufferMaxLength, int32_t* length,
                                           const char* label, int32_t labelLength,
                                           const void* masterSecret,
                                           int32_t masterSecretLength) noexcept;
// TLS 1.2: P_SHA256(master, label || hash) over the (cloned) SHA-2 transcript, 12 bytes or 32
// with isLTS.
[[nodiscard]] int32_t completeTLS12HashedMAC(int32_t sha2Context, void* buffer,
                                             int32_t bufferMaxLength, int32_t* length,
                                             const char* label, int32_t labelLength,
                                             const void* masterSecret, int32_t masterSecretLength,
                                             bool isLTS) noexcept;

}  // namespace qv
