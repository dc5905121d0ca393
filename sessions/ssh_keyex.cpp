// The Diffie-Hellman side of an SSH key exchange: the context for a fixed or received group, the
// shared secret K, and the exchange hash H with the hash of H the host key signs.
#include <cstring>

#include "core/services/services.h"
#include "contexts/context.h"
#include "sessions/ssh.h"

namespace qv {
namespace {

// Must hold the header plus p and g as mpints. With 512-byte values, each takes up to 4 + 1 + 512
// = 517 bytes, so 14 + 517 + 517 = 1048 fits.
constexpr int32_t DH_KEYDATA_BUFFER = 1152;
constexpr int32_t DH_KEYDATA_HEADER = 14;  // 32-bit total length, string "ssh-dh"

// Feeds data to a hash context. A call with length 0 finishes the hash, after which its value can
// be read.
[[nodiscard]] int32_t hashBytes(int32_t hashContext, const void* data, int32_t length) noexcept {
  return krnlSendMessage(hashContext, internalMessage(MSG_CTX_HASH), const_cast<void*>(data),
                         length);
}

// The peer's e or f from its stored mpint, checked against the group's size.
[[nodiscard]] int32_t readPeerValue(SessionInfo* sessionInfo, const SSHHandshakeInfo* handshakeInfo,
                                    bool isServer, uint8_t* value, int32_t* valueLength) noexcept {
  // Each side needs the value the other one sent: the server takes the client's, the client the
  // server's.
  const uint8_t* stored = isServer ? handshakeInfo->clientKeyexValue : handshakeInfo->serverKeyexValue;
  const int32_t storedLength =
      isServer ? handshakeInfo->clientKeyexValueLength : handshakeInfo->serverKeyexValueLength;
  // The stored form starts with a 4-byte length, so anything shorter can't be parsed.
  if (storedLength < 4 || storedLength > SSH_MAX_KEYEX_VALUE) {
    retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo, "Invalid %s phase 1 MPI", "DH");
  }
  Stream stream;
  sMemConnect(&stream, stored, storedLength);
  const int32_t status = readInteger32(&stream, value, valueLength, 126, MAX_INTEGER_SIZE);
  (void)sMemDisconnect(&stream);
  if (statusError(status)) {
    retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo, "Invalid %s phase 1 MPI", "DH");
  }
  // A random value may have leading zero bytes that an mpint leaves out, so somewhat shorter ones
  // pass. For a 256-byte group the accepted range is 249 to 257 bytes.
  const int32_t keySize = handshakeInfo->dhKeySize;
  if (*valueLength < keySize - 7 || *valueLength > keySize + 1) {
    retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo,
           "Invalid %s phase 1 MPI size, expected %d (%d), got %d (%d)", "DH", keySize, keySize * 8,
           *valueLength, *valueLength * 8);
  }
  return QUIL_OK;
}

// A group exchange hashes what was asked for and the group served: the request as sent, p, g.
[[nodiscard]] int32_t hashGroupExchange(const SSHHandshakeInfo* handshakeInfo) noexcept {
  const int32_t hashContext = handshakeInfo->exchangeHashContext;
  // The request is either one 32-bit number (4 bytes, the old form) or three (12 bytes: minimum,
  // preferred and maximum size). It is hashed in the form it was sent, or the two sides' hashes
  // would differ.
  if (handshakeInfo->gexRequestLength != 4 && handshakeInfo->gexRequestLength != 12) {
    return QUIL_ERROR_INTERNAL;
  }
  int32_t status = hashBytes(hashContext, handshakeInfo->gexRequest, handshakeInfo->gexRequestLength);
  if (statusError(status)) return status;
  uint8_t keyData[DH_KEYDATA_BUFFER];
  int32_t groupLength = 0;
  status = getDHGroupSSH(handshakeInfo->dhContext, keyData, DH_KEYDATA_BUFFER, &groupLength);
  if (statusError(status)) return status;
  return hashBytes(hashContext, keyData + DH_KEYDATA_HEADER, groupLength);
}

}  // namespace

// Writes the key data to buffer with its header still in front, but groupLength counts only what
// follows. Callers must start reading at buffer + DH_KEYDATA_HEADER, as hashGroupExchange does.
int32_t getDHGroupSSH(int32_t dhContext, uint8_t* buffer, int32_t bufferSize,
                      int32_t* groupLength) noexcept {
  *groupLength = 0;
  MessageData msgData;
  setMessageData(&msgData, buffer, bufferSize);
  const int32_t status = krnlSendMessage(dhContext, internalMessage(MSG_GET_ATTRIBUTE_STRING),
                                         &msgData, QUIL_IATTR_KEY_SSH);
  if (statusError(status)) return status;
  // Data no longer than the header holds no group at all.
  if (msgData.length <= DH_KEYDATA_HEADER) return QUIL_ERROR_INTERNAL;
  *groupLength = msgData.length - DH_KEYDATA_HEADER;
  return QUIL_OK;
}

