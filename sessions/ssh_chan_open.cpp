// Opening the session channel (client), accepting it (server), and closing channels and the
// connection with a bounded read of the peer's answers.
#include <cstring>

#include "core/services/services.h"
#include "sessions/ssh_chan.h"

namespace qv {
namespace {

// These two bound the maximum packet size a peer may name when it opens a channel; both ends are
// allowed.
constexpr int32_t MIN_CHANNEL_PACKET = 1024;
constexpr int32_t MAX_CHANNEL_PACKET = 0x100000;
constexpr int32_t MAX_CLOSE_READS = 10;
// A longer rest of a packet ends the drain instead of being read.
constexpr int32_t MAX_CLOSE_REMAINDER = 512;

// Reason code 1 is followed by two zeros, the lengths of an empty description and an empty
// language tag. The same reason is sent for every refusal that uses this helper.
[[nodiscard]] int32_t sendOpenResponseFailed(SessionInfo* sessionInfo, int32_t channelNo) noexcept {
  const int32_t status =
      enqueueResponse(sessionInfo, SSH_MSG_CHANNEL_OPEN_FAILURE, 4, channelNo, 1, 0, 0);
  return statusError(status) ? status : sendEnqueuedResponse(sessionInfo);
}

// The channel is open both ways: our receive window, and the peer's window for what we send.
[[nodiscard]] int32_t activateChannel(SessionInfo* sessionInfo, int32_t channelNo,
                                      int32_t peerWindow, int32_t peerMaxPacket) noexcept {
  // The channel must already be in the list; this fills in its flow control state and doesn't
  // create it.
  SSHChannelInfo* channel = findChannelAttr(sessionInfo, channelNo);
  if (channel == nullptr) return QUIL_ERROR_INTERNAL;
  channel->channelFlags |= CHANNEL_FLAG_ACTIVE;
  // The count starts full and accountWindow runs it down. It has to match the window announced to
  // the peer, which also comes from getWindowSize.
  channel->windowSize = channel->windowCount = getWindowSize(sessionInfo);
  channel->peerWindow = peerWindow;
  channel->peerMaxPacketSize = peerMaxPacket;
  return selectChannel(sessionInfo, channelNo, CHANNEL_BOTH);
}

// pty-req ("xterm", 80 x 48, no modes) and shell, neither wanting a reply, in one write.
[[nodiscard]] int32_t sendShellRequests(SessionInfo* sessionInfo, int32_t channelNo) noexcept {
  // channelNo is the peer's number for the channel, as the messages are addressed to the peer's
  // side.
  Stream stream;
  int32_t status = openPacketStreamSSH(&stream, sessionInfo, SSH_MSG_CHANNEL_REQUEST);
  if (statusOK(status)) status = writeUint32(&stream, channelNo);
  if (statusOK(status)) status = writeString32(&stream, "pty-req", 7);
  // The zero byte is the want-reply flag, so no answers have to be read before data can flow.
  if (statusOK(status)) status = sputc(&stream, 0);
  if (statusOK(status)) status = writeString32(&stream, "xterm", 5);
  if (statusOK(status)) status = writeUint32(&stream, 80);
  if (statusOK(status)) status = writeUint32(&stream, 48);
  // Two zeros for the pixel width and height, then a zero length for the terminal modes.
  if (statusOK(status)) status = writeUint32(&stream, 0);
  if (statusOK(status)) status = writeUint32(&stream, 0);
  if (statusOK(status)) status = writeUint32(&stream, 0);
  // The first packet is completed before the second is begun behind it; offset then tells the
  // second wrap where its packet starts. A single send takes both.
  if (statusOK(status)) status = wrapPacketSSH2(sessionInfo, &stream, 0, false);
  int32_t offset = 0;
  if (statusOK(status)) status = continuePacketStreamSSH(&stream, SSH_MSG_CHANNEL_REQUEST, &offset);
  if (statusOK(status)) status = writeUint32(&stream, channelNo);
  if (statusOK(status)) status = writeString32(&stream, "shell", 5);
  if (statusOK(status)) status = sputc(&stream, 0);
  if (statusOK(status)) status = wrapPacketSSH2(sessionInfo, &stream, offset, false);
  if (statusOK(status)) status = sendPacketSSH2(sessionInfo, &stream);
  (void)sMemDisconnect(&stream);
  return status;
}

// Every path ends in QUIL_ERROR_OPEN. The peer's message is preferred, and the reason code is
// reported when that text is absent, empty or unreadable.
[[nodiscard]] int32_t readOpenFailure(SessionInfo* sessionInfo, Stream* stream) noexcept {
  (void)readUint32(stream);
  const int32_t reason = readUint32(stream);
  char text[CHANNEL_TEXT_SIZE + 8];
  int32_t length = 0;
  if (statusOK(readString32(stream, text, CHANNEL_TEXT_SIZE, &length)) && length > 0) {
    // The text comes from the peer, so it passes through sanitiseString before it enters the error
    // message.
    retExt(QUIL_ERROR_OPEN, &sessionInfo->errorInfo, "Channel open failed, error message '%s'",
           sanitiseString(text, CHANNEL_TEXT_SIZE + 8, length));
  }
  retExt(QUIL_ERROR_OPEN, &sessionInfo->errorInfo, "Channel open failed, reason code %d", reason);
}

// Reads what the peer answers to our closes without acting on it, so the connection ends cleanly.
void drainAfterClose(SessionInfo* sessionInfo, int32_t closesSent) noexcept {
  // The reads below use the start of the receive buffer and reset its positions, so unread data or
  // a half-read packet there would be destroyed. In that case the drain is skipped.
  if (sessionInfo->receiveBufPos != 0 || sessionInfo->receiveBufEnd != 0 ||
      sessionInfo->pendingPacketLength != 0 || sessionInfo->receiveBufSize < 2048) {
    return;
  }
  (void)sioctlSet(&sessionInfo->stream, STREAM_IOCTL_READTIMEOUT, 1);
  // One read for each close sent, up to the limit: 3 closes give 3 reads, 50 give 10.
  const int32_t reads = closesSent < MAX_CLOSE_READS ? closesSent : MAX_CLOSE_READS;
  for (int32_t i = 0; i < reads; i++) {
    int32_t readState = READSTATE_NONE;
    const int32_t inPlace = readHeaderFunctionSSH(sessionInfo, &readState);
    if (inPlace <= 0) break;
    // inPlace bytes of the packet came with the header; the remainder has to be taken off the
    // stream before the next header can be found.
    const int32_t remainder = sessionInfo->pendingPacketLength - inPlace;
    bool ok = true;
    if (remainder > 0 && remainder <= MAX_CLOSE_REMAINDER) {
      ok = sread(&sessionInfo->stream, sessionInfo->receiveBuffer + inPlace, remainder) == remainder;
    } else if (remainder > 0) {
      // Too long to skip: the stream is left in the middle of a packet, so no further header can
      // be read.
      ok = false;
    }
    // Reset before the break below, so the buffer state is empty after a failed read too.
    sessionInfo->receiveBufPos = sessionInfo->receiveBufEnd = 0;
    sessionInfo->pendingPacketLength = sessionInfo->pendingPacketRemaining = 0;
    sshInfo(sessionInfo)->partialPacketDataLength = 0;
    if (!ok) break;
  }
}

}  // namespace

// Client side. Sends the open, waits for the answer, activates the channel, then asks for the
// terminal and shell. The current send channel must exist and not be active yet.
int32_t sendChannelOpen(SessionInfo* sessionInfo) noexcept {
  SSHChannelInfo* channel = findChannelByID(sessionInfo, sshInfo(sessionInfo)->currWriteChannel);
  if (channel == nullptr) {
    retExt(QUIL_ERROR_NOTINITED, &sessionInfo->errorInfo,
           "No current channel information available to activate channel");
  }
  if ((channel->channelFlags & CHANNEL_FLAG_ACTIVE) != 0) {
    retExt(QUIL_ERROR_INITED, &sessionInfo->errorInfo, "Current channel has already been activated");
  }
  const int32_t channelNo = channel->readChannelNo;
  Stream stream;
  int32_t status = openPacketStreamSSH(&stream, sessionInfo, SSH_MSG_CHANNEL_OPEN);
  if (statusOK(status)) status = writeString32(&stream, "session", 7);
  if (statusOK(status)) status = writeUint32(&stream, channelNo);
  if (statusOK(status)) status = writeUint32(&stream, getWindowSize(sessionInfo));
  if (statusOK(status)) status = writeUint32(&stream, sessionInfo->sendBufSize - 512);
  if (statusOK(status)) status = wrapSendPacketSSH2(sessionInfo, &stream);
  (void)sMemDisconnect(&stream);
  if (statusError(status)) return status;

  // Either a confirmation or a failure can arrive here; packetType tells them apart below.
  const int32_t length = readAuthPacketSSH2(sessionInfo, SSH_MSG_SPECIAL_CHANNEL, 17);
  if (statusError(length)) return length;
  sMemConnect(&stream, sessionInfo->receiveBuffer, length);
  if (sshInfo(sessionInfo)->packetType == SSH_MSG_CHANNEL_OPEN_FAILURE) {
    status = readOpenFailure(sessionInfo, &stream);
    (void)sMemDisconnect(&stream);
    return status;
  }
  // The four values are read without a check in between; failures are caught by the tests that
  // follow.
  const int32_t recipient = readUint32(&stream);
  const int32_t sender = readUint32(&stream);
  const int32_t peerWindow = readUint32(&stream);
  const int32_t peerMaxPacket = readUint32(&stream);
  (void)sMemDisconnect(&stream);
  // The confirmation must name the number we chose, otherwise it answers some other channel.
  if (recipient != channelNo) {
    retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo,
           "Invalid channel number %lX in channel open confirmation, should be %lX",
           static_cast<unsigned long>(recipient), static_cast<unsigned long>(channelNo));
  }
  // A maximum packet size of 0 would allow no data at all. A window of 0 is accepted: sending then
  // waits until the peer adjusts it.
  if (statusError(sender) || statusError(peerWindow) || statusError(peerMaxPacket) ||
      peerMaxPacket < 1) {
    retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo,
           "Invalid channel data in channel open confirmation for channel %lX",
           static_cast<unsigned long>(channelNo));
  }
  // Stored before activation because window adjusts and closes are addressed with the peer's
  // number.
  channel->writeChannelNo = sender;
  status = activateChannel(sessionInfo, channelNo, peerWindow, peerMaxPacket);
  if (statusError(status)) return status;
  return sendShellRequests(sessionInfo, sender);
}

