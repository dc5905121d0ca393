// What the client and server handshakes share beyond ssh.h: the peer's KEXINIT in the exchange
// hash, our DH value, the size check of the peer's, and the client's host-key check.
#pragma once

#include <initializer_list>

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

// A phase's control-flow value against the milestones it must have passed, in order: 0 or
// QUIL_ERROR_INTERNAL.
[[nodiscard]] int32_t checkFlowSSH(int32_t flow, std::initializer_list<int32_t> milestones) noexcept;

// A DSA host-key signature blob (with its length) from a peer that sends the bare value: unless
// it already names a DSA form, rewrapped into buffer as "ssh-dss" and that value (outLength 0
// when it stands as it is).
[[nodiscard]] int32_t rewrapBareDSASignature(const uint8_t* signature, int32_t signatureLength,
                                             uint8_t* buffer, int32_t bufferSize,
                                             int32_t* outLength) noexcept;
// An RSA signature blob (with its length) whose value is 1..15 bytes short of keySize gets
// leading zeroes, in place; more than that is an internal fault.
[[nodiscard]] int32_t padRSASignature(uint8_t* signature, int32_t* signatureLength,
                                      int32_t bufferSize, int32_t keySize) noexcept;

// The server's side of a group-exchange request: read it, pick the group, send p and g.
[[nodiscard]] int32_t processDHE(SessionInfo* sessionInfo, SSHHandshakeInfo* handshakeInfo) noexcept;

}  // namespace qv
