// A client's signed public-key request on a server: the key must be in the certificate keyset,
// its holder must be the user named, and the signature over the session identifier and request
// must check with the hash its own name gives.
#include <cstring>

#include "core/services/services.h"
#include "mechanisms/mechanism.h"
#include "sessions/ssh_auth_server.h"

namespace qv {
namespace {

constexpr int32_t MAX_KEYID = 64;
constexpr int32_t MAX_HOLDERNAME = 64;
constexpr int32_t MAX_SIGNATURE = 16383;

// The certificate for the key, or an error with text.
[[nodiscard]] int32_t findTrustedKey(SessionInfo* sessionInfo, int32_t* certificate) noexcept {
  *certificate = -1;
  // The key ID comes from peerAuthContext, so the client's public key must have been loaded there
  // before verifyUserKey is called.
  uint8_t keyID[MAX_KEYID];
  MessageData msgData;
  setMessageData(&msgData, keyID, MAX_KEYID);
  int32_t status = krnlSendMessage(sessionInfo->peerAuthContext,
                                   internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                                   QUIL_IATTR_KEYID);
  if (statusError(status)) return status;
  KeyMgmtInfo info{-1, QUIL_IKEYID_KEYID, keyID, msgData.length, nullptr, 0, 0};
  status = krnlSendMessage(sessionInfo->certKeyset, internalMessage(MSG_KEY_GET_KEY), &info,
                           KEYMGMT_ITEM_PUBLICKEY);
  // A lookup that fails for whatever reason is reported as an unaccepted key, with its fingerprint
  // in the text so that an administrator can find it.
  if (statusError(status)) {
    char text[64] = {};
    formatFingerprint(text, 64, keyID, msgData.length);
    retExt(QUIL_ERROR_PERMISSION, &sessionInfo->errorInfo,
           "Client public key with ID '%s' is not trusted for authentication purposes", text);
  }
  *certificate = info.objectHandle;
  return QUIL_OK;
}

// Takes over the certificate reference from findTrustedKey and gives it up whatever the result, so
// verifyUserKey must not use or release the certificate afterwards.
[[nodiscard]] int32_t checkHolderName(SessionInfo* sessionInfo, int32_t certificate,
                                      const char* userName, int32_t userNameLength) noexcept {
  char holder[MAX_HOLDERNAME + 8] = {};
  MessageData msgData;
  setMessageData(&msgData, holder, MAX_HOLDERNAME);
  const int32_t status = krnlSendMessage(certificate, internalMessage(MSG_GET_ATTRIBUTE_STRING),
                                         &msgData, QUIL_IATTR_HOLDERNAME);
  (void)krnlSendNotifier(certificate, internalMessage(MSG_DEC_REFCOUNT));
  const bool readable = statusOK(status) && msgData.length > 0;
  // Lengths are compared first, so "alice" does not match "alice2", and an empty or unreadable
  // holder name matches nobody. The comparison respects case.
  if (readable && msgData.length == userNameLength &&
      compareDataConstTime(holder, userName, userNameLength) == 1) {
    return QUIL_OK;
  }
  char userText[MAX_HOLDERNAME + 8] = {};
  // The name arrives with a length and no terminator; the zeroed copy supplies one. userNameLength
  // has to leave room for it in the 72 bytes.
  memcpy(userText, userName, static_cast<size_t>(userNameLength));
  retExt(QUIL_ERROR_INVALID, &sessionInfo->errorInfo,
         "Client public key name '%s' doesn't match supplied user name '%s'",
         readable ? sanitiseString(holder, MAX_HOLDERNAME + 8, msgData.length) : "<<<Unknown>>>",
         sanitiseString(userText, MAX_HOLDERNAME + 8, userNameLength));
}

}  // namespace

// Key algorithm and signature name have to agree, and the name must match exactly. An RSA key with
// "rsa-sha2-256" gives SHA-2 and with "ssh-rsa" SHA-1, while a DSA key with either RSA name gives
// QUIL_ERROR_NOTAVAIL.
int32_t userKeySignatureHash(int32_t keyAlgo, const char* name, int32_t nameLength) noexcept {
  const auto is = [&](const char* text) noexcept {
    return nameLength == static_cast<int32_t>(strlen(text)) &&
           memcmp(name, text, static_cast<size_t>(nameLength)) == 0;
  };
  if (keyAlgo == QUIL_ALGO_RSA && is("rsa-sha2-256")) return QUIL_ALGO_SHA2;
  if (keyAlgo == QUIL_ALGO_RSA && is("ssh-rsa")) return QUIL_ALGO_SHA1;
  if (keyAlgo == QUIL_ALGO_DSA && is("ssh-dss")) return QUIL_ALGO_SHA1;
  return QUIL_ERROR_NOTAVAIL;
}

//   string signature: string algorithm name, string value
int32_t verifyUserKey(SessionInfo* sessionInfo, const SSHHandshakeInfo* handshakeInfo,
                      const char* userName, int32_t userNameLength, const char* sigAlgo,
                      int32_t sigAlgoLength, int32_t signedLength, Stream* stream) noexcept {
  // signedLength is the number of bytes in receiveBuffer that the signature covers.
  if (handshakeInfo->exchangeHashLength < 1 || signedLength < 1) return QUIL_ERROR_INTERNAL;
  int32_t certificate = -1;
  // Key and holder are checked before the signature, so a valid signature by an unknown key, or
  // under another user's name, gets nowhere.
  int32_t status = findTrustedKey(sessionInfo, &certificate);
  if (statusError(status)) return status;
  status = checkHolderName(sessionInfo, certificate, userName, userNameLength);
  if (statusError(status)) return status;

  // Remembered because the whole block, outer length included, is fetched again after the two
  // lengths have been read.
  const int32_t start = stell(stream);
  const int32_t blobLength = readUint32(stream);
  const int32_t nameLength = statusOK(blobLength) ? readUint32(stream) : blobLength;
  void* blob = nullptr;
  // The minimum of 8 leaves room for the two inner length fields. For a 12-byte name and a
  // 256-byte value blobLength is 4 + 12 + 4 + 256 = 276, and 280 bytes are fetched from start.
  if (statusOK(nameLength) && blobLength >= 8 && blobLength <= MAX_SIGNATURE &&
      nameLength <= blobLength - 4) {
    status = sMemGetDataBlockAbs(stream, start, &blob, 4 + blobLength);
  } else {
    status = QUIL_ERROR_BADDATA;
  }
  // The signature must carry the name the request announced.
  if (statusOK(status) &&
      (nameLength != sigAlgoLength ||
       memcmp(static_cast<uint8_t*>(blob) + 8, sigAlgo, static_cast<size_t>(sigAlgoLength)) != 0)) {
    status = QUIL_ERROR_BADDATA;
  }
  if (statusError(status)) {
    retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo, "Invalid client pubkey signature data");
  }
  int32_t keyAlgo = 0;
  status = krnlSendMessage(sessionInfo->peerAuthContext, internalMessage(MSG_GET_ATTRIBUTE),
                           &keyAlgo, QUIL_ATTR_CTX_ALGO);
  // The name was matched against the announced one above, so the hash follows what the client
  // declared.
  const int32_t hashAlgo = statusOK(status) ? userKeySignatureHash(keyAlgo, sigAlgo, sigAlgoLength)
                                            : status;
  if (statusError(hashAlgo)) return hashAlgo;
  int32_t hashContext = -1;
  status = createContextSSH(sessionInfo->ownerHandle, hashAlgo, &hashContext);
  if (statusError(status)) return status;
  // receiveBuffer starts after the message type, but the client signed that byte too, so it is
  // hashed separately between the session identifier and the request.
  static constexpr uint8_t kRequestType = SSH_MSG_USERAUTH_REQUEST;
  status = hashAsString(hashContext, handshakeInfo->exchangeHash, handshakeInfo->exchangeHashLength);
  if (statusOK(status)) {
    status = krnlSendMessage(hashContext, internalMessage(MSG_CTX_HASH),
                             const_cast<uint8_t*>(&kRequestType), 1);
  }
  if (statusOK(status)) {
    status = krnlSendMessage(hashContext, internalMessage(MSG_CTX_HASH), sessionInfo->receiveBuffer,
                             signedLength);
  }
  // As on the client, a zero-length call completes the hash before the signature is checked.
  if (statusOK(status)) {
    status = krnlSendMessage(hashContext, internalMessage(MSG_CTX_HASH), sessionInfo->receiveBuffer, 0);
  }
  if (statusOK(status)) {
    status = iQuilCheckSignature(blob, 4 + blobLength, QUIL_IFORMAT_SSH,
                                 sessionInfo->peerAuthContext, hashContext, QUIL_UNUSED, nullptr);
    if (statusError(status)) {
      // The context has to go first, since retExt returns and the release below is not reached.
      releaseContextSSH(&hashContext);
      retExt(status, &sessionInfo->errorInfo, "Verification of client's pubkey auth failed");
    }
  }
  releaseContextSSH(&hashContext);
  return status;
}

}  // namespace qv
