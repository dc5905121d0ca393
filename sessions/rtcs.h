// The RTCS request/response protocol: the message header check its client, responder and fuzz
// target share, and the two transact slots. Private to sessions/ and its tests.
#pragma once

#include <cstdint>

#include "sessions/session.h"

namespace qv {

// What checkRtcsHeader reports for each kind of ContentInfo.
inline constexpr int32_t RTCS_ENCAPS_PLAIN = 1;
inline constexpr int32_t RTCS_ENCAPS_ENVELOPED = 2;
inline constexpr int32_t RTCS_ENCAPS_SIGNED = 3;

// The outer ContentInfo of an RTCS message (1..16383 bytes): *type is one of RTCS_ENCAPS_*.
[[nodiscard]] int32_t checkRtcsHeader(const void* data, int32_t dataLength,
                                      int32_t* type) noexcept;

// One message read (64 bytes at least) whose ContentInfo must be of the expected RTCS_ENCAPS_*
// kind; headerText is the error when it has none that RTCS uses.
[[nodiscard]] int32_t readRtcsMessage(SessionInfo* sessionInfo, int32_t expectedType,
                                      const char* headerText) noexcept;

[[nodiscard]] int32_t clientTransactRTCS(SessionInfo* sessionInfo) noexcept;
[[nodiscard]] int32_t serverTransactRTCS(SessionInfo* sessionInfo) noexcept;

}  // namespace qv
