// The SSH session: its protocol description and slots, the record's sanity check, the private-key
// check with the server's fingerprint, and the handshake record's life.
#include <cstring>

#include "core/services/services.h"
#include "sessions/ssh.h"

namespace qv {
namespace {

// Sets up an SSH session and looks after the handshake record. setAccessMethodSSH fills the
// session's slots and its SSH record, and sanityCheckSessionSSH then guards the entry to startup
// and to attribute checks. A server's private key has its fingerprint stored while the attribute
// is being checked. The handshake record goes from initHandshakeInfo to destroyHandshakeInfo, with
// -1 standing for no context throughout.
constexpr ProtocolInfo kProtocolInfoSSH = {
    0,
    0,
    22,
    REQATTR_USERNAME | REQATTR_PASSWORD | REQATTR_PRIVKEY | REQATTR_PRIVKEY_SIGN |
        REQATTR_PASSWORD_OR_KEY,
    REQATTR_PRIVKEY | REQATTR_PRIVKEY_SIGN,
    2,
    2,
    2,
    0,
    0,
    16896,
    SSH_SEND_STARTOFS,
    16384};

// The blob of QUIL_IATTR_KEY_SSH: a 32-bit total length, then the blob.
constexpr int32_t KEYBLOB_BUFFER_SIZE = 2176;

// Only a private key is looked at more closely, and data then points to its handle; other types in
// range pass.
int32_t checkAttributeSSH(SessionInfo* sessionInfo, const void* data, int32_t type) noexcept {
  if (type < 1 || type > 7005 || data == nullptr || !sanityCheckSessionSSH(sessionInfo)) {
    return QUIL_ERROR_INTERNAL;
  }
  if (type != QUIL_ATTR_SESS_PRIVATEKEY) return QUIL_OK;
  const int32_t key = *static_cast<const int32_t*>(data);
  int32_t algo = 0;
  int32_t status = krnlSendMessage(key, internalMessage(MSG_GET_ATTRIBUTE), &algo,
                                   QUIL_ATTR_CTX_ALGO);
  if (statusError(status)) return status;
  if (algo == QUIL_ALGO_ECDSA || algo == QUIL_ALGO_ECDH) {
    int32_t keySize = 0;
    status = krnlSendMessage(key, internalMessage(MSG_GET_ATTRIBUTE), &keySize,
                             QUIL_ATTR_CTX_KEYSIZE);
    if (statusError(status)) return status;
    // Sizes are in bytes and match the 256, 384 and 521-bit curves; 521 bits need 66 bytes.
    if (keySize != 32 && keySize != 48 && keySize != 66) return QUIL_ARGERROR_NUM1;
  }
  if (!isServerSession(sessionInfo)) return QUIL_OK;
  return addServerFingerprintSSH(sessionInfo, key);
}

}  // namespace

// SHA-1 of the key parameters (the blob after its name): 20 bytes, the size a client can pin.
int32_t addServerFingerprintSSH(SessionInfo* sessionInfo, int32_t key) noexcept {
  uint8_t buffer[KEYBLOB_BUFFER_SIZE];
  MessageData msgData;
  setMessageData(&msgData, buffer, KEYBLOB_BUFFER_SIZE);
  int32_t status =
      krnlSendMessage(key, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData, QUIL_IATTR_KEY_SSH);
  if (statusError(status)) return status;
  Stream stream;
  sMemConnect(&stream, buffer, msgData.length);
  const int32_t blobLength = readUint32(&stream);
  int32_t nameLength = 0;
  // Either the name's length or the first read's error carried on, so one status covers both
  // reads.
  status = blobLength < 0 ? blobLength : readUint32(&stream);
  if (statusOK(status)) {
    nameLength = status;
    status = sSkip(&stream, nameLength, MAX_INTLENGTH_SHORT);
  }
  const int32_t paramsStart = stell(&stream);
  // blobLength leaves out its own 4 bytes, hence the 4 added back. For a 2048-bit RSA key with
  // blobLength 279 and the name "ssh-rsa", paramsStart is 4 + 4 + 7 = 15, and 4 + 279 - 15 = 268
  // bytes are hashed.
  const int32_t paramsLength = 4 + blobLength - paramsStart;
  (void)sMemDisconnect(&stream);
  // The lengths come from inside the blob, so they are held against the size the kernel returned
  // before the hash runs over that range.
  if (statusError(status) || blobLength < 16 || 4 + blobLength > msgData.length ||
      paramsLength < 1) {
    return QUIL_ERROR_BADDATA;
  }
  uint8_t fingerprint[20];
  hashData(fingerprint, 20, buffer + paramsStart, paramsLength);
  status = addSessionInfoS(sessionInfo, QUIL_ATTR_SESS_SERVER_FINGERPRINT, fingerprint, 20);
  wipeSSH(buffer, sizeof(buffer));
  return status;
}

// The order counts: the SSH record is read only once protocolData is known to be non-null. Its
// flag words must be exactly 0 or TRUE_WORD, and the sequence numbers must lie below 2^30, the
// bound at which nextWriteSeqNo wraps.
bool sanityCheckSessionSSH(const SessionInfo* sessionInfo) noexcept {
  if (sessionInfo == nullptr || !sanityCheckSession(sessionInfo) ||
      sessionInfo->protocolData == nullptr || !sessionInfo->protocolFlags.isValid() ||
      sessionInfo->protocolFlags.value < 0 || sessionInfo->protocolFlags.value > SSH_QUIRK_MAX) {
    return false;
  }
  const auto* info = static_cast<const SSHSessionInfo*>(sessionInfo->protocolData);
  if (info->packetType < 0 || info->packetType > 255 || info->padLength < 0 ||
      info->padLength > 255 || info->readSeqNo < 0 || info->readSeqNo >= (1 << 30) ||
      info->writeSeqNo < 0 || info->writeSeqNo >= (1 << 30) || info->nextChannelID < 1 ||
      info->responseType < 0 || info->responseType > 255 || info->responseDataLen < 0 ||
      info->responseDataLen > 16 || (info->authPending != 0 && info->authPending != TRUE_WORD) ||
      info->partialPacketDataLength < 0 ||
      info->partialPacketDataLength >= sessionInfo->receiveBufSize || info->authMethod < 0 ||
      info->authMethod > 10 || (info->badLengthPending != 0 && info->badLengthPending != TRUE_WORD)) {
    return false;
  }
  return true;
}

int32_t setAccessMethodSSH(SessionInfo* sessionInfo) noexcept {
  sessionInfo->protocolInfo.set(&kProtocolInfoSSH);
  sessionInfo->protocolFlags.set(0);
  auto* info = sshInfo(sessionInfo);
  // Has to precede the memset, which would write past the end of a smaller block.
  if (info == nullptr || sessionInfo->protocolDataSize != static_cast<int32_t>(sizeof(*info))) {
    return QUIL_ERROR_INTERNAL;
  }
  memset(info, 0, sizeof(*info));
  // A record left all zero would fail sanityCheckSessionSSH, which wants nextChannelID to be at
  // least 1.
  info->nextChannelID = 1;
  // A server sends its identification first and then joins the client's path in
  // completeStartupSSH.
  sessionInfo->transactFunction = makeCheckedWord(
      isServerSession(sessionInfo) ? &serverStartupSSH : &completeStartupSSH);
  initSSH2processing(sessionInfo);
  sessionInfo->checkAttributeFunction = makeCheckedWord(&checkAttributeSSH);
  return QUIL_OK;
}

// ---- The handshake record -----------------------------------------------------------------------

void initHandshakeInfo(SSHHandshakeInfo* handshakeInfo) noexcept {
  memset(handshakeInfo, 0, sizeof(*handshakeInfo));
  handshakeInfo->exchangeHashAlgo = QUIL_ALGO_SHA1;
  // The zero left by the memset would count as a real handle, since releaseContextSSH treats only
  // -1 as empty.
  handshakeInfo->exchangeHashContext = handshakeInfo->altExchangeHashContext = -1;
  handshakeInfo->dhContext = -1;
  handshakeInfo->hostKeyTable = algoStringPubkeyTbl;
  handshakeInfo->hostKeyTableSize = algoStringPubkeyTblSize;
  handshakeInfo->beginHandshakeFunction = CHECKED_NULL;
  handshakeInfo->exchangeKeysFunction = CHECKED_NULL;
  handshakeInfo->completeHandshakeFunction = CHECKED_NULL;
}

void destroyHandshakeInfo(SSHHandshakeInfo* handshakeInfo) noexcept {
  // The contexts are released before the wipe, which would lose their handles. The record is then
  // initialised again, so destroying it a second time releases nothing.
  releaseContextSSH(&handshakeInfo->exchangeHashContext);
  releaseContextSSH(&handshakeInfo->altExchangeHashContext);
  releaseContextSSH(&handshakeInfo->dhContext);
  wipeSSH(handshakeInfo, sizeof(*handshakeInfo));
  initHandshakeInfo(handshakeInfo);
}

// On failure *context stays -1, so the caller may pass it to releaseContextSSH either way.
int32_t createContextSSH(int32_t ownerHandle, int32_t algorithm, int32_t* context) noexcept {
  *context = -1;
  CreateObjectInfo createInfo;
  setMessageCreateObjectInfo(&createInfo, algorithm);
  createInfo.ownerHandle = ownerHandle;
  const int32_t status = krnlSendMessage(
      SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT), &createInfo, OBJTYPE_CONTEXT);
  if (statusOK(status)) *context = createInfo.objectHandle;
  return status;
}

void releaseContextSSH(int32_t* context) noexcept {
  // Gives up this holder's reference; the -1 stored afterwards makes a repeated call do nothing.
  if (*context != -1) (void)krnlSendNotifier(*context, internalMessage(MSG_DEC_REFCOUNT));
  *context = -1;
}

}  // namespace qv