// Hashes an SSH string: a 32-bit big-endian length, then the data. Empty input is refused as an
// internal error, not hashed as a zero length.
int32_t hashAsString(int32_t hashContext, const void* data, int32_t dataLength) noexcept {
  if (data == nullptr || dataLength < 1 || dataLength > MAX_INTLENGTH_SHORT) {
    return QUIL_ERROR_INTERNAL;
  }
  uint8_t header[4];
  sshPutUint32(header, dataLength);
  const int32_t status = hashBytes(hashContext, header, 4);
  return statusError(status) ? status : hashBytes(hashContext, data, dataLength);
}

// An mpint: minimal magnitude, with a zero byte in front when the top bit is set.
int32_t hashAsMPI(int32_t hashContext, const void* data, int32_t dataLength) noexcept {
  if (data == nullptr || dataLength < 1 || dataLength > MAX_INTLENGTH_SHORT) {
    return QUIL_ERROR_INTERNAL;
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  // Both sides must hash the same bytes, so padding zeroes are dropped first. At least one byte is
  // kept, which also keeps the read of bytes[0] below valid.
  while (dataLength > 1 && bytes[0] == 0) {
    bytes++;
    dataLength--;
  }
  const bool needsZero = (bytes[0] & 0x80) != 0;
  uint8_t header[5];
  // The length counts the extra zero byte, which travels in header[4]. The value 80 01 is thus
  // hashed as 00 00 00 03 00 80 01, and 00 00 7F as 00 00 00 01 7F.
  sshPutUint32(header, dataLength + (needsZero ? 1 : 0));
  header[4] = 0;
  const int32_t status = hashBytes(hashContext, header, needsZero ? 5 : 4);
  return statusError(status) ? status : hashBytes(hashContext, bytes, dataLength);
}

// Works in one of two ways: keyData loads a received group and requestedKeySize must be
// QUIL_UNUSED, or keyData is null with length 0 and a built-in group of 126 to 512 bytes is
// picked. The outputs are set only on success; on failure context stays -1 and keySize 0, and the
// new context is released here.
int32_t initDHcontextSSH(int32_t* context, int32_t* keySize, const void* keyData,
                         int32_t keyDataLength, int32_t requestedKeySize) noexcept {
  *context = -1;
  *keySize = 0;
  if (keyData != nullptr ? (keyDataLength < 1 || keyDataLength > MAX_INTLENGTH_SHORT ||
                            requestedKeySize != QUIL_UNUSED)
                         : (keyDataLength != 0 || requestedKeySize < 126 || requestedKeySize > 512)) {
    return QUIL_ERROR_INTERNAL;
  }
  int32_t dhContext = -1;
  int32_t status = createContextSSH(DEFAULT_USER_HANDLE, QUIL_ALGO_DH, &dhContext);
  if (statusError(status)) return status;
  static constexpr char kLabel[] = "SSH DH key";
  MessageData msgData;
  // The label's 10 characters, without the terminating zero.
  setMessageData(&msgData, const_cast<char*>(kLabel), 10);
  status = krnlSendMessage(dhContext, internalMessage(MSG_SET_ATTRIBUTE_STRING), &msgData,
                           QUIL_ATTR_CTX_LABEL);
  if (statusOK(status)) {
    if (keyData != nullptr) {
      setMessageData(&msgData, const_cast<void*>(keyData), keyDataLength);
      status = krnlSendMessage(dhContext, internalMessage(MSG_SET_ATTRIBUTE_STRING), &msgData,
                               QUIL_IATTR_KEY_SSH);
    } else {
      int32_t size = requestedKeySize;
      status = krnlSendMessage(dhContext, internalMessage(MSG_SET_ATTRIBUTE), &size,
                               QUIL_IATTR_DH_FIXEDPARAMS);
    }
  }
  // The size is read back from the context because for a received group it is known only once the
  // key data is loaded.
  int32_t size = 0;
  if (statusOK(status)) {
    status = krnlSendMessage(dhContext, internalMessage(MSG_GET_ATTRIBUTE), &size,
                             QUIL_ATTR_CTX_KEYSIZE);
  }
  if (statusError(status)) {
    releaseContextSSH(&dhContext);
    return status;
  }
  *context = dhContext;
  *keySize = size;
  return QUIL_OK;
}

// Turns the peer's value into K, finishes H, then feeds H to the hash the host key signs. Needs
// the DH context, both stored key exchange values, and an exchange hash context that has already
// taken in the handshake up to the host key. On return exchangeHashContext holds the finished hash
// to be signed or verified, not the one that produced H.
int32_t completeKeyex(SessionInfo* sessionInfo, SSHHandshakeInfo* handshakeInfo,
                      bool isServer) noexcept {
  if (handshakeInfo->dhContext == -1 || handshakeInfo->exchangeHashContext == -1) {
    return QUIL_ERROR_INTERNAL;
  }
  KeyAgreeParams params;
  memset(&params, 0, sizeof(params));
  int32_t status =
      readPeerValue(sessionInfo, handshakeInfo, isServer, params.publicValue, &params.publicValueLength);
  if (statusOK(status)) {
    // For a DH context this operation computes the shared secret from publicValue and leaves it in
    // agreedValue.
    status = krnlSendMessage(handshakeInfo->dhContext, internalMessage(MSG_CTX_DECRYPT), &params,
                             static_cast<int32_t>(sizeof(params)));
  }
  // Checked before the copy, since sharedSecret has room for SSH_MAX_SECRET bytes.
  if (statusOK(status) &&
      (params.agreedValueLength < 1 || params.agreedValueLength > SSH_MAX_SECRET)) {
    status = QUIL_ERROR_BADDATA;
  }
  if (statusOK(status)) {
    memcpy(handshakeInfo->sharedSecret, params.agreedValue,
           static_cast<size_t>(params.agreedValueLength));
    handshakeInfo->sharedSecretLength = params.agreedValueLength;
  }
  // Runs on failure too, because params may already hold the shared secret.
  wipeSSH(&params, sizeof(params));
  if (statusError(status)) return status;

  // H = hash(V_C || V_S || I_C || I_S || K_S || [request || p || g] || e || f || K); the first
  // five are in the hash already.
  const int32_t hashContext = handshakeInfo->exchangeHashContext;
  if (handshakeInfo->isFixedGroup == 0) status = hashGroupExchange(handshakeInfo);
  if (statusOK(status)) {
    // The stored values still carry their length words, so they go in as they are; hashAsString
    // would add a second length.
    status = hashBytes(hashContext, handshakeInfo->clientKeyexValue,
                      handshakeInfo->clientKeyexValueLength);
  }
  if (statusOK(status)) {
    status = hashBytes(hashContext, handshakeInfo->serverKeyexValue,
                      handshakeInfo->serverKeyexValueLength);
  }
  if (statusOK(status)) {
    // K comes from the context as plain magnitude bytes, so it needs the mpint encoding that e and
    // f already have.
    status = hashAsMPI(hashContext, handshakeInfo->sharedSecret, handshakeInfo->sharedSecretLength);
  }
  if (statusOK(status)) status = hashBytes(hashContext, "", 0);
  MessageData msgData;
  setMessageData(&msgData, handshakeInfo->exchangeHash, SSH_MAX_HASHSIZE);
  if (statusOK(status)) {
    status = krnlSendMessage(hashContext, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                             QUIL_ATTR_CTX_HASHVALUE);
  }
  if (statusError(status)) return status;
  handshakeInfo->exchangeHashLength = msgData.length;

  // The host key signs the hash of H with its own hash algorithm.
  if (handshakeInfo->hostKeyHashAlgo != handshakeInfo->exchangeHashAlgo) {
    // Swapping, not overwriting, keeps both handles in handshakeInfo.
    const int32_t context = handshakeInfo->exchangeHashContext;
    handshakeInfo->exchangeHashContext = handshakeInfo->altExchangeHashContext;
    handshakeInfo->altExchangeHashContext = context;
  }
  const int32_t signContext = handshakeInfo->exchangeHashContext;
  // The host key's hash differs from the exchange hash, but no second context was set up for it.
  if (signContext == -1) return QUIL_ERROR_NOTAVAIL;
  // Dropping the old hash value lets the context start a new hash. An alternate context with no
  // value yet answers QUIL_ERROR_NOTFOUND, which is fine here.
  status = krnlSendMessage(signContext, internalMessage(MSG_DELETE_ATTRIBUTE), nullptr,
                           QUIL_ATTR_CTX_HASHVALUE);
  if (status == QUIL_ERROR_NOTFOUND) status = QUIL_OK;
  if (statusOK(status)) {
    status = hashBytes(signContext, handshakeInfo->exchangeHash, handshakeInfo->exchangeHashLength);
  }
  if (statusOK(status)) status = hashBytes(signContext, "", 0);
  return status;
}

}  // namespace qv
