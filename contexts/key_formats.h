// Key identifiers, the public- and private-key readers and writers, and the public-key loading
// helpers: what the rest of the library may call beside contexts/context.h.
#pragma once

#include <cstdint>

#include "bignum/bignum.h"
#include "contexts/context.h"
#include "streams/stream.h"

namespace qv {

// ---- Key identifiers --------------------------------------------------------------------------

[[nodiscard]] int32_t calculateKeyID(ContextInfo* context) noexcept;
// The identifiers of a key held as an encoded SubjectPublicKeyInfo (PkcInfo.encodedKey).
[[nodiscard]] int32_t calculateKeyIDFromEncoded(ContextInfo* context, int32_t algorithm) noexcept;
// The OpenPGP key ID after the key's creation time changed from previousTime: an ID that this
// key's version 4 body gave at previousTime follows the new time; one from elsewhere (a version 3
// packet, stored OpenPGP data) stays.
[[nodiscard]] int32_t updateOpenPgpKeyID(ContextInfo* context, int64_t previousTime) noexcept;

// ---- Public keys ------------------------------------------------------------------------------

// Action-permission words the readers leave (encrypt, decrypt, sign, check from the low bits).
inline constexpr int32_t KEYPERMS_ALL = 0xFF;
inline constexpr int32_t KEYPERMS_SIGN_INTERNAL = 0xA0;
inline constexpr int32_t KEYPERMS_CRYPT_INTERNAL = 0x0A;
inline constexpr int32_t KEYPERMS_CHECK_INTERNAL = 0x80;
inline constexpr int32_t KEYPERMS_SIGNONLY = 0xA1;

[[nodiscard]] int32_t readPublicKeyRsaFunction(Stream* stream, ContextInfo* context,
                                               int32_t format, int32_t flag) noexcept;
[[nodiscard]] int32_t readPublicKeyDlpFunction(Stream* stream, ContextInfo* context,
                                               int32_t format, int32_t flag) noexcept;
// The OpenPGP key-packet header: version (4 only with v4Only), creation time, and the validity
// period of versions 2 and 3. The version goes to *version when it is given.
[[nodiscard]] int32_t readPgpHeader(Stream* stream, int64_t* creationTime, bool v4Only,
                                    int32_t* version) noexcept;
// Tightens the context's action permissions (1..4095); object-less contexts are left alone.
[[nodiscard]] int32_t completePubkeyRead(ContextInfo* context, int32_t permissions) noexcept;

// ---- Private keys -----------------------------------------------------------------------------

// format KEYFORMAT_PRIVATE or KEYFORMAT_PGP; checkOnly TRUE_WORD compares instead of storing.
[[nodiscard]] int32_t readPrivateKeyRsaFunction(Stream* stream, ContextInfo* context,
                                                int32_t format, int32_t checkOnly) noexcept;
[[nodiscard]] int32_t readPrivateKeyDlpFunction(Stream* stream, ContextInfo* context,
                                                int32_t format, int32_t checkOnly) noexcept;

// ---- Writers ----------------------------------------------------------------------------------

[[nodiscard]] int32_t writePublicKeyRsaFunction(Stream* stream, const ContextInfo* context,
                                                int32_t format, const char* accessTag,
                                                int32_t accessTagLength) noexcept;
[[nodiscard]] int32_t writePublicKeyDlpFunction(Stream* stream, const ContextInfo* context,
                                                int32_t format, const char* accessTag,
                                                int32_t accessTagLength) noexcept;
[[nodiscard]] int32_t writePrivateKeyRsaFunction(Stream* stream, const ContextInfo* context,
                                                 int32_t format, const char* accessTag,
                                                 int32_t accessTagLength) noexcept;
[[nodiscard]] int32_t writePrivateKeyDlpFunction(Stream* stream, const ContextInfo* context,
                                                 int32_t format, const char* accessTag,
                                                 int32_t accessTagLength) noexcept;
// Version 4, the creation time (0 or any time the reader accepts) and the OpenPGP algorithm.
[[nodiscard]] int32_t writePgpKeyHeader(Stream* stream, const PkcInfo* pkcInfo,
                                        int32_t algorithm) noexcept;
// A SubjectPublicKeyInfo from big-endian strings (RSA: n, e; DLP: p, q, g, y). With a null
// buffer and size 0 only the length is reported.
[[nodiscard]] int32_t writeFlatPublicKey(void* buffer, int32_t bufferSize, int32_t* length,
                                         int32_t algorithm, int32_t curve, const void* c1,
                                         int32_t c1Length, const void* c2, int32_t c2Length,
                                         const void* c3, int32_t c3Length, const void* c4,
                                         int32_t c4Length) noexcept;

// ---- Loading ----------------------------------------------------------------------------------

// The component-record rules of each algorithm; QUIL_ARGERROR_STR1 for a bad record.
[[nodiscard]] int32_t checkKeyComponents(int32_t algorithm, const void* record,
                                         int32_t length) noexcept;

}  // namespace qv
