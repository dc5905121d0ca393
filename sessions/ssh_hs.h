// What the client and server handshakes share beyond ssh.h: the peer's KEXINIT in the exchange
// hash, our DH value, the size check of the peer's, and the client's host-key check.
#pragma once

#include "sessions/ssh.h"

namespace qv {

// A KEXINIT payload read without its type byte, hashed as a string with the type put back.
[[nodiscard]] int32_t hashKexinitWithType(int32_t hashContext, const uint8_t* payload,
                                          int32_t length) noexcept;
// Our DH public value as an mpint with its length (at most SSH_MAX_KEYEX_VALUE bytes).
[[nodiscard]] int32_t generateKeyexValue(SessionInfo* sessionInfo, SSHHandshakeInfo* handshakeInfo,
                                         uint8_t* value, int32_t* valueLength) noexcept;
// The peer's mpint (with its length) against the group's size; phase names the text's phase.
[[nodiscard]] int32_t checkKeyexValueSize(SessionInfo* sessionInfo,
                                          const SSHHandshakeInfo* handshakeInfo,
                                          const uint8_t* value, int32_t valueLength,
                                          int32_t phase) noexcept;
// The server's host-key blob: read, loaded into peerAuthContext, hashed, and its fingerprint
// checked against the pin.
[[nodiscard]] int32_t checkHostKeySSH(SessionInfo* sessionInfo, SSHHandshakeInfo* handshakeInfo,
                                      Stream* stream) noexcept;

// The server's side of a group-exchange request: read it, pick the group, send p and g.
[[nodiscard]] int32_t processDHE(SessionInfo* sessionInfo, SSHHandshakeInfo* handshakeInfo) noexcept;

}  // namespace qv
