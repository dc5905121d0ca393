// Data-phase packets through the session read path, and the MAC checks both readers share.
// Channel selection, window accounting and control messages see a packet only after its MAC
// verifies; a decrypted length that fails its checks is read to a fixed bound and then refused as
// a MAC failure.
#include <cstring>

#include "core/services/services.h"
#include "sessions/ssh.h"

namespace qv {
namespace {

// Reads data-phase packets in two steps and checks MACs for this path and for the handshake
// reader. readHeaderFunctionSSH decrypts the first block, starts the MAC over it and moves the
// bytes after the packet's header fields into the receive buffer; once the rest has arrived,
// processBodyFunctionSSH decrypts it, finishes the MAC and delivers channel data or passes a
// control message on. Between the two calls the packet lives in the session: pending length, bytes
// already in place, the bad-length mark and the running hash in the MAC context. The calls must
// therefore alternate, and nothing else may use that MAC context in between.
constexpr int32_t FIRST_BLOCK_REST = SSH2_HEADER_SIZE - 4;
constexpr int32_t DATA_HEADER_BYTES = 10;   // padding length, type, channel, data length
constexpr int32_t OTHER_HEADER_BYTES = 2;   // padding length, type
// With less free space than this, the header reader returns 0 without touching the stream, so the
// caller has to consume data first.
constexpr int32_t MIN_FREE_FOR_HEADER = 128;

[[nodiscard]] int32_t macStart(int32_t macContext, int32_t seqNo, int32_t packetLength) noexcept {
  uint8_t prefix[8];
  sshPutUint32(prefix, seqNo);
  sshPutUint32(prefix + 4, packetLength);
  // Deleting the old hash value resets the context for a new packet. A context that has not hashed
  // anything yet has no value to delete, so NOTFOUND counts as success.
  int32_t status = krnlSendMessage(macContext, internalMessage(MSG_DELETE_ATTRIBUTE), nullptr,
                                   QUIL_ATTR_CTX_HASHVALUE);
  if (status == QUIL_ERROR_NOTFOUND) status = QUIL_OK;
  // SSH computes the MAC over the sequence number followed by the packet, whose first field is its
  // length. Both readers strip that field from the data, so it is fed in here.
  if (statusOK(status)) status = krnlSendMessage(macContext, internalMessage(MSG_CTX_HASH), prefix, 8);
  return status;
}

[[nodiscard]] int32_t macFinish(int32_t macContext, const uint8_t* data, int32_t dataLength,
                                int32_t macSize) noexcept {
  auto* bytes = const_cast<uint8_t*>(data);
  int32_t status = QUIL_OK;
  // Nothing may be left to hash when the whole packet fitted in the first block. The guard matters
  // because a call with length 0 is what completes the hash.
  if (dataLength > 0) {
    status = krnlSendMessage(macContext, internalMessage(MSG_CTX_HASH), bytes, dataLength);
  }
  if (statusOK(status)) status = krnlSendMessage(macContext, internalMessage(MSG_CTX_HASH), bytes, 0);
  if (statusError(status)) return status;
  MessageData msgData;
  // The received MAC must directly follow the hashed data in memory; both callers check or arrange
  // that it fits there.
  setMessageData(&msgData, bytes + dataLength, macSize);
  status = krnlSendMessage(macContext, internalMessage(MSG_COMPARE), &msgData, MSG_COMPARE_HASH);
  return statusOK(status) ? QUIL_OK : QUIL_ERROR_SIGNATURE;
}

[[nodiscard]] int32_t dataMacFailure(SessionInfo* sessionInfo, int32_t* readState,
                                     int32_t length) noexcept {
  *readState = READSTATE_FATALCRYPTO;
  // The mark is cleared so that it cannot condemn a later packet. A failed decryption, a wrong MAC
  // and a bad length all end here with the same code and message.
  sshInfo(sessionInfo)->badLengthPending = 0;
  retExt(QUIL_ERROR_SIGNATURE, &sessionInfo->errorInfo, "Bad message MAC for %s (%d) packet, length %d",
         getSSHPacketName(SSH_MSG_CHANNEL_DATA), SSH_MSG_CHANNEL_DATA, length);
}

// Padding, type and the CHANNEL_DATA length: checked once the packet is authentic (or at once
// for plaintext, where there is nothing to leak).
[[nodiscard]] int32_t checkDataHeader(SessionInfo* sessionInfo, int32_t packetLength) noexcept {
  const SSHSessionInfo* info = sshInfo(sessionInfo);
  // Two bytes of the packet are the padding length and the type, so padding can fill at most the
  // rest. This keeps the payload length of a control message from going negative.
  if (info->padLength < SSH2_MIN_PADLENGTH_SIZE || info->padLength > packetLength - 2) {
    retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo,
           "Invalid packet padding length %d, should be %d...255", info->padLength,
           SSH2_MIN_PADLENGTH_SIZE);
  }
  if (!packetTypeInClass(info->packetType, SSH_PACKETCLASS_DATA)) {
    retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo, "Invalid packet %s (%d), expected %s (%d)",
           getSSHPacketName(info->packetType), info->packetType,
           getSSHPacketName(SSH_MSG_CHANNEL_DATA), SSH_MSG_CHANNEL_DATA);
  }
  if (info->packetType == SSH_MSG_CHANNEL_DATA) {
    // The length inside the message must agree with the packet around it: a packet of 28 bytes
    // with 6 bytes of padding leaves 28 - 6 - 10 = 12 bytes of data.
    const int32_t expected = packetLength - info->padLength - DATA_HEADER_BYTES;
    if (info->channelDataLength != expected) {
      retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo,
             "Invalid data packet payload length %d for SSH_MSG_CHANNEL_DATA (94), should be %d",
             info->channelDataLength, expected);
    }
  }
  return QUIL_OK;
}

}  // namespace

