// One SSH_MSG_USERAUTH_REQUEST on a server: the user name held as a hash so later requests must
// name the same user, the method checked against what we offer, and the method's own handling.
#include <cstring>

#include "core/services/services.h"
#include "sessions/ssh_auth_server.h"
#include "sessions/ssh_hs.h"

namespace qv {
namespace {

// Longest user name readString32 is asked to accept. The buffers for names and passwords are 8
// bytes larger than their limits, and sanitiseString is given that full size.
constexpr int32_t MAX_USERNAME = 64;
constexpr int32_t MAX_PASSWORD = 64;
constexpr int32_t MAX_METHOD_NAME = 64;

struct SSHAuthMethodInfo {
  const char* name;
  int32_t length;
  int32_t method;
};
// The table without "publickey", used when the session has no key set to look client keys up in.
// The lengths are spelled out because findMethod compares them before the text.
constexpr SSHAuthMethodInfo methodInfoTbl[] = {{"none", 4, AUTHMETHOD_NONE},
                                               {"password", 8, AUTHMETHOD_PASSWORD}};
constexpr SSHAuthMethodInfo methodInfoTblPubkeyAuth[] = {{"none", 4, AUTHMETHOD_NONE},
                                                         {"password", 8, AUTHMETHOD_PASSWORD},
                                                         {"publickey", 9, AUTHMETHOD_PUBKEY}};

// Picks the table by whether a key set is present and returns the row's method, or 0 for no match.
// With certKeyset at -1 only 2 rows are searched, so a client that sends "publickey" gets 0 and
// processUserAuth reports an unknown method.
[[nodiscard]] int32_t findMethod(const SessionInfo* sessionInfo, const char* name,
                                 int32_t length) noexcept {
  const bool withKeys = sessionInfo->certKeyset != -1;
  const SSHAuthMethodInfo* table = withKeys ? methodInfoTblPubkeyAuth : methodInfoTbl;
  const int32_t rows = withKeys ? 3 : 2;
  for (int32_t i = 0; i < rows; i++) {
    // The length test comes first, so memcmp never reads past a table name and a mere prefix such
    // as "pass" cannot match "password".
    if (table[i].length == length && memcmp(table[i].name, name, static_cast<size_t>(length)) == 0) {
      return table[i].method;
    }
  }
  return 0;
}

// The same user and method as before ("none" may be followed by another method once).
[[nodiscard]] int32_t checkSameCredentials(SessionInfo* sessionInfo, const uint8_t* userHash,
                                           int32_t method, bool firstRequest) noexcept {
  // The first request stores the name's hash and the method, and later requests are held against
  // both. For one user, "none" then "password" passes and stores "password"; a following
  // "publickey" then fails with QUIL_ERROR_INVALID.
  SSHSessionInfo* info = sshInfo(sessionInfo);
  if (firstRequest) {
    memcpy(info->authUserNameHash, userHash, 20);
    info->authMethod = method;
    return QUIL_OK;
  }
  const bool sameUser = compareDataConstTime(info->authUserNameHash, userHash, 20) == 1;
  // Only a stored "none" may be replaced, and the replacement becomes the method for all later
  // requests. A different user name skips this branch and fails below, even after "none".
  if (sameUser && info->authMethod == AUTHMETHOD_NONE) {
    if (method == AUTHMETHOD_NONE) {
      retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo,
             "Client sent duplicate authentication requests with method 'none'");
    }
    info->authMethod = method;
    return QUIL_OK;
  }
  if (!sameUser || info->authMethod != method) {
    retExt(QUIL_ERROR_INVALID, &sessionInfo->errorInfo,
           "Client supplied different credentials than the ones supplied during a previous "
           "authentication attempt");
  }
  return QUIL_OK;
}

// The stored password of the user item that was found, compared in constant time.
[[nodiscard]] bool passwordMatches(const SessionAttributeItem* userItem, const char* password,
                                   int32_t passwordLength) noexcept {
  // Relies on list order: a user's password has to be the item directly after the user name. A
  // user name followed by anything else, or by nothing, counts as no match.
  const SessionAttributeItem* item = userItem->next.get();
  if (item == nullptr || !sanityCheckSessionItem(item) ||
      item->attributeID != QUIL_ATTR_SESS_PASSWORD) {
    return false;
  }
  const bool sameLength = item->valueLength == passwordLength;
  // The comparison runs over the received length either way.
  static constexpr char kFiller[MAX_PASSWORD] = {};
  // When the lengths differ, the filler stands in for the stored value, so the comparison never
  // reads past a shorter stored password. With 8 bytes stored and 12 received, 12 filler bytes are
  // compared and sameLength still makes the result false. The filler holds MAX_PASSWORD bytes, the
  // most the caller reads.
  const void* stored = sameLength ? item->value : kFiller;
  return compareDataConstTime(stored, password, passwordLength) == 1 && sameLength;
}

// Sends the failure message and hands back the status it was given. The send result is dropped so
// that the caller sees why the request was refused, not a later network error.
[[nodiscard]] int32_t refuse(SessionInfo* sessionInfo, int32_t* outcome, int32_t status) noexcept {
  (void)sendResponseFailure(sessionInfo);
  *outcome = AUTHSTATE_REFUSED;
  return status;
}

[[nodiscard]] int32_t sendPkOk(SessionInfo* sessionInfo, const char* algoName,
                               int32_t algoNameLength, const uint8_t* keyBlob,
                               int32_t keyBlobLength) noexcept {
  Stream stream;
  int32_t status = openPacketStreamSSH(&stream, sessionInfo, SSH_MSG_USERAUTH_PK_OK);
  if (statusOK(status)) status = writeString32(&stream, algoName, algoNameLength);
  // The blob goes out with swrite because it already starts with its own 4-byte length;
  // writeString32 would put a second length in front.
  if (statusOK(status)) status = swrite(&stream, keyBlob, keyBlobLength);
  if (statusOK(status)) status = wrapSendPacketSSH2(sessionInfo, &stream);
  (void)sMemDisconnect(&stream);
  return status;
}

// Reads the key blob at the stream position and loads it into a new peerAuthContext. The outputs
// keyBlob and keyBlobLength are set only on success, and the length includes the 4-byte prefix.
// After success the caller owns the release of the context.
[[nodiscard]] int32_t loadClientKey(SessionInfo* sessionInfo, Stream* stream,
                                    const uint8_t** keyBlob, int32_t* keyBlobLength,
                                    int32_t* keyAlgo) noexcept {
  const int32_t start = stell(stream);
  int32_t keyDataStart = 0;
  int32_t status = checkReadPublicKey(stream, keyAlgo, &keyDataStart, &sessionInfo->errorInfo);
  // The stream was connected at the start of receiveBuffer, so a stream position is also an offset
  // into the buffer. The declared length is read there again after checkReadPublicKey has moved
  // past the key.
  const int32_t blobLength = statusOK(status) ? sshGetUint32(sessionInfo->receiveBuffer + start) : -1;
  void* blob = nullptr;
  if (statusOK(status) && blobLength > 0) {
    status = sMemGetDataBlockAbs(stream, start, &blob, 4 + blobLength);
  }
  // The parsed key fields must end exactly where the declared blob ends. With start 60 and a
  // declared length of 279, the block is 283 bytes and the stream must stand at 343; a shorter or
  // longer key is rejected.
  if (statusError(status) || blob == nullptr || stell(stream) != start + 4 + blobLength) {
    retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo, "Invalid client pubkey data");
  }
  // An earlier request may have left a context here, so it is released before createContextSSH
  // overwrites the handle.
  releaseContextSSH(&sessionInfo->peerAuthContext);
  status = createContextSSH(sessionInfo->ownerHandle, *keyAlgo, &sessionInfo->peerAuthContext);
  if (statusError(status)) return status;
  MessageData msgData;
  setMessageData(&msgData, blob, 4 + blobLength);
  status = krnlSendMessage(sessionInfo->peerAuthContext, internalMessage(MSG_SET_ATTRIBUTE_STRING),
                           &msgData, QUIL_IATTR_KEY_SSH);
  // A context whose key failed to load is not kept. Argument errors become QUIL_ERROR_BADDATA
  // because the value came from the client, not from the caller.
  if (statusError(status)) {
    releaseContextSSH(&sessionInfo->peerAuthContext);
    retExt(isArgError(status) ? QUIL_ERROR_BADDATA : status, &sessionInfo->errorInfo,
           "Invalid client pubkey value");
  }
  *keyBlob = static_cast<const uint8_t*>(blob);
  *keyBlobLength = 4 + blobLength;
  return QUIL_OK;
}

}  // namespace

