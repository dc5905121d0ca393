// The SSH transact slots: the identification exchange, then the handshake's three phases, with
// one failure path that wipes the handshake and says goodbye.
#include <cstring>

#include "core/services/services.h"
#include "sessions/ssh.h"

namespace qv {
namespace {

// Drives a handshake from the transact slot to the open session. A server writes its
// identification line, then both roles read the peer's, create the hash contexts and run the
// begin, exchange and complete phases from the slots filled here. The handshake record lives on
// the startup function's stack and is destroyed on success, on failure and when the application
// must first decide on a user. A server that stopped for that reason returns through
// serverStartupSSH and runs the last phase alone.
[[nodiscard]] int32_t initPhases(SessionInfo* sessionInfo, SSHHandshakeInfo* handshakeInfo) noexcept {
  initHandshakeInfo(handshakeInfo);
  return isServerSession(sessionInfo) ? initSSH2serverProcessing(handshakeInfo)
                                      : initSSH2clientProcessing(handshakeInfo);
}

[[nodiscard]] int32_t runPhase(CheckedWord slot, SessionInfo* sessionInfo,
                               SSHHandshakeInfo* handshakeInfo) noexcept {
  const auto function = sessionSlot<SSHHandshakeFunction>(slot);
  if (function == nullptr) return QUIL_ERROR_INTERNAL;
  return function(sessionInfo, handshakeInfo);
}

// SHA-1 for the exchange hash, and SHA-2 beside it until negotiation says which one is used.
[[nodiscard]] int32_t createHashContexts(SessionInfo* sessionInfo,
                                         SSHHandshakeInfo* handshakeInfo) noexcept {
  int32_t status = createContextSSH(sessionInfo->ownerHandle, QUIL_ALGO_SHA1,
                                    &handshakeInfo->exchangeHashContext);
  if (statusError(status)) return status;
  if (algoAvailable(QUIL_ALGO_SHA2) == TRUE_WORD) {
    status = createContextSSH(sessionInfo->ownerHandle, QUIL_ALGO_SHA2,
                              &handshakeInfo->altExchangeHashContext);
    if (statusError(status)) {
      // Both contexts or neither: the first is given back if the second can't be made.
      releaseContextSSH(&handshakeInfo->exchangeHashContext);
      return status;
    }
  }
  return QUIL_OK;
}

}  // namespace

// The caller's status comes back unchanged, whatever becomes of the goodbye.
int32_t failHandshakeSSH(SessionInfo* sessionInfo, SSHHandshakeInfo* handshakeInfo, int32_t status,
                         bool releaseContexts) noexcept {
  destroyHandshakeInfo(handshakeInfo);
  // Set before the shutdown call, so that a write error in sendPacketSSH2 does not replace the
  // error information of the real failure.
  setSessionFlag(sessionInfo, SESSION_FLAG_NOREPORTERROR);
  delayRandom();
  const auto shutdown = sessionSlot<SessionShutdownFunction>(sessionInfo->shutdownFunction);
  if (shutdown != nullptr) shutdown(sessionInfo);
  if (releaseContexts) destroySecurityContextsSSH(sessionInfo);
  return status;
}

int32_t completeHandshakeSSH(SessionInfo* sessionInfo, SSHHandshakeInfo* handshakeInfo) noexcept {
  const int32_t status =
      runPhase(handshakeInfo->completeHandshakeFunction, sessionInfo, handshakeInfo);
  // Not a failure, so no goodbye is sent. The record can go, since the resumed call builds a new
  // one with its slots filled.
  if (status == QUIL_ENVELOPE_RESOURCE) {
    destroyHandshakeInfo(handshakeInfo);
    return status;
  }
  if (statusError(status)) return failHandshakeSSH(sessionInfo, handshakeInfo, status, true);
  destroyHandshakeInfo(handshakeInfo);
  return QUIL_OK;
}

int32_t completeStartupSSH(SessionInfo* sessionInfo) noexcept {
  if (!sanityCheckSessionSSH(sessionInfo)) return QUIL_ERROR_INTERNAL;
  SSHHandshakeInfo handshakeInfo;
  int32_t status = initPhases(sessionInfo, &handshakeInfo);
  if (statusOK(status)) status = readIdentificationSSH(sessionInfo);
  if (statusOK(status)) status = createHashContexts(sessionInfo, &handshakeInfo);
  if (statusOK(status)) {
    status = runPhase(handshakeInfo.beginHandshakeFunction, sessionInfo, &handshakeInfo);
  }
  // Passes false here and true below: the security contexts are made during the key exchange
  // phase, so until then there are none to destroy.
  if (statusError(status)) return failHandshakeSSH(sessionInfo, &handshakeInfo, status, false);
  status = runPhase(handshakeInfo.exchangeKeysFunction, sessionInfo, &handshakeInfo);
  if (statusError(status)) return failHandshakeSSH(sessionInfo, &handshakeInfo, status, true);
  return completeHandshakeSSH(sessionInfo, &handshakeInfo);
}

int32_t serverStartupSSH(SessionInfo* sessionInfo) noexcept {
  if (!sanityCheckSessionSSH(sessionInfo)) return QUIL_ERROR_INTERNAL;
  if (hasSessionFlag(sessionInfo, SESSION_FLAG_PARTIALOPEN)) {
    // The application has answered the authentication request: only the last phase remains.
    SSHHandshakeInfo handshakeInfo;
    // A new record is enough for the last phase, because the cipher and MAC contexts belong to the
    // session.
    const int32_t status = initPhases(sessionInfo, &handshakeInfo);
    if (statusError(status)) return failHandshakeSSH(sessionInfo, &handshakeInfo, status, true);
    return completeHandshakeSSH(sessionInfo, &handshakeInfo);
  }
  static constexpr char kIdentification[] = "SSH-2.0-quilvane\r\n";
  // The 2 added is for CR LF, which go on the wire but are not in the length passed to
  // hashHandshakeStrings.
  const int32_t written = swrite(&sessionInfo->stream, kIdentification, SSH_ID_STRING_SIZE + 2);
  if (statusError(written)) {
    sNetGetErrorInfo(&sessionInfo->stream, &sessionInfo->errorInfo);
    SSHHandshakeInfo handshakeInfo;
    // Gives failHandshakeSSH a record whose handles are -1, not whatever the stack held.
    initHandshakeInfo(&handshakeInfo);
    return failHandshakeSSH(sessionInfo, &handshakeInfo, written, false);
  }
  return completeStartupSSH(sessionInfo);
}

}  // namespace qv
