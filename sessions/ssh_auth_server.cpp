// Server authentication in its two modes: preset (the application stored user names and
// passwords; three attempts) and decision (the request goes to the application, which answers
// between two activations). Public keys from the certificate keyset work in both.
#include "core/services/services.h"
#include "sessions/ssh_auth_server.h"

namespace qv {
namespace {

// Wrong passwords allowed in preset mode before the client gets an empty failure list.
constexpr int32_t MAX_PRESET_ATTEMPTS = 3;
constexpr int32_t MAX_REQUESTS_PER_STEP = 3;  // none, query, signed request

// The list names the methods that may still be tried; an empty one is written as a zero length.
// The partial success flag is always false, so this server never asks for a second factor through
// it.
[[nodiscard]] int32_t writeFailure(SessionInfo* sessionInfo, const char* list,
                                   int32_t listLength) noexcept {
  Stream stream;
  int32_t status = openPacketStreamSSH(&stream, sessionInfo, SSH_MSG_USERAUTH_FAILURE);
  if (statusOK(status)) {
    status = listLength > 0 ? writeString32(&stream, list, listLength) : writeUint32(&stream, 0);
  }
  if (statusOK(status)) status = sputc(&stream, 0);
  if (statusOK(status)) status = wrapSendPacketSSH2(sessionInfo, &stream);
  (void)sMemDisconnect(&stream);
  return status;
}

// One request and what it leads to within the same step: after "none" the next request, after a
// public-key query the signed request.
[[nodiscard]] int32_t handleRequests(SessionInfo* sessionInfo, SSHHandshakeInfo* handshakeInfo,
                                     int32_t* outcome, int32_t passKind, bool firstRequest) noexcept {
  int32_t status = processUserAuth(sessionInfo, handshakeInfo, outcome, passKind, firstRequest);
  // Counting the call above, at most four requests are handled in one step. A client that sends
  // "none" four times leaves the loop with AUTHSTATE_NONE and gets QUIL_ERROR_OVERFLOW.
  for (int32_t i = 0; i < MAX_REQUESTS_PER_STEP; i++) {
    if (status != QUIL_STATUS_SPECIAL) return status;
    if (*outcome == AUTHSTATE_NONE) {
      // Only the first decision pass changes its kind; a preset pass stays preset after "none".
      if (passKind == AUTHPASS_FIRST_DECISION) passKind = AUTHPASS_LATER_DECISION;
    } else if (*outcome == AUTHSTATE_PKOK) {
      passKind = AUTHPASS_SIGNED;
    } else {
      // This includes a password waiting for the application, which must go back to the caller
      // undecided.
      return status;
    }
    status = processUserAuth(sessionInfo, handshakeInfo, outcome, passKind, false);
  }
  return status == QUIL_STATUS_SPECIAL && *outcome != AUTHSTATE_PASSWORD ? QUIL_ERROR_OVERFLOW
                                                                          : status;
}

[[nodiscard]] int32_t decisionMode(SessionInfo* sessionInfo,
                                   SSHHandshakeInfo* handshakeInfo) noexcept {
  SSHSessionInfo* info = sshInfo(sessionInfo);
  int32_t outcome = AUTHSTATE_FAILED;
  int32_t status = QUIL_OK;
  // Set by an earlier activation, so the application has had its chance to answer in authResponse.
  if (info->authPending != 0) {
    if (sessionInfo->authResponse == 1) return sendAuthSuccess(sessionInfo);
    // Any answer but 1 is a refusal. It is cleared so that it cannot apply to the next request,
    // which is then awaited in this same activation.
    status = writeFailure(sessionInfo, "password", 8);
    sessionInfo->authResponse = 0;
    if (statusOK(status)) {
      status = handleRequests(sessionInfo, handshakeInfo, &outcome, AUTHPASS_LATER_DECISION, false);
    }
  } else {
    status = handleRequests(sessionInfo, handshakeInfo, &outcome, AUTHPASS_FIRST_DECISION, true);
  }
  info->authPending = TRUE_WORD;
  if (status == QUIL_OK && outcome == AUTHSTATE_SUCCESS) return QUIL_OK;
  // A password is waiting: the caller gets this status and calls again once the application has
  // decided.
  if (status == QUIL_STATUS_SPECIAL) return QUIL_ENVELOPE_RESOURCE;
  // An OK status without the success outcome must not pass as a login.
  return statusError(status) ? status : QUIL_ERROR_INTERNAL;
}

// Three wrong passwords give two failures that list methods, then an empty list, and
// QUIL_ERROR_WRONGKEY is returned.
[[nodiscard]] int32_t presetMode(SessionInfo* sessionInfo, SSHHandshakeInfo* handshakeInfo) noexcept {
  for (int32_t attempt = 1; attempt <= MAX_PRESET_ATTEMPTS; attempt++) {
    int32_t outcome = AUTHSTATE_FAILED;
    const int32_t status =
        handleRequests(sessionInfo, handshakeInfo, &outcome, AUTHPASS_PRESET, attempt == 1);
    if (status == QUIL_OK && outcome == AUTHSTATE_SUCCESS) return QUIL_OK;
    // A wrong password and an unknown user get the same answer, so none shows who exists.
    if (status == QUIL_ERROR_WRONGKEY && attempt < MAX_PRESET_ATTEMPTS &&
        outcome != AUTHSTATE_REFUSED) {
      // Keys are offered only when there is a keyset to look them up in.
      const int32_t sent = sendResponseFailureInfo(sessionInfo, sessionInfo->certKeyset != -1);
      if (statusError(sent)) return sent;
      continue;
    }
    const int32_t failure = statusError(status) ? status : QUIL_ERROR_INTERNAL;
    // With AUTHSTATE_REFUSED the empty list has already gone out, and a second must not follow.
    if (outcome != AUTHSTATE_REFUSED) (void)sendResponseFailure(sessionInfo);
    return failure;
  }
  return QUIL_ERROR_INTERNAL;
}

}  // namespace

int32_t sendResponseFailureInfo(SessionInfo* sessionInfo, bool offerPublicKey) noexcept {
  return offerPublicKey ? writeFailure(sessionInfo, "publickey,password", 18)
                        : writeFailure(sessionInfo, "password", 8);
}

int32_t sendResponseFailure(SessionInfo* sessionInfo) noexcept {
  return writeFailure(sessionInfo, "", 0);
}

// The message consists of its type byte alone.
int32_t sendAuthSuccess(SessionInfo* sessionInfo) noexcept {
  Stream stream;
  int32_t status = openPacketStreamSSH(&stream, sessionInfo, SSH_MSG_USERAUTH_SUCCESS);
  if (statusOK(status)) status = wrapSendPacketSSH2(sessionInfo, &stream);
  (void)sMemDisconnect(&stream);
  return status;
}

int32_t processServerAuth(SessionInfo* sessionInfo, SSHHandshakeInfo* handshakeInfo,
                          bool preset) noexcept {
  const int32_t status =
      preset ? presetMode(sessionInfo, handshakeInfo) : decisionMode(sessionInfo, handshakeInfo);
  // On an error the context with the client's public key is dropped, so it cannot carry over into
  // a later call.
  if (statusError(status)) releaseContextSSH(&sessionInfo->peerAuthContext);
  return status;
}

}  // namespace qv
