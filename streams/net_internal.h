// Private to the network streams: flag helpers, the transports, the socket pool, the TCP pieces,
// error mapping, resolution and diagnosis.
#pragma once

#include <cstdint>

#include "streams/net.h"

namespace qv {

// ---- Record helpers ------------------------------------------------------------------------------

inline void setNetFlags(NetStreamInfo* netStream, int32_t flags) noexcept {
  netStream->nFlags |= flags;
  netStream->nFlagsCheck = ~netStream->nFlags;
}
inline void clearNetFlags(NetStreamInfo* netStream, int32_t flags) noexcept {
  netStream->nFlags &= ~flags;
  netStream->nFlagsCheck = ~netStream->nFlags;
}
[[nodiscard]] inline bool hasNetFlag(const NetStreamInfo* netStream, int32_t flag) noexcept {
  return (netStream->nFlags & flag) != 0;
}
inline void setHttpFlags(NetStreamInfo* netStream, int32_t flags) noexcept {
  netStream->nhFlags = flags;
  netStream->nhFlagsCheck = ~flags;
}

// A zeroed record with every socket invalid and every checked pointer NULL.
void initNetStreamInfo(NetStreamInfo* netStream) noexcept;

// Transport calls through the checked slots (a broken slot is QUIL_ERROR_INTERNAL).
[[nodiscard]] int32_t callTransportConnect(NetStreamInfo* netStream, const char* host,
                                           int32_t hostLength, int32_t port) noexcept;
void callTransportDisconnect(NetStreamInfo* netStream, bool fullDisconnect) noexcept;
[[nodiscard]] int32_t callTransportRead(NetStreamInfo* netStream, uint8_t* buffer, int32_t length,
                                        int32_t* bytesRead, int32_t flags) noexcept;
[[nodiscard]] int32_t callTransportWrite(NetStreamInfo* netStream, const uint8_t* data,
                                         int32_t length, int32_t* bytesWritten,
                                         int32_t flags) noexcept;

// ---- Stream layers and transports -----------------------------------------------------------------

void setStreamLayerDirect(NetStreamInfo* netStream) noexcept;
void setAccessMethodTransportVirtual(NetStreamInfo* netStream) noexcept;
void setAccessMethodTCP(NetStreamInfo* netStream) noexcept;

// ---- Proxies ------------------------------------------------------------------------------------------

// "[Autodetect]" from the environment. httpProxy: http_proxy (option 136), else https_proxy or
// HTTPS_PROXY (option 134). QUIL_STATUS_SPECIAL when no_proxy matches the host (go direct),
// QUIL_ERROR_NOTFOUND when nothing is set.
[[nodiscard]] int32_t findProxyUrl(char* proxy, int32_t proxyMaxLength, int32_t* proxyLength,
                                   const char* host, int32_t hostLength, bool httpProxy) noexcept;
// TRUE when host is one of the comma-separated names or domain suffixes, or the list is "*".
[[nodiscard]] bool noProxyMatches(const char* noProxy, const char* host, int32_t hostLength) noexcept;

// ---- Socket pool --------------------------------------------------------------------------------------

inline constexpr int32_t SOCKETPOOL_SIZE = 128;
inline constexpr int32_t SOCKETPOOL_MAX_SHARERS = 10000;
inline constexpr int32_t SOCKETPOOL_HASH_SIZE = 8;

struct SocketInfo {
  SocketHandle netSocket;  // SOCKET_INVALID when free
  int32_t refCount;
  int32_t addrChecksum;
  uint8_t addrHash[SOCKETPOOL_HASH_SIZE];
  int32_t isShutdown;  // TRUE_WORD once netSignalShutdown has woken its users
  int32_t reserved;
};

[[nodiscard]] SocketInfo* getSocketPool() noexcept;
void initSocketPool() noexcept;
// A new pooled socket for the entry's family and type.
[[nodiscard]] int32_t newSocket(SocketHandle* newSocketPtr, const platform::AddressList* address,
                                bool isServer) noexcept;
// Servers: QUIL_STATUS_SPECIAL for a new listening socket, returned with MUTEX_SOCKETPOOL still
// held: the caller binds and listens and then calls krnlExitMutex (or deleteSocket first).
[[nodiscard]] int32_t newListenSocket(SocketHandle* newSocketPtr,
                                      const platform::AddressList* address) noexcept;
// Enters an accepted socket with refCount 1.
[[nodiscard]] int32_t addSocket(SocketHandle netSocket) noexcept;
// Drops one reference; the last closes the descriptor and frees the entry.
void deleteSocket(SocketHandle netSocket) noexcept;
// The entry's reference count, or 0 when the socket isn't pooled (tests and checks).
[[nodiscard]] int32_t getSocketRefCount(SocketHandle netSocket) noexcept;

// ---- TCP transport --------------------------------------------------------------------------------------

inline constexpr int32_t IOWAIT_READ = 1;
inline constexpr int32_t IOWAIT_WRITE = 2;
inline constexpr int32_t IOWAIT_CONNECT = 3;
inline constexpr int32_t IOWAIT_ACCEPT = 4;

[[nodiscard]] int32_t ioWait(NetStreamInfo* netStream, int32_t timeout, bool previousDataRead,
                             int32_t type) noexcept;
[[nodiscard]] int32_t openSocketFunction(NetStreamInfo* netStream, const char* host,
                                         int32_t hostLength, int32_t port) noexcept;
// Tests only: called by a server between seeing a client and accepting it, and again when
// another listener on the shared socket took that client and this one goes back to waiting.
enum class AcceptStage : int32_t { CLIENT_SEEN, WAITING_AGAIN };
using AcceptStageHook = void (*)(AcceptStage stage) noexcept;
void setAcceptStageHook(AcceptStageHook hook) noexcept;
// The two halves of openSocketFunction (tcp_connect.cpp, tcp_listen.cpp).
[[nodiscard]] int32_t openClientSocket(NetStreamInfo* netStream, const char* host,
                                       int32_t hostLength, int32_t port) noexcept;
[[nodiscard]] int32_t openServerSocket(NetStreamInfo* netStream, const char* host,
                                       int32_t hostLength, int32_t port) noexcept;
void closeSocketFunction(NetStreamInfo* netStream, bool fullDisconnect) noexcept;
[[nodiscard]] int32_t readSocketFunction(NetStreamInfo* netStream, uint8_t* buffer, int32_t length,
                                         int32_t* bytesRead, int32_t flags) noexcept;
// Blocking reads: the milliseconds to add to a timer that expires within 5 s when more than 999
// bytes per second of the time-out have arrived (2..6 s), else 0.
[[nodiscard]] int32_t readTimerExtension(int32_t bytesSoFar, int32_t timeout,
                                         int64_t msLeft) noexcept;
[[nodiscard]] int32_t writeSocketFunction(NetStreamInfo* netStream, const uint8_t* data,
                                          int32_t length, int32_t* bytesWritten,
                                          int32_t flags) noexcept;
[[nodiscard]] int32_t checkSocketFunction(NetStreamInfo* netStream) noexcept;

// ---- Errors -------------------------------------------------------------------------------------------

[[nodiscard]] int32_t mapNetworkError(NetStreamInfo* netStream, int32_t netStreamErrorCode,
                                      int32_t defaultStatus) noexcept;
// The table's text for a Winsock code (a generic text when there is no row).
[[nodiscard]] const char* socketErrorText(int32_t errorCode) noexcept;
[[nodiscard]] int32_t getSocketError(NetStreamInfo* netStream, int32_t status,
                                     int32_t* socketErrorCode) noexcept;
[[nodiscard]] int32_t getHostError(NetStreamInfo* netStream, int32_t status) noexcept;
[[nodiscard]] int32_t setSocketError(NetStreamInfo* netStream, const char* errorMessage,
                                     int32_t errorMessageLength, int32_t status,
                                     bool isFatal) noexcept;
[[nodiscard]] int32_t diagnoseConnectionProblem(NetStreamInfo* netStream, const char* host,
                                                int32_t hostLength, int32_t status) noexcept;
[[nodiscard]] int32_t checkFirewallError(NetStreamInfo* netStream) noexcept;

// An echo reply as the diagnosis reads it: 0 with the ICMP type and code, or QUIL_ERROR_BADDATA.
// hasIpHeader: the packet starts with its IPv4 or IPv6 header (raw sockets).
[[nodiscard]] int32_t interpretIcmpReply(const uint8_t* packet, int32_t packetLength,
                                         bool hasIpHeader, int32_t* icmpType,
                                         int32_t* icmpCode) noexcept;

// ---- Resolution ----------------------------------------------------------------------------------------

[[nodiscard]] int32_t getAddressInfo(NetStreamInfo* netStream, platform::AddressList** addrInfoPtr,
                                     const char* name, int32_t nameLength, int32_t port,
                                     bool isServer, bool isDgram) noexcept;
void freeAddressInfo(platform::AddressList* addrInfoPtr) noexcept;
// Resolves the host (or the wildcard for a server without one) and hands the list to `open`,
// which walks it for a socket; the list is released afterwards.
using AddressOpenFunction = int32_t (*)(NetStreamInfo* netStream,
                                        const platform::AddressList* list,
                                        SocketHandle* socket) noexcept;
[[nodiscard]] int32_t openResolvedSocket(NetStreamInfo* netStream, const char* host,
                                         int32_t hostLength, int32_t port, bool isServer,
                                         AddressOpenFunction open, SocketHandle* socket) noexcept;
// Fills "<Unknown>" and port 0 first; the result is not a status.
int32_t getNameInfo(const void* sockAddr, int32_t sockAddrLen, char* address,
                    int32_t addressMaxLen, int32_t* addressLen, int32_t* port) noexcept;

}  // namespace qv
