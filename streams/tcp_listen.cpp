// The server side of the TCP transport: a (possibly shared) listening socket and one client.
#include <atomic>
#include <cstring>

#include "core/services/services.h"
#include "core/sync/sync.h"
#include "streams/net_internal.h"

namespace qv {

namespace {

constexpr int32_t kMaxAddresses = 10;
constexpr int32_t kListenBacklog = 5;
constexpr int32_t kMaxAcceptWait = 30000000;

[[nodiscard]] int32_t openListenSocket(NetStreamInfo* netStream, const platform::AddressList* list,
                                       SocketHandle* listenSocketPtr) noexcept {
  *listenSocketPtr = SOCKET_INVALID;
  int32_t status = QUIL_ERROR_OPEN;
  int32_t lastError = 0;
  int32_t tried = 0;
  for (const platform::AddressList* entry = list; entry != nullptr;
       entry = platform::addressNext(entry)) {
    if (tried++ >= kMaxAddresses) return QUIL_ERROR_INTERNAL;
    if (platform::addressFamily(entry) == 0) continue;
    SocketHandle listenSocket = SOCKET_INVALID;
    status = newListenSocket(&listenSocket, entry);
    if (statusOK(status)) {
      *listenSocketPtr = listenSocket;  // shared with another listener, already listening
      return QUIL_OK;
    }
    if (status != QUIL_STATUS_SPECIAL) continue;
    // A new socket: the pool mutex is still held so nobody shares it before it listens. It stays
    // non-blocking for good: sharers switching it around their accepts could leave one of them
    // blocked in accept, past every time-out.
    lastError = platform::socketBindListen(listenSocket, entry, kListenBacklog);
    if (lastError == 0) lastError = platform::socketSetBlocking(listenSocket, false);
    if (lastError == 0) {
      krnlExitMutex(MUTEX_SOCKETPOOL);
      *listenSocketPtr = listenSocket;
      return QUIL_OK;
    }
    deleteSocket(listenSocket);
    krnlExitMutex(MUTEX_SOCKETPOOL);
    status = QUIL_ERROR_OPEN;
  }
  if (status == QUIL_ERROR_OVERFLOW || status == QUIL_ERROR_INTERNAL) return status;
  return mapNetworkError(netStream, lastError, QUIL_ERROR_OPEN);
}

std::atomic<AcceptStageHook> acceptStageHook{nullptr};

void reachedAcceptStage(AcceptStage stage) noexcept {
  const AcceptStageHook hook = acceptStageHook.load(std::memory_order_acquire);
  if (hook != nullptr) hook(stage);
}

// Gives up this listener's share of the listening socket after a failed accept.
void releaseListenSocket(NetStreamInfo* netStream, SocketHandle listenSocket) noexcept {
  deleteSocket(listenSocket);
  netStream->listenSocket = SOCKET_INVALID;
}

[[nodiscard]] int32_t acceptClient(NetStreamInfo* netStream, SocketHandle listenSocket) noexcept {
  const int32_t waitTime = netStream->timeout < kMaxAcceptWait ? netStream->timeout : kMaxAcceptWait;
  const int64_t deadline = platform::monotonicMilliseconds() + int64_t{waitTime} * 1000;
  alignas(8) uint8_t clientAddress[128];
  int32_t clientAddressLength = static_cast<int32_t>(sizeof(clientAddress));
  SocketHandle netSocket = SOCKET_INVALID;
  int32_t errorCode = 0;
  int32_t status = QUIL_OK;
  // Every pass but the first follows a client that another sharer took, so the bound counts
  // clients, not spins.
  for (int32_t attempt = 0;; attempt++) {
    if (attempt >= FAILSAFE_ITERATIONS_LARGE) {
      releaseListenSocket(netStream, listenSocket);
      return QUIL_ERROR_INTERNAL;
    }
    int32_t waitLeft = waitTime;
    if (attempt > 0) {
      const int64_t left = deadline - platform::monotonicMilliseconds();
      waitLeft = left <= 0 ? 0 : static_cast<int32_t>((left + 999) / 1000);
    }
    status = ioWait(netStream, waitLeft, false, IOWAIT_ACCEPT);
    if (statusError(status) || status == QUIL_STATUS_SPECIAL) {
      // The listening socket stays in the pool for the next listener on this address.
      return statusError(status) ? status : QUIL_ERROR_TIMEOUT;
    }
    reachedAcceptStage(AcceptStage::CLIENT_SEEN);
    clientAddressLength = static_cast<int32_t>(sizeof(clientAddress));
    errorCode =
        platform::socketAccept(listenSocket, &netSocket, clientAddress, &clientAddressLength);
    // On a shared listening socket another listener may have taken the client that woke us
    // all: wait for the next one rather than give up the socket.
    if (errorCode != platform::WSA_EWOULDBLOCK || getSocketRefCount(listenSocket) <= 1) break;
    reachedAcceptStage(AcceptStage::WAITING_AGAIN);
  }
  if (errorCode == platform::WSA_EWOULDBLOCK) {
    releaseListenSocket(netStream, listenSocket);
    static constexpr char kText[] =
        "Remote system closed the connection after completing the TCP handshake";
    return setSocketError(netStream, kText, static_cast<int32_t>(sizeof(kText) - 1),
                          QUIL_ERROR_OPEN, true);
  }
  if (errorCode != 0) {
    status = mapNetworkError(netStream, errorCode, QUIL_ERROR_OPEN);
    releaseListenSocket(netStream, listenSocket);
    return status;
  }
  (void)platform::socketSetBlocking(netSocket, true);
  (void)getNameInfo(clientAddress, clientAddressLength, netStream->clientAddress,
                    CLIENT_ADDRESS_SIZE, &netStream->clientAddressLength, &netStream->clientPort);
  (void)platform::socketSetNoDelay(netSocket);
  status = addSocket(netSocket);
  if (statusError(status)) {
    (void)platform::socketClose(netSocket);
    retExt(QUIL_ERROR_OVERFLOW, &netStream->errorInfo, "Couldn't add socket to socket pool");
  }
  netStream->netSocket = netSocket;
  return QUIL_OK;
}

}  // namespace

void setAcceptStageHook(AcceptStageHook hook) noexcept {
  acceptStageHook.store(hook, std::memory_order_release);
}

int32_t openServerSocket(NetStreamInfo* netStream, const char* host, int32_t hostLength,
                         int32_t port) noexcept {
  SocketHandle listenSocket = SOCKET_INVALID;
  int32_t status = openResolvedSocket(netStream, host, hostLength, port, true, openListenSocket,
                                      &listenSocket);
  if (statusError(status)) return status;
  netStream->listenSocket = listenSocket;
  const int32_t savedTimeout = netStream->timeout;
  netStream->timeout = NET_TIMEOUT_INFINITE;
  status = acceptClient(netStream, listenSocket);
  netStream->timeout = savedTimeout;
  return status;
}

}  // namespace qv
