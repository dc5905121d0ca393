// The handshake phases and record functions behind their test seams: a test may stand in for
// any of them, otherwise the library's own run.
#include "core/kernel/kernel.h"
#include "sessions/tls.h"
#include "sessions/tls_complete.h"
#include "sessions/tls_handshake.h"
#include "sessions/tls_keymgmt.h"

namespace qv {
namespace {

// Routes handshake phases to a test's replacement or to the library's own code, and releases the
// contexts a handshake and a session hold. The init functions store the two pending wrappers in
// the handshake data; when called, each wrapper asks for the seams afresh and otherwise picks the
// client or server routine. The two destroy functions share one convention: -1 marks an empty
// handle, and each handle returns to -1 once it has been released.
[[nodiscard]] const testhooks::TlsSeams* seams() noexcept {
  return testhooks::tlsSeamsHook != nullptr ? testhooks::tlsSeamsHook() : nullptr;
}

int32_t beginHandshakePending(SessionInfo* sessionInfo, SSLHandshakeInfo* handshakeInfo) noexcept {
  const testhooks::TlsSeams* hook = seams();
  // A test may supply the table but leave this entry null; the library's routine then runs as
  // usual.
  if (hook != nullptr && hook->beginHandshake != nullptr) {
    return hook->beginHandshake(sessionInfo, handshakeInfo);
  }
  // The side is decided from the session at call time, not by which init function stored the
  // wrapper.
  return isServerSession(sessionInfo) ? beginServerHandshake(sessionInfo, handshakeInfo)
                                      : beginClientHandshake(sessionInfo, handshakeInfo);
}

int32_t exchangeKeysPending(SessionInfo* sessionInfo, SSLHandshakeInfo* handshakeInfo) noexcept {
  const testhooks::TlsSeams* hook = seams();
  if (hook != nullptr && hook->exchangeKeys != nullptr) {
    return hook->exchangeKeys(sessionInfo, handshakeInfo);
  }
  return isServerSession(sessionInfo) ? exchangeServerKeys(sessionInfo, handshakeInfo)
                                      : exchangeClientKeys(sessionInfo, handshakeInfo);
}

}  // namespace

int32_t initHandshakeCryptInfo(SessionInfo* sessionInfo, SSLHandshakeInfo* handshakeInfo) noexcept {
  const testhooks::TlsSeams* hook = seams();
  if (hook != nullptr && hook->initHandshakeCryptInfo != nullptr) {
    return hook->initHandshakeCryptInfo(sessionInfo, handshakeInfo);
  }
  return initHandshakeCryptInfoTLS(sessionInfo, handshakeInfo);
}

// Handles must be -1 or live on entry, as any other value is sent a release. Resetting them makes
// a second call harmless, and release errors are dropped because there is no status to return.
void destroyHandshakeCryptInfo(SSLHandshakeInfo* handshakeInfo) noexcept {
  int32_t* handles[] = {&handshakeInfo->md5Context, &handshakeInfo->sha1Context,
                        &handshakeInfo->sha2Context, &handshakeInfo->dhContext,
                        &handshakeInfo->certVerifyContext, &handshakeInfo->certVerifyMd5Context};
  for (int32_t* handle : handles) {
    if (*handle != -1) (void)krnlSendNotifier(*handle, internalMessage(MSG_DEC_REFCOUNT));
    *handle = -1;
  }
}

// Also used by initCryptoSSL to undo a partial setup, so some handles may still be -1 and are
// passed over.
int32_t destroySecurityContextsSSL(SessionInfo* sessionInfo) noexcept {
  int32_t* handles[] = {&sessionInfo->keyexContext, &sessionInfo->readMacContext,
                        &sessionInfo->writeMacContext, &sessionInfo->readCipherContext,
                        &sessionInfo->writeCipherContext};
  int32_t status = QUIL_OK;
  for (int32_t* handle : handles) {
    if (*handle == -1) continue;
    const int32_t released = krnlSendNotifier(*handle, internalMessage(MSG_DEC_REFCOUNT));
    // A failure does not stop the loop, so the remaining contexts are still released. If the
    // second and fourth releases fail, the fourth's status is returned.
    if (statusError(released)) status = released;
    *handle = -1;
  }
  return status;
}

void initSSLclientProcessing(SSLHandshakeInfo* handshakeInfo) noexcept {
  handshakeInfo->beginHandshakeFunction = makeCheckedWord(&beginHandshakePending);
  handshakeInfo->exchangeKeysFunction = makeCheckedWord(&exchangeKeysPending);
}

// Stores the same pair as the client version, because the wrappers tell the sides apart
// themselves.
void initSSLserverProcessing(SSLHandshakeInfo* handshakeInfo) noexcept {
  handshakeInfo->beginHandshakeFunction = makeCheckedWord(&beginHandshakePending);
  handshakeInfo->exchangeKeysFunction = makeCheckedWord(&exchangeKeysPending);
}

// A replacement takes over the whole completion step, with the same role and resumption arguments.
int32_t completeHandshakeSSL(SessionInfo* sessionInfo, SSLHandshakeInfo* handshakeInfo,
                             bool isClient, bool isResumedSession) noexcept {
  const testhooks::TlsSeams* hook = seams();
  if (hook != nullptr && hook->completeHandshake != nullptr) {
    return hook->completeHandshake(sessionInfo, handshakeInfo, isClient, isResumedSession);
  }
  return completeHandshakeTLS(sessionInfo, handshakeInfo, isClient, isResumedSession);
}

}  // namespace qv