// Server side. A malformed message or a type other than "session" is rejected without an answer;
// once the parameters are read, each refusal sends an open failure before the error is returned.
int32_t processChannelOpen(SessionInfo* sessionInfo, Stream* stream) noexcept {
  char type[CHANNEL_TEXT_SIZE + 8];
  int32_t typeLength = 0;
  if (statusError(readString32(stream, type, CHANNEL_TEXT_SIZE, &typeLength))) {
    retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo, "Invalid channel type in channel open message");
  }
  // typeText is meant for the error messages; the type test below uses the raw bytes and their
  // length.
  const char* typeText = sanitiseString(type, CHANNEL_TEXT_SIZE + 8, typeLength);
  if (typeLength != 7 || memcmp(type, "session", 7) != 0) {
    retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo, "Invalid channel-open channel type '%s'",
           typeText);
  }
  const int32_t channelNo = readUint32(stream);
  // An error in one read is passed along as the next value, so testing maxPacket covers all three.
  const int32_t peerWindow = statusOK(channelNo) ? readUint32(stream) : channelNo;
  const int32_t maxPacket = statusOK(peerWindow) ? readUint32(stream) : peerWindow;
  if (statusError(maxPacket)) {
    retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo, "Invalid '%s' channel parameters", typeText);
  }
  if (maxPacket < MIN_CHANNEL_PACKET || maxPacket > MAX_CHANNEL_PACKET) {
    (void)sendOpenResponseFailed(sessionInfo, channelNo);
    retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo,
           "Invalid '%s' channel maximum packet size parameter value %d, should be 1K...1MB",
           typeText, maxPacket);
  }
  if (!isServerSession(sessionInfo)) {
    (void)sendOpenResponseFailed(sessionInfo, channelNo);
    retExt(QUIL_ERROR_PERMISSION, &sessionInfo->errorInfo,
           "Server attempted to a open a '%s' channel to the client", typeText);
  }
  // The peer may send no more than the receive buffer can take with 512 bytes to spare. If it
  // names 32768 and the buffer is 16384, we announce 15872.
  const int32_t ourMaxPacket =
      maxPacket < sessionInfo->receiveBufSize - 512 ? maxPacket : sessionInfo->receiveBufSize - 512;
  // Added before the confirmation is sent, so a channel that can't be added is still refused
  // properly.
  int32_t status = addChannel(sessionInfo, channelNo, ourMaxPacket, type, typeLength, nullptr, 0);
  if (statusError(status)) {
    (void)sendOpenResponseFailed(sessionInfo, channelNo);
    retExt(status, &sessionInfo->errorInfo, "Couldn't add new '%s' channel %lX", typeText,
           static_cast<unsigned long>(channelNo));
  }
  // The peer's channel number is used for our side as well, hence channelNo twice.
  status = enqueueResponse(sessionInfo, SSH_MSG_CHANNEL_OPEN_CONFIRMATION, 4, channelNo, channelNo,
                           getWindowSize(sessionInfo), ourMaxPacket);
  if (statusOK(status)) status = sendEnqueuedResponse(sessionInfo);
  // The peer never got its confirmation, so the new channel is taken out again.
  if (statusError(status)) {
    (void)deleteChannel(sessionInfo, channelNo, CHANNEL_DELETE_REMOVE, true);
    return status;
  }
  // Here the peer's own maxPacket is passed, not ourMaxPacket, since it limits what we send.
  return activateChannel(sessionInfo, channelNo, peerWindow, maxPacket);
}

