// The record checks of sessions and protocol descriptions, and the error locus every refusal sets.
#include <iterator>

#include "sessions/session.h"

namespace qv {
namespace {

// Decides whether a session or protocol record is consistent enough to use, and holds the small
// helpers that set, clear and copy out a session's error details. The session check goes from the
// checked pairs to the plain fields and ends with the buffer positions, which it can judge only
// once a protocol is attached, since request/response and stream sessions follow different buffer
// rules. The checks change nothing and answer with a plain bool.
[[nodiscard]] bool isHandleOrEmpty(int32_t handle) noexcept {
  return handle == -1 || (handle > DEFAULT_USER_HANDLE && handle < MAX_NO_OBJECTS);
}

[[nodiscard]] bool isBufSize(int32_t size) noexcept {
  return size >= SESSION_MIN_BUFSIZE && size <= SESSION_MAX_BUFSIZE;
}

// Positions inside the two buffers; the read and write paths keep them within these bounds.
[[nodiscard]] bool buffersConsistent(const SessionInfo* sessionInfo, bool isReqResp) noexcept {
  if (!isBufSize(sessionInfo->receiveBufSize)) return false;
  // A request/response session must mark its send buffer as unused. A stream session's send buffer
  // either has the receive buffer's size, which has just passed, or must be within the limits
  // itself.
  if (isReqResp ? sessionInfo->sendBufSize != QUIL_UNUSED
                : sessionInfo->sendBufSize != sessionInfo->receiveBufSize &&
                      !isBufSize(sessionInfo->sendBufSize)) {
    return false;
  }
  if (sessionInfo->sendBufStartOfs < 0 || sessionInfo->sendBufStartOfs > SESSION_MAX_STARTOFS ||
      sessionInfo->receiveBufStartOfs < 0 ||
      sessionInfo->receiveBufStartOfs > SESSION_MAX_STARTOFS) {
    return false;
  }
  // Together these give 0 <= receiveBufPos <= receiveBufEnd <= receiveBufSize, so a negative end
  // is caught without a test of its own.
  if (sessionInfo->receiveBufPos < 0 || sessionInfo->receiveBufPos > sessionInfo->receiveBufEnd ||
      sessionInfo->receiveBufEnd > sessionInfo->receiveBufSize) {
    return false;
  }
  // Skipped for request/response sessions, whose sendBufSize is the unused marker and no bound to
  // compare with.
  if (!isReqResp &&
      (sessionInfo->sendBufPos < 0 || sessionInfo->sendBufPos > sessionInfo->sendBufSize ||
       sessionInfo->sendBufPartialBufPos < 0 ||
       sessionInfo->sendBufPartialBufPos > sessionInfo->sendBufSize)) {
    return false;
  }
  if (isReqResp ? sessionInfo->maxPacketSize != 0
                : sessionInfo->maxPacketSize < SESSION_MIN_PACKETSIZE ||
                      sessionInfo->maxPacketSize > SESSION_MAX_PACKETSIZE) {
    return false;
  }
  // partialWrite is a strict two-value word: flushData stores either 0 or TRUE_WORD, and other
  // values mean a damaged record.
  if (sessionInfo->pendingPacketLength < 0 || sessionInfo->pendingPacketRemaining < 0 ||
      sessionInfo->partialHeaderRemaining < 0 ||
      sessionInfo->partialHeaderRemaining > SESSION_MAX_STARTOFS ||
      (sessionInfo->partialWrite != 0 && sessionInfo->partialWrite != TRUE_WORD)) {
    return false;
  }
  return true;
}

// Has to pass before a value or pointer is taken out of a checked pair, which is why
// sanityCheckSession calls it ahead of reading flags.value or protocolInfo.
[[nodiscard]] bool checkedPairsValid(const SessionInfo* sessionInfo) noexcept {
  const CheckedWord slots[] = {
      sessionInfo->shutdownFunction,       sessionInfo->connectFunction,
      sessionInfo->getAttributeFunction,   sessionInfo->setAttributeFunction,
      sessionInfo->checkAttributeFunction, sessionInfo->transactFunction,
      sessionInfo->readHeaderFunction,     sessionInfo->processBodyFunction,
      sessionInfo->preparePacketFunction};
  for (const CheckedWord& slot : slots) {
    if (!slot.isValid()) return false;
  }
  return sessionInfo->protocolInfo.isValid() && sessionInfo->attributeList.isValid() &&
         sessionInfo->attributeCursor.isValid() && sessionInfo->flags.isValid() &&
         sessionInfo->protocolFlags.isValid();
}

}  // namespace

// Judges the static description of a protocol on its own, without a session; a null pointer simply
// fails.
bool sanityCheckProtocolInfo(const ProtocolInfo* protocolInfo) noexcept {
  if (protocolInfo == nullptr) return false;
  const ProtocolInfo& info = *protocolInfo;
  if (info.flags < 0 || info.flags > SESSION_FLAG_MAX || info.version < 0 || info.version > 4 ||
      (info.isReqResp != TRUE_WORD && info.isReqResp != 0)) {
    return false;
  }
  // The default version must lie between the two limits: version 3 passes with limits 1 and 4 but
  // fails with limits 4 and 4.
  if (info.clientReqAttrFlags < 0 || info.clientReqAttrFlags >= REQATTR_LIMIT ||
      info.serverReqAttrFlags < 0 || info.serverReqAttrFlags >= REQATTR_LIMIT ||
      info.minVersion < 0 || info.minVersion > info.version || info.maxVersion < info.version) {
    return false;
  }
  // Request/response protocols leave the stream sizes at 0. For streams the header room must be at
  // least 5 bytes and smaller than a packet, and a packet must fit the buffer.
  if (info.isReqResp) {
    if (info.bufSize != 0 || info.sendBufStartOfs != 0 || info.maxPacketSize != 0) return false;
  } else if (!isBufSize(info.bufSize) || info.sendBufStartOfs < 5 ||
             info.sendBufStartOfs >= info.maxPacketSize || info.maxPacketSize > info.bufSize) {
    return false;
  }
  if (info.port < 22 || info.port > 65534) return false;
  // Compares two truth values, so port 80 and the HTTP flag must come together: port 80 without
  // the flag fails, and so does port 443 with it.
  return (info.port == 80) == ((info.flags & SESSION_FLAG_HTTPTRANSPORT) != 0);
}

bool sanityCheckSession(const SessionInfo* sessionInfo) noexcept {
  // The null test comes first because the pair check dereferences the session.
  if (sessionInfo == nullptr || !checkedPairsValid(sessionInfo)) return false;
  const SessionInfo& info = *sessionInfo;
  if (info.type < QUIL_SESSION_SSH || info.type > SESSION_MAX_TYPE || info.version < 0 ||
      info.version > SESSION_MAX_VERSION || info.flags.value < 0 ||
      info.flags.value > SESSION_FLAG_MAX) {
    return false;
  }
  // An algorithm of 0 means none is set yet; otherwise the integrity algorithm must be within 200
  // to 399.
  if (info.cipherAlgo < 0 || info.cipherAlgo >= 100 ||
      (info.integrityAlgo != 0 && (info.integrityAlgo < 200 || info.integrityAlgo > 399)) ||
      info.authResponse < 0 || info.authResponse > 2 || info.clientReqAttrFlags < 0 ||
      info.clientReqAttrFlags >= REQATTR_LIMIT || info.serverReqAttrFlags < 0 ||
      info.serverReqAttrFlags >= REQATTR_LIMIT) {
    return false;
  }
  const int32_t handles[] = {info.keyexContext,       info.peerAuthContext, info.readCipherContext,
                             info.writeCipherContext, info.readMacContext,  info.writeMacContext,
                             info.requestObject,      info.responseObject,  info.privateKey,
                             info.certKeyset,         info.privKeyStore};
  // Stops the build when the handle count changes and this list doesn't, so a new handle can't go
  // unchecked unnoticed.
  static_assert(std::size(handles) == SESSION_HANDLE_COUNT);
  for (const int32_t handle : handles) {
    if (!isHandleOrEmpty(handle)) return false;
  }
  // Accepts a block size of 0, 1 or 8 to 32, and a MAC size of 0 or 16 to 64: a block size of 16
  // passes, 4 doesn't.
  if (!(info.cipherBlockSize == 0 || info.cipherBlockSize == 1 ||
        (info.cipherBlockSize >= 8 && info.cipherBlockSize <= 32)) ||
      !(info.macSize == 0 || (info.macSize >= 16 && info.macSize <= 64))) {
    return false;
  }
  // Time-outs are judged only once the session is open or partly open; before that their values
  // aren't looked at.
  if ((info.flags.value & (SESSION_FLAG_OPEN | SESSION_FLAG_PARTIALOPEN)) != 0 &&
      (info.readTimeout < 0 || info.readTimeout > NET_TIMEOUT_MAX || info.writeTimeout < 0 ||
       info.writeTimeout > NET_TIMEOUT_MAX || info.connectTimeout < NET_TIMEOUT_MIN_CONNECT ||
       info.connectTimeout > NET_TIMEOUT_MAX)) {
    return false;
  }
  // The default user may own a session but can't be one, hence the stricter lower bound on
  // objectHandle.
  if (info.objectHandle <= DEFAULT_USER_HANDLE || info.objectHandle >= MAX_NO_OBJECTS ||
      info.ownerHandle < DEFAULT_USER_HANDLE || info.ownerHandle >= MAX_NO_OBJECTS) {
    return false;
  }
  // Before its filler has run a session has no protocol, and its buffers aren't sized yet.
  const ProtocolInfo* protocolInfo = info.protocolInfo.get();
  if (protocolInfo == nullptr) return true;
  return buffersConsistent(sessionInfo, protocolInfo->isReqResp != 0);
}

// Hands the status back unchanged, so a caller can record the locus and return the error in one
// statement.
int32_t setSessionErrorLocus(SessionInfo* sessionInfo, int32_t locus, int32_t errorType,
                             int32_t status) noexcept {
  sessionInfo->errorLocus = locus;
  sessionInfo->errorType = errorType;
  return status;
}

void clearSessionErrorLocus(SessionInfo* sessionInfo) noexcept {
  sessionInfo->errorLocus = 0;
  sessionInfo->errorType = 0;
}

int32_t getSessionErrorInfo(const SessionInfo* sessionInfo, ErrorInfo* errorInfo) noexcept {
  // The sanity check also covers a null session, so both pointers are known to be set before the
  // copy.
  if (!sanityCheckSession(sessionInfo) || errorInfo == nullptr) return QUIL_ERROR_INTERNAL;
  copyErrorInfo(errorInfo, &sessionInfo->errorInfo);
  return QUIL_OK;
}

}  // namespace qv
