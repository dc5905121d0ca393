// Data-phase packets that aren't plain channel data: window adjusts (which let us send more),
// end of data, closes, channel and global requests, and the refusal of everything else.
#include <cstdio>
#include <cstring>

#include "core/services/services.h"
#include "sessions/ssh_chan.h"

namespace qv {
namespace {

// Limit handed to readString32; the name buffer in processChannelRequest is eight bytes larger
// than this.
constexpr int32_t MAX_REQUEST_NAME = 64;
// The most a 32-bit SSH window can express; processWindowAdjust caps peerWindow here.
constexpr int64_t MAX_PEER_WINDOW = 0xFFFFFFFFLL;

struct SSHRequestInfo {
  const char* name;
  int32_t requestClass;  // 1 server only, 2 server (pty), 3 both, 4 refused
};
// A name that isn't in this table is refused just like one of class 4, so a new request type needs
// a row before it can be accepted.
constexpr SSHRequestInfo kRequestInfo[] = {
    {"pty-req", 2},     {"shell", 1},       {"env", 3},        {"exit-signal", 3},
    {"exit-status", 3}, {"signal", 3},      {"xon-xoff", 3},   {"window-change", 3},
    {"x11-req", 4}};

// Decides just the success or failure answer; accepting a request carries nothing out. On a
// client, "env" (class 3) is accepted while "pty-req" (class 2) and "shell" (class 1) are refused;
// a server accepts all three.
[[nodiscard]] bool requestAccepted(const SessionInfo* sessionInfo, const char* name,
                                   int32_t length) noexcept {
  for (const SSHRequestInfo& row : kRequestInfo) {
    // Lengths are compared first so that memcmp stays inside row.name and a mere prefix such as
    // "shel" doesn't match "shell".
    if (static_cast<int32_t>(strlen(row.name)) != length ||
        memcmp(row.name, name, static_cast<size_t>(length)) != 0) {
      continue;
    }
    if (row.requestClass == 4) return false;
    return isServerSession(sessionInfo) ? true : row.requestClass == 3;
  }
  return false;
}

// Turns the packet into a readable error: its name and number, its channel where it has one, and
// up to 16 bytes of its content. The result is QUIL_ERROR_BADDATA whatever the packet holds.
[[nodiscard]] int32_t unexpectedPacket(SessionInfo* sessionInfo, Stream* stream,
                                       int32_t packetType) noexcept {
  char text[257];
  int32_t length = snprintf(text, sizeof(text), "Unexpected control packet %s (%d) received",
                            getSSHPacketName(packetType), packetType);
  // Reading the channel number consumes four bytes, so the data dumped below starts behind it.
  if (packetType >= SSH_MSG_CHANNEL_OPEN && packetType <= SSH_MSG_CHANNEL_FAILURE) {
    const int32_t channelNo = readUint32(stream);
    // snprintf returns the length it wanted, which can exceed the buffer. Testing against 200
    // before appending keeps the remaining size, sizeof(text) - length, from wrapping round.
    if (channelNo >= 0 && length < 200) {
      length += snprintf(text + length, sizeof(text) - static_cast<size_t>(length),
                         ", channel = %lX", static_cast<unsigned long>(channelNo));
    }
  }
  uint8_t data[16];
  int32_t count = 0;
  for (; count < 16; count++) {
    const int32_t ch = sgetc(stream);
    if (ch < 0) break;
    data[count] = static_cast<uint8_t>(ch);
  }
  if (count > 0 && length < 200) {
    length += snprintf(text + length, sizeof(text) - static_cast<size_t>(length), ", data begins");
    // Each byte adds three characters. Starting from 199, the "data begins" text brings length to
    // 212, and 14 bytes take it to 254, where the loop stops with room left for the terminator.
    for (int32_t i = 0; i < count && length < 253; i++) {
      length += snprintf(text + length, sizeof(text) - static_cast<size_t>(length), " %02X",
                         data[i]);
    }
  }
  retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo, "%s", text);
}

// Relies on processChannelMessage having read the channel number and made that channel the receive
// channel: the amount is credited to currReadChannel.
[[nodiscard]] int32_t processWindowAdjust(SessionInfo* sessionInfo, Stream* stream) noexcept {
  const int32_t amount = readUint32(stream);
  SSHChannelInfo* channel = findChannelByID(sessionInfo, sshInfo(sessionInfo)->currReadChannel);
  if (statusError(amount) || channel == nullptr) {
    retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo, "Invalid SSH window adjust");
  }
  channel->peerWindow += amount;
  if (channel->peerWindow > MAX_PEER_WINDOW) channel->peerWindow = MAX_PEER_WINDOW;
  // Tells the reader that the packet is used up and carries no user data; reserveSendWindowSSH
  // then looks at the window again.
  return QUIL_STATUS_SPECIAL;
}

