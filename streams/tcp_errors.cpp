// Winsock error numbers to statuses and texts. The platform layer translates errno first, so the
// table and its texts are the same everywhere.
#include <cstring>
#include <iterator>

#include "core/services/services.h"
#include "platform/socket_api.h"
#include "streams/net_internal.h"

namespace qv {

namespace {

// Turns socket error numbers into a status and a text on the stream record. getSocketError and
// getHostError fetch the platform's last error and pass it to mapNetworkError, which looks it up
// in the table; setSocketError skips the table for callers that bring their own message. Fatal
// errors are also stored in persistentStatus.
struct SocketErrorInfo {
  int32_t errorCode;
  int32_t status;  // 0: the caller's default
  bool isFatal;    // also the connection's persistent status
  const char* errorString;
};

// Codes are unique, so row order doesn't matter. For example, 10054 with a default of
// QUIL_ERROR_OPEN returns that default and makes it persistent, while 10060 returns
// QUIL_ERROR_TIMEOUT and leaves persistentStatus alone.
constexpr SocketErrorInfo kSocketErrorInfo[] = {
    {10061, QUIL_ERROR_PERMISSION, true, "WSAECONNREFUSED: The attempt to connect was rejected"},
    {10049, QUIL_ERROR_NOTFOUND, true,
     "WSAEADDRNOTAVAIL: The remote address is not a valid address"},
    {10053, 0, true,
     "WSAECONNABORTED: Connection was terminated due to a time-out or other failure"},
    {10054, 0, true, "WSAECONNRESET: Connection was reset by the remote host executing a close"},
    {10065, 0, true,
     "WSAEHOSTUNREACH: Remote host cannot be reached from this host at this time"},
    {10040, QUIL_ERROR_OVERFLOW, false,
     "WSAEMSGSIZE: Message is larger than the maximum supported by the underlying transport"},
    {10050, 0, false, "WSAENETDOWN: The network subsystem has failed"},
    {10052, 0, false,
     "WSAENETRESET: Connection was broken due to keep-alive detecting a failure while operation "
     "was in progress"},
    {10051, QUIL_ERROR_NOTAVAIL, false,
     "WSAENETUNREACH: Network cannot be reached from this host at this time"},
    {10055, QUIL_ERROR_MEMORY, false, "WSAENOBUFS: No buffer space available"},
    {10057, 0, true, "WSAENOTCONN: Socket is not connected"},
    {10060, QUIL_ERROR_TIMEOUT, false, "WSAETIMEDOUT: Function timed out before completion"},
    {11001, QUIL_ERROR_NOTFOUND, false, "WSAHOST_NOT_FOUND: Host not found"},
    {11002, 0, false, "WSATRY_AGAIN: Host not found (non-authoritative)"},
    {11004, 0, false, "WSANO_ADDRESS: No address record available for this name"},
};

}  // namespace

// Looks up the text without touching a stream. The result is a static string, never null, that the
// caller must not free.
const char* socketErrorText(int32_t errorCode) noexcept {
  for (const SocketErrorInfo& row : kSocketErrorInfo) {
    if (row.errorCode == errorCode) return row.errorString;
  }
  return "Networking error, no additional information available";
}

int32_t mapNetworkError(NetStreamInfo* netStream, int32_t netStreamErrorCode,
                        int32_t defaultStatus) noexcept {
  // The default must be an error, since it can become both the result and the persistent status. A
  // refusal here leaves the old error text in place.
  if (defaultStatus >= 0) return QUIL_ERROR_INTERNAL;
  clearErrorString(&netStream->errorInfo);
  // Zero means the platform gave no reason, so the caller's default stands with a text saying so.
  if (netStreamErrorCode == 0) {
    retExt(defaultStatus, &netStream->errorInfo,
           "Networking error code = 0, no error information available");
  }
  for (const SocketErrorInfo& row : kSocketErrorInfo) {
    if (row.errorCode != netStreamErrorCode) continue;
    const int32_t status = row.status != 0 ? row.status : defaultStatus;
    setErrorString(&netStream->errorInfo, row.errorString,
                   static_cast<int32_t>(strlen(row.errorString)));
    // A non-fatal row leaves any earlier persistent status as it was.
    if (row.isFatal) netStream->persistentStatus = status;
    return status;
  }
  // An unlisted code keeps the default status, is not made persistent, and shows its number in the
  // text.
  retExt(defaultStatus, &netStream->errorInfo,
         "Networking error code = %d, no additional information available", netStreamErrorCode);
}

int32_t getSocketError(NetStreamInfo* netStream, int32_t status, int32_t* socketErrorCode) noexcept {
  // Fetched before anything else, as later socket calls may overwrite the last error.
  const int32_t errorCode = platform::socketLastError();
  // Callers that need the raw number pass a pointer; getHostError passes nullptr.
  if (socketErrorCode != nullptr) *socketErrorCode = errorCode;
  return mapNetworkError(netStream, errorCode, status);
}

int32_t getHostError(NetStreamInfo* netStream, int32_t status) noexcept {
  return getSocketError(netStream, status, nullptr);
}

int32_t setSocketError(NetStreamInfo* netStream, const char* errorMessage,
                       int32_t errorMessageLength, int32_t status, bool isFatal) noexcept {
  // Accepts lengths from 17 to 16384 and only error statuses; otherwise neither the text nor
  // persistentStatus changes. The length leaves out the terminating null, as in acceptClient's
  // sizeof(kText) - 1.
  if (errorMessageLength < 17 || errorMessageLength > 16384 || status >= 0) {
    return QUIL_ERROR_INTERNAL;
  }
  setErrorString(&netStream->errorInfo, errorMessage, errorMessageLength);
  if (isFatal) netStream->persistentStatus = status;
  return status;
}

}  // namespace qv
