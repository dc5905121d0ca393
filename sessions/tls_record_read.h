// Reading whole TLS records during the handshake.
#pragma once

#include <cstdint>

#include "sessions/tls.h"

namespace qv {

inline constexpr int32_t TLS_MSG_FIRST_ENCRHANDSHAKE = 255;  // the first record after CCS

// One record of packetType (20..23, TLS_MSG_FIRST_HANDSHAKE or TLS_MSG_FIRST_ENCRHANDSHAKE) into
// the receive buffer from its start; an alert record becomes its status.
[[nodiscard]] int32_t readHSPacketSSL(SessionInfo* sessionInfo, SSLHandshakeInfo* handshakeInfo,
                                      int32_t* packetLength, int32_t packetType) noexcept;
// The next handshake record when the handshake stream has no message left.
[[nodiscard]] int32_t refreshHSStream(SessionInfo* sessionInfo,
                                      SSLHandshakeInfo* handshakeInfo) noexcept;

}  // namespace qv