[[nodiscard]] int32_t processChannelClose(SessionInfo* sessionInfo, int32_t channelNo) noexcept {
  int32_t status = QUIL_OK;
  // In state 3 our own close still goes out, and sendChannelClose also removes the channel. In any
  // other state the channel is removed without an answer.
  if (getChannelStatusByChannelNo(sessionInfo, channelNo) == 3) {
    status = sendChannelClose(sessionInfo, channelNo, CHANNEL_DELETE_REMOVE, true);
  } else {
    status = deleteChannel(sessionInfo, channelNo, CHANNEL_DELETE_REMOVE, true);
  }
  // Ordinary success becomes QUIL_STATUS_SPECIAL because the packet holds no user data.
  // QUIL_STATUS_SPECIAL from the deletion means that the last channel went, which ends the session
  // below.
  if (status != QUIL_STATUS_SPECIAL) return statusError(status) ? status : QUIL_STATUS_SPECIAL;
  // With this flag set, a later closeChannel returns at once instead of sending closes to a peer
  // that has finished.
  setSessionFlag(sessionInfo, SESSION_FLAG_SENDCLOSED);
  retExt(QUIL_ERROR_COMPLETE, &sessionInfo->errorInfo,
         "Remote system closed last remaining SSH channel");
}

[[nodiscard]] int32_t processChannelMessage(SessionInfo* sessionInfo, Stream* stream,
                                            int32_t packetType) noexcept {
  const int32_t channelNo = readUint32(stream);
  if (statusError(channelNo)) {
    retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo,
           "Invalid channel number in channel-specific packet %s (%d)",
           getSSHPacketName(packetType), packetType);
  }
  // The channel must be selected before the switch, since the window handlers work on
  // currReadChannel. An unknown number fails here and reaches none of them.
  if (channelNo != getChannelNo(sessionInfo, CHANNEL_READ) &&
      statusError(selectChannel(sessionInfo, channelNo, CHANNEL_READ))) {
    retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo,
           "Invalid channel number %lX in channel-specific packet %s (%d), current channel is %lX",
           static_cast<unsigned long>(channelNo), getSSHPacketName(packetType), packetType,
           static_cast<unsigned long>(getChannelNo(sessionInfo, CHANNEL_READ)));
  }
  switch (packetType) {
    case SSH_MSG_CHANNEL_WINDOW_ADJUST:
      return processWindowAdjust(sessionInfo, stream);
    // The channel stays in place after end of data; its removal waits for the close message.
    case SSH_MSG_CHANNEL_EOF:
      return QUIL_STATUS_SPECIAL;
    case SSH_MSG_CHANNEL_DATA:
    case SSH_MSG_CHANNEL_EXTENDED_DATA: {
      if (packetType == SSH_MSG_CHANNEL_EXTENDED_DATA && statusError(readUint32(stream))) {
        retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo, "Invalid extended data type");
      }
      const int32_t length = readUint32(stream);
      if (statusError(length)) {
        retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo, "Invalid %s data length",
               getSSHPacketName(packetType));
      }
      // Extended data uses up the receive window like plain data, so it is accounted even though
      // it is then discarded with QUIL_STATUS_SPECIAL. Plain data returns QUIL_OK with the stream
      // at the first payload byte.
      const int32_t status = accountWindow(sessionInfo, length);
      if (statusError(status)) return status;
      return packetType == SSH_MSG_CHANNEL_DATA ? QUIL_OK : QUIL_STATUS_SPECIAL;
    }
    case SSH_MSG_CHANNEL_CLOSE:
      return processChannelClose(sessionInfo, channelNo);
    case SSH_MSG_CHANNEL_REQUEST: {
      const int32_t status = processChannelRequest(sessionInfo, stream, channelNo);
      return statusError(status) ? status : QUIL_STATUS_SPECIAL;
    }
    // The caller passes just the range from window adjust to channel request, which the cases
    // above cover.
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

}  // namespace