int32_t sendChannelClose(SessionInfo* sessionInfo, int32_t channelNo, int32_t kind,
                         bool force) noexcept {
  const SSHChannelInfo* channel = findChannelAttr(sessionInfo, channelNo);
  // Read before deleteChannel, which can remove the entry. If no channel is found, the given
  // number is used as it is.
  const int32_t writeChannelNo = channel != nullptr ? channel->writeChannelNo : channelNo;
  const int32_t deleted = deleteChannel(sessionInfo, channelNo, kind, force);
  // QUIL_STATUS_SPECIAL isn't a failure here: the last channel went, and its close message must
  // still be sent.
  if (statusError(deleted) && deleted != QUIL_STATUS_SPECIAL) return deleted;
  const bool hadFlag = hasSessionFlag(sessionInfo, SESSION_FLAG_NOREPORTERROR);
  // Keeps sendEnqueuedResponse from overwriting errorInfo when a direct write of the close fails.
  // The flag is cleared afterwards only if it wasn't set on entry.
  setSessionFlag(sessionInfo, SESSION_FLAG_NOREPORTERROR);
  int32_t status = enqueueResponse(sessionInfo, SSH_MSG_CHANNEL_CLOSE, 1, writeChannelNo, 0, 0, 0);
  if (statusOK(status)) status = sendEnqueuedResponse(sessionInfo);
  if (!hadFlag) clearSessionFlag(sessionInfo, SESSION_FLAG_NOREPORTERROR);
  // The caller must learn that the last channel is gone, so that result outranks a failed send.
  return deleted == QUIL_STATUS_SPECIAL ? QUIL_STATUS_SPECIAL : status;
}

