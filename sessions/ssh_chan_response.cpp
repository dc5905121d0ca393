// The one queued control response (window adjust, close, request and open answers, disconnect)
// and the receive-window accounting that queues adjusts. A response goes out at once: ahead of
// user data that hasn't been wrapped yet (it has no sequence number), behind a packet the
// network only half took.
#include <cstring>

#include "core/services/services.h"
#include "sessions/ssh_chan.h"

namespace qv {
namespace {

// Also compared with the space left before a response is added behind other data.
constexpr int32_t RESPONSE_ROOM = 117;  // header, four values, padding and MAC
constexpr int32_t MAX_RESPONSE_PACKET = 256;
constexpr int32_t MAX_WINDOW_DATA = 0x7FEFFFFE;

// responseType 0 marks the slot as free. It must be freed after a failure too, or the next
// enqueueResponse would be turned away.
void clearSlot(SSHSessionInfo* info) noexcept {
  info->responseType = 0;
  info->responseDataLen = 0;
  memset(info->responseData, 0, sizeof(info->responseData));
}

// The queued response as a protected packet at the stream's position.
[[nodiscard]] int32_t encodeResponse(SessionInfo* sessionInfo, Stream* stream) noexcept {
  SSHSessionInfo* info = sshInfo(sessionInfo);
  int32_t offset = 0;
  int32_t status = continuePacketStreamSSH(stream, info->responseType, &offset);
  // Copies one 32-bit value per step: two queued values make responseDataLen 8 and i takes 0 and
  // 4.
  for (int32_t i = 0; statusOK(status) && i < info->responseDataLen; i += 4) {
    status = writeUint32(stream, sshGetUint32(info->responseData + i));
  }
  if (statusOK(status)) status = wrapPacketSSH2(sessionInfo, stream, offset, false);
  // Emptied even if encoding failed, so a failed response is dropped and not retried.
  clearSlot(info);
  return status;
}

}  // namespace

int32_t enqueueResponse(SessionInfo* sessionInfo, int32_t type, int32_t count, int32_t value1,
                        int32_t value2, int32_t value3, int32_t value4) noexcept {
  SSHSessionInfo* info = sshInfo(sessionInfo);
  if (type < 1 || type > 255 || count < 0 || count > 4) return QUIL_ERROR_INTERNAL;
  // There is room for one response, so each must be sent before the next is queued.
  if (info->responseType != 0) return QUIL_ERROR_INTERNAL;
  const int32_t values[4] = {value1, value2, value3, value4};
  for (int32_t i = 0; i < count; i++) {
    // The type is set last, so a rejected value leaves the slot free although some data bytes may
    // already be written.
    if (values[i] < 0) return QUIL_ERROR_INTERNAL;
    sshPutUint32(info->responseData + 4 * i, values[i]);
  }
  info->responseType = type;
  info->responseDataLen = 4 * count;
  return QUIL_OK;
}

int32_t sendEnqueuedResponse(SessionInfo* sessionInfo) noexcept {
  SSHSessionInfo* info = sshInfo(sessionInfo);
  if (info->responseType == 0) return QUIL_OK;
  // Responses leave only as protected packets; before secure writing starts the queued one is
  // discarded with an error.
  if (!hasSessionFlag(sessionInfo, SESSION_FLAG_SECUREWRITE)) {
    clearSlot(info);
    return QUIL_ERROR_INTERNAL;
  }
  // Bytes put on the network now would land inside the half-sent packet and break the peer's
  // framing, so the response is appended in the send buffer.
  if (sessionInfo->partialWrite != 0) {
    // Behind the half-written packet, which leaves first.
    if (sessionInfo->sendBufPos + RESPONSE_ROOM + info->responseDataLen > sessionInfo->sendBufSize) {
      clearSlot(info);
      return QUIL_ERROR_OVERFLOW;
    }
    Stream stream;
    sMemOpen(&stream, sessionInfo->sendBuffer + sessionInfo->sendBufPos,
             sessionInfo->sendBufSize - sessionInfo->sendBufPos);
    int32_t status = encodeResponse(sessionInfo, &stream);
    const int32_t length = stell(&stream);
    (void)sMemDisconnect(&stream);
    if (statusError(status)) return status;
    sessionInfo->sendBufPos += length;
    status = flushData(sessionInfo);
    // QUIL_STATUS_SPECIAL from the flush counts as success, since the response is already in the
    // buffer.
    return status == QUIL_STATUS_SPECIAL ? QUIL_OK : status;
  }
  // Built in a buffer of its own, so user data waiting in the send buffer isn't disturbed.
  uint8_t packet[MAX_RESPONSE_PACKET];
  Stream stream;
  sMemOpen(&stream, packet, MAX_RESPONSE_PACKET);
  int32_t status = encodeResponse(sessionInfo, &stream);
  const int32_t length = stell(&stream);
  (void)sMemDisconnect(&stream);
  if (statusOK(status)) status = swrite(&sessionInfo->stream, packet, length);
  // sendChannelClose sets the flag so that a failed close doesn't replace an earlier error text.
  if (statusError(status) && !hasSessionFlag(sessionInfo, SESSION_FLAG_NOREPORTERROR)) {
    sNetGetErrorInfo(&sessionInfo->stream, &sessionInfo->errorInfo);
  }
  return statusError(status) ? status : QUIL_OK;
}

int32_t enqueueChannelData(SessionInfo* sessionInfo, int32_t type, int32_t channelNo,
                           int32_t value) noexcept {
  const int32_t status = enqueueResponse(sessionInfo, type, 2, channelNo, value, 0, 0);
  return statusError(status) ? status : sendEnqueuedResponse(sessionInfo);
}

// Called behind a data packet the write path prepared: a response still queued goes with it.
int32_t appendChannelResponseSSH(SessionInfo* sessionInfo, Stream* stream) noexcept {
  if (sshInfo(sessionInfo)->responseType == 0) return QUIL_OK;
  // On overflow the response stays queued, unlike in the other failure paths.
  if (sMemDataLeft(stream) < RESPONSE_ROOM) return QUIL_ERROR_OVERFLOW;
  return encodeResponse(sessionInfo, stream);
}

int32_t getWindowSize(const SessionInfo* sessionInfo) noexcept {
  // Just below 2^31 by default, so it stays positive in an int32_t; 16 MB for peers with the
  // quirk.
  return (sshQuirks(sessionInfo) & SSH_QUIRK_SMALLWINDOW) != 0 ? 0x1000000 : 0x7FEFDFFF;
}

// Charges received data to the window and refills it once less than half is left. With a window of
// 16777216 and a count of 8400000, 16384 bytes leave 8383616, below 8388608, so an adjust of
// 8393600 goes out and the count is full again.
int32_t accountWindow(SessionInfo* sessionInfo, int32_t length) noexcept {
  if (length < 0 || length > sessionInfo->receiveBufSize || length > MAX_WINDOW_DATA) {
    retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo, "Invalid data length %d for channel data",
           length);
  }
  SSHChannelInfo* channel = findChannelByID(sessionInfo, sshInfo(sessionInfo)->currReadChannel);
  if (channel == nullptr) return QUIL_ERROR_INTERNAL;
  const int32_t windowSize = channel->windowSize;
  int32_t windowCount = channel->windowCount;
  if (windowCount < 1 || windowCount > windowSize) return QUIL_ERROR_INTERNAL;
  windowCount -= length;
  if (windowCount >= windowSize / 2) {
    channel->windowCount = windowCount;
    return QUIL_OK;
  }
  // A negative count means the peer overran the window. It is granted one full window, so the
  // overrun stays deducted: with 1000, a count of -100 becomes 900.
  const int32_t adjustment = windowCount < 0 ? windowSize : windowSize - windowCount;
  if (adjustment <= windowSize / 2 || adjustment > windowSize) return QUIL_ERROR_INTERNAL;
  const int32_t status =
      enqueueChannelData(sessionInfo, SSH_MSG_CHANNEL_WINDOW_ADJUST, channel->writeChannelNo,
                         adjustment);
  // windowCount isn't stored yet, so after a failed send the channel keeps its old count.
  if (statusError(status)) {
    retExt(status, &sessionInfo->errorInfo, "Error sending SSH window adjust for data flow control");
  }
  windowCount += adjustment;
  // An overrun of more than half a window is still below half after the refill and is rejected
  // here.
  if (windowCount < windowSize / 2 || windowCount > windowSize) {
    retExt(QUIL_ERROR_INVALID, &sessionInfo->errorInfo,
           "Invalid SSH flow control window count %d, should be %d ... %d", windowCount,
           windowSize / 2, windowSize);
  }
  channel->windowCount = windowCount;
  return QUIL_OK;
}

}  // namespace qv
