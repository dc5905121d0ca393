// The TLS stream slots: a record header read and checked, a record body unwrapped, and the
// buffered payload wrapped into one application-data record (two at TLS 1.0 with CBC).
#include <cstring>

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

namespace {

// More than a one-byte record takes with its MAC and padding.
inline constexpr int32_t FIRST_RECORD_ROOM = 128;

// TLS 1.0 chains its CBC IV from the last record, which a peer can see before we encrypt the
// next one: a first record of a single byte puts a MAC of unknown content in front of the data.
[[nodiscard]] bool needsDataSplit(const SessionInfo* sessionInfo, int32_t payload) noexcept {
  return payload > 1 && sessionInfo->version == TLS_MINOR_VERSION_TLS &&
         sessionInfo->cipherBlockSize > 1 && !hasTlsFlag(sessionInfo, TLS_PFLAG_AEAD) &&
         sslSessionInfo(sessionInfo)->ivSize == 0;
}

// The first byte in a record of its own, then the rest in a second record behind it. The rest
// waits at the end of the send buffer while the first record is wrapped.
[[nodiscard]] int32_t wrapSplitData(SessionInfo* sessionInfo, Stream* stream,
                                    int32_t payload) noexcept {
  uint8_t* buffer = sessionInfo->sendBuffer;
  const int32_t rest = payload - 1;
  const int32_t restStart = sessionInfo->sendBufStartOfs + 1;
  const int32_t parked = sessionInfo->sendBufSize - rest;
  if (parked < restStart + FIRST_RECORD_ROOM) return QUIL_ERROR_INTERNAL;
  memmove(buffer + parked, buffer + restStart, static_cast<size_t>(rest));
  int32_t status = sSkip(stream, 1, MAX_BUFFER_SIZE);
  if (statusOK(status)) status = wrapPacketSSL(sessionInfo, stream, 0);
  int32_t packetStart = 0;
  if (statusOK(status)) {
    status = continuePacketStreamSSL(stream, sessionInfo, TLS_MSG_APPLICATION_DATA, &packetStart);
  }
  if (statusOK(status)) {
    memmove(buffer + stell(stream), buffer + parked, static_cast<size_t>(rest));
    status = sSkip(stream, rest, MAX_BUFFER_SIZE);
  }
  if (statusOK(status)) status = wrapPacketSSL(sessionInfo, stream, packetStart);
  // No copy of the plaintext stays behind the records.
  const int32_t end = statusOK(status) ? stell(stream) : 0;
  const int32_t wipeFrom = end > parked ? end : parked;
  memset(buffer + wipeFrom, 0, static_cast<size_t>(sessionInfo->sendBufSize - wipeFrom));
  return status;
}

}  // namespace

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
  if (needsDataSplit(sessionInfo, payload)) {
    status = wrapSplitData(sessionInfo, &stream, payload);
  } else {
    status = sSkip(&stream, payload, MAX_BUFFER_SIZE);
    if (statusOK(status)) status = wrapPacketSSL(sessionInfo, &stream, 0);
  }
  const int32_t length = stell(&stream);
  (void)sMemDisconnect(&stream);
  if (statusError(status)) return status;
  return length;
}

}  // namespace qv