int32_t checkMacSSH(int32_t macContext, int32_t seqNo, const uint8_t* data, int32_t dataMaxLength,
                    int32_t dataLength, int32_t macSize) noexcept {
  // A MAC size under 16 is refused, which includes a size of 0 from a session without a MAC. The
  // last test makes sure the MAC behind the data lies within the buffer.
  if (data == nullptr || macSize < 16 || macSize > SSH_MAX_MACSIZE || dataLength < 1 ||
      dataLength + macSize > dataMaxLength) {
    return QUIL_ERROR_INTERNAL;
  }
  const int32_t status = macStart(macContext, seqNo, dataLength);
  if (statusError(status)) return status;
  return macFinish(macContext, data, dataLength, macSize);
}

int32_t checkMacSSHIncremental(int32_t macContext, int32_t seqNo, const uint8_t* data,
                               int32_t dataMaxLength, int32_t dataLength, int32_t packetDataLength,
                               int32_t phase, int32_t macSize) noexcept {
  // Only phase 2 reads a MAC behind the data, so only then does its size count towards the limit.
  // An empty piece is allowed in both phases.
  if (data == nullptr || macSize < 16 || macSize > SSH_MAX_MACSIZE || dataLength < 0 ||
      dataLength + (phase == 2 ? macSize : 0) > dataMaxLength) {
    return QUIL_ERROR_INTERNAL;
  }
  // Phase 1 needs the length of the whole packet, not of this piece, since that is what the MAC
  // covers. Phase 2 ignores the sequence number and packet length, and its caller passes zeros.
  if (phase == 1) {
    int32_t status = macStart(macContext, seqNo, packetDataLength);
    if (statusOK(status) && dataLength > 0) {
      status = krnlSendMessage(macContext, internalMessage(MSG_CTX_HASH), const_cast<uint8_t*>(data),
                               dataLength);
    }
    return status;
  }
  if (phase != 2) return QUIL_ERROR_INTERNAL;
  return macFinish(macContext, data, dataLength, macSize);
}

