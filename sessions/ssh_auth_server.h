// The server's handling of one authentication request, shared by its two modes.
#pragma once

#include "sessions/ssh_chan.h"

namespace qv {

inline constexpr int32_t AUTHSTATE_SUCCESS = 1;
inline constexpr int32_t AUTHSTATE_PASSWORD = 2;
inline constexpr int32_t AUTHSTATE_NONE = 3;
inline constexpr int32_t AUTHSTATE_PKOK = 4;
inline constexpr int32_t AUTHSTATE_FAILED = 5;   // nothing decided, nothing answered yet
inline constexpr int32_t AUTHSTATE_REFUSED = 6;  // refused with an empty failure list already

inline constexpr int32_t AUTHPASS_FIRST_DECISION = 0;
inline constexpr int32_t AUTHPASS_LATER_DECISION = 1;
inline constexpr int32_t AUTHPASS_PRESET = 2;
inline constexpr int32_t AUTHPASS_SIGNED = 3;

// Method numbers kept in authMethod.
inline constexpr int32_t AUTHMETHOD_NONE = 1;
inline constexpr int32_t AUTHMETHOD_PASSWORD = 2;
inline constexpr int32_t AUTHMETHOD_PUBKEY = 3;

[[nodiscard]] int32_t processUserAuth(SessionInfo* sessionInfo, SSHHandshakeInfo* handshakeInfo,
                                      int32_t* outcome, int32_t passKind,
                                      bool firstRequest) noexcept;
// SSH_MSG_USERAUTH_FAILURE listing "publickey,password" or "password", or nothing.
[[nodiscard]] int32_t sendResponseFailureInfo(SessionInfo* sessionInfo, bool offerPublicKey) noexcept;
[[nodiscard]] int32_t sendResponseFailure(SessionInfo* sessionInfo) noexcept;
[[nodiscard]] int32_t sendAuthSuccess(SessionInfo* sessionInfo) noexcept;
// The public-key check of a signed request: trusted key, holder name, signature.
[[nodiscard]] int32_t verifyUserKey(SessionInfo* sessionInfo, const SSHHandshakeInfo* handshakeInfo,
                                    const char* userName, int32_t userNameLength,
                                    const char* sigAlgo, int32_t sigAlgoLength,
                                    int32_t signedLength, Stream* stream) noexcept;

}  // namespace qv
