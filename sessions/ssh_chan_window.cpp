// Sending within the peer's window: a data packet leaves only when the peer's window holds it, so
// a push that can't send reads the peer's packets (its window adjusts among them) until the write
// time-out. Channel data read meanwhile stays in the receive buffer for the next pop.
#include <cstring>

#include "core/services/services.h"
#include "sessions/ssh_chan.h"

namespace qv {
namespace {

constexpr int32_t HEADER_ROOM = 128;

// Cuts off what lies behind receiveBufPos; data before it, not yet popped, is kept.
void dropPacket(SessionInfo* sessionInfo) noexcept {
  sessionInfo->receiveBufEnd = sessionInfo->receiveBufPos;
  sessionInfo->pendingPacketLength = sessionInfo->pendingPacketRemaining = 0;
}

[[nodiscard]] int32_t latchRead(SessionInfo* sessionInfo, int32_t status,
                                int32_t readState) noexcept {
  if (readState == READSTATE_FATALCRYPTO) registerCryptoFailure();
  if (readState == READSTATE_FATAL || readState == READSTATE_FATALCRYPTO) {
    // Remembered so that later calls fail at once. A time-out is returned without being stored, so
    // reading can resume.
    sessionInfo->readErrorState = status;
  }
  return status;
}

}  // namespace

int32_t readWhileWaitingSSH(SessionInfo* sessionInfo) noexcept {
  // After a fatal read error the stream can't be followed any more, so the same error is repeated.
  if (sessionInfo->readErrorState < 0) return sessionInfo->readErrorState;
  // Room for a whole packet of the size we let the peer send, behind data not yet popped.
  const SSHChannelInfo* channel =
      findChannelByID(sessionInfo, sshInfo(sessionInfo)->currReadChannel);
  // With a maximum packet of 16384 and a 32-byte MAC this comes to 16544. Half the buffer stands
  // in for the packet size when there is no receive channel.
  const int32_t packetRoom =
      (channel != nullptr ? channel->channelMaxPacketSize : sessionInfo->receiveBufSize / 2) +
      HEADER_ROOM + sessionInfo->macSize;
  (void)sioctlSet(&sessionInfo->stream, STREAM_IOCTL_READTIMEOUT, sessionInfo->writeTimeout);
  for (int32_t round = 0; round < FAILSAFE_ITERATIONS_MED; round++) {
    int32_t readState = READSTATE_NONE;
    // A packet that an earlier call left half read is continued; a new header is read only when
    // none is pending.
    if (sessionInfo->pendingPacketLength <= 0 && sessionInfo->pendingPacketRemaining <= 0) {
      if (sessionInfo->receiveBufPos != sessionInfo->receiveBufEnd) return QUIL_ERROR_INTERNAL;
      if (sessionInfo->receiveBufSize - sessionInfo->receiveBufPos < packetRoom) {
        // The buffer is too full of data waiting to be popped. This is reported as a time-out,
        // because waiting longer can't help until the caller pops.
        return QUIL_ERROR_TIMEOUT;
      }
      const int32_t inPlace = readHeaderFunctionSSH(sessionInfo, &readState);
      if (inPlace == 0) return QUIL_ERROR_TIMEOUT;
      if (inPlace < 0) return latchRead(sessionInfo, inPlace, readState);
      if (inPlace > sessionInfo->pendingPacketRemaining) return QUIL_ERROR_INTERNAL;
      sessionInfo->receiveBufEnd += inPlace;
      sessionInfo->pendingPacketRemaining -= inPlace;
    }
    const int32_t remaining = sessionInfo->pendingPacketRemaining;
    if (remaining > 0) {
      if (sessionInfo->receiveBufEnd + remaining > sessionInfo->receiveBufSize) {
        return QUIL_ERROR_INTERNAL;
      }
      const int32_t got = sread(&sessionInfo->stream,
                                sessionInfo->receiveBuffer + sessionInfo->receiveBufEnd, remaining);
      if (statusError(got)) {
        // A time-out leaves the partial packet and its counters in place for the next call; any
        // other error is final.
        return latchRead(sessionInfo, got,
                         got == QUIL_ERROR_TIMEOUT ? READSTATE_NONE : READSTATE_FATAL);
      }
      if (got == 0) return QUIL_ERROR_TIMEOUT;
      sessionInfo->receiveBufEnd += got;
      sessionInfo->pendingPacketRemaining -= got;
      // A short read goes round again, as the body can be processed only when complete.
      if (sessionInfo->pendingPacketRemaining > 0) continue;
    }
    const int32_t result = processBodyFunctionSSH(sessionInfo, &readState);
    // Control packets and channel opens leave no user data, so their bytes go. QUIL_OK tells the
    // caller to check its window again.
    if (result == QUIL_STATUS_SPECIAL || result == QUIL_ENVELOPE_RESOURCE) {
      dropPacket(sessionInfo);
      return QUIL_OK;
    }
    if (result < 0) {
      dropPacket(sessionInfo);
      // An error without a read state of its own is treated as fatal.
      return latchRead(sessionInfo, result, readState == READSTATE_NONE ? READSTATE_FATAL : readState);
    }
    if (result > sessionInfo->receiveBufEnd - sessionInfo->receiveBufPos) return QUIL_ERROR_INTERNAL;
    sessionInfo->pendingPacketLength = sessionInfo->pendingPacketRemaining = 0;
    // Keeps the payload and drops what follows it: with position 100, end 1200 and result 1000,
    // both become 1100, and the next packet is read in behind it.
    sessionInfo->receiveBufPos += result;
    sessionInfo->receiveBufEnd = sessionInfo->receiveBufPos;
    return QUIL_OK;
  }
  return QUIL_ERROR_INTERNAL;
}

// The peer's window must hold this many bytes for the current send channel; waits for it.
int32_t reserveSendWindowSSH(SessionInfo* sessionInfo, int32_t length) noexcept {
  for (int32_t round = 0; round < FAILSAFE_ITERATIONS_LARGE; round++) {
    // Looked up anew each round, since the packets just read can close the channel or raise its
    // window.
    SSHChannelInfo* channel =
        findChannelByID(sessionInfo, sshInfo(sessionInfo)->currWriteChannel);
    if (channel == nullptr) {
      retExt(QUIL_ERROR_NOTINITED, &sessionInfo->errorInfo, "No channel is open for sending");
    }
    // All or nothing: with a window of 1000, a request for 4096 takes nothing and waits. After an
    // adjust of 8192 the window is 9192, and 5096 remain once the bytes are reserved.
    if (channel->peerWindow >= length) {
      channel->peerWindow -= length;
      return QUIL_OK;
    }
    const int32_t status = readWhileWaitingSSH(sessionInfo);
    if (status == QUIL_ERROR_TIMEOUT) {
      retExt(QUIL_ERROR_TIMEOUT, &sessionInfo->errorInfo,
             "Timeout waiting for the peer to open its window for %d bytes, the data is still "
             "pending",
             length);
    }
    if (statusError(status)) return status;
  }
  // Reached when many packets arrived but none opened the window far enough.
  return QUIL_ERROR_INTERNAL;
}

}  // namespace qv