int32_t readHeaderFunctionSSH(SessionInfo* sessionInfo, int32_t* readState) noexcept {
  *readState = READSTATE_NONE;
  // A new packet may start only when earlier data is consumed, because its bytes go to
  // receiveBufEnd while the body function looks for them at receiveBufPos.
  if (!sanityCheckSessionSSH(sessionInfo) || sessionInfo->receiveBufPos != sessionInfo->receiveBufEnd) {
    return QUIL_ERROR_INTERNAL;
  }
  SSHSessionInfo* info = sshInfo(sessionInfo);
  const int32_t bufferFree = sessionInfo->receiveBufSize - sessionInfo->receiveBufPos;
  if (bufferFree < MIN_FREE_FOR_HEADER) return 0;
  uint8_t* header = info->headerBuffer;
  int32_t status = readFixedHeader(sessionInfo, header, SSH2_HEADER_SIZE);
  if (status == QUIL_STATUS_SPECIAL) return 0;
  // A timeout leaves the session usable; other read errors are fatal.
  if (statusError(status)) {
    *readState = status == QUIL_ERROR_TIMEOUT ? READSTATE_NONE : READSTATE_FATAL;
    return status;
  }
  const bool secure = hasSessionFlag(sessionInfo, SESSION_FLAG_SECUREREAD);
  const int32_t macSize = sessionInfo->macSize;
  *readState = READSTATE_FATALCRYPTO;
  if (!secure || macSize < 16) return QUIL_ERROR_INTERNAL;  // the data phase runs under keys
  status = krnlSendMessage(sessionInfo->readCipherContext, internalMessage(MSG_CTX_DECRYPT), header,
                           SSH2_HEADER_SIZE);
  if (statusError(status)) return status;
  int32_t length = sshGetUint32(header);
  info->badLengthPending = 0;
  if (length <= 5 || length + macSize >= bufferFree ||
      (length + 4) % sessionInfo->cipherBlockSize != 0) {
    // The bad length is only marked here. Its replacement is used for the MAC and the pending
    // length alike, so the body step runs its normal course before it refuses the packet.
    info->badLengthPending = TRUE_WORD;
    length = sshBogusLength(sessionInfo, bufferFree);
  }
  info->padLength = header[4];
  info->packetType = header[5];
  // These twelve bytes must be hashed now: the header is wiped below, and its leading fields do
  // not reach the receive buffer, so the body step could not add them later.
  status = checkMacSSHIncremental(sessionInfo->readMacContext, info->readSeqNo, header + 4,
                                  FIRST_BLOCK_REST, FIRST_BLOCK_REST, length, 1, macSize);
  if (statusError(status)) return status;

  // The packet's bytes go to receiveBufEnd: for CHANNEL_DATA the two data bytes of the block,
  // else the ten bytes after padding length and type. Nothing from the header is acted on yet.
  uint8_t* target = sessionInfo->receiveBuffer + sessionInfo->receiveBufEnd;
  int32_t inPlace = 0;
  // A packet marked bad is laid out as a control message whatever its type. processBodyFunctionSSH
  // repeats this exact condition to work out the header size, so the two must change together.
  if (info->packetType == SSH_MSG_CHANNEL_DATA && info->badLengthPending == 0) {
    info->channelNo = sshGetUint32(header + 6);
    info->channelDataLength = sshGetUint32(header + 10);
    memcpy(target, header + 14, 2);
    inPlace = SSH2_HEADER_SIZE - 4 - DATA_HEADER_BYTES;
    // Counts what belongs in the receive buffer, including the bytes placed now. A length of 28
    // with a 20-byte MAC gives 20 + 28 - 10 = 38, of which 2 are in place and 36 are still to be
    // read.
    sessionInfo->pendingPacketLength = macSize + length - DATA_HEADER_BYTES;
  } else {
    memcpy(target, header + 6, DATA_HEADER_BYTES);
    inPlace = FIRST_BLOCK_REST - OTHER_HEADER_BYTES;
    sessionInfo->pendingPacketLength = macSize + length - OTHER_HEADER_BYTES;
  }
  wipeSSH(header, SSH2_HEADER_SIZE);
  sessionInfo->pendingPacketRemaining = sessionInfo->pendingPacketLength;
  info->partialPacketDataLength = inPlace;
  *readState = READSTATE_HEADERDATA;
  return inPlace;
}

