// The server's host key as the client sees it: the blob read and loaded, hashed into the exchange,
// and its fingerprint compared with the pin the application set. Without a pin nothing goes on:
// a client that took any key would hand its password to whoever answered.
#include <cstring>

#include "contexts/context.h"
#include "core/services/services.h"
#include "sessions/ssh_hs.h"

namespace qv {
namespace {

constexpr int32_t FINGERPRINT_TEXT = 64;

// Needed for 16-byte pins alone. The size test guards the call below, which asks for exactly 16
// bytes of output.
[[nodiscard]] int32_t md5Of(const uint8_t* data, int32_t length, uint8_t* output) noexcept {
  HashFunctionAtomic hashFunction = nullptr;
  int32_t hashSize = 0;
  const int32_t status = getHashAtomicParameters(QUIL_ALGO_MD5, 0, &hashFunction, &hashSize);
  if (statusError(status) || hashSize != 16) return QUIL_ERROR_NOTAVAIL;
  hashFunction(output, 16, data, length);
  return QUIL_OK;
}

// Hashes the key data with SHA-1, or with MD5 if the pin's length calls for it, and succeeds only
// on an exact match. The other outcomes are errors that stop the handshake, with the presented
// fingerprint in the message where it helps.
[[nodiscard]] int32_t checkFingerprint(SessionInfo* sessionInfo, const uint8_t* keyParams,
                                       int32_t keyParamsLength) noexcept {
  uint8_t sha1[20];
  hashData(sha1, 20, keyParams, keyParamsLength);
  char presented[FINGERPRINT_TEXT] = {};
  formatFingerprint(presented, FINGERPRINT_TEXT, sha1, 20);
  // Looked up after the SHA-1 fingerprint has been formatted, so that the error for a missing pin
  // can show the user what the server presented.
  const SessionAttributeItem* pin =
      findSessionInfo(sessionInfo, QUIL_ATTR_SESS_SERVER_FINGERPRINT);
  if (pin == nullptr) {
    retExt(QUIL_ERROR_WRONGKEY, &sessionInfo->errorInfo,
           "Server key fingerprint '%s' can't be checked: no fingerprint was set", presented);
  }
  uint8_t md5[16];
  const uint8_t* actual = sha1;
  int32_t actualLength = 20;
  // The length of the pin selects the hash: 16 bytes means MD5, and other lengths are held against
  // the 20 bytes of SHA-1.
  if (pin->valueLength == 16) {
    const int32_t status = md5Of(keyParams, keyParamsLength, md5);
    if (statusError(status)) return status;
    actual = md5;
    actualLength = 16;
    formatFingerprint(presented, FINGERPRINT_TEXT, md5, 16);
  }
  // The length is compared first, so the data comparison can't run past a shorter pin. A 32-byte
  // pin also ends here as a mismatch, 32 against 20.
  if (pin->valueLength == actualLength &&
      compareDataConstTime(pin->value, actual, actualLength) == 1) {
    return QUIL_OK;
  }
  // A pin this short is reported without being printed.
  if (pin->valueLength < 8) {
    retExt(QUIL_ERROR_WRONGKEY, &sessionInfo->errorInfo,
           "Server key fingerprint doesn't match requested fingerprint");
  }
  char requested[FINGERPRINT_TEXT] = {};
  formatFingerprint(requested, FINGERPRINT_TEXT, pin->value, pin->valueLength);
  retExt(QUIL_ERROR_WRONGKEY, &sessionInfo->errorInfo,
         "Server key fingerprint '%s' doesn't match requested fingerprint '%s'", presented,
         requested);
}

}  // namespace

// Expects the stream to start at receiveBuffer, since offsets found by checkReadPublicKey are used
// to index that buffer. On success the key is loaded in peerAuthContext and the stream stands at
// the server's DH value.
int32_t checkHostKeySSH(SessionInfo* sessionInfo, SSHHandshakeInfo* handshakeInfo,
                        Stream* stream) noexcept {
  int32_t keyAlgo = 0, keyDataStart = 0;
  int32_t status = checkReadPublicKey(stream, &keyAlgo, &keyDataStart, &sessionInfo->errorInfo);
  if (status == QUIL_ERROR_NOSECURE) {
    retExt(QUIL_ERROR_NOSECURE, &sessionInfo->errorInfo,
           "Insecure server public key used in key exchange");
  }
  // The key's integers must end exactly where the blob's length says, so trailing bytes are
  // refused. A length with its top bit set turns negative and fails the lower bound.
  const int32_t blobLength = statusOK(status) ? sshGetUint32(sessionInfo->receiveBuffer) : -1;
  if (statusError(status) || blobLength < 16 || stell(stream) != 4 + blobLength) {
    retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo,
           "Invalid %s phase 2 server public key data", "DH");
  }
  // The context was created for the negotiated algorithm, so a key of another type can't be loaded
  // into it.
  if (keyAlgo != handshakeInfo->hostKeyAlgo) {
    retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo,
           "Invalid %s phase 2 public key algorithm %s, expected %s", "DH", getAlgoName(keyAlgo),
           getAlgoName(handshakeInfo->hostKeyAlgo));
  }
  // Hashed and checked as received, before anything else looks at the blob.
  uint8_t* blob = sessionInfo->receiveBuffer;
  status = krnlSendMessage(handshakeInfo->exchangeHashContext, internalMessage(MSG_CTX_HASH), blob,
                           4 + blobLength);
  if (statusOK(status)) {
    // Covers the key's integers only, from behind the algorithm name to the end of the blob.
    status = checkFingerprint(sessionInfo, blob + keyDataStart, 4 + blobLength - keyDataStart);
  }
  if (statusError(status)) return status;
  MessageData msgData;
  setMessageData(&msgData, blob, 4 + blobLength);
  status = krnlSendMessage(sessionInfo->peerAuthContext, internalMessage(MSG_SET_ATTRIBUTE_STRING),
                           &msgData, QUIL_IATTR_KEY_SSH);
  if (statusError(status)) {
    // An argument error means the context rejected the server's values, so it's reported as bad
    // data. Other codes pass through unchanged.
    retExt(isArgError(status) ? QUIL_ERROR_BADDATA : status, &sessionInfo->errorInfo,
           "Invalid %s phase 2 server public key value", "DH");
  }
  return QUIL_OK;
}

}  // namespace qv
