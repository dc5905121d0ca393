// Writing to a TCP socket, bounded by the connection's time-out and a call count.
#include "core/services/services.h"
#include "streams/net_internal.h"

namespace qv {

namespace {

// Sends a caller's data until it is all taken, time runs out or an error occurs.
// writeSocketFunction tries a send first and calls ioWait before each later attempt, with both
// measured against one deadline. Running out of time can be a success with a short count, so
// callers must compare *bytesWritten with the length.
constexpr int32_t kMaxIoCalls = 100000;
constexpr int32_t kMinBlockingTimeout = 5;

}  // namespace

int32_t writeSocketFunction(NetStreamInfo* netStream, const uint8_t* data, int32_t length,
                            int32_t* bytesWritten, int32_t flags) noexcept {
  *bytesWritten = 0;
  if (data == nullptr || length < 1 || length > MAX_BUFFER_SIZE ||
      (flags != TRANSPORT_FLAG_NONE && flags != TRANSPORT_FLAG_FLUSH &&
       flags != TRANSPORT_FLAG_NONBLOCKING && flags != TRANSPORT_FLAG_BLOCKING)) {
    return QUIL_ERROR_INTERNAL;
  }
  if (netStream->persistentStatus < 0) return netStream->persistentStatus;
  int32_t timeout = flags == TRANSPORT_FLAG_NONBLOCKING ? 0 : netStream->timeout;
  if (flags == TRANSPORT_FLAG_BLOCKING && timeout < kMinBlockingTimeout) {
    timeout = kMinBlockingTimeout;
  }
  const int64_t deadline = platform::monotonicMilliseconds() + int64_t{timeout} * 1000;
  int32_t total = 0;
  // Room in the send buffer is used without a wait; the wait comes once the buffer is full.
  bool mustWait = false;
  for (int32_t calls = 0; calls < kMaxIoCalls && total < length; calls++) {
    if (mustWait) {
      const int64_t left = deadline - platform::monotonicMilliseconds();
      // In non-blocking mode the deadline is the start time, so the second pass ends here without
      // a wait and reports what the first send took.
      if (left <= 0) break;
      const int32_t waitTime = static_cast<int32_t>((left + 999) / 1000);
      const int32_t status = ioWait(netStream, waitTime, total > 0, IOWAIT_WRITE);
      // The wait time is at least 1 here, so ioWait gives this status only when something was sent
      // before; with nothing sent it returns a timeout error.
      if (status == QUIL_STATUS_SPECIAL) break;
      if (statusError(status)) return status;
    }
    int32_t sent = 0;
    const int32_t errorCode =
        platform::socketSend(netStream->netSocket, data + total, length - total, &sent);
    mustWait = true;
    if (errorCode == platform::WSA_EWOULDBLOCK || errorCode == platform::WSA_EINPROGRESS) {
      continue;
    }
    if (errorCode != 0) return mapNetworkError(netStream, errorCode, QUIL_ERROR_WRITE);
    total += sent;
  }
  *bytesWritten = total;
  return QUIL_OK;
}

}  // namespace qv
