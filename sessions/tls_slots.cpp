// The TLS stream slots: a record header read and checked, a record body unwrapped, and the
// buffered payload wrapped into one application-data record.
#include "sessions/tls.h"

namespace qv {

int32_t readHeaderSSL(SessionInfo* sessionInfo, int32_t* readState) noexcept {
  if (readState == nullptr) return QUIL_ERROR_INTERNAL;
  *readState = READSTATE_NONE;
  if (!sanityCheckSessionSSL(sessionInfo)) return QUIL_ERROR_INTERNAL;
  SSLSessionInfo* sslInfo = sslSessionInfo(sessionInfo);
  const int32_t headerSize = sessionInfo->receiveBufStartOfs;
  if (headerSize < TLS_HEADER_SIZE || headerSize > SESSION_MAX_STARTOFS) return QUIL_ERROR_INTERNAL;
  int32_t status = readFixedHeader(sessionInfo, sslInfo->headerBuffer, headerSize);
  if (status == QUIL_STATUS_SPECIAL) return 0;
  if (statusError(status)) return status;

  *readState = READSTATE_FATAL;
  if (sslInfo->headerBuffer[0] == TLS_MSG_ALERT) {
    return processAlert(sessionInfo, sslInfo->headerBuffer, headerSize, readState);
  }
  Stream stream;
  sMemConnect(&stream, sslInfo->headerBuffer, headerSize);
  int32_t length = 0;
  status = checkPacketHeaderSSL(sessionInfo, &stream, &length);
  (void)sMemDisconnect(&stream);
  if (statusError(status)) return status;
  if (length < 0 || length > sessionInfo->receiveBufSize) return QUIL_ERROR_INTERNAL;
  sessionInfo->pendingPacketLength = sessionInfo->pendingPacketRemaining = length;
  *readState = READSTATE_NOOP;
  return QUIL_STATUS_SPECIAL;
}

int32_t processBodySSL(SessionInfo* sessionInfo, int32_t* readState) noexcept {
  if (readState == nullptr) return QUIL_ERROR_INTERNAL;
  *readState = READSTATE_FATALCRYPTO;
  if (!sanityCheckSessionSSL(sessionInfo)) return QUIL_ERROR_INTERNAL;
  uint8_t* body = sessionInfo->receiveBuffer + sessionInfo->receiveBufPos;
  const int32_t length = sessionInfo->pendingPacketLength;
  int32_t payloadLength = 0;
  if (hasTlsFlag(sessionInfo, TLS_PFLAG_HANDSHAKEPENDING)) {
    // A handshake record where data was expected: check it, then drop it.
    clearTlsFlag(sessionInfo, TLS_PFLAG_HANDSHAKEPENDING);
    const int32_t status =
        unwrapPacketSSL(sessionInfo, body, length, &payloadLength, TLS_MSG_HANDSHAKE);
    if (statusError(status)) return status;
    sessionInfo->pendingPacketLength = 0;
    sessionInfo->receiveBufEnd = sessionInfo->receiveBufPos;
    *readState = READSTATE_NOOP;
    return QUIL_STATUS_SPECIAL;
  }
  const int32_t status =
      unwrapPacketSSL(sessionInfo, body, length, &payloadLength, TLS_MSG_APPLICATION_DATA);
  if (statusError(status)) return status;
  if (payloadLength < 0 || payloadLength > length) return QUIL_ERROR_INTERNAL;
  *readState = READSTATE_NONE;
  return payloadLength;
}

int32_t preparePacketSSL(SessionInfo* sessionInfo) noexcept {
  if (!sanityCheckSessionSSL(sessionInfo)) return QUIL_ERROR_INTERNAL;
  if (hasSessionFlag(sessionInfo, SESSION_FLAG_SENDCLOSED) ||
      hasTlsFlag(sessionInfo, TLS_PFLAG_ALERTSENT)) {
    return QUIL_ERROR_INTERNAL;
  }
  const int32_t payload = sessionInfo->sendBufPos - sessionInfo->sendBufStartOfs;
  if (payload < 0 || payload > sessionInfo->maxPacketSize) return QUIL_ERROR_INTERNAL;
  Stream stream;
  int32_t status = openPacketStreamSSL(&stream, sessionInfo, 0, TLS_MSG_APPLICATION_DATA);
  if (statusError(status)) return status;
  status = sSkip(&stream, payload, MAX_BUFFER_SIZE);
  if (statusOK(status)) status = wrapPacketSSL(sessionInfo, &stream, 0);
  const int32_t length = stell(&stream);
  (void)sMemDisconnect(&stream);
  if (statusError(status)) return status;
  return length;
}

}  // namespace qv
