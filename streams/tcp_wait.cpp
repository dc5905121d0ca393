// Waiting for a socket to become ready, bounded by the connection's time-out.
#include <cstring>
#include <iterator>

#include "core/services/services.h"
#include "streams/net_internal.h"

namespace qv {

namespace {

struct WaitKindInfo {
  int32_t type;
  int32_t status;
  const char* name;
};

constexpr WaitKindInfo kWaitKinds[] = {
    {0, QUIL_ERROR_INTERNAL, "<Unknown>"},   {IOWAIT_READ, QUIL_ERROR_READ, "read"},
    {IOWAIT_WRITE, QUIL_ERROR_WRITE, "write"}, {IOWAIT_CONNECT, QUIL_ERROR_OPEN, "connect"},
    {IOWAIT_ACCEPT, QUIL_ERROR_OPEN, "accept"},
};
static_assert(std::size(kWaitKinds) == IOWAIT_ACCEPT + 1);
consteval bool waitKindsInOrder() {
  for (size_t i = 0; i < std::size(kWaitKinds); i++) {
    if (kWaitKinds[i].type != static_cast<int32_t>(i)) return false;
  }
  return true;
}
static_assert(waitKindsInOrder());

constexpr int32_t kMaxWaitRetries = 20;
// A single poll never sleeps longer than this, so the monotonic timer stays in charge.
constexpr int32_t kMaxPollSliceMs = 1000;

[[nodiscard]] int32_t wantedEvents(int32_t type) noexcept {
  switch (type) {
    case IOWAIT_WRITE: return platform::POLL_WRITABLE;
    case IOWAIT_CONNECT: return platform::POLL_READABLE | platform::POLL_WRITABLE;
    default: return platform::POLL_READABLE;
  }
}

}  // namespace

int32_t ioWait(NetStreamInfo* netStream, int32_t timeout, bool previousDataRead,
               int32_t type) noexcept {
  if (timeout < 0 || timeout > MAX_INTLENGTH || type < IOWAIT_READ || type > IOWAIT_ACCEPT) {
    return QUIL_ERROR_INTERNAL;
  }
  const WaitKindInfo& kind = kWaitKinds[type];
  const SocketHandle netSocket =
      type == IOWAIT_ACCEPT ? netStream->listenSocket : netStream->netSocket;
  const int64_t deadline = platform::monotonicMilliseconds() + int64_t{timeout} * 1000;

  int32_t ready = 0;
  int32_t retries = 0;
  for (int32_t iteration = 0; iteration < FAILSAFE_ITERATIONS_LARGE; iteration++) {
    const int64_t left = deadline - platform::monotonicMilliseconds();
    // A zero time-out asks only whether the socket is ready now: callers use it to take what has
    // already arrived, and any sleep here is added to every record and every buffered read.
    int32_t sliceMs = 0;
    if (timeout > 0) sliceMs = left <= 0 ? 0 : (left < kMaxPollSliceMs ? int32_t(left) : kMaxPollSliceMs);
    const int32_t pollError =
        platform::socketPoll(netSocket, wantedEvents(type), sliceMs, &ready);
    if (pollError == platform::WSA_EWOULDBLOCK || pollError == platform::WSA_EINPROGRESS) {
      if (++retries >= kMaxWaitRetries - 1) {
        retExt(QUIL_ERROR_TIMEOUT, &netStream->errorInfo,
               "select() on %s went through %d iterations without returning a result", kind.name,
               kMaxWaitRetries);
      }
      if (platform::monotonicMilliseconds() >= deadline) break;
      continue;
    }
    if (pollError != 0) return mapNetworkError(netStream, pollError, kind.status);
    if (ready != 0) break;
    if (timeout == 0 || platform::monotonicMilliseconds() >= deadline) break;
  }
  if (ready == 0) {
    if (previousDataRead || timeout == 0) return QUIL_STATUS_SPECIAL;
    retExt(QUIL_ERROR_TIMEOUT, &netStream->errorInfo, "Timeout on %s (select()) after %d second%s",
           kind.name, timeout, timeout == 1 ? "" : "s");
  }
  if (ready & platform::POLL_ERROR) {
    int32_t socketError = 0;
    if (platform::socketPendingError(netSocket, &socketError) != 0) socketError = 0;
    if (socketError != 0) return mapNetworkError(netStream, socketError, kind.status);
    // No code to go by: borrow the likeliest text, keep the kind's own status.
    const char* text = socketErrorText(type == IOWAIT_CONNECT ? platform::WSA_ECONNREFUSED
                                                              : platform::WSA_ETIMEDOUT);
    setErrorString(&netStream->errorInfo, text, static_cast<int32_t>(strlen(text)));
    return kind.status;
  }
  if ((ready & wantedEvents(type)) == 0) return QUIL_ERROR_INTERNAL;
  return QUIL_OK;
}

}  // namespace qv
