// The TCP transport's slots: open (connect or listen), close, check and OK.
#include "core/services/services.h"
#include "streams/net_internal.h"

namespace qv {

namespace {

// Supplies the plain TCP functions behind a stream's transport slots. setAccessMethodTCP stores
// them, each wrapped by makeCheckedWord, and must run before the slots are used. The open slot
// listens or connects depending on the server flag, and the close slot either shuts down the
// connection or deletes both sockets.
bool transportOKFunction() noexcept { return true; }

}  // namespace

int32_t openSocketFunction(NetStreamInfo* netStream, const char* host, int32_t hostLength,
                           int32_t port) noexcept {
  if (port < MIN_PORT_NUMBER || port > MAX_TRANSPORT_PORT) return QUIL_ERROR_INTERNAL;
  if (hasNetFlag(netStream, NSTREAM_FLAG_ISSERVER)) {
    // A server may leave out the host, but pointer and length must agree: null with 0, or non-null
    // with 1 to MAX_HOST_SIZE.
    const bool hostOK = (host == nullptr && hostLength == 0) ||
                        (host != nullptr && hostLength >= 1 && hostLength <= MAX_HOST_SIZE);
    if (!hostOK) return QUIL_ERROR_INTERNAL;
    return openServerSocket(netStream, host, hostLength, port);
  }
  if (host == nullptr || hostLength < 1 || hostLength > MAX_HOST_SIZE) return QUIL_ERROR_INTERNAL;
  return openClientSocket(netStream, host, hostLength, port);
}

void closeSocketFunction(NetStreamInfo* netStream, bool fullDisconnect) noexcept {
  if (!fullDisconnect) {
    // A partial disconnect keeps both handles, so a full one must still follow to delete them.
    if (netStream->netSocket != SOCKET_INVALID) {
      (void)platform::socketShutdown(netStream->netSocket, false);
    }
    return;
  }
  deleteSocket(netStream->netSocket);
  deleteSocket(netStream->listenSocket);
  netStream->netSocket = SOCKET_INVALID;
  netStream->listenSocket = SOCKET_INVALID;
}

int32_t checkSocketFunction(NetStreamInfo* netStream) noexcept {
  // The test is made by switching the socket to blocking mode. A failure is also kept in
  // persistentStatus, which the read and write functions look at before any transfer.
  if (platform::socketSetBlocking(netStream->netSocket, true) != 0) {
    static constexpr char kText[] = "Socket is non-blocking";
    netStream->persistentStatus = QUIL_ARGERROR_NUM1;
    setErrorString(&netStream->errorInfo, kText, static_cast<int32_t>(sizeof(kText) - 1));
    return QUIL_ARGERROR_NUM1;
  }
  return QUIL_OK;
}

void setAccessMethodTCP(NetStreamInfo* netStream) noexcept {
  netStream->transportConnectFunction = makeCheckedWord(&openSocketFunction);
  netStream->transportDisconnectFunction = makeCheckedWord(&closeSocketFunction);
  netStream->transportReadFunction = makeCheckedWord(&readSocketFunction);
  netStream->transportWriteFunction = makeCheckedWord(&writeSocketFunction);
  netStream->transportOKFunction = makeCheckedWord(&transportOKFunction);
  netStream->transportCheckFunction = makeCheckedWord(&checkSocketFunction);
}

}  // namespace qv