int32_t closeChannel(SessionInfo* sessionInfo, bool closeAll) noexcept {
  // Makes a repeated close harmless: once the closing messages are out, nothing more is sent.
  if (hasSessionFlag(sessionInfo, SESSION_FLAG_SENDCLOSED)) return QUIL_OK;
  // Without a send channel there is nothing to close by number. A full close sends a disconnect
  // instead, with reason code 10 and two empty strings, and ignores its result because the session
  // ends anyway.
  if (getChannelNo(sessionInfo, CHANNEL_WRITE) < 0) {
    if (!closeAll) {
      retExt(QUIL_ERROR_NOTINITED, &sessionInfo->errorInfo,
             "No channel information available to identify the channel to close");
    }
    (void)enqueueResponse(sessionInfo, SSH_MSG_DISCONNECT, 3, 10, 0, 0, 0);
    (void)sendEnqueuedResponse(sessionInfo);
    setSessionFlag(sessionInfo, SESSION_FLAG_SENDCLOSED);
    return sendCloseNotification(sessionInfo, nullptr, 0);
  }
  int32_t closesSent = 0;
  if (closeAll) {
    // Ends when no channel is found; the bound of 50 keeps it finite if one keeps turning up.
    for (int32_t i = 0; i < 50; i++) {
      const SSHChannelInfo* channel = findChannelAttr(sessionInfo, QUIL_USE_DEFAULT);
      if (channel == nullptr) break;
      (void)sendChannelClose(sessionInfo, channel->readChannelNo, CHANNEL_DELETE_MARK, true);
      closesSent++;
    }
  } else {
    // Passing false for force lets deleteChannel refuse the last channel. sendChannelClose returns
    // that refusal before it sends anything, so the session stays usable.
    const int32_t status = sendChannelClose(sessionInfo, getChannelNo(sessionInfo, CHANNEL_WRITE),
                                            CHANNEL_DELETE_MARK, false);
    if (status == QUIL_ERROR_PERMISSION) {
      retExt(QUIL_ERROR_PERMISSION, &sessionInfo->errorInfo,
             "Cannot close last remaining channel without closing the overall session");
    }
    return statusError(status) && status != QUIL_STATUS_SPECIAL ? status : QUIL_OK;
  }
  setSessionFlag(sessionInfo, SESSION_FLAG_SENDCLOSED);
  const int32_t status = sendCloseNotification(sessionInfo, nullptr, 0);
  // The peer's answers are read only if the close notification went out and the quirk is not set;
  // otherwise the close ends here.
  if (statusOK(status) && (sshQuirks(sessionInfo) & SSH_QUIRK_NOSECRETINKEYS) == 0) {
    drainAfterClose(sessionInfo, closesSent);
  }
  return QUIL_OK;
}

int32_t closeChannelsSSH(SessionInfo* sessionInfo) noexcept { return closeChannel(sessionInfo, true); }

}  // namespace qv
