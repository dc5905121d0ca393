// Ending a connection: the protocol's closing message with its linger time, and the disconnect.
#include "sessions/session.h"

namespace qv {

// Ends a session's connection in two stages. closeSession runs the protocol's shutdown slot while
// the stream is still connected, then disconnects and clears SESSION_FLAG_CONNECTED.
// sendCloseNotification checks that flag first, so a closing message has to go out before the
// disconnect; once the flag is gone the call succeeds without sending. It writes under the timeout
// that getCloseLingerTime picks, so a peer that has stopped reading holds up the close for a
// bounded time.
int32_t closeSession(SessionInfo* sessionInfo) noexcept {
  const auto shutdown = sessionSlot<SessionShutdownFunction>(sessionInfo->shutdownFunction);
  if (shutdown == nullptr) return QUIL_ERROR_INTERNAL;
  const bool connected = hasSessionFlag(sessionInfo, SESSION_FLAG_CONNECTED);
  if (hasSessionFlag(sessionInfo, SESSION_FLAG_OPEN | SESSION_FLAG_PARTIALOPEN)) {
    setSessionFlag(sessionInfo, SESSION_FLAG_CLOSING);
    shutdown(sessionInfo);
  }
  if (connected) {
    (void)sNetDisconnect(&sessionInfo->stream);
    clearSessionFlag(sessionInfo, SESSION_FLAG_CONNECTED);
  }
  return QUIL_OK;
}

int32_t getCloseLingerTime(SessionInfo* sessionInfo) noexcept {
  int32_t version = 0;
  const int32_t status =
      krnlSendMessage(sessionInfo->ownerHandle, internalMessage(MSG_GET_ATTRIBUTE), &version,
                      QUIL_ATTR_OPT_VERSION_MAJOR);
  // The kernel refuses the probe once the library is ending: linger only briefly then.
  if (status == QUIL_ERROR_PERMISSION || krnlIsExiting()) return SESSION_LINGER_SHUTDOWN;
  int32_t timeout = 0;
  if (statusError(sioctlGet(&sessionInfo->stream, STREAM_IOCTL_WRITETIMEOUT, &timeout,
                            static_cast<int32_t>(sizeof(timeout))))) {
    return SESSION_LINGER_MIN;
  }
  // The stream's own write timeout decides, held between SESSION_LINGER_MIN and
  // SESSION_LINGER_MAX.
  if (timeout < SESSION_LINGER_MIN) return SESSION_LINGER_MIN;
  return timeout > SESSION_LINGER_MAX ? SESSION_LINGER_MAX : timeout;
}

int32_t sendCloseNotification(SessionInfo* sessionInfo, const void* data, int32_t length) noexcept {
  // Null data goes with length 0 and means there is no message to write; a pointer with length 0,
  // or null with a length, is refused.
  if (!sanityCheckSession(sessionInfo) || (data == nullptr) != (length == 0) || length < 0 ||
      length >= MAX_INTLENGTH_SHORT) {
    return QUIL_ERROR_INTERNAL;
  }
  if (!hasSessionFlag(sessionInfo, SESSION_FLAG_CONNECTED)) return QUIL_OK;
  Stream* stream = &sessionInfo->stream;
  (void)sioctlSet(stream, STREAM_IOCTL_WRITETIMEOUT, getCloseLingerTime(sessionInfo));
  // A failed write is remembered rather than returned at once, so the send channel is still closed
  // below.
  int32_t status = QUIL_OK;
  if (length > 0) {
    const int32_t written = swrite(stream, data, length);
    if (statusError(written)) status = written;
  }
  // A caller's socket is the caller's to close.
  if (sessionInfo->networkSocket == -1) {
    (void)sioctlSet(stream, STREAM_IOCTL_CLOSESENDCHANNEL, TRUE_WORD);
  }
  return status;
}

}  // namespace qv