//   string user, string "ssh-connection", string method
//   "password":  boolean FALSE, string password
//   "publickey": boolean has-signature, string algorithm, string key blob [, string signature]
// Milestones of one request; a success goes out only after the path's full sequence.
constexpr int32_t CFI_REQUEST_READ = 3, CFI_SAME_CREDENTIALS = 5, CFI_USER_KNOWN = 7;
// A path to success adds one of these two to the three common milestones, so the password and
// public-key paths end with different flow values.
constexpr int32_t CFI_PASSWORD_MATCHED = 11, CFI_KEY_VERIFIED = 13;

// Reads one request and reports through both the return value and outcome. QUIL_OK comes with
// AUTHSTATE_SUCCESS, after the success message is sent; QUIL_STATUS_SPECIAL means the exchange
// goes on, with outcome telling how. On errors, outcome is AUTHSTATE_REFUSED if a failure message
// was attempted here; otherwise it mostly stays AUTHSTATE_FAILED.
int32_t processUserAuth(SessionInfo* sessionInfo, SSHHandshakeInfo* handshakeInfo,
                        int32_t* outcome, int32_t passKind, bool firstRequest) noexcept {
  *outcome = AUTHSTATE_FAILED;
  if (passKind < AUTHPASS_FIRST_DECISION || passKind > AUTHPASS_SIGNED) return QUIL_ERROR_INTERNAL;
  // One integer carries either the packet length or a negative error, so it must be tested before
  // it is used as the stream size.
  const int32_t length = readAuthPacketSSH2(sessionInfo, SSH_MSG_USERAUTH_REQUEST, 26);
  if (statusError(length)) return length;
  ErrorInfo* errorInfo = &sessionInfo->errorInfo;
  char userName[MAX_USERNAME + 8] = {}, service[MAX_METHOD_NAME + 8], methodName[MAX_METHOD_NAME + 8];
  int32_t userNameLength = 0, serviceLength = 0, methodLength = 0;
  Stream stream;
  sMemConnect(&stream, sessionInfo->receiveBuffer, length);
  int32_t status = readString32(&stream, userName, MAX_USERNAME, &userNameLength);
  if (statusError(status)) {
    (void)sMemDisconnect(&stream);
    retExt(QUIL_ERROR_BADDATA, errorInfo, "Invalid user-authentication user name");
  }
  const char* userText = sanitiseString(userName, MAX_USERNAME + 8, userNameLength);
  status = readString32(&stream, service, MAX_METHOD_NAME, &serviceLength);
  if (statusOK(status)) status = readString32(&stream, methodName, MAX_METHOD_NAME, &methodLength);
  // The length is tested before memcmp, since service is not initialised and a short name leaves
  // the rest of it unset.
  if (statusError(status) || serviceLength != 14 || memcmp(service, "ssh-connection", 14) != 0) {
    (void)sMemDisconnect(&stream);
    retExt(QUIL_ERROR_BADDATA, errorInfo, "Invalid user-authentication service or method name");
  }
  const int32_t method = findMethod(sessionInfo, methodName, methodLength);
  if (method == 0) {
    (void)sMemDisconnect(&stream);
    retExt(QUIL_ERROR_BADDATA, errorInfo, "Unknown user-authentication method type '%s'",
           sanitiseString(methodName, MAX_METHOD_NAME + 8, methodLength));
  }
  // flow is built up from 0, each milestone folding into the previous value. A skipped or
  // reordered step therefore gives a different value when checkFlowSSH compares it with the
  // expected list.
  int32_t flow = cfiCheckSequence(0, CFI_REQUEST_READ, -1, -1);
  uint8_t userHash[20];
  hashData(userHash, 20, userName, userNameLength);
  // A mismatch with the earlier request returns without sending a failure message, and outcome
  // stays AUTHSTATE_FAILED.
  status = checkSameCredentials(sessionInfo, userHash, method, firstRequest);
  if (statusError(status)) {
    (void)sMemDisconnect(&stream);
    return status;
  }
  flow = cfiCheckSequence(flow, CFI_SAME_CREDENTIALS, -1, -1);

  // The method's fields.
  int32_t flag = 0;
  char password[MAX_PASSWORD + 8];
  int32_t passwordLength = 0;
  char sigAlgo[MAX_METHOD_NAME + 8];
  int32_t sigAlgoLength = 0, keyAlgo = 0, keyBlobLength = 0;
  const uint8_t* keyBlob = nullptr;
  // "none" has no fields of its own; the other two methods both start with a boolean byte. For
  // "publickey" it later separates a query (0) from a signed request.
  if (method != AUTHMETHOD_NONE) {
    flag = sgetc(&stream);
    if (statusError(flag)) {
      (void)sMemDisconnect(&stream);
      retExt(QUIL_ERROR_BADDATA, errorInfo, "Invalid user-authentication payload");
    }
  }
  if (method == AUTHMETHOD_PASSWORD &&
      statusError(readString32(&stream, password, MAX_PASSWORD, &passwordLength))) {
    (void)sMemDisconnect(&stream);
    retExt(QUIL_ERROR_BADDATA, errorInfo, "Invalid password payload");
  }
  if (method == AUTHMETHOD_PUBKEY) {
    status = readString32(&stream, sigAlgo, MAX_METHOD_NAME, &sigAlgoLength);
    if (statusError(status)) {
      (void)sMemDisconnect(&stream);
      retExt(QUIL_ERROR_BADDATA, errorInfo, "Invalid client pubkey data");
    }
    // From here peerAuthContext may hold the client's key, so each error exit up to and including
    // the signature check has to release it.
    status = loadClientKey(sessionInfo, &stream, &keyBlob, &keyBlobLength, &keyAlgo);
    // Called only for its status here: the signature algorithm the client names has to suit the
    // type of key it sent.
    if (statusOK(status) && statusError(userKeySignatureHash(keyAlgo, sigAlgo, sigAlgoLength))) {
      releaseContextSSH(&sessionInfo->peerAuthContext);
      status = retExtFn(QUIL_ERROR_BADDATA, errorInfo,
                        "Client pubkey algorithm '%s' doesn't match its key",
                        sanitiseString(sigAlgo, MAX_METHOD_NAME + 8, sigAlgoLength));
    }
    if (statusError(status)) {
      (void)sMemDisconnect(&stream);
      wipeSSH(password, sizeof(password));
      return refuse(sessionInfo, outcome, status);
    }
  }

  // Who the request is for.
  const SessionAttributeItem* userItem = nullptr;
  // On the first-decision pass there is no list to check against, so the name is recorded for the
  // caller. On the other passes it must already be among the session's user names.
  if (passKind == AUTHPASS_FIRST_DECISION) {
    status = addSessionInfoS(sessionInfo, QUIL_ATTR_SESS_USERNAME, userName, userNameLength);
    if (statusError(status)) {
      (void)sMemDisconnect(&stream);
      releaseContextSSH(&sessionInfo->peerAuthContext);
      retExt(status, errorInfo, "Error recording user name '%s'", userText);
    }
  } else {
    userItem = findSessionInfoEx(sessionInfo, QUIL_ATTR_SESS_USERNAME, userName, userNameLength);
    if (userItem == nullptr) {
      (void)sMemDisconnect(&stream);
      wipeSSH(password, sizeof(password));
      releaseContextSSH(&sessionInfo->peerAuthContext);
      // Preset mode answers this as it answers a wrong password.
      if (passKind == AUTHPASS_PRESET) {
        retExt(QUIL_ERROR_WRONGKEY, errorInfo, "Unknown/invalid user name '%s'", userText);
      }
      (void)sendResponseFailure(sessionInfo);
      *outcome = AUTHSTATE_REFUSED;
      retExt(QUIL_ERROR_WRONGKEY, errorInfo, "Unknown/invalid user name '%s'", userText);
    }
    sessionInfo->attributeCursor.set(const_cast<SessionAttributeItem*>(userItem));
  }
  flow = cfiCheckSequence(flow, CFI_USER_KNOWN, -1, -1);
  // The common steps are checked before the method branches, so no method is handled unless all
  // three milestones were reached in order.
  const int32_t flowStatus = checkFlowSSH(flow, {CFI_REQUEST_READ, CFI_SAME_CREDENTIALS,
                                                 CFI_USER_KNOWN});
  if (statusError(flowStatus)) {
    (void)sMemDisconnect(&stream);
    wipeSSH(password, sizeof(password));
    releaseContextSSH(&sessionInfo->peerAuthContext);
    return flowStatus;
  }

  if (method == AUTHMETHOD_NONE) {
    (void)sMemDisconnect(&stream);
    // "none" is answered with a failure message that depends on whether public keys are available.
    // The special status lets the client follow with a real method, which checkSameCredentials
    // permits once.
    status = sendResponseFailureInfo(sessionInfo, sessionInfo->certKeyset != -1);
    *outcome = AUTHSTATE_NONE;
    return statusError(status) ? status : QUIL_STATUS_SPECIAL;
  }
  if (method == AUTHMETHOD_PASSWORD) {
    (void)sMemDisconnect(&stream);
    // The signed pass waits for the request that completes a public-key query, so a password is
    // refused here without being looked at.
    if (passKind == AUTHPASS_SIGNED) {
      wipeSSH(password, sizeof(password));
      status = retExtFn(QUIL_ERROR_BADDATA, errorInfo,
                        "Client started pubkey auth but tried to complete with password auth");
      return refuse(sessionInfo, outcome, status);
    }
    if (passKind == AUTHPASS_PRESET) {
      const bool matches = passwordMatches(userItem, password, passwordLength);
      // Wiped before the result is tested, so both the match and the mismatch exits leave no
      // password on the stack.
      wipeSSH(password, sizeof(password));
      if (!matches) {
        retExt(QUIL_ERROR_WRONGKEY, errorInfo, "Invalid password for user '%s'", userText);
      }
      flow = cfiCheckSequence(flow, CFI_PASSWORD_MATCHED, -1, -1);
      // The success message depends on the full four-step sequence, not on matches alone. If the
      // check or the send fails, outcome stays AUTHSTATE_FAILED.
      status = checkFlowSSH(flow, {CFI_REQUEST_READ, CFI_SAME_CREDENTIALS, CFI_USER_KNOWN,
                                   CFI_PASSWORD_MATCHED});
      if (statusOK(status)) status = sendAuthSuccess(sessionInfo);
      if (statusError(status)) return status;
      *outcome = AUTHSTATE_SUCCESS;
      return QUIL_OK;
    }
    // Outside preset mode nothing is compared here: the password is stored as an ephemeral
    // attribute, and AUTHSTATE_PASSWORD with the special status leaves the decision to the caller.
    status = updateSessionInfo(sessionInfo, QUIL_ATTR_SESS_PASSWORD, password, passwordLength,
                               MAX_PASSWORD, ATTR_FLAG_EPHEMERAL);
    wipeSSH(password, sizeof(password));
    if (statusError(status)) {
      retExt(status, errorInfo, "Error recording password for user '%s'", userText);
    }
    *outcome = AUTHSTATE_PASSWORD;
    return QUIL_STATUS_SPECIAL;
  }

  // "publickey": a query is answered with what it asked about (RFC 4252 section 7).
  if (flag == 0) {
    (void)sMemDisconnect(&stream);
    // A query proves nothing about who holds the private key, so the context is dropped. The
    // signed request carries the key again and loadClientKey builds a new one.
    releaseContextSSH(&sessionInfo->peerAuthContext);
    // One query is answered per exchange; after it only a signed request is accepted, so a client
    // cannot keep asking about keys.
    if (passKind == AUTHPASS_SIGNED) {
      status = retExtFn(QUIL_ERROR_BADDATA, errorInfo,
                        "Client sent duplicate partial pubkey authentication request");
      return refuse(sessionInfo, outcome, status);
    }
    status = sendPkOk(sessionInfo, sigAlgo, sigAlgoLength, keyBlob, keyBlobLength);
    *outcome = AUTHSTATE_PKOK;
    return statusError(status) ? status : QUIL_STATUS_SPECIAL;
  }
  // The stream now stands just after the key blob, so this is the number of bytes ahead of the
  // signature string. It must be taken before verifyUserKey reads on.
  const int32_t signedLength = stell(&stream);
  status = verifyUserKey(sessionInfo, handshakeInfo, userName, userNameLength, sigAlgo,
                         sigAlgoLength, signedLength, &stream);
  (void)sMemDisconnect(&stream);
  if (statusError(status)) {
    releaseContextSSH(&sessionInfo->peerAuthContext);
    return refuse(sessionInfo, outcome, status);
  }
  // Reached only after the signature verified. The context is kept on this path, so the client's
  // key stays available in peerAuthContext after success.
  flow = cfiCheckSequence(flow, CFI_KEY_VERIFIED, -1, -1);
  status = checkFlowSSH(flow, {CFI_REQUEST_READ, CFI_SAME_CREDENTIALS, CFI_USER_KNOWN,
                               CFI_KEY_VERIFIED});
  if (statusError(status)) {
    releaseContextSSH(&sessionInfo->peerAuthContext);
    return status;
  }
  status = sendAuthSuccess(sessionInfo);
  if (statusError(status)) return status;
  *outcome = AUTHSTATE_SUCCESS;
  return QUIL_OK;
}

}  // namespace qv
