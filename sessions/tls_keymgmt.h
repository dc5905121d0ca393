// The key material of a TLS handshake: transcript and key-agreement contexts, premaster secrets,
// and the master secret and key block that key the session's record protection.
#pragma once

#include <cstdint>

#include "core/kernel/kernel.h"
#include "sessions/tls.h"

namespace qv {

inline constexpr int32_t TLS_RSA_PREMASTER_SIZE = 48;
inline constexpr int32_t TLS_MASTERSECRET_SIZE = 48;
inline constexpr int32_t TLS_KEYBLOCK_SIZE = 224;

// A new context of the algorithm through the system device.
[[nodiscard]] int32_t createContextTLS(int32_t algorithm, int32_t* handle) noexcept;
// MD5 and SHA-1 transcript hashes, and SHA-256 for TLS 1.2.
[[nodiscard]] int32_t initHandshakeCryptInfoTLS(SessionInfo* sessionInfo,
                                                SSLHandshakeInfo* handshakeInfo) noexcept;
// A Diffie-Hellman context from the peer's encoded parameters, or without them a built-in group
// of the private key's size (2048 bits when there is no key).
[[nodiscard]] int32_t initDHcontextSSL(int32_t* dhContext, const void* keyData,
                                       int32_t keyDataLength, int32_t privateKey,
                                       int32_t eccCurve, bool isLTS) noexcept;
// The pre-shared-key premaster: the other secret (or zeroes of the key's length) and the key,
// each with a 16-bit length; an encoded PKI-user value is used in its decoded form.
[[nodiscard]] int32_t createSharedPremasterSecret(void* premasterSecret,
                                                  int32_t premasterSecretMaxLength,
                                                  int32_t* premasterSecretLength,
                                                  const void* password, int32_t passwordLength,
                                                  const void* otherSecret,
                                                  int32_t otherSecretLength,
                                                  bool isEncodedValue) noexcept;
// Client: a fresh 48-byte premaster in premasterSecret, encrypted to the server's key.
[[nodiscard]] int32_t wrapPremasterSecret(SessionInfo* sessionInfo,
                                          SSLHandshakeInfo* handshakeInfo, void* data,
                                          int32_t dataMaxLength, int32_t* dataLength) noexcept;
// Server: the client's encrypted premaster. A bad block is never reported: it leaves a random
// premaster, which fails at Finished.
[[nodiscard]] int32_t unwrapPremasterSecret(SessionInfo* sessionInfo,
                                            SSLHandshakeInfo* handshakeInfo, const void* data,
                                            int32_t dataLength) noexcept;
// The master secret (into masterSecret, 48 bytes) and the keyed record contexts.
[[nodiscard]] int32_t initCryptoSSL(SessionInfo* sessionInfo, SSLHandshakeInfo* handshakeInfo,
                                    void* masterSecret, int32_t masterSecretMaxLength,
                                    bool isClient, bool isResumedSession) noexcept;
// The PRF of the session's version keyed by secret over label || seed parts.
[[nodiscard]] int32_t tlsPrf(const SessionInfo* sessionInfo,
                             const SSLHandshakeInfo* handshakeInfo, void* out, int32_t outLength,
                             const void* secret, int32_t secretLength, const char* label,
                             const void* seed1, int32_t seed1Length, const void* seed2,
                             int32_t seed2Length) noexcept;

}  // namespace qv

namespace qv::testhooks {
// Set by a test: encrypts its own (faulty) block in place of the client's premaster.
extern int32_t (*tlsPremasterHook)(SessionInfo*, SSLHandshakeInfo*, MechanismWrapInfo*) noexcept;
}  // namespace qv::testhooks
