// SSH channels, the queued control response, the connection-protocol messages, and the two
// sides' authentication, shared by the channel, authentication and handshake files.
#pragma once

#include <cstdint>

#include "sessions/ssh.h"

namespace qv {

inline constexpr int32_t SSH_MSG_GLOBAL_SUCCESS = 81;
inline constexpr int32_t SSH_MSG_GLOBAL_FAILURE = 82;
inline constexpr int32_t SSH_MSG_CHANNEL_OPEN_CONFIRMATION = 91;
inline constexpr int32_t SSH_MSG_CHANNEL_OPEN_FAILURE = 92;
inline constexpr int32_t SSH_MSG_CHANNEL_EXTENDED_DATA = 95;
inline constexpr int32_t SSH_MSG_CHANNEL_EOF = 96;
inline constexpr int32_t SSH_MSG_CHANNEL_CLOSE = 97;
inline constexpr int32_t SSH_MSG_CHANNEL_SUCCESS = 99;
inline constexpr int32_t SSH_MSG_USERAUTH_PK_OK = 60;

inline constexpr int32_t CHANNEL_FLAG_ACTIVE = 0x01;
inline constexpr int32_t CHANNEL_FLAG_CLOSING = 0x02;
inline constexpr int32_t CHANNEL_NONE = 0;   // select for both directions, even before activation
inline constexpr int32_t CHANNEL_READ = 1;
inline constexpr int32_t CHANNEL_WRITE = 2;
inline constexpr int32_t CHANNEL_BOTH = 3;
inline constexpr int32_t CHANNEL_DELETE_MARK = 2;  // mark closing
inline constexpr int32_t CHANNEL_DELETE_REMOVE = 3;
inline constexpr int32_t SSH_MAX_CHANNELS = 1;
inline constexpr int32_t CHANNEL_TEXT_SIZE = 64;
inline constexpr int32_t SSH_AUTHMETHOD_EITHER = 96;

struct SSHChannelInfo {
  int32_t channelID;
  int32_t readChannelNo, writeChannelNo;
  int32_t channelFlags;
  int32_t currentAttribute;  // the attribute cursor inside the channel
  int32_t windowCount, windowSize;
  int32_t channelMaxPacketSize;
  // What the peer lets us send: its window (topped up by its adjusts) and largest data packet.
  int64_t peerWindow;
  int32_t peerMaxPacketSize;
  char channelType[CHANNEL_TEXT_SIZE];
  int32_t channelTypeLength;
  char channelArg1[CHANNEL_TEXT_SIZE];
  int32_t channelArg1Length;
  char channelArg2[CHANNEL_TEXT_SIZE];
  int32_t channelArg2Length;
};

// ---- Channels -----------------------------------------------------------------------------------

// The channel with this number (QUIL_USE_DEFAULT: the first one not closing), or nullptr.
[[nodiscard]] SSHChannelInfo* findChannelAttr(SessionInfo* sessionInfo, int32_t channelNo) noexcept;
[[nodiscard]] SSHChannelInfo* findChannelByID(SessionInfo* sessionInfo, int32_t channelID) noexcept;
// CHANNEL_READ: readChannelNo of the receive channel; CHANNEL_WRITE: writeChannelNo of the send
// channel; -1 without one.
[[nodiscard]] int32_t getChannelNo(SessionInfo* sessionInfo, int32_t direction) noexcept;
[[nodiscard]] int32_t selectChannel(SessionInfo* sessionInfo, int32_t channelNo,
                                    int32_t direction) noexcept;
[[nodiscard]] int32_t addChannel(SessionInfo* sessionInfo, int32_t channelNo,
                                 int32_t maxPacketSize, const char* type, int32_t typeLength,
                                 const void* arg1, int32_t arg1Length) noexcept;
[[nodiscard]] int32_t createChannel(SessionInfo* sessionInfo) noexcept;
// 0 while another channel is active, QUIL_STATUS_SPECIAL when none is left.
[[nodiscard]] int32_t deleteChannel(SessionInfo* sessionInfo, int32_t channelNo, int32_t kind,
                                    bool force) noexcept;
// A session keyed without a handshake (the tests and benchmarks make them): the channel added
// and open both ways, with windows that nothing there exhausts.
[[nodiscard]] int32_t openChannelDirectSSH(SessionInfo* sessionInfo, int32_t channelNo) noexcept;
// 0 no such channel, 1 closing, 3 open.
[[nodiscard]] int32_t getChannelStatusByChannelNo(SessionInfo* sessionInfo,
                                                  int32_t channelNo) noexcept;
[[nodiscard]] int32_t channelAccessFunction(SessionAttributeItem* item, int32_t moveCode,
                                            int32_t* value, int32_t* instance) noexcept;

// ---- The response slot --------------------------------------------------------------------------

[[nodiscard]] int32_t enqueueResponse(SessionInfo* sessionInfo, int32_t type, int32_t count,
                                      int32_t value1, int32_t value2, int32_t value3,
                                      int32_t value4) noexcept;
[[nodiscard]] int32_t sendEnqueuedResponse(SessionInfo* sessionInfo) noexcept;
[[nodiscard]] int32_t enqueueChannelData(SessionInfo* sessionInfo, int32_t type,
                                         int32_t channelNo, int32_t value) noexcept;

// ---- Channel messages ---------------------------------------------------------------------------

[[nodiscard]] int32_t getWindowSize(const SessionInfo* sessionInfo) noexcept;
[[nodiscard]] int32_t sendChannelOpen(SessionInfo* sessionInfo) noexcept;
[[nodiscard]] int32_t processChannelOpen(SessionInfo* sessionInfo, Stream* stream) noexcept;
[[nodiscard]] int32_t processChannelRequest(SessionInfo* sessionInfo, Stream* stream,
                                            int32_t channelNo) noexcept;
[[nodiscard]] int32_t sendChannelClose(SessionInfo* sessionInfo, int32_t channelNo, int32_t kind,
                                       bool force) noexcept;
[[nodiscard]] int32_t closeChannel(SessionInfo* sessionInfo, bool closeAll) noexcept;
// Receive-window accounting for data of this length on the current receive channel.
[[nodiscard]] int32_t accountWindow(SessionInfo* sessionInfo, int32_t length) noexcept;
// Handles one packet from the peer while a push waits for its window (write time-out).
[[nodiscard]] int32_t readWhileWaitingSSH(SessionInfo* sessionInfo) noexcept;

// ---- Authentication -----------------------------------------------------------------------------

[[nodiscard]] int32_t processClientAuth(SessionInfo* sessionInfo,
                                        SSHHandshakeInfo* handshakeInfo) noexcept;
[[nodiscard]] int32_t processServerAuth(SessionInfo* sessionInfo, SSHHandshakeInfo* handshakeInfo,
                                        bool presetMode) noexcept;
// The server's failure-list parser and info-request reader of the client, for tests and fuzzing.
[[nodiscard]] int32_t readAuthFailureInfo(SessionInfo* sessionInfo, int32_t length,
                                          int32_t* method, bool* partialSuccess,
                                          bool preferPassword) noexcept;
[[nodiscard]] int32_t readInfoRequest(SessionInfo* sessionInfo, int32_t length,
                                      int32_t* promptCount) noexcept;
// The hash a user-key signature's name gives ("rsa-sha2-256" SHA-2, "ssh-rsa"/"ssh-dss" SHA-1).
[[nodiscard]] int32_t userKeySignatureHash(int32_t keyAlgo, const char* name,
                                           int32_t nameLength) noexcept;

}  // namespace qv