int32_t processBodyFunctionSSH(SessionInfo* sessionInfo, int32_t* readState) noexcept {
  *readState = READSTATE_FATALCRYPTO;
  if (!sanityCheckSessionSSH(sessionInfo)) return QUIL_ERROR_INTERNAL;
  SSHSessionInfo* info = sshInfo(sessionInfo);
  const int32_t macSize = sessionInfo->macSize;
  const int32_t inPlace = info->partialPacketDataLength;
  // Continuing with 38 pending bytes and 2 in place, 36 are new; less the 20-byte MAC, 16 remain
  // to be decrypted.
  const int32_t newBytes = sessionInfo->pendingPacketLength - inPlace;
  const int32_t dataLength = newBytes - macSize;
  uint8_t* packet = sessionInfo->receiveBuffer + sessionInfo->receiveBufPos;
  if (dataLength < 0 || sessionInfo->receiveBufPos + sessionInfo->pendingPacketLength >
                            sessionInfo->receiveBufSize) {
    return QUIL_ERROR_INTERNAL;
  }
  const bool isData = info->packetType == SSH_MSG_CHANNEL_DATA && info->badLengthPending == 0;
  const int32_t headerBytes = isData ? DATA_HEADER_BYTES : OTHER_HEADER_BYTES;
  // Reverses the header step's sum to recover the length from the wire: 38 - 20 + 10 = 28.
  const int32_t packetLength = sessionInfo->pendingPacketLength - macSize + headerBytes;
  int32_t status = QUIL_OK;
  if (dataLength > 0) {
    status = krnlSendMessage(sessionInfo->readCipherContext, internalMessage(MSG_CTX_DECRYPT),
                             packet + inPlace, dataLength);
  }
  // The MAC covers the plaintext, so decryption has to come first. The first block is already part
  // of the running hash, so hashing resumes after it.
  if (statusOK(status)) {
    status = checkMacSSHIncremental(sessionInfo->readMacContext, 0, packet + inPlace,
                                    newBytes, dataLength, 0, 2, macSize);
  }
  if (statusError(status) || info->badLengthPending != 0) {
    return dataMacFailure(sessionInfo, readState, packetLength);
  }
  *readState = READSTATE_FATAL;
  // The packet counts as received once its MAC verifies, even if its header is refused next.
  info->readSeqNo = (info->readSeqNo + 1) & ((1 << 30) - 1);
  status = checkDataHeader(sessionInfo, packetLength);
  if (statusError(status)) return status;
  // The header fields are already excluded from the pending length, so only MAC and padding come
  // off: 38 - 20 - 6 = 12, matching the checked data length.
  const int32_t payloadLength = sessionInfo->pendingPacketLength - macSize - info->padLength;
  info->partialPacketDataLength = 0;
  if (isData) {
    status = selectChannelDataSSH(sessionInfo, info->channelNo, info->channelDataLength);
    if (statusError(status)) return status;
    *readState = READSTATE_NONE;
    return payloadLength;
  }
  // A control message needs at least one byte after its type. The exception is an empty ignore
  // message from a peer flagged for sending it that way.
  if (payloadLength <= 0 && !(info->packetType == SSH_MSG_IGNORE &&
                              (sshQuirks(sessionInfo) & SSH_QUIRK_EMPTYIGNORE) != 0)) {
    retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo,
           "Invalid session control message payload length %d for %s (%d), should be 0...%d",
           payloadLength, getSSHPacketName(info->packetType), info->packetType,
           sessionInfo->receiveBufSize - sessionInfo->receiveBufPos);
  }
  Stream stream;
  // Stands in for the missing payload of an empty ignore message: four zero bytes encode a string
  // of length 0, so the handler still finds a well-formed field.
  static constexpr uint8_t kEmptyString[4] = {0, 0, 0, 0};
  if (payloadLength > 0) {
    sMemConnect(&stream, packet, payloadLength);
  } else {
    sMemConnect(&stream, kEmptyString, 4);
  }
  status = processChannelControlMessage(sessionInfo, &stream);
  (void)sMemDisconnect(&stream);
  // Control messages are not data for the user, so the packet is removed from the buffer whether
  // or not handling succeeded. Moving receiveBufEnd back also restores what the next header read
  // requires.
  sessionInfo->pendingPacketLength = 0;
  sessionInfo->receiveBufEnd = sessionInfo->receiveBufPos;
  // These two results let reading go on. With another status the read state stays at the
  // READSTATE_FATAL set after the MAC check.
  if (status == QUIL_STATUS_SPECIAL || status == QUIL_ENVELOPE_RESOURCE) {
    *readState = READSTATE_NOOP;
    return status;
  }
  return status;
}

}  // namespace qv
