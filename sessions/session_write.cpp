// The write path of stream sessions: data collects behind the header room of the send buffer and
// leaves as whole packets; a packet the network only half took is finished by the next push.
#include <cstring>

#include "sessions/session.h"
#include "streams/http.h"

namespace qv {
namespace {

// Sends session data. On stream sessions putSessionData copies bytes in behind the header room,
// and flushData has the protocol's prepare function wrap a full packet and writes it out.
// sendBufPos, sendBufPartialBufPos and partialWrite carry a half-sent packet from one call to the
// next, and it must leave completely before new data is added. An error that strikes after some
// bytes were taken is parked and reported by the next call. PKI messages go out separately, as one
// HTTP write from the receive buffer.
[[nodiscard]] int32_t takePendingWriteError(SessionInfo* sessionInfo) noexcept {
  const int32_t status = sessionInfo->pendingWriteErrorState;
  if (status >= 0) return QUIL_OK;
  sessionInfo->writeErrorState = status;
  sessionInfo->pendingWriteErrorState = QUIL_OK;
  return status;
}

// Turns a partial write into a time-out error, because the caller asked for everything to leave.
// Progress shows in the partial position: from 300 to 500 gives the first message, while staying
// at 300 gives the second.
[[nodiscard]] int32_t flushExplicitly(SessionInfo* sessionInfo) noexcept {
  const int32_t writtenBefore = sessionInfo->sendBufPartialBufPos;
  const int32_t status = flushData(sessionInfo);
  if (status != QUIL_STATUS_SPECIAL) return status;
  const int32_t written = sessionInfo->sendBufPartialBufPos;
  if (written > writtenBefore) {
    retExt(QUIL_ERROR_TIMEOUT, &sessionInfo->errorInfo,
           "Timeout during flush, only %d bytes were written before the timeout of %d seconds "
           "expired",
           written, sessionInfo->writeTimeout);
  }
  retExt(QUIL_ERROR_TIMEOUT, &sessionInfo->errorInfo,
         "Timeout during flush, no data could be written before the timeout of %d seconds expired",
         sessionInfo->writeTimeout);
}

}  // namespace

int32_t flushData(SessionInfo* sessionInfo) noexcept {
  const auto prepare = sessionSlot<SessionPrepareFunction>(sessionInfo->preparePacketFunction);
  if (prepare == nullptr || sessionInfo->sendBuffer == nullptr) return QUIL_ERROR_INTERNAL;
  // Nothing lies behind the header room, so there is no packet to build.
  if (sessionInfo->sendBufPos <= sessionInfo->sendBufStartOfs) return QUIL_OK;
  // A half-sent packet is already wrapped; preparing it again would wrap it twice, so this step is
  // only for fresh data.
  if (sessionInfo->partialWrite == 0) {
    if (sessionInfo->sendBufPartialBufPos != 0) return QUIL_ERROR_INTERNAL;
    const int32_t length = prepare(sessionInfo);
    if (statusError(length)) {
      // A peer that hasn't opened its window yet: the data stays for the next flush.
      if (length != QUIL_ERROR_TIMEOUT) sessionInfo->writeErrorState = length;
      return length;
    }
    if (length < 1 || length > sessionInfo->sendBufSize) return QUIL_ERROR_INTERNAL;
    // From here on sendBufPos is the end of the finished packet, counted from the start of the
    // buffer, header included.
    sessionInfo->sendBufPos = length;
  }
  const int32_t toWrite = sessionInfo->sendBufPos - sessionInfo->sendBufPartialBufPos;
  if (toWrite <= 0) return QUIL_ERROR_INTERNAL;
  int32_t written = swrite(&sessionInfo->stream,
                           sessionInfo->sendBuffer + sessionInfo->sendBufPartialBufPos, toWrite);
  // A time-out counts as zero bytes written, so the wrapped packet is kept as a partial write and
  // not treated as a fatal error.
  if (written == QUIL_ERROR_TIMEOUT) written = 0;
  if (statusError(written)) {
    sessionInfo->writeErrorState = written;
    sNetGetErrorInfo(&sessionInfo->stream, &sessionInfo->errorInfo);
    return written;
  }
  if (written > toWrite) return QUIL_ERROR_INTERNAL;
  if (written == toWrite) {
    sessionInfo->partialWrite = 0;
    sessionInfo->sendBufPartialBufPos = 0;
    sessionInfo->sendBufPos = sessionInfo->sendBufStartOfs;
    return QUIL_OK;
  }
  // If 600 of 1000 bytes went out, the position becomes 600 and the next call writes the remaining
  // 400.
  sessionInfo->sendBufPartialBufPos += written;
  sessionInfo->partialWrite = TRUE_WORD;
  return QUIL_STATUS_SPECIAL;
}

int32_t putSessionData(SessionInfo* sessionInfo, const void* data, int32_t length) noexcept {
  const bool isFlush = data == nullptr || length == 0;
  // A flush is a null pointer with length 0; one without the other is refused.
  if ((data == nullptr) != (length == 0) || length < 0 || length > MAX_BUFFER_SIZE ||
      sessionInfo->sendBuffer == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  // A deferred write error is returned even with received data waiting: the two directions are
  // independent.
  int32_t status = takePendingWriteError(sessionInfo);
  if (statusError(status)) return status;
  (void)sioctlSet(&sessionInfo->stream, STREAM_IOCTL_WRITETIMEOUT, sessionInfo->writeTimeout);
  if (isFlush) return flushExplicitly(sessionInfo);

  // Clears the way for new data: a half-sent packet can't be added to, and a full one may still be
  // waiting after an earlier time-out. If it still doesn't leave completely, the result 0 says
  // that none of the new data was taken.
  if (sessionInfo->partialWrite != 0 ||
      sessionInfo->sendBufPos - sessionInfo->sendBufStartOfs >= sessionInfo->maxPacketSize) {
    status = flushData(sessionInfo);
    if (status == QUIL_STATUS_SPECIAL) return 0;
    if (statusError(status)) return status;
  }
  const auto* in = static_cast<const uint8_t*>(data);
  int32_t count = 0;
  for (int32_t round = 0; round < FAILSAFE_ITERATIONS_MED; round++) {
    // With packets of 1000 bytes, a header room of 14 and sendBufPos at 314, 300 bytes are in use
    // and 700 are free.
    const int32_t room =
        sessionInfo->maxPacketSize - (sessionInfo->sendBufPos - sessionInfo->sendBufStartOfs);
    if (room <= 0 || sessionInfo->sendBufPos + room > sessionInfo->sendBufSize) {
      return QUIL_ERROR_INTERNAL;
    }
    const int32_t left = length - count;
    // Strictly less: data that fills the packet exactly goes on to the flush below, so a full
    // packet is sent at once.
    if (left < room) {
      memcpy(sessionInfo->sendBuffer + sessionInfo->sendBufPos, in + count,
             static_cast<size_t>(left));
      sessionInfo->sendBufPos += left;
      return length;
    }
    memcpy(sessionInfo->sendBuffer + sessionInfo->sendBufPos, in + count,
           static_cast<size_t>(room));
    sessionInfo->sendBufPos += room;
    const int32_t takenBefore = count;
    count += room;
    status = flushData(sessionInfo);
    if (status == QUIL_OK) continue;
    // Taken and waiting in the buffer: the next push or flush reports the time-out.
    if (status == QUIL_ERROR_TIMEOUT) return count;
    if (status != QUIL_STATUS_SPECIAL) {
      // With nothing taken by earlier rounds the error is returned directly. Otherwise it is
      // parked for takePendingWriteError, and the caller learns how many bytes were taken.
      if (takenBefore == 0) return status;
      sessionInfo->pendingWriteErrorState = status;
    }
    return count;
  }
  return QUIL_ERROR_INTERNAL;
}

// Sends the message that lies in the receive buffer, with receiveBufEnd as its length, so the
// caller must have built it there first.
int32_t writePkiDatagram(SessionInfo* sessionInfo, const char* contentType,
                         int32_t contentTypeLength) noexcept {
  const int32_t length = sessionInfo->receiveBufEnd;
  if (contentType == nullptr || contentTypeLength < 1 || contentTypeLength > 64 || length < 5 ||
      length > MAX_BUFFER_SIZE || length > sessionInfo->receiveBufSize ||
      sessionInfo->receiveBuffer == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  HttpDataInfo http;
  int32_t status = initHttpInfo(&http, sessionInfo->receiveBuffer, sessionInfo->receiveBufSize,
                                length, nullptr, nullptr);
  if (statusError(status)) {
    sessionInfo->receiveBufEnd = 0;
    return QUIL_ERROR_INTERNAL;
  }
  http.contentType = contentType;
  http.contentTypeLen = contentTypeLength;
  status = swrite(&sessionInfo->stream, &http, static_cast<int32_t>(sizeof(http)));
  // Cleared whether or not the write succeeded, so the sent message can't be mistaken for a
  // received one.
  sessionInfo->receiveBufEnd = 0;
  if (statusError(status)) {
    sNetGetErrorInfo(&sessionInfo->stream, &sessionInfo->errorInfo);
    return status;
  }
  return QUIL_OK;
}

}  // namespace qv
