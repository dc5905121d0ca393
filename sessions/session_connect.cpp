// The default connect and attribute slots: a client connects, a server waits for one client and
// records who it is; request/response protocols hand out their response object.
#include "sessions/session.h"

namespace qv {
namespace {

[[nodiscard]] int32_t streamProtocol(const SessionInfo* sessionInfo) noexcept {
  return hasSessionFlag(sessionInfo, SESSION_FLAG_HTTPTRANSPORT) ? STREAM_PROTOCOL_HTTP
                                                                 : STREAM_PROTOCOL_TCP;
}

// The connected client's address and port, replacing those of an earlier connection.
[[nodiscard]] int32_t recordClient(SessionInfo* sessionInfo) noexcept {
  char address[CLIENT_ADDRESS_SIZE];
  int32_t addressLength = 0, port = 0;
  if (statusError(sioctlGet(&sessionInfo->stream, STREAM_IOCTL_PEERADDRESSLEN, &addressLength,
                            static_cast<int32_t>(sizeof(addressLength)))) ||
      addressLength < 1 || addressLength > CLIENT_ADDRESS_SIZE ||
      statusError(sioctlGet(&sessionInfo->stream, STREAM_IOCTL_PEERADDRESS, address,
                            CLIENT_ADDRESS_SIZE)) ||
      statusError(sioctlGet(&sessionInfo->stream, STREAM_IOCTL_PEERPORT, &port,
                            static_cast<int32_t>(sizeof(port))))) {
    return QUIL_OK;  // a stream that can't say leaves the attributes unset
  }
  int32_t status = updateSessionInfo(sessionInfo, QUIL_ATTR_SESS_CLIENT_NAME, address,
                                     addressLength, CLIENT_ADDRESS_SIZE, ATTR_FLAG_NONE);
  if (statusError(status)) return status;
  auto* portItem =
      const_cast<SessionAttributeItem*>(findSessionInfo(sessionInfo, QUIL_ATTR_SESS_CLIENT_PORT));
  if (portItem != nullptr) {
    portItem->intValue = port;
    return QUIL_OK;
  }
  return addSessionInfo(sessionInfo, QUIL_ATTR_SESS_CLIENT_PORT, port);
}

// Connects (clients) or waits for one client (servers); errors go into the session's text.
using OpenFunction = int32_t (*)(Stream* stream, int32_t protocol,
                                 const NetConnectInfo* connectInfo, ErrorInfo* errorInfo) noexcept;
[[nodiscard]] int32_t openConnection(SessionInfo* sessionInfo, OpenFunction open) noexcept {
  if (!sanityCheckSession(sessionInfo)) return QUIL_ERROR_INTERNAL;
  NetConnectInfo connectInfo;
  int32_t status = initSessionNetConnectInfo(sessionInfo, &connectInfo);
  if (statusError(status)) return status;
  status = open(&sessionInfo->stream, streamProtocol(sessionInfo), &connectInfo,
                &sessionInfo->errorInfo);
  if (statusError(status)) return status;
  setSessionFlag(sessionInfo, SESSION_FLAG_CONNECTED);
  return QUIL_OK;
}

}  // namespace

void defaultShutdownFunction(SessionInfo*) noexcept {}

int32_t defaultClientStartupFunction(SessionInfo* sessionInfo) noexcept {
  return openConnection(sessionInfo, sNetConnect);
}

int32_t defaultServerStartupFunction(SessionInfo* sessionInfo) noexcept {
  const int32_t status = openConnection(sessionInfo, sNetListen);
  return statusError(status) ? status : recordClient(sessionInfo);
}

int32_t defaultGetAttributeFunction(SessionInfo* sessionInfo, void* data, int32_t type) noexcept {
  if (!sanityCheckSession(sessionInfo) || data == nullptr || type != QUIL_ATTR_SESS_RESPONSE) {
    return QUIL_ERROR_INTERNAL;
  }
  if (sessionInfo->responseObject == -1) return QUIL_ERROR_NOTFOUND;
  const int32_t status =
      krnlSendNotifier(sessionInfo->responseObject, internalMessage(MSG_INC_REFCOUNT));
  if (statusError(status)) return status;
  *static_cast<int32_t*>(data) = sessionInfo->responseObject;
  return QUIL_OK;
}

}  // namespace qv
