// Reading from a TCP socket, bounded by the connection's time-out and a call count. Blocking
// reads that arrive at a reasonable rate get their timer extended, a trickling peer doesn't.
#include "core/services/services.h"
#include "core/sync/sync.h"
#include "streams/net_internal.h"

namespace qv {

namespace {

// Fills a caller's buffer from the stream's socket until it is full, a datagram has arrived, the
// peer closes or time runs out. readSocketFunction takes what recv has ready first and then
// alternates ioWait and recv against one deadline. In blocking mode readTimerExtension can move
// that deadline while data keeps coming. A close before the call's first byte goes to peerClosed;
// running out of time with data in hand is a success with a short count.
constexpr int32_t kMaxIoCalls = 100000;
constexpr int32_t kMinBlockingTimeout = 15;
constexpr int32_t kMinBytesPerSecond = 999;
constexpr int64_t kExtendWithinMs = 5000;
constexpr int32_t kCloseRecheckMs = 500;

[[nodiscard]] int32_t secondsLeft(int64_t deadline) noexcept {
  const int64_t left = deadline - platform::monotonicMilliseconds();
  if (left <= 0) return 0;
  // Rounds up, so 1 ms left still gives a wait of 1 second. Rounding down would give 0, which
  // ioWait takes as a poll without any wait.
  return static_cast<int32_t>((left + 999) / 1000);
}

// The peer closed in order before anything arrived: look once more, after a pause, for an abort.
[[nodiscard]] int32_t peerClosed(NetStreamInfo* netStream) noexcept {
  (void)krnlWait(kCloseRecheckMs);
  uint8_t scratch[8];
  int32_t received = 0;
  const int32_t errorCode = platform::socketRecv(netStream->netSocket, scratch, 8, &received);
  // mapNetworkError is called for what it records about the abort; its own status is dropped, so
  // the caller gets QUIL_ERROR_COMPLETE on both paths.
  if (errorCode == platform::WSA_ECONNABORTED) {
    (void)mapNetworkError(netStream, errorCode, QUIL_ERROR_READ);
    return QUIL_ERROR_COMPLETE;
  }
  static constexpr char kText[] =
      "No data was read because the remote system closed the connection (recv() == 0)";
  return setSocketError(netStream, kText, static_cast<int32_t>(sizeof(kText) - 1),
                        QUIL_ERROR_COMPLETE, true);
}

}  // namespace

int32_t readTimerExtension(int32_t bytesSoFar, int32_t timeout, int64_t msLeft) noexcept {
  // The byte count is held against the whole time-out, not the time used so far. With a time-out
  // of 30, 29970 bytes earn nothing and 29971 earn more time, and then only with less than 5000 ms
  // left.
  if (msLeft >= kExtendWithinMs || timeout <= 0 ||
      int64_t{bytesSoFar} <= int64_t{kMinBytesPerSecond} * timeout) {
    return 0;
  }
  return (2 + getRandomInteger() % 5) * 1000;
}

int32_t readSocketFunction(NetStreamInfo* netStream, uint8_t* buffer, int32_t length,
                           int32_t* bytesRead, int32_t flags) noexcept {
  *bytesRead = 0;
  if (buffer == nullptr || length < 1 || length > MAX_BUFFER_SIZE ||
      (flags != TRANSPORT_FLAG_NONE && flags != TRANSPORT_FLAG_NONBLOCKING &&
       flags != TRANSPORT_FLAG_BLOCKING)) {
    return QUIL_ERROR_INTERNAL;
  }
  if (netStream->persistentStatus < 0) return netStream->persistentStatus;
  int32_t timeout = flags == TRANSPORT_FLAG_NONBLOCKING ? 0 : netStream->timeout;
  if (flags == TRANSPORT_FLAG_BLOCKING && timeout < kMinBlockingTimeout) {
    timeout = kMinBlockingTimeout;
  }
  int64_t deadline = platform::monotonicMilliseconds() + int64_t{timeout} * 1000;
  int32_t total = 0;
  // What has already arrived is taken without a wait; the wait comes once the socket is empty.
  bool mustWait = false;
  for (int32_t calls = 0; calls < kMaxIoCalls; calls++) {
    if (mustWait) {
      const int32_t waitTime = timeout == 0 ? 0 : secondsLeft(deadline);
      const int32_t status = (timeout > 0 && waitTime == 0)
                                 ? QUIL_STATUS_SPECIAL
                                 : ioWait(netStream, waitTime, total > 0, IOWAIT_READ);
      if (status == QUIL_STATUS_SPECIAL) {
        *bytesRead = total;
        return QUIL_OK;
      }
      if (statusError(status)) {
        // A timeout on a stream that has never delivered a byte is handed to checkFirewallError
        // instead of being returned as a plain timeout.
        if (status == QUIL_ERROR_TIMEOUT && !hasNetFlag(netStream, NSTREAM_FLAG_DATARECEIVED)) {
          return checkFirewallError(netStream);
        }
        return status;
      }
    }
    int32_t received = 0;
    const int32_t errorCode =
        platform::socketRecv(netStream->netSocket, buffer + total, length - total, &received);
    mustWait = true;
    if (errorCode == platform::WSA_EWOULDBLOCK || errorCode == platform::WSA_EINPROGRESS) {
      continue;
    }
    if (errorCode != 0) return mapNetworkError(netStream, errorCode, QUIL_ERROR_READ);
    if (received == 0) {
      if (total > 0) break;  // the close shows up on the next read
      return peerClosed(netStream);
    }
    total += received;
    setNetFlags(netStream, NSTREAM_FLAG_DATARECEIVED);
    // One receive call yields one datagram, so looping to fill the buffer would join separate
    // messages.
    if (hasNetFlag(netStream, NSTREAM_FLAG_DGRAM) || total >= length) break;
    // Measured before the extension is added, so a deadline that has already passed ends the loop
    // at the test below.
    const int64_t left = deadline - platform::monotonicMilliseconds();
    if (flags == TRANSPORT_FLAG_BLOCKING) deadline += readTimerExtension(total, timeout, left);
    if (timeout == 0 || left <= 0) break;
  }
  *bytesRead = total;
  return QUIL_OK;
}

}  // namespace qv
