// Activation: what the session needs, its buffers and time-outs, the connection, the protocol's
// handshake or one request/response exchange.
#include "core/services/services.h"
#include "core/sync/sync.h"
#include "sessions/session.h"

namespace qv {
namespace {

// Records the absent attribute as the error locus and passes the not-initialised status through,
// so a check can return the result directly.
[[nodiscard]] int32_t missing(SessionInfo* sessionInfo, int32_t attribute) noexcept {
  return setSessionErrorLocus(sessionInfo, attribute, QUIL_ERRTYPE_ATTR_ABSENT,
                              QUIL_ERROR_NOTINITED);
}

[[nodiscard]] bool hasItem(const SessionInfo* sessionInfo, int32_t attribute) noexcept {
  return findSessionInfo(sessionInfo, attribute) != nullptr;
}

// The checks run in a fixed order and stop at the first gap, so the error locus names one
// attribute even when several are absent. A password and a private key stand in for each other. A
// client whose needs are 0x003 (user name and password) passes with a user name and a key: the
// 0x002 test finds no password but finds the key.
[[nodiscard]] int32_t checkRequiredAttributes(SessionInfo* sessionInfo) noexcept {
  const bool hasPassword = hasItem(sessionInfo, QUIL_ATTR_SESS_PASSWORD);
  const bool hasKey = sessionInfo->privateKey != -1;
  if (isServerSession(sessionInfo)) {
    const int32_t needs = sessionInfo->serverReqAttrFlags;
    if ((needs & REQATTR_PRIVKEY) != 0 && !hasKey && !hasPassword) {
      return missing(sessionInfo, QUIL_ATTR_SESS_PRIVATEKEY);
    }
    if ((needs & REQATTR_KEYSET) != 0 && sessionInfo->certKeyset == -1) {
      return missing(sessionInfo, QUIL_ATTR_SESS_KEYSET);
    }
    return QUIL_OK;
  }
  const int32_t needs = sessionInfo->clientReqAttrFlags;
  // A client must know where to connect: either a server name or a socket the caller has already
  // opened.
  if (!hasItem(sessionInfo, QUIL_ATTR_SESS_SERVER_NAME) && sessionInfo->networkSocket == -1) {
    return missing(sessionInfo, QUIL_ATTR_SESS_SERVER_NAME);
  }
  if ((needs & REQATTR_USERNAME) != 0 && !hasItem(sessionInfo, QUIL_ATTR_SESS_USERNAME)) {
    return missing(sessionInfo, QUIL_ATTR_SESS_USERNAME);
  }
  if ((needs & REQATTR_PASSWORD) != 0 && !hasPassword && !hasKey) {
    return missing(sessionInfo, QUIL_ATTR_SESS_PASSWORD);
  }
  if ((needs & REQATTR_PRIVKEY) != 0 && !hasKey && !hasPassword) {
    return missing(sessionInfo, QUIL_ATTR_SESS_PRIVATEKEY);
  }
  if ((needs & REQATTR_REQUEST) != 0 && sessionInfo->requestObject == -1) {
    return missing(sessionInfo, QUIL_ATTR_SESS_REQUEST);
  }
  return QUIL_OK;
}

// A non-null receive buffer marks the whole job as done, so a repeated activation keeps the
// buffers it already has.
[[nodiscard]] int32_t allocateBuffers(SessionInfo* sessionInfo) noexcept {
  if (sessionInfo->receiveBuffer != nullptr) return QUIL_OK;
  const int32_t size = sessionInfo->receiveBufSize;
  // The send size is either QUIL_UNUSED, for a session without a send buffer, or exactly the
  // receive size. One size then serves both allocations.
  if (size < SESSION_MIN_BUFSIZE || size > SESSION_MAX_BUFSIZE ||
      (sessionInfo->sendBufSize != QUIL_UNUSED && sessionInfo->sendBufSize != size)) {
    return QUIL_ERROR_INTERNAL;
  }
  sessionInfo->receiveBuffer = static_cast<uint8_t*>(safeBufferAlloc(size));
  if (sessionInfo->receiveBuffer == nullptr) return QUIL_ERROR_MEMORY;
  if (sessionInfo->sendBufSize == QUIL_UNUSED) return QUIL_OK;
  sessionInfo->sendBuffer = static_cast<uint8_t*>(safeBufferAlloc(size));
  if (sessionInfo->sendBuffer == nullptr) {
    // The receive buffer has to go as well. If it stayed, the next call would take it as proof
    // that both buffers exist and return success without a send buffer.
    safeBufferFree(sessionInfo->receiveBuffer);
    sessionInfo->receiveBuffer = nullptr;
    return QUIL_ERROR_MEMORY;
  }
  sessionInfo->sendBufSize = size;
  return QUIL_OK;
}

// A value of -1 means the time-out has not been set, and the owner object is asked for it. A
// failed query or a value outside 0..NET_TIMEOUT_MAX gives the default. The result replaces the
// -1, so later activations keep it.
void readOwnerTimeout(const SessionInfo* sessionInfo, int32_t* timeout, int32_t option) noexcept {
  if (*timeout != -1) return;
  int32_t value = 0;
  const int32_t status =
      krnlSendMessage(sessionInfo->ownerHandle, internalMessage(MSG_GET_ATTRIBUTE), &value, option);
  *timeout =
      (statusOK(status) && value >= 0 && value <= NET_TIMEOUT_MAX) ? value : NET_TIMEOUT_DEFAULT;
}

// The handshake is done: the read cipher context follows the session, and the buffers and the
// stream switch to the record layer's way of working.
[[nodiscard]] int32_t completeStreamHandshake(SessionInfo* sessionInfo) noexcept {
  if (sessionInfo->readCipherContext != -1) {
    int32_t dependent = sessionInfo->readCipherContext;
    const int32_t status =
        krnlSendMessage(sessionInfo->objectHandle, internalMessage(MSG_SET_DEPENDENT), &dependent,
                        SETDEP_OPTION_INCREF);
    if (statusError(status)) return status;
  }
  // Anything still in the receive buffer from the handshake is dropped here. Sending starts at
  // sendBufStartOfs: with an offset of 5, the first payload byte goes to index 5 and bytes 0 to 4
  // stay free in front of it.
  sessionInfo->receiveBufPos = 0;
  sessionInfo->receiveBufEnd = 0;
  sessionInfo->sendBufPos = sessionInfo->sendBufStartOfs;
  if (statusError(sioctlSet(&sessionInfo->stream, STREAM_IOCTL_PARTIALREAD, TRUE_WORD)) ||
      statusError(sioctlSet(&sessionInfo->stream, STREAM_IOCTL_PARTIALWRITE, TRUE_WORD))) {
    return QUIL_ERROR_INTERNAL;
  }
  return QUIL_OK;
}

void markOpen(SessionInfo* sessionInfo) noexcept {
  if (hasSessionFlag(sessionInfo, SESSION_FLAG_CONNECTED)) {
    (void)sioctlSet(&sessionInfo->stream, STREAM_IOCTL_READTIMEOUT, sessionInfo->readTimeout);
  }
  // OPEN is what activateSession tests to skip the opening steps, so it is set only after they
  // have succeeded. PARTIALOPEN goes at the same time because no handshake is left to resume.
  setSessionFlag(sessionInfo, SESSION_FLAG_OPEN);
  clearSessionFlag(sessionInfo, SESSION_FLAG_PARTIALOPEN);
  lockEphemeralAttributes(sessionInfo->attributeList.get());
}

// One exchange; a connection the peer has closed ends the session until it is activated again.
[[nodiscard]] int32_t runExchange(SessionInfo* sessionInfo,
                                  SessionTransactFunction transact) noexcept {
  // If this first cleanup fails, the exchange is skipped, but the cleanup after it still runs.
  int32_t status = cleanupReqResp(sessionInfo, true);
  if (statusOK(status)) status = transact(sessionInfo);
  const int32_t cleanupStatus = cleanupReqResp(sessionInfo, false);
  // An error of the exchange takes precedence over one of the cleanup, so the caller sees the
  // cause and not the after-effect.
  if (statusError(status)) return status;
  if (statusError(cleanupStatus)) return cleanupStatus;
  // Starting from FALSE_WORD makes a failed query count as a closed connection.
  int32_t connected = FALSE_WORD;
  if (statusOK(sioctlGet(&sessionInfo->stream, STREAM_IOCTL_CONNSTATE, &connected,
                         static_cast<int32_t>(sizeof(connected)))) &&
      connected == TRUE_WORD) {
    return QUIL_OK;
  }
  // Without OPEN, the next activateSession goes through the attribute checks and the connect slot
  // again.
  clearSessionFlag(sessionInfo, SESSION_FLAG_OPEN);
  const auto shutdown = sessionSlot<SessionShutdownFunction>(sessionInfo->shutdownFunction);
  // The protocol's shutdown runs before the disconnect below, while the session still has its
  // stream. CONNECTED is tested only afterwards, so a shutdown that clears the flag also prevents
  // a second disconnect.
  if (shutdown != nullptr) shutdown(sessionInfo);
  // The closed connection goes too, so that the next activation connects afresh.
  if (hasSessionFlag(sessionInfo, SESSION_FLAG_CONNECTED)) {
    (void)sNetDisconnect(&sessionInfo->stream);
    clearSessionFlag(sessionInfo, SESSION_FLAG_CONNECTED);
  }
  // The exchange itself succeeded, so the loss of the connection is not reported as an error.
  return QUIL_OK;
}

}  // namespace

// The opening steps run only while OPEN is clear. A stream session then uses the transact slot
// once, as its handshake, and activating it again while open does nothing. A request/response
// session runs one exchange per call, so activating an open one goes straight to runExchange.
int32_t activateSession(SessionInfo* sessionInfo) noexcept {
  if (!sanityCheckSession(sessionInfo)) return QUIL_ERROR_INTERNAL;
  const auto transact = sessionSlot<SessionTransactFunction>(sessionInfo->transactFunction);
  const ProtocolInfo* protocolInfo = sessionProtocol(sessionInfo);
  if (transact == nullptr || protocolInfo == nullptr) return QUIL_ERROR_INTERNAL;
  const bool isReqResp = protocolInfo->isReqResp != 0;

  if (!hasSessionFlag(sessionInfo, SESSION_FLAG_OPEN)) {
    int32_t status = checkRequiredAttributes(sessionInfo);
    if (statusError(status)) return status;
    // initSessionNetConnectInfo falls back on the protocol's port when there is no port attribute,
    // so one of the two must be usable.
    if (!hasItem(sessionInfo, QUIL_ATTR_SESS_SERVER_PORT) && protocolInfo->port <= 0) {
      return QUIL_ERROR_INTERNAL;
    }
    status = allocateBuffers(sessionInfo);
    if (statusError(status)) return status;
    readOwnerTimeout(sessionInfo, &sessionInfo->connectTimeout, QUIL_ATTR_OPT_NET_CONNECTTIMEOUT);
    readOwnerTimeout(sessionInfo, &sessionInfo->readTimeout, QUIL_ATTR_OPT_NET_READTIMEOUT);
    readOwnerTimeout(sessionInfo, &sessionInfo->writeTimeout, QUIL_ATTR_OPT_NET_WRITETIMEOUT);
    // Only the connect time-out has a lower bound; a read or write time-out of 0 is kept as it is.
    if (sessionInfo->connectTimeout < NET_TIMEOUT_MIN_CONNECT) {
      sessionInfo->connectTimeout = NET_TIMEOUT_MIN_CONNECT;
    }
    if (krnlWaitSemaphore(SEMAPHORE_DRIVERBIND) != TRUE_WORD) return QUIL_ERROR_PERMISSION;
    // After an interrupted handshake the connection still exists, so connecting is skipped and the
    // handshake below is taken up again.
    if (!hasSessionFlag(sessionInfo, SESSION_FLAG_PARTIALOPEN)) {
      const auto connect = sessionSlot<SessionConnectFunction>(sessionInfo->connectFunction);
      if (connect == nullptr) return QUIL_ERROR_INTERNAL;
      status = connect(sessionInfo);
      if (statusError(status)) return status;
    }
    if (!isReqResp) {
      status = transact(sessionInfo);
      // This status is not treated as a failure: the caller gets it unchanged, can act on it and
      // then activate again. PARTIALOPEN is what makes that next call keep the connection.
      if (status == QUIL_ENVELOPE_RESOURCE) {
        setSessionFlag(sessionInfo, SESSION_FLAG_PARTIALOPEN);
        return status;
      }
      if (statusError(status)) return status;
      status = completeStreamHandshake(sessionInfo);
      if (statusError(status)) return status;
    }
    markOpen(sessionInfo);
  }
  if (!isReqResp) return QUIL_OK;
  return runExchange(sessionInfo, transact);
}

// Before an exchange, the old response is released on either side. A server's request is released
// both before and after the exchange, since each exchange brings a new one. A client's request is
// left alone, because the caller supplied it and checkRequiredAttributes may look for it again.
int32_t cleanupReqResp(SessionInfo* sessionInfo, bool isPreTransact) noexcept {
  if (!sanityCheckSession(sessionInfo)) return QUIL_ERROR_INTERNAL;
  int32_t status = QUIL_OK;
  const auto release = [&status](int32_t* handle) noexcept {
    if (*handle == -1) return;
    // The handle becomes -1 whatever the notifier returns, so a later cleanup cannot drop the same
    // reference twice.
    status = krnlSendNotifier(*handle, internalMessage(MSG_DEC_REFCOUNT));
    *handle = -1;
  };
  if (isServerSession(sessionInfo)) release(&sessionInfo->requestObject);
  // A client's response stays readable until its next exchange begins.
  if (isPreTransact) release(&sessionInfo->responseObject);
  return status;
}

// The name and interface pointers handed out here point into the attribute items, so connectInfo
// must not outlive those items. The texts are not necessarily null-terminated; the length fields
// say where they end.
int32_t initSessionNetConnectInfo(const SessionInfo* sessionInfo,
                                  NetConnectInfo* connectInfo) noexcept {
  if (!sanityCheckSession(sessionInfo) || connectInfo == nullptr) return QUIL_ERROR_INTERNAL;
  // A socket from the caller takes precedence: names and port are then not looked at.
  if (sessionInfo->networkSocket != -1) {
    initNetConnectInfo(connectInfo, sessionInfo->ownerHandle, sessionInfo->readTimeout,
                       sessionInfo->connectTimeout, NET_OPTION_NETWORKSOCKET);
    connectInfo->networkSocket = static_cast<SocketHandle>(sessionInfo->networkSocket);
    return QUIL_OK;
  }
  initNetConnectInfo(connectInfo, sessionInfo->ownerHandle, sessionInfo->readTimeout,
                     sessionInfo->connectTimeout, NET_OPTION_HOSTNAME);
  const SessionAttributeItem* serverName = findSessionInfo(sessionInfo, QUIL_ATTR_SESS_SERVER_NAME);
  if (isServerSession(sessionInfo)) {
    // For a server, the server name selects the local interface to listen on, and it may be
    // absent. For a client, the same attribute is the remote host and is required, while the
    // client name selects the local interface.
    if (serverName != nullptr) {
      connectInfo->interface = static_cast<const char*>(serverName->value);
      connectInfo->interfaceLength = serverName->valueLength;
    }
  } else {
    if (serverName == nullptr) return QUIL_ERROR_INTERNAL;
    connectInfo->name = static_cast<const char*>(serverName->value);
    connectInfo->nameLength = serverName->valueLength;
    const SessionAttributeItem* clientName =
        findSessionInfo(sessionInfo, QUIL_ATTR_SESS_CLIENT_NAME);
    if (clientName != nullptr) {
      connectInfo->interface = static_cast<const char*>(clientName->value);
      connectInfo->interfaceLength = clientName->valueLength;
    }
  }
  const SessionAttributeItem* port = findSessionInfo(sessionInfo, QUIL_ATTR_SESS_SERVER_PORT);
  const ProtocolInfo* protocolInfo = sessionProtocol(sessionInfo);
  // A port attribute overrides the protocol's default: with an item of 8080 and a default of 80
  // the result is 8080, and without the item it is 80.
  connectInfo->port = port != nullptr ? port->intValue : protocolInfo->port;
  return QUIL_OK;
}

}  // namespace qv
