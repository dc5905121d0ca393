// The end of every TLS handshake, and the session-cache keys that the begin phases look up and
// the completion adds under.
#pragma once

#include <cstdint>

#include "sessions/tls.h"

namespace qv {

inline constexpr int32_t TLS_CACHE_SNI_KEY_SIZE = 20;
inline constexpr int32_t TLS_CACHE_KEY_MAX = 64;
inline constexpr int32_t TLS_CACHE_ALTKEY_MAX = 512;
inline constexpr int32_t TLS_CACHE_METADATA_MASK = 0xE00;

[[nodiscard]] int32_t completeHandshakeTLS(SessionInfo* sessionInfo,
                                           SSLHandshakeInfo* handshakeInfo, bool isClient,
                                           bool isResumedSession) noexcept;
// The peer's ChangeCipherSpec and Finished, checked against the expected verify data.
[[nodiscard]] int32_t readHandshakeCompletionData(SessionInfo* sessionInfo,
                                                  SSLHandshakeInfo* handshakeInfo,
                                                  const uint8_t* verifyData,
                                                  int32_t verifyDataLength,
                                                  int32_t* readState) noexcept;
// Switches one direction's protection on after a ChangeCipherSpec, with its explicit-IV room.
void switchProtectionOn(SessionInfo* sessionInfo, bool isRead) noexcept;

// The cache key of a session whose client sent a server name.
[[nodiscard]] int32_t convertSNISessionID(const SSLHandshakeInfo* handshakeInfo, uint8_t* key,
                                          int32_t keyMaxLength) noexcept;
// A server's cache key: the session ID (or its server-name form) and a digest of what this
// server asks of its clients, so that a session never resumes under other demands.
[[nodiscard]] int32_t getServerCacheKey(const SessionInfo* sessionInfo,
                                        const SSLHandshakeInfo* handshakeInfo, uint8_t* key,
                                        int32_t keyMaxLength, int32_t* keyLength) noexcept;
// A client's alternative key: the server's name and port and how its certificate is checked;
// QUIL_ERROR_NOTFOUND without a server name.
[[nodiscard]] int32_t getClientCacheAltKey(const SessionInfo* sessionInfo,
                                           const SSLHandshakeInfo* handshakeInfo, uint8_t* key,
                                           int32_t keyMaxLength, int32_t* keyLength) noexcept;

}  // namespace qv
