// Client authentication: a password or a public key, keyboard-interactive when the server wants
// the password that way, the key after a partial success with the password, and failures
// explained in terms of what the server asked for.
#include <cstring>

#include "core/services/services.h"
#include "mechanisms/mechanism.h"
#include "sessions/ssh_chan.h"
#include "sessions/ssh_hs.h"

namespace qv {
namespace {

// Capacity of the signature buffer, used as the limit both when signing and when padding.
constexpr int32_t MAX_SIGNATURE = 2048;
// Longest user name, in bytes, that processClientAuth accepts; one of 65 is turned away before any
// packet goes out.
constexpr int32_t MAX_USERNAME = 64;

// The result may be null, which processClientAuth takes to mean that the client has only its key
// to offer.
[[nodiscard]] const SessionAttributeItem* passwordItem(const SessionInfo* sessionInfo) noexcept {
  return findSessionInfo(sessionInfo, QUIL_ATTR_SESS_PASSWORD);
}

// Method name and what follows it up to the point a request differs.
[[nodiscard]] int32_t openAuthRequest(SessionInfo* sessionInfo, Stream* stream,
                                      const SessionAttributeItem* userItem, const char* method,
                                      int32_t methodLength) noexcept {
  // Each write runs only if the one before it worked, so the first error is what comes back. The
  // stream stays open even then: the caller must hand both stream and status to sendAndClose.
  int32_t status = openPacketStreamSSH(stream, sessionInfo, SSH_MSG_USERAUTH_REQUEST);
  if (statusOK(status)) status = writeString32(stream, userItem->value, userItem->valueLength);
  if (statusOK(status)) status = writeString32(stream, "ssh-connection", 14);
  if (statusOK(status)) status = writeString32(stream, method, methodLength);
  return status;
}

// Takes the status of the preceding writes so that callers need no error path of their own: after
// an error nothing is wrapped or sent, yet the stream is still closed. Callers pass quantised as
// true just for the two packets that carry the password.
[[nodiscard]] int32_t sendAndClose(SessionInfo* sessionInfo, Stream* stream, int32_t status,
                                   bool quantised) noexcept {
  if (statusOK(status)) status = wrapPacketSSH2(sessionInfo, stream, 0, quantised);
  if (statusOK(status)) status = sendPacketSSH2(sessionInfo, stream);
  (void)sMemClose(stream);
  return status;
}

// The signed public-key request: the signature covers the session identifier and the request.
[[nodiscard]] int32_t writeSignedKeyRequest(SessionInfo* sessionInfo,
                                            const SSHHandshakeInfo* handshakeInfo,
                                            Stream* stream) noexcept {
  int32_t keyAlgo = 0;
  int32_t status = krnlSendMessage(sessionInfo->privateKey, internalMessage(MSG_GET_ATTRIBUTE),
                                   &keyAlgo, QUIL_ATTR_CTX_ALGO);
  // An early return leaves the stream open; sendAuthRequest passes the error on to sendAndClose,
  // which closes it.
  if (statusError(status)) return status;
  // DSA signs over SHA-1 whatever the host key used; RSA follows the host key's hash.
  const int32_t hashAlgo = keyAlgo == QUIL_ALGO_DSA ? QUIL_ALGO_SHA1 : handshakeInfo->hostKeyHashAlgo;
  // This boolean tells the server that a signature is included, as opposed to a query whether the
  // key would be acceptable.
  status = sputc(stream, 1);
  if (statusOK(status)) status = writeAlgoStringEx(stream, keyAlgo, hashAlgo, 0, 0);
  uint8_t keyBlob[2176];
  MessageData msgData;
  setMessageData(&msgData, keyBlob, sizeof(keyBlob));
  if (statusOK(status)) {
    status = krnlSendMessage(sessionInfo->privateKey, internalMessage(MSG_GET_ATTRIBUTE_STRING),
                             &msgData, QUIL_IATTR_KEY_SSH);
  }
  // By now msgData.length is the real size of the blob, no longer the capacity of the buffer.
  if (statusOK(status)) status = swrite(stream, keyBlob, msgData.length);
  if (statusError(status)) return status;

  int32_t hashContext = -1;
  status = createContextSSH(sessionInfo->ownerHandle, hashAlgo, &hashContext);
  if (statusError(status)) return status;
  // The session identifier goes into the hash first. The protocol wants it as a string with its
  // length in front, but a server with this quirk expects the bare bytes, and the wrong form would
  // make the signature fail there.
  const bool rawId = (sshQuirks(sessionInfo) & SSH_QUIRK_RAWSESSIONID) != 0;
  status = rawId ? krnlSendMessage(hashContext, internalMessage(MSG_CTX_HASH),
                                   const_cast<uint8_t*>(handshakeInfo->exchangeHash),
                                   handshakeInfo->exchangeHashLength)
                 : hashAsString(hashContext, handshakeInfo->exchangeHash,
                                handshakeInfo->exchangeHashLength);
  // The signed part starts at the message type byte, so the five bytes of packet header (four of
  // length, one of padding length) are skipped. With the stream at 405, the 400 bytes from offset
  // 5 are hashed. This must happen before the signature is written, or stell would count that as
  // well.
  if (statusOK(status)) {
    status = krnlSendMessage(hashContext, internalMessage(MSG_CTX_HASH), sessionInfo->sendBuffer + 5,
                             stell(stream) - 5);
  }
  // A zero-length call completes the hash; keyBlob only supplies a pointer and adds no bytes.
  if (statusOK(status)) status = krnlSendMessage(hashContext, internalMessage(MSG_CTX_HASH), keyBlob, 0);
  uint8_t signature[MAX_SIGNATURE];
  int32_t signatureLength = 0;
  if (statusOK(status)) {
    status = iQuilCreateSignature(signature, MAX_SIGNATURE, &signatureLength, QUIL_IFORMAT_SSH,
                                  sessionInfo->privateKey, hashContext, nullptr);
  }
  // Released before the status is looked at, so a failed hash or signature leaves no context
  // behind.
  releaseContextSSH(&hashContext);
  // For a server with this quirk an RSA signature is adjusted to the key size. Both the bytes and
  // signatureLength change in place, so this has to precede the write.
  if (statusOK(status) && keyAlgo == QUIL_ALGO_RSA &&
      (sshQuirks(sessionInfo) & SSH_QUIRK_PADRSASIG) != 0) {
    int32_t keySize = 0;
    status = krnlSendMessage(sessionInfo->privateKey, internalMessage(MSG_GET_ATTRIBUTE), &keySize,
                             QUIL_ATTR_CTX_KEYSIZE);
    if (statusOK(status)) status = padRSASignature(signature, &signatureLength, MAX_SIGNATURE, keySize);
  }
  if (statusOK(status)) status = swrite(stream, signature, signatureLength);
  return status;
}

// Sends one request and leaves the reply to the caller. A password wins over a key when both are
// present; forcePublicKey overrides that, for the second step after the password has been accepted
// in part.
[[nodiscard]] int32_t sendAuthRequest(SessionInfo* sessionInfo, const SSHHandshakeInfo* handshakeInfo,
                                      const SessionAttributeItem* userItem,
                                      bool forcePublicKey) noexcept {
  const SessionAttributeItem* password = passwordItem(sessionInfo);
  Stream stream;
  if (password != nullptr && !forcePublicKey) {
    int32_t status = openAuthRequest(sessionInfo, &stream, userItem, "password", 8);
    // The boolean is false because this is a plain login and not a request to change the password.
    if (statusOK(status)) status = sputc(&stream, 0);
    if (statusOK(status)) status = writeString32(&stream, password->value, password->valueLength);
    return sendAndClose(sessionInfo, &stream, status, true);
  }
  // Handled before a stream is opened, so there is nothing to close on this path.
  if (sessionInfo->privateKey == -1) return QUIL_ERROR_NOTINITED;
  int32_t status = openAuthRequest(sessionInfo, &stream, userItem, "publickey", 9);
  if (statusOK(status)) status = writeSignedKeyRequest(sessionInfo, handshakeInfo, &stream);
  return sendAndClose(sessionInfo, &stream, status, false);
}

// 0 for success, QUIL_STATUS_SPECIAL for anything else (its type and payload length out).
[[nodiscard]] int32_t readAuthResponse(SessionInfo* sessionInfo, int32_t* type, int32_t* length,
                                       bool allowInfoRequest) noexcept {
  // Only keyboardInteractive allows an info request as an answer; elsewhere the narrower set of
  // types applies.
  const int32_t expected = allowInfoRequest ? SSH_MSG_SPECIAL_USERAUTH_PAM : SSH_MSG_SPECIAL_USERAUTH;
  *type = 0;
  *length = 0;
  int32_t got = readAuthPacketSSH2(sessionInfo, expected, 1);
  if (statusError(got)) return got;
  // The server may put one extension message in front of its answer. It is read past and its
  // contents are not used here; a second one in a row is an error.
  if (sshInfo(sessionInfo)->packetType == SSH_MSG_EXT_INFO) {
    got = readAuthPacketSSH2(sessionInfo, expected, 1);
    if (statusError(got)) return got;
    if (sshInfo(sessionInfo)->packetType == SSH_MSG_EXT_INFO) {
      retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo, "Duplicate SSH_MSG_EXT_INFO received");
    }
  }
  *type = sshInfo(sessionInfo)->packetType;
  *length = got;
  return *type == SSH_MSG_USERAUTH_SUCCESS ? QUIL_OK : QUIL_STATUS_SPECIAL;
}

// A "none" request: QUIL_STATUS_SPECIAL when it authenticated, 0 when it failed.
[[nodiscard]] int32_t sendDummyAuth(SessionInfo* sessionInfo,
                                    const SessionAttributeItem* userItem) noexcept {
  // The results are the reverse of readAuthResponse, because the usual answer to "none" is a
  // refusal. A refusal therefore becomes QUIL_OK and the caller simply carries on, while success
  // is the special case that ends authentication early.
  Stream stream;
  int32_t status = openAuthRequest(sessionInfo, &stream, userItem, "none", 4);
  status = sendAndClose(sessionInfo, &stream, status, false);
  if (statusError(status)) return status;
  int32_t type = 0, length = 0;
  status = readAuthResponse(sessionInfo, &type, &length, false);
  if (status == QUIL_OK) return QUIL_STATUS_SPECIAL;
  return status == QUIL_STATUS_SPECIAL ? QUIL_OK : status;
}

// Keyboard-interactive counts as "password" since the same stored password answers it. Every other
// value gives the key text.
[[nodiscard]] const char* methodName(int32_t method) noexcept {
  return method == SSH_AUTHMETHOD_PASSWORD || method == SSH_AUTHMETHOD_KEYBOARD
             ? "password"
             : "public/private key";
}

[[nodiscard]] bool isKeyMethod(int32_t method) noexcept {
  return method == QUIL_ALGO_RSA || method == QUIL_ALGO_DSA || method == QUIL_ALGO_ECDSA;
}

// Picks error code and text from three things: what was used, what the server still wants, and
// whether the first step was accepted. QUIL_ERROR_NOTINITED means a further credential is needed,
// QUIL_ERROR_WRONGKEY that the one sent was rejected. The retExt calls return from the function,
// so the order of the tests matters.
[[nodiscard]] int32_t reportAuthFailure(SessionInfo* sessionInfo, int32_t used, int32_t required,
                                        bool partialSuccess) noexcept {
  ErrorInfo* errorInfo = &sessionInfo->errorInfo;
  // A method still at 0, the value readAuthFailureInfo starts from, ends here as an internal
  // error.
  if (required < 1 || required > 1000) return QUIL_ERROR_INTERNAL;
  const bool usedPassword = used == SSH_AUTHMETHOD_PASSWORD;
  if (required == SSH_AUTHMETHOD_PASSWORD || required == SSH_AUTHMETHOD_KEYBOARD) {
    if (partialSuccess) {
      retExt(QUIL_ERROR_NOTINITED, errorInfo,
             "Authenticated with %s, server reports that further %s authentication is required",
             methodName(used), "password");
    }
    // The server asks again for what it was just given, without partial success, so the password
    // itself was wrong.
    if (usedPassword) retExt(QUIL_ERROR_WRONGKEY, errorInfo, "Server reported: Invalid password");
    (void)setSessionErrorLocus(sessionInfo, QUIL_ATTR_SESS_PASSWORD, QUIL_ERRTYPE_ATTR_ABSENT,
                               QUIL_ERROR_NOTINITED);
    retExt(QUIL_ERROR_NOTINITED, errorInfo,
           "Server requested password authentication but only a public/private key was available");
  }
  // readAuthFailureInfo stores this value after a partial success, so the texts speak of further
  // authentication without testing the flag.
  if (required == SSH_AUTHMETHOD_EITHER) {
    if (usedPassword) {
      retExt(QUIL_ERROR_NOTINITED, errorInfo,
             "Authenticated with password, server reports that further password and/or "
             "public/private key authentication is required");
    }
    retExt(QUIL_ERROR_NOTINITED, errorInfo,
           "Authenticated with public/private key, server reports that further public/private key "
           "and/or password authentication is required");
  }
  if (partialSuccess) {
    retExt(QUIL_ERROR_NOTINITED, errorInfo,
           "Authenticated with %s, server reports that further %s authentication is required",
           methodName(used), "public/private key");
  }
  // From here on there was no partial success and the server wants something other than a
  // password. If a key was used, it was the key that failed.
  if (!usedPassword) {
    retExt(QUIL_ERROR_WRONGKEY, errorInfo, "Server reported: Invalid public-key authentication");
  }
  if (isKeyMethod(required)) {
    (void)setSessionErrorLocus(sessionInfo, QUIL_ATTR_SESS_PRIVATEKEY, QUIL_ERRTYPE_ATTR_ABSENT,
                               QUIL_ERROR_NOTINITED);
    retExt(QUIL_ERROR_NOTINITED, errorInfo,
           "Server requested public-key authentication but only a password was available");
  }
  retExt(QUIL_ERROR_WRONGKEY, errorInfo, "Server reported: Invalid password");
}

// Answers every prompt with the same password: for two prompts the packet holds the count 2 and
// then the password twice. readInfoRequest has already limited promptCount to between 1 and 4.
[[nodiscard]] int32_t sendInfoResponse(SessionInfo* sessionInfo, int32_t promptCount) noexcept {
  const SessionAttributeItem* password = passwordItem(sessionInfo);
  if (password == nullptr) return QUIL_ERROR_INTERNAL;
  Stream stream;
  int32_t status = openPacketStreamSSH(&stream, sessionInfo, SSH_MSG_USERAUTH_INFO_RESPONSE);
  if (statusOK(status)) status = writeUint32(&stream, promptCount);
  for (int32_t i = 0; i < promptCount && statusOK(status); i++) {
    status = writeString32(&stream, password->value, password->valueLength);
  }
  return sendAndClose(sessionInfo, &stream, status, true);
}

// Reached when the server turned down the "password" method but lists keyboard-interactive. One
// request starts the exchange, then each info request from the server is answered until it reports
// success or failure.
[[nodiscard]] int32_t keyboardInteractive(SessionInfo* sessionInfo,
                                          const SessionAttributeItem* userItem) noexcept {
  Stream stream;
  int32_t status = openAuthRequest(sessionInfo, &stream, userItem, "keyboard-interactive", 20);
  // An empty string on the wire is just a zero length, so this is an empty language tag.
  if (statusOK(status)) status = writeUint32(&stream, 0);
  if (statusOK(status)) {
    // The submethod is a hint to the server; with this quirk an empty one is sent in its place.
    status = (sshQuirks(sessionInfo) & SSH_QUIRK_NOPAMSUBMETHOD) != 0
                 ? writeUint32(&stream, 0)
                 : writeString32(&stream, "password", 8);
  }
  status = sendAndClose(sessionInfo, &stream, status, false);
  if (statusError(status)) return status;
  // Rounds 0 to 4 each read one reply. Round 5 only reports the overflow, so a server that keeps
  // asking cannot hold the client here forever.
  for (int32_t round = 0; round < 6; round++) {
    if (round == 5) {
      retExt(QUIL_ERROR_OVERFLOW, &sessionInfo->errorInfo,
             "Too many iterations of negotiation during PAM authentication");
    }
    int32_t type = 0, length = 0;
    status = readAuthResponse(sessionInfo, &type, &length, true);
    if (status == QUIL_OK) return QUIL_OK;
    if (status != QUIL_STATUS_SPECIAL) return status;
    if (type == SSH_MSG_USERAUTH_FAILURE) {
      // A failure before any prompt has appeared is put down to the user name, as no password has
      // been sent in this exchange yet.
      if (round == 0) {
        retExt(QUIL_ERROR_WRONGKEY, &sessionInfo->errorInfo,
               "Server reported: Invalid user name '%s'",
               sanitiseString(static_cast<char*>(userItem->value), userItem->valueLength,
                              userItem->valueLength));
      }
      int32_t method = 0;
      bool partial = false;
      status = readAuthFailureInfo(sessionInfo, length, &method, &partial, true);
      if (statusError(status)) return status;
      return reportAuthFailure(sessionInfo, SSH_AUTHMETHOD_PASSWORD, method, false);
    }
    // Any type other than success or failure is parsed as an info request.
    int32_t promptCount = 0;
    status = readInfoRequest(sessionInfo, length, &promptCount);
    if (statusOK(status)) status = sendInfoResponse(sessionInfo, promptCount);
    if (statusError(status)) return status;
  }
  return QUIL_ERROR_INTERNAL;
}

}  // namespace