int32_t processChannelRequest(SessionInfo* sessionInfo, Stream* stream,
                              int32_t channelNo) noexcept {
  // QUIL_UNUSED in place of a channel number marks a global request, which has no channel to look
  // up or to name in the answer.
  const bool isGlobal = channelNo == QUIL_UNUSED;
  char name[MAX_REQUEST_NAME + 8];
  int32_t nameLength = 0;
  int32_t status = readString32(stream, name, MAX_REQUEST_NAME, &nameLength);
  // A failed name read is carried into wantReply, so the test below covers both reads.
  const int32_t wantReply = statusOK(status) ? sgetc(stream) : status;
  if (statusError(status) || statusError(wantReply)) {
    retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo, "Invalid request type in %s request packet",
           isGlobal ? "global" : "channel");
  }
  // Global requests go through the same table, so "tcpip-forward", which has no row, is answered
  // with a failure.
  const bool accepted = requestAccepted(sessionInfo, name, nameLength);
  // Without a wanted reply even a refused request counts as handled and the session goes on.
  if (wantReply == 0) return QUIL_OK;
  if (isGlobal) {
    status = enqueueResponse(sessionInfo, accepted ? SSH_MSG_GLOBAL_SUCCESS : SSH_MSG_GLOBAL_FAILURE,
                             0, 0, 0, 0, 0);
  } else {
    // The answer must carry the peer's number for the channel, writeChannelNo, not the one we look
    // it up by.
    const SSHChannelInfo* channel = findChannelAttr(sessionInfo, channelNo);
    if (channel == nullptr) return QUIL_ERROR_INTERNAL;
    status = enqueueResponse(sessionInfo,
                             accepted ? SSH_MSG_CHANNEL_SUCCESS : SSH_MSG_CHANNEL_FAILURE, 1,
                             channel->writeChannelNo, 0, 0, 0);
  }
  if (statusOK(status)) status = sendEnqueuedResponse(sessionInfo);
  if (!isGlobal && (!accepted || statusError(status))) {
    (void)selectChannel(sessionInfo, channelNo, CHANNEL_READ);
  }
  return status;
}

// Sorts a packet by type and reports what it was: QUIL_OK for channel data to deliver,
// QUIL_STATUS_SPECIAL for one used up here, QUIL_ENVELOPE_RESOURCE for a newly opened channel,
// otherwise an error.
int32_t processChannelControlMessage(SessionInfo* sessionInfo, Stream* stream) noexcept {
  if (!sanityCheckSessionSSH(sessionInfo)) return QUIL_ERROR_INTERNAL;
  const int32_t packetType = sshInfo(sessionInfo)->packetType;
  switch (packetType) {
    case SSH_MSG_KEXINIT:
      // retExt returns from the function, so this case doesn't run on into the ignored packets
      // below.
      retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo, "Unexpected KEXINIT request received");
    case SSH_MSG_IGNORE:
    case SSH_MSG_DEBUG:
      return QUIL_STATUS_SPECIAL;
    case SSH_MSG_DISCONNECT:
      return getDisconnectInfo(sessionInfo, stream);
    case SSH_MSG_CHANNEL_OPEN: {
      const int32_t status = processChannelOpen(sessionInfo, stream);
      return statusError(status) ? status : QUIL_ENVELOPE_RESOURCE;
    }
    case SSH_MSG_GLOBAL_REQUEST: {
      const int32_t status = processChannelRequest(sessionInfo, stream, QUIL_UNUSED);
      return statusError(status) ? status : QUIL_STATUS_SPECIAL;
    }
    default:
      if (packetType >= SSH_MSG_CHANNEL_WINDOW_ADJUST && packetType <= SSH_MSG_CHANNEL_REQUEST) {
        return processChannelMessage(sessionInfo, stream, packetType);
      }
      return unexpectedPacket(sessionInfo, stream, packetType);
  }
}

// Verified CHANNEL_DATA: its channel becomes the receive channel and its length is accounted.
int32_t selectChannelDataSSH(SessionInfo* sessionInfo, int32_t channelNo,
                             int32_t dataLength) noexcept {
  // Same selection rule as in processChannelMessage, for a caller that already has the number and
  // length.
  if (channelNo != getChannelNo(sessionInfo, CHANNEL_READ) &&
      statusError(selectChannel(sessionInfo, channelNo, CHANNEL_READ))) {
    retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo,
           "Invalid channel number %lX in channel-specific packet %s (%d), current channel is %lX",
           static_cast<unsigned long>(channelNo), getSSHPacketName(SSH_MSG_CHANNEL_DATA),
           SSH_MSG_CHANNEL_DATA, static_cast<unsigned long>(getChannelNo(sessionInfo, CHANNEL_READ)));
  }
  // Must follow the selection, because accountWindow charges whichever channel is currently being
  // received on.
  return accountWindow(sessionInfo, dataLength);
}

}  // namespace qv
