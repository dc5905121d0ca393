// The TLS handshake driver: begin, key exchange, the pause while the application checks the
// peer's certificate, completion; the failure path every phase shares; and the shutdown.
#include <cstring>

#include "core/services/services.h"
#include "platform/platform.h"
#include "sessions/tls.h"

namespace qv {
namespace {

// The parked state starts at an offset that is a multiple of this; see handshakeParkOffset.
inline constexpr int32_t PARK_ALIGNMENT = 16;
inline constexpr int32_t TLS_ALERT_BAD_CERTIFICATE = 42;
inline constexpr int32_t HANDSHAKEINFO_SIZE = static_cast<int32_t>(sizeof(SSLHandshakeInfo));

// A phase that knows a better alert stores it in failAlertType; 0 means that none did.
[[nodiscard]] int32_t failAlert(const SSLHandshakeInfo* handshakeInfo) noexcept {
  return handshakeInfo->failAlertType != 0 ? handshakeInfo->failAlertType
                                           : TLS_ALERT_HANDSHAKE_FAILURE;
}

// The contexts are released first, while their handles can still be read. The final init puts the
// handles back to -1, which the wipe alone would not do.
void destroyHandshakeInfo(SSLHandshakeInfo* handshakeInfo) noexcept {
  destroyHandshakeCryptInfo(handshakeInfo);
  platform::wipeMemory(handshakeInfo, sizeof(SSLHandshakeInfo));
  initHandshakeInfo(handshakeInfo);
}

// A failed phase: the peer learns nothing from the timing, gets one fatal alert, and nothing
// negotiated survives.
[[nodiscard]] int32_t failHandshake(SessionInfo* sessionInfo, SSLHandshakeInfo* handshakeInfo,
                                    int32_t alertType, int32_t status) noexcept {
  delayRandom();
  // Sent before the security contexts are destroyed. The caller reads the alert type out of
  // handshakeInfo beforehand, because the state is wiped below.
  sendHandshakeFailAlert(sessionInfo, alertType);
  (void)destroySecurityContextsSSL(sessionInfo);
  destroyHandshakeInfo(handshakeInfo);
  return status;
}

// Copies the state, handles included, into the upper part of the send buffer and records the
// address. Afterwards two copies name the same contexts, so the caller must wipe its own without
// destroying them.
[[nodiscard]] int32_t parkHandshakeInfo(SessionInfo* sessionInfo,
                                        const SSLHandshakeInfo* handshakeInfo) noexcept {
  const int32_t offset = handshakeParkOffset(sessionInfo);
  if (offset < 0) return offset;
  uint8_t* place = sessionInfo->sendBuffer + offset;
  memcpy(place, handshakeInfo, sizeof(SSLHandshakeInfo));
  sslSessionInfo(sessionInfo)->savedHandshake.set(place);
  return QUIL_OK;
}

[[nodiscard]] int32_t runPhase(CheckedWord slot, SessionInfo* sessionInfo,
                               SSLHandshakeInfo* handshakeInfo) noexcept {
  const auto phase = checkedWordGet<SSLHandshakeFunction>(slot);
  // An unset slot, which initHandshakeInfo leaves as CHECKED_NULL, ends here as an internal error
  // instead of a call through null.
  if (phase == nullptr) return QUIL_ERROR_INTERNAL;
  return phase(sessionInfo, handshakeInfo);
}

// Steps up to the end of the key exchange; the handshake state is gone when this fails.
[[nodiscard]] int32_t beginHandshake(SessionInfo* sessionInfo, SSLHandshakeInfo* handshakeInfo,
                                     bool isServer) noexcept {
  // Must come before the role's setup, since it clears the two function slots that runPhase calls.
  initHandshakeInfo(handshakeInfo);
  if (isServer) {
    initSSLserverProcessing(handshakeInfo);
  } else {
    initSSLclientProcessing(handshakeInfo);
  }
  handshakeInfo->handshakeVersion = sessionInfo->version;
  int32_t status = initHandshakeCryptInfo(sessionInfo, handshakeInfo);
  if (statusError(status)) {
    // No phase has run yet, so this path sends the alert and drops the handshake state without the
    // rest of failHandshake.
    sendHandshakeFailAlert(sessionInfo, failAlert(handshakeInfo));
    destroyHandshakeInfo(handshakeInfo);
    return status;
  }
  status = runPhase(handshakeInfo->beginHandshakeFunction, sessionInfo, handshakeInfo);
  // A positive outcome, not an error: it is turned into QUIL_OK, and the session flag tells
  // commonStartup to complete the handshake as a resumed one.
  if (status == QUIL_STATUS_SPECIAL) {
    // The peer resumed a cached session: there is no key exchange.
    setSessionFlag(sessionInfo, SESSION_FLAG_RESUMED);
    return QUIL_OK;
  }
  if (statusOK(status)) {
    status = runPhase(handshakeInfo->exchangeKeysFunction, sessionInfo, handshakeInfo);
  }
  // Covers both phases, because the second one runs only if the first succeeded.
  if (statusError(status)) {
    return failHandshake(sessionInfo, handshakeInfo, failAlert(handshakeInfo), status);
  }
  return QUIL_OK;
}

}  // namespace

void initHandshakeInfo(SSLHandshakeInfo* handshakeInfo) noexcept {
  memset(handshakeInfo, 0, sizeof(SSLHandshakeInfo));
  // Zeroing isn't enough for handles: -1 is the value for no context, and the cleanup must not
  // take 0 for a real one.
  handshakeInfo->md5Context = handshakeInfo->sha1Context = handshakeInfo->sha2Context = -1;
  handshakeInfo->certVerifyContext = handshakeInfo->certVerifyMd5Context = -1;
  handshakeInfo->dhContext = -1;
  handshakeInfo->ltsHashFunction = CHECKED_NULL;
  handshakeInfo->beginHandshakeFunction = CHECKED_NULL;
  handshakeInfo->exchangeKeysFunction = CHECKED_NULL;
}

int32_t handshakeParkOffset(const SessionInfo* sessionInfo) noexcept {
  const int32_t size = sessionInfo->sendBufSize;
  if (sessionInfo->sendBuffer == nullptr || size < SESSION_MIN_BUFSIZE) return QUIL_ERROR_INTERNAL;
  // Rounds down, so the structure still fits behind the offset. With a buffer of 10000 bytes and a
  // structure of 3000, 7000 becomes 6992.
  const int32_t offset = (size - HANDSHAKEINFO_SIZE) & ~(PARK_ALIGNMENT - 1);
  // Keeps a minimum distance from the start of the buffer, and refuses an offset too close to its
  // end.
  if (offset <= TLS_PARK_MIN_OFFSET || offset >= size - TLS_PARK_TAIL) return QUIL_ERROR_INTERNAL;
  return offset;
}

// Takes the parked state back exactly once and hands its contexts to the caller, who must destroy
// them.
int32_t popHandshakeInfo(SessionInfo* sessionInfo, SSLHandshakeInfo* handshakeInfo) noexcept {
  SSLSessionInfo* sslInfo = sslSessionInfo(sessionInfo);
  if (sslInfo == nullptr || handshakeInfo == nullptr) return QUIL_ERROR_INTERNAL;
  void* place = sslInfo->savedHandshake.get();
  const int32_t offset = handshakeParkOffset(sessionInfo);
  // The stored address has to equal the one worked out afresh, so the send buffer must not be
  // moved or resized while a handshake is parked.
  if (place == nullptr || offset < 0 || place != sessionInfo->sendBuffer + offset) {
    return QUIL_ERROR_INTERNAL;
  }
  memcpy(handshakeInfo, place, sizeof(SSLHandshakeInfo));
  // The parked copy holds secrets in a buffer meant for outgoing data, so it is wiped, and the
  // pointer is cleared so that a second call fails.
  platform::wipeMemory(place, sizeof(SSLHandshakeInfo));
  sslInfo->savedHandshake.set(nullptr);
  return QUIL_OK;
}

// Runs once for an ordinary handshake and twice when the application checks the certificate: the
// first call parks the state and returns, the second picks it up and completes.
int32_t commonStartup(SessionInfo* sessionInfo, bool isServer) noexcept {
  if (!sanityCheckSessionSSL(sessionInfo)) return QUIL_ERROR_INTERNAL;
  if (sessionInfo->version >= TLS_MINOR_VERSION_TLS12 && !algoAvailable(QUIL_ALGO_SHA2)) {
    retExt(QUIL_ERROR_NOTAVAIL, &sessionInfo->errorInfo,
           "TLS 1.2 and newer require the SHA-2 hash algorithms which aren't available in this "
           "build of Quilvane");
  }
  SSLHandshakeInfo handshakeInfo;
  int32_t status = QUIL_OK;
  if (hasSessionFlag(sessionInfo, SESSION_FLAG_PARTIALOPEN)) {
    // The application has answered the certificate check: go on where the handshake stopped.
    status = popHandshakeInfo(sessionInfo, &handshakeInfo);
    if (statusError(status)) return status;
    clearSessionFlag(sessionInfo, SESSION_FLAG_PARTIALOPEN);
    // Only an answer of exactly 1 lets the handshake go on; no answer counts as a refusal.
    if (sessionInfo->authResponse != 1) {
      // Denied: the handshake ends here rather than waiting for an answer again.
      (void)retExtFn(QUIL_ERROR_PERMISSION, &sessionInfo->errorInfo,
                     "The application rejected the %s's certificate",
                     isServer ? "client" : "server");
      return failHandshake(sessionInfo, &handshakeInfo, TLS_ALERT_BAD_CERTIFICATE,
                           QUIL_ERROR_PERMISSION);
    }
  } else {
    status = beginHandshake(sessionInfo, &handshakeInfo, isServer);
    if (statusError(status)) return status;
  }

  // True on the first pass only: a resumed call gets this far just with an answer of 1. Parking
  // follows the key exchange, when the peer's certificate is already there to look at.
  if (hasTlsFlag(sessionInfo, TLS_PFLAG_MANUALCHECK) && sessionInfo->authResponse != 1) {
    status = parkHandshakeInfo(sessionInfo, &handshakeInfo);
    if (statusError(status)) {
      return failHandshake(sessionInfo, &handshakeInfo, TLS_ALERT_HANDSHAKE_FAILURE, status);
    }
    // Its contexts now belong to the parked copy.
    platform::wipeMemory(&handshakeInfo, sizeof(handshakeInfo));
    // Tells the caller that an answer is needed, not that the handshake failed. The security
    // contexts are kept, and the next call continues only if SESSION_FLAG_PARTIALOPEN is set by
    // then.
    return QUIL_ENVELOPE_RESOURCE;
  }

  // The third argument is true for the client, hence the negation.
  status = completeHandshakeSSL(sessionInfo, &handshakeInfo, !isServer,
                                hasSessionFlag(sessionInfo, SESSION_FLAG_RESUMED));
  if (statusError(status)) {
    return failHandshake(sessionInfo, &handshakeInfo, TLS_ALERT_HANDSHAKE_FAILURE, status);
  }
  // The handshake contexts and secrets aren't needed once it is complete; the session's own
  // security contexts stay.
  destroyHandshakeInfo(&handshakeInfo);
  return QUIL_OK;
}

void shutdownFunctionSSL(SessionInfo* sessionInfo) noexcept {
  SSLSessionInfo* sslInfo = sslSessionInfo(sessionInfo);
  if (sslInfo == nullptr) return;
  if (sslInfo->savedHandshake.get() != nullptr) {
    // A handshake still waits for the application's answer: the peer gets a fatal alert.
    SSLHandshakeInfo handshakeInfo;
    // Taking the state back before the alert gives its contexts an owner again, so they can be
    // destroyed. The return skips the close alert, which is sent only if no handshake was parked
    // or it couldn't be taken back.
    if (statusOK(popHandshakeInfo(sessionInfo, &handshakeInfo))) {
      sendHandshakeFailAlert(sessionInfo, failAlert(&handshakeInfo));
      destroyHandshakeInfo(&handshakeInfo);
      return;
    }
  }
  sendCloseAlert(sessionInfo, false);
}

}  // namespace qv
