// The client and server handshake phases and what they share.
#pragma once

#include <cstdint>

#include "sessions/tls.h"

namespace qv {
struct KeyAgreeParams;
}  // namespace qv

namespace qv {

inline constexpr int32_t TLS_HAND_SERVER_KEYEXCHANGE = 12;
inline constexpr int32_t TLS_HAND_CERTREQUEST = 13;
inline constexpr int32_t TLS_HAND_SERVER_HELLODONE = 14;
inline constexpr int32_t TLS_HAND_CERTVERIFY = 15;
inline constexpr int32_t TLS_HAND_CLIENT_KEYEXCHANGE = 16;
inline constexpr int32_t TLS_HAND_SUPPLEMENTAL_DATA = 23;
inline constexpr int32_t TLS_MAX_KEYEX_VALUE = 512;

[[nodiscard]] int32_t beginClientHandshake(SessionInfo* sessionInfo,
                                           SSLHandshakeInfo* handshakeInfo) noexcept;
[[nodiscard]] int32_t exchangeClientKeys(SessionInfo* sessionInfo,
                                         SSLHandshakeInfo* handshakeInfo) noexcept;
[[nodiscard]] int32_t beginServerHandshake(SessionInfo* sessionInfo,
                                           SSLHandshakeInfo* handshakeInfo) noexcept;
[[nodiscard]] int32_t exchangeServerKeys(SessionInfo* sessionInfo,
                                         SSLHandshakeInfo* handshakeInfo) noexcept;

// The server's key-exchange parameters and public value, signed with a certificate.
[[nodiscard]] int32_t createServerKeyex(SessionInfo* sessionInfo, SSLHandshakeInfo* handshakeInfo,
                                        Stream* stream) noexcept;
// The client's Diffie-Hellman value; with a password the DHE-PSK premaster.
[[nodiscard]] int32_t processDHKeyex(SessionInfo* sessionInfo, SSLHandshakeInfo* handshakeInfo,
                                     Stream* stream, const SessionAttributeItem* password) noexcept;
[[nodiscard]] int32_t processRSAKeyex(SessionInfo* sessionInfo, SSLHandshakeInfo* handshakeInfo,
                                      Stream* stream) noexcept;

// The message read from messageStart up to the stream position into the transcript.
[[nodiscard]] int32_t hashReadMessage(SSLHandshakeInfo* handshakeInfo, Stream* stream,
                                      int32_t messageStart) noexcept;
// Our Diffie-Hellman public value, generated in dhContext.
[[nodiscard]] int32_t generateDHValue(const SSLHandshakeInfo* handshakeInfo,
                                      KeyAgreeParams* params) noexcept;
// The next handshake record of packetType, with the handshake stream over it.
[[nodiscard]] int32_t readHSRecord(SessionInfo* sessionInfo, SSLHandshakeInfo* handshakeInfo,
                                   int32_t packetType) noexcept;
// The type of the next handshake message (the next record read when the stream is empty).
[[nodiscard]] int32_t peekHSPacketType(SessionInfo* sessionInfo,
                                       SSLHandshakeInfo* handshakeInfo) noexcept;
// A 16-bit length and a value of 1..maxLength bytes (skipped when value is null); with the
// short-key check 63..125 bytes is QUIL_ERROR_NOSECURE and less QUIL_ERROR_BADDATA.
[[nodiscard]] int32_t readKeyexValue(Stream* stream, uint8_t* value, int32_t maxLength,
                                     int32_t* length, bool shortKeyCheck) noexcept;
// The pre-shared-key premaster from the password item (decoded when it is a PKI-user text) and
// the Diffie-Hellman secret, if any.
[[nodiscard]] int32_t pskPremaster(SessionInfo* sessionInfo, SSLHandshakeInfo* handshakeInfo,
                                   const SessionAttributeItem* password, const uint8_t* dhSecret,
                                   int32_t dhSecretLength) noexcept;

// The server's certificate against the pin, the trusted chain and the name asked for.
[[nodiscard]] int32_t authenticateServer(SessionInfo* sessionInfo,
                                         SSLHandshakeInfo* handshakeInfo) noexcept;
// A server name against one name from the certificate: 0 or QUIL_ERROR_INVALID with its text.
[[nodiscard]] int32_t matchName(const char* serverName, int32_t serverNameLength,
                                const char* certName, int32_t certNameLength,
                                ErrorInfo* errorInfo) noexcept;

}  // namespace qv
