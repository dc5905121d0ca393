// Network streams: what sessions, keysets and the HTTP layer may call. A network stream is a
// Stream whose netStream points at a NetStreamInfo: the connection (a pooled TCP socket, a
// caller's socket or a caller's callbacks), its time-outs, host and path, and its error text.
#pragma once

#include <cstdint>

#include "core/checked.h"
#include "core/common.h"
#include "core/errors/error_info.h"
#include "platform/socket_api.h"
#include "streams/stream.h"

namespace qv {

using SocketHandle = platform::SocketHandle;
inline constexpr SocketHandle SOCKET_INVALID = platform::SOCKET_HANDLE_INVALID;

// ---- Protocols, options and flags ----------------------------------------------------------------

inline constexpr int32_t STREAM_PROTOCOL_NONE = 0;
inline constexpr int32_t STREAM_PROTOCOL_TCP = 1;
inline constexpr int32_t STREAM_PROTOCOL_UDP = 2;
inline constexpr int32_t STREAM_PROTOCOL_HTTP = 3;

// NetConnectInfo.option
inline constexpr int32_t NET_OPTION_NONE = 0;
inline constexpr int32_t NET_OPTION_HOSTNAME = 1;
inline constexpr int32_t NET_OPTION_NETWORKSOCKET = 2;
inline constexpr int32_t NET_OPTION_NETWORKSOCKET_DUMMY = 3;  // caller's socket, made blocking
inline constexpr int32_t NET_OPTION_VIRTUAL = 4;

// NetStreamInfo.nFlags
inline constexpr int32_t NSTREAM_FLAG_ISSERVER = 0x01;
inline constexpr int32_t NSTREAM_FLAG_USERSOCKET = 0x02;
inline constexpr int32_t NSTREAM_FLAG_DGRAM = 0x04;
inline constexpr int32_t NSTREAM_FLAG_CONNCLOSED = 0x08;
inline constexpr int32_t NSTREAM_FLAG_LASTMSG = 0x10;
inline constexpr int32_t NSTREAM_FLAG_HTTPLAYER = 0x20;
inline constexpr int32_t NSTREAM_FLAG_DATARECEIVED = 0x40;
inline constexpr int32_t NSTREAM_FLAG_MAX = 0x7F;

// NetStreamInfo.nhFlags
inline constexpr int32_t HTTP_FLAG_HTTP10 = 0x01;
inline constexpr int32_t HTTP_FLAG_PROXY = 0x02;
inline constexpr int32_t HTTP_FLAG_TUNNEL = 0x04;
inline constexpr int32_t HTTP_FLAG_GET = 0x08;
inline constexpr int32_t HTTP_FLAG_POST = 0x10;
inline constexpr int32_t HTTP_FLAG_GET_QUERY = 0x20;
inline constexpr int32_t HTTP_FLAG_UPGRADE = 0x40;
inline constexpr int32_t HTTP_FLAG_MAX = 0x7F;

// Transport read and write flags.
inline constexpr int32_t TRANSPORT_FLAG_NONE = 0;
inline constexpr int32_t TRANSPORT_FLAG_FLUSH = 1;
inline constexpr int32_t TRANSPORT_FLAG_NONBLOCKING = 2;
inline constexpr int32_t TRANSPORT_FLAG_BLOCKING = 4;

// Time-outs in seconds.
inline constexpr int32_t NET_TIMEOUT_DEFAULT = 30;      // when the user object can't answer
inline constexpr int32_t NET_TIMEOUT_MIN_CONNECT = 5;
inline constexpr int32_t NET_TIMEOUT_MAX = 300;
inline constexpr int32_t NET_TIMEOUT_INFINITE = 0x7FEFFFFF;  // servers waiting for a client

// Lengths.
inline constexpr int32_t MAX_URL_SIZE = 255;
inline constexpr int32_t MAX_HOST_SIZE = 255;
inline constexpr int32_t MIN_LOCATION_SIZE = 3;
inline constexpr int32_t MAX_LOCATION_SIZE = 64;
inline constexpr int32_t MIN_PORT_NUMBER = 21;
inline constexpr int32_t MAX_PORT_NUMBER = 49151;        // URLs and the record
inline constexpr int32_t MAX_TRANSPORT_PORT = 49150;     // transports and the resolver
inline constexpr int32_t CLIENT_ADDRESS_SIZE = 46;       // any numeric IPv4 or IPv6 address
inline constexpr int32_t NET_HTTP_BUFFER_SIZE = 4096;

// ---- Records ---------------------------------------------------------------------------------------

// A caller's transport (connection option 4). virtualWrite with no data (NULL, 0) means "flush".
using VirtualReadFunction = int32_t (*)(void* context, void* buffer, int32_t length,
                                        int32_t* bytesRead);
using VirtualWriteFunction = int32_t (*)(void* context, const void* data, int32_t length,
                                         int32_t* bytesWritten);
using VirtualErrorFunction = void (*)(void* context, ErrorInfo* errorInfo);

// The caller's request; read only during sNetConnect / sNetListen. Prepare it with
// initNetConnectInfo.
struct NetConnectInfo {
  const char* name;  // host or URL (clients)
  int32_t nameLength;
  int32_t port;  // default port
  const char* interface;  // address to bind to (servers)
  int32_t interfaceLength;
  SocketHandle networkSocket;  // caller's connected socket, or SOCKET_INVALID
  CheckedWord virtualRead, virtualWrite, virtualError, virtualContext;
  int32_t iUserObject;     // user object for time-outs and proxies
  int32_t timeout;         // read time-out, -1 = option 138
  int32_t connectTimeout;  // -1 = option 137
  int32_t option;          // NET_OPTION_*
  const void* authName;    // two further name/length pairs, not read by the network layer
  int32_t authNameLength;
  const void* authKey;
  int32_t authKeyLength;
};

void initNetConnectInfo(NetConnectInfo* connectInfo, int32_t iUserObject, int32_t timeout,
                        int32_t connectTimeout, int32_t option) noexcept;
void setNetConnectVirtual(NetConnectInfo* connectInfo, VirtualReadFunction readFunction,
                          VirtualWriteFunction writeFunction, VirtualErrorFunction errorFunction,
                          void* context) noexcept;

// Transport and stream-layer shapes.
using TransportConnectFunction = int32_t (*)(NetStreamInfo* netStream, const char* host,
                                             int32_t hostLength, int32_t port) noexcept;
using TransportDisconnectFunction = void (*)(NetStreamInfo* netStream, bool fullDisconnect) noexcept;
using TransportReadFunction = int32_t (*)(NetStreamInfo* netStream, uint8_t* buffer,
                                          int32_t length, int32_t* bytesRead,
                                          int32_t flags) noexcept;
using TransportWriteFunction = int32_t (*)(NetStreamInfo* netStream, const uint8_t* data,
                                           int32_t length, int32_t* bytesWritten,
                                           int32_t flags) noexcept;
using TransportOKFunction = bool (*)() noexcept;
using TransportCheckFunction = int32_t (*)(NetStreamInfo* netStream) noexcept;
using StreamReadFunction = int32_t (*)(Stream* stream, void* buffer, int32_t length,
                                       int32_t* bytesRead) noexcept;
using StreamWriteFunction = int32_t (*)(Stream* stream, const void* data, int32_t length,
                                        int32_t* bytesWritten) noexcept;

// One per open network stream; storage (HTTP buffers, host and path copies) follows the record.
struct NetStreamInfo {
  int32_t protocol;  // STREAM_PROTOCOL_*
  int32_t nFlags, nFlagsCheck;
  int32_t nhFlags, nhFlagsCheck;
  SocketHandle netSocket;
  SocketHandle listenSocket;
  int32_t timeout;       // 0..300, or NET_TIMEOUT_INFINITE for a server waiting
  int32_t savedTimeout;  // 0..300
  uint8_t* writeBuffer;
  int32_t writeBufSize, writeBufEnd;
  const char* host;  // 1..255 characters, or absent
  int32_t hostLength;
  const char* path;  // 3..64 characters, or absent
  int32_t pathLength;
  int32_t port;
  char clientAddress[CLIENT_ADDRESS_SIZE];
  int32_t clientAddressLength, clientPort;
  int32_t peerServerType;  // 0..3
  int32_t persistentStatus;
  ErrorInfo errorInfo;
  CheckedWord readFunction, writeFunction;
  CheckedWord transportConnectFunction, transportDisconnectFunction, transportReadFunction,
      transportWriteFunction, transportOKFunction, transportCheckFunction;
  CheckedWord virtualRead, virtualWrite, virtualError, virtualContext;
  int32_t storageSize;
};

// ---- Network streams ------------------------------------------------------------------------------

// Connects; transport errors are copied into errorInfo.
[[nodiscard]] int32_t sNetConnect(Stream* stream, int32_t protocol,
                                  const NetConnectInfo* connectInfo, ErrorInfo* errorInfo) noexcept;
// Listens and returns once a client has connected.
[[nodiscard]] int32_t sNetListen(Stream* stream, int32_t protocol,
                                 const NetConnectInfo* connectInfo, ErrorInfo* errorInfo) noexcept;
// Closes the transport (never a caller's socket), frees the record and zeroes the stream.
[[nodiscard]] int32_t sNetDisconnect(Stream* stream) noexcept;
// Copies the connection's error text (nothing for a stream without a valid network record).
void sNetGetErrorInfo(Stream* stream, ErrorInfo* errorInfo) noexcept;

// The record checks of a network stream.
[[nodiscard]] bool sanityCheckNetStreamInfo(const NetStreamInfo* netStream) noexcept;
[[nodiscard]] NetStreamInfo* getNetStream(const Stream* stream) noexcept;

// ---- URLs -------------------------------------------------------------------------------------------

inline constexpr int32_t URL_TYPE_NONE = 0;
inline constexpr int32_t URL_TYPE_HTTP = 1;
inline constexpr int32_t URL_TYPE_HTTPS = 2;
inline constexpr int32_t URL_TYPE_WEBSOCKET = 3;
inline constexpr int32_t URL_TYPE_SSH = 4;
inline constexpr int32_t URL_TYPE_CMP = 5;
inline constexpr int32_t URL_TYPE_TSP = 6;
inline constexpr int32_t URL_TYPE_LDAP = 7;
inline constexpr int32_t URL_TYPE_LAST = 8;

// The parts of a URL; the texts point into the caller's string.
struct UrlInfo {
  int32_t type;
  const char* schema;  // including "://", 6..11 characters
  int32_t schemaLength;
  const char* userInfo;  // 1..64 characters
  int32_t userInfoLength;
  const char* host;  // 1..255 characters
  int32_t hostLength;
  const char* location;  // "/...", 3..64 characters
  int32_t locationLength;
  int32_t port;
};

// url of 1..16383 characters; defaultPort 21..49151 or QUIL_UNUSED. A malformed URL is
// QUIL_ERROR_BADDATA; bad arguments QUIL_ERROR_INTERNAL.
[[nodiscard]] int32_t parseURL(UrlInfo* urlInfo, const char* url, int32_t urlLength,
                               int32_t defaultPort, int32_t urlTypeHint,
                               bool preserveSpecialChars) noexcept;
[[nodiscard]] bool sanityCheckURL(const UrlInfo* urlInfo) noexcept;
// parseURL with no default port, keeping an IPv6 literal's brackets.
[[nodiscard]] int32_t sNetParseURL(UrlInfo* urlInfo, const char* url, int32_t urlLength,
                                   int32_t urlTypeHint) noexcept;

// ---- Buffered transport I/O (the HTTP layer) ---------------------------------------------------------

[[nodiscard]] int32_t bufferedTransportRead(Stream* stream, uint8_t* buffer, int32_t length,
                                            int32_t* bytesRead) noexcept;
[[nodiscard]] int32_t bufferedTransportWrite(Stream* stream, const uint8_t* data, int32_t length,
                                             int32_t* bytesWritten, bool flush) noexcept;

// ---- The TCP layer (session module start-up and shutdown) -------------------------------------------

// Nothing to start on this platform: clears the pool and returns 0.
[[nodiscard]] int32_t netInitTCP() noexcept;
// Wakes every thread blocked on a pooled socket (shut down both ways) and marks the entries; each
// descriptor is still closed exactly once, by its owner or by netEndTCP.
void netSignalShutdown() noexcept;
// Closes whatever the pool still holds.
void netEndTCP() noexcept;

}  // namespace qv