// Sends the first request and, if that is not enough, lets the server's list of methods decide
// between keyboard-interactive, a second step with the key, and an error. QUIL_OK means the server
// accepted the client.
int32_t processClientAuth(SessionInfo* sessionInfo, SSHHandshakeInfo* handshakeInfo) noexcept {
  const SessionAttributeItem* userItem = findSessionInfo(sessionInfo, QUIL_ATTR_SESS_USERNAME);
  if (userItem == nullptr || userItem->valueLength < 1 || userItem->valueLength > MAX_USERNAME) {
    return QUIL_ERROR_NOTINITED;
  }
  if ((sshQuirks(sessionInfo) & SSH_QUIRK_NONEAUTHFIRST) != 0) {
    const int32_t status = sendDummyAuth(sessionInfo, userItem);
    if (status == QUIL_STATUS_SPECIAL) return QUIL_OK;
    if (statusError(status)) return status;
  }
  const bool hasPassword = passwordItem(sessionInfo) != nullptr;
  const bool hasKey = sessionInfo->privateKey != -1;
  int32_t status = sendAuthRequest(sessionInfo, handshakeInfo, userItem, false);
  int32_t type = 0, length = 0;
  if (statusOK(status)) status = readAuthResponse(sessionInfo, &type, &length, false);
  // Success and real errors both leave here; only a refusal goes on to the failure list.
  if (status != QUIL_STATUS_SPECIAL) return status;

  int32_t method = 0;
  bool partial = false;
  status = readAuthFailureInfo(sessionInfo, length, &method, &partial, hasPassword);
  // readAuthFailureInfo gives QUIL_ERROR_PERMISSION for an empty method list. With this quirk that
  // is not taken as final: a "none" request is tried, and only if it is refused too does the login
  // fail.
  if (status == QUIL_ERROR_PERMISSION && (sshQuirks(sessionInfo) & SSH_QUIRK_EMPTYFAILURELIST) != 0) {
    status = sendDummyAuth(sessionInfo, userItem);
    if (status == QUIL_STATUS_SPECIAL) return QUIL_OK;
    if (statusError(status)) return status;
    retExt(QUIL_ERROR_WRONGKEY, &sessionInfo->errorInfo, "Remote system denied our authentication attempt");
  }
  if (statusError(status)) return status;
  // QUIL_ALGO_RSA stands for a key of whatever algorithm, since the report only separates password
  // from key.
  if (!hasPassword) return reportAuthFailure(sessionInfo, QUIL_ALGO_RSA, method, partial);
  if (method == SSH_AUTHMETHOD_KEYBOARD) return keyboardInteractive(sessionInfo, userItem);
  if (!partial) return reportAuthFailure(sessionInfo, SSH_AUTHMETHOD_PASSWORD, method, false);
  // The password was accepted as a first step and the server will take a key as the second.
  if (hasKey && (method == SSH_AUTHMETHOD_EITHER || isKeyMethod(method))) {
    status = sendAuthRequest(sessionInfo, handshakeInfo, userItem, true);
    if (statusOK(status)) status = readAuthResponse(sessionInfo, &type, &length, false);
    if (status != QUIL_STATUS_SPECIAL) return status;
    status = readAuthFailureInfo(sessionInfo, length, &method, &partial, false);
    if (statusError(status)) return status;
    return reportAuthFailure(sessionInfo, QUIL_ALGO_RSA, method, true);
  }
  // Partial success with no key to continue with, or with a method a key cannot satisfy.
  return reportAuthFailure(sessionInfo, SSH_AUTHMETHOD_PASSWORD, method, true);
}

}  // namespace qv
