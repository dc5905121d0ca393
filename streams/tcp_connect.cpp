// The client side of the TCP transport: try each resolved address, wait for the connection.
#include "core/services/services.h"
#include "streams/net_internal.h"

namespace qv {

namespace {

// Connecting takes two stages: startConnect picks a socket and leaves its connect running, then
// openClientSocket waits for the outcome on netStream->netSocket and puts the socket back in
// blocking mode. Once a connect has started, a later failure ends the attempt without going back
// to the address list.
constexpr int32_t kMaxAddresses = 10;
constexpr int32_t kMaxConnectWait = 500000;

// Starts a non-blocking connect on the first address that takes one.
[[nodiscard]] int32_t startConnect(NetStreamInfo* netStream, const platform::AddressList* list,
                                   SocketHandle* netSocketPtr) noexcept {
  *netSocketPtr = SOCKET_INVALID;
  int32_t lastError = 0;
  int32_t status = QUIL_ERROR_OPEN;
  int32_t tried = 0;
  for (const platform::AddressList* entry = list; entry != nullptr;
       entry = platform::addressNext(entry)) {
    // Skipped entries count too, so an eleventh entry ends the search with an internal error.
    if (tried++ >= kMaxAddresses) return QUIL_ERROR_INTERNAL;
    if (platform::addressFamily(entry) == 0) continue;
    SocketHandle netSocket = SOCKET_INVALID;
    status = newSocket(&netSocket, entry, false);
    if (statusError(status)) {
      lastError = platform::socketLastError();
      continue;
    }
    lastError = platform::socketSetBlocking(netSocket, false);
    if (lastError == 0) {
      lastError = platform::socketConnect(netSocket, entry);
      // A connect still in progress counts as started; its real outcome is collected later by
      // openClientSocket.
      if (lastError == 0 || lastError == platform::WSA_EINPROGRESS ||
          lastError == platform::WSA_EWOULDBLOCK) {
        *netSocketPtr = netSocket;
        return QUIL_OK;
      }
    }
    deleteSocket(netSocket);
  }
  // A full socket pool on the last attempt is a local limit, so it keeps its own status instead of
  // a network text.
  if (status == QUIL_ERROR_OVERFLOW) return status;
  return mapNetworkError(netStream, lastError, QUIL_ERROR_OPEN);
}

}  // namespace

int32_t openClientSocket(NetStreamInfo* netStream, const char* host, int32_t hostLength,
                         int32_t port) noexcept {
  SocketHandle netSocket = SOCKET_INVALID;
  int32_t status =
      openResolvedSocket(netStream, host, hostLength, port, false, startConnect, &netSocket);
  if (statusError(status)) {
    // These two are local faults that a ping can't explain, and the ping may take ten seconds.
    return status == QUIL_ERROR_INTERNAL || status == QUIL_ERROR_OVERFLOW
               ? status
               : diagnoseConnectionProblem(netStream, host, hostLength, status);
  }
  // Stored before the wait because ioWait and closeSocketFunction are given only the stream
  // record.
  netStream->netSocket = netSocket;
  const int32_t waitTime = netStream->timeout < kMaxConnectWait ? netStream->timeout : kMaxConnectWait;
  status = ioWait(netStream, waitTime, false, IOWAIT_CONNECT);
  if (statusOK(status)) {
    int32_t pendingError = 0;
    // A failed connect also ends the wait, so readiness alone doesn't prove success; the socket's
    // pending error does.
    const int32_t errorCode = platform::socketPendingError(netSocket, &pendingError);
    if (errorCode != 0 || pendingError != 0) {
      status = mapNetworkError(netStream, errorCode != 0 ? errorCode : pendingError, QUIL_ERROR_OPEN);
    }
  }
  if (statusError(status)) {
    closeSocketFunction(netStream, true);
    return diagnoseConnectionProblem(netStream, host, hostLength, status);
  }
  if (!hasNetFlag(netStream, NSTREAM_FLAG_DGRAM)) (void)platform::socketSetNoDelay(netSocket);
  // Undoes the non-blocking mode that startConnect set.
  const int32_t errorCode = platform::socketSetBlocking(netSocket, true);
  if (errorCode != 0) {
    status = mapNetworkError(netStream, errorCode, QUIL_ERROR_OPEN);
    closeSocketFunction(netStream, true);
    return status;
  }
  return QUIL_OK;
}

}  // namespace qv
