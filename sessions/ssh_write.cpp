// SSH binary packets built in place in the send buffer: placeholder header, payload, padding,
// then for protected packets the MAC over the plaintext and encryption of the packet.
#include <cstring>

#include "core/services/services.h"
#include "sessions/ssh.h"

namespace qv {
namespace {

// Builds SSH packets in the session's send buffer and hands them to the network stream. A packet
// is opened with an empty header and its type, the caller appends the payload, and a wrap function
// adds padding and fills in the header, for protected packets also the MAC and encryption.
// continuePacketStreamSSH starts a further packet behind a wrapped one, so several can leave in
// one send. Both wraps advance the write sequence number that goes into the MAC, so packets have
// to be sent in the order in which they were wrapped.
constexpr int32_t PACKET_HEADER_SIZE = 5;  // 32-bit length, padding length
constexpr uint8_t kPlaceholder[PACKET_HEADER_SIZE + 1] = {0, 0, 0, 0, 0, 0};
constexpr int32_t QUANTISE_UNIT = 128;
constexpr int32_t QUANTISE_MAX = 6400;

[[nodiscard]] int32_t writePlaceholder(Stream* stream, int32_t packetType) noexcept {
  if (packetType < 1 || packetType > 100) return QUIL_ERROR_INTERNAL;
  int32_t status = swrite(stream, kPlaceholder, PACKET_HEADER_SIZE);
  if (statusOK(status)) status = sputc(stream, packetType);
  return status;
}

// The packet's bytes from its start, and the size the header and payload take.
[[nodiscard]] int32_t packetExtent(Stream* stream, int32_t offset, int32_t* size) noexcept {
  *size = stell(stream) - offset;
  if (offset < 0 || *size < PACKET_HEADER_SIZE + 1 || *size > MAX_BUFFER_SIZE) {
    return QUIL_ERROR_INTERNAL;
  }
  return QUIL_OK;
}

void nextWriteSeqNo(SessionInfo* sessionInfo) noexcept {
  SSHSessionInfo* info = sshInfo(sessionInfo);
  // Wraps from 2^30 - 1 to 0, which keeps the number in the range sanityCheckSessionSSH accepts.
  info->writeSeqNo = (info->writeSeqNo + 1) & ((1 << 30) - 1);
}

}  // namespace

int32_t openPacketStreamSSH(Stream* stream, const SessionInfo* sessionInfo,
                            int32_t packetType) noexcept {
  if (sessionInfo->sendBuffer == nullptr || sessionInfo->sendBufSize < 1024) {
    return QUIL_ERROR_INTERNAL;
  }
  sMemOpen(stream, sessionInfo->sendBuffer, sessionInfo->sendBufSize - 512);
  return writePlaceholder(stream, packetType);
}

// bufferSize has to cover the type byte, payload, padding and any MAC, but not the 5 header bytes,
// which are added here. As in openPacketStreamSSH, the last 512 bytes of the send buffer stay
// outside the stream: a sendBufSize of 2048 allows a bufferSize of up to 1531.
int32_t openPacketStreamSSHEx(Stream* stream, const SessionInfo* sessionInfo, int32_t bufferSize,
                              int32_t packetType) noexcept {
  if (sessionInfo->sendBuffer == nullptr || bufferSize < 1 || bufferSize > MAX_BUFFER_SIZE ||
      bufferSize + PACKET_HEADER_SIZE >= sessionInfo->sendBufSize - 511) {
    return QUIL_ERROR_INTERNAL;
  }
  sMemOpen(stream, sessionInfo->sendBuffer, bufferSize + PACKET_HEADER_SIZE);
  return writePlaceholder(stream, packetType);
}

// Call this only after the packet before it has been wrapped, and pass the offset it returns to
// the wrap function of the new one.
int32_t continuePacketStreamSSH(Stream* stream, int32_t packetType, int32_t* packetOffset) noexcept {
  const int32_t offset = stell(stream);
  *packetOffset = 0;
  if (offset != 0 && (offset < 7 || offset > MAX_BUFFER_SIZE)) return QUIL_ERROR_INTERNAL;
  const int32_t status = writePlaceholder(stream, packetType);
  if (statusError(status)) return status;
  *packetOffset = offset;
  return QUIL_OK;
}

int32_t streamBookmarkComplete(Stream* stream, void** dataPtrPtr, int32_t* length,
                               int32_t bookmark) noexcept {
  *dataPtrPtr = nullptr;
  *length = 0;
  const int32_t dataLength = stell(stream) - bookmark;
  if (bookmark < 0 || dataLength < 1) return QUIL_ERROR_INTERNAL;
  const int32_t status = sMemGetDataBlockAbs(stream, bookmark, dataPtrPtr, dataLength);
  if (statusOK(status)) *length = dataLength;
  return status;
}

int32_t wrapPlaintextPacketSSH2(SessionInfo* sessionInfo, Stream* stream, int32_t offset) noexcept {
  int32_t size = 0;
  int32_t status = packetExtent(stream, offset, &size);
  if (statusError(status)) return status;
  // The minimum padding is added before rounding up, so rounding cannot leave less than that. A
  // size of 6 padded to 16 gives a padLength of 10 and a length field of 12, as that field leaves
  // out its own 4 bytes.
  const int32_t paddedSize = getPaddedSize(size + SSH2_MIN_PADLENGTH_SIZE);
  const int32_t padLength = paddedSize - size;
  if (statusError(paddedSize) || padLength < 4 || padLength > 127) return QUIL_ERROR_INTERNAL;
  if (sMemDataLeft(stream) < padLength) return QUIL_ERROR_OVERFLOW;
  uint8_t zeroes[128] = {};
  status = swrite(stream, zeroes, padLength);
  void* packet = nullptr;
  if (statusOK(status)) status = sMemGetDataBlockAbs(stream, offset, &packet, paddedSize);
  if (statusError(status)) return status == QUIL_ERROR_INTERNAL ? status : QUIL_ERROR_OVERFLOW;
  auto* bytes = static_cast<uint8_t*>(packet);
  sshPutUint32(bytes, paddedSize - 4);
  bytes[4] = static_cast<uint8_t>(padLength);
  // Plaintext packets count too: the peer counts from the first packet and does not start again
  // when keys come into use.
  nextWriteSeqNo(sessionInfo);
  return QUIL_OK;
}

int32_t createMacSSH(int32_t macContext, int32_t seqNo, uint8_t* data, int32_t dataMaxLength,
                     int32_t dataLength) noexcept {
  if (data == nullptr || dataLength < 5 || dataLength > dataMaxLength) return QUIL_ERROR_INTERNAL;
  uint8_t seqBuffer[4];
  sshPutUint32(seqBuffer, seqNo);
  // Deleting the old value resets the context, so that this packet's MAC does not build on the
  // last one.
  int32_t status = krnlSendMessage(macContext, internalMessage(MSG_DELETE_ATTRIBUTE), nullptr,
                                   QUIL_ATTR_CTX_HASHVALUE);
  // A fresh context has no value to delete.
  if (status == QUIL_ERROR_NOTFOUND) status = QUIL_OK;
  if (statusOK(status)) {
    // The sequence number goes in first although it is not sent; a packet lost, repeated or moved
    // then fails the peer's check.
    status = krnlSendMessage(macContext, internalMessage(MSG_CTX_HASH), seqBuffer, 4);
  }
  if (statusOK(status)) {
    status = krnlSendMessage(macContext, internalMessage(MSG_CTX_HASH), data, dataLength);
  }
  // A hash call with length 0 ends the calculation and makes the value readable.
  if (statusOK(status)) status = krnlSendMessage(macContext, internalMessage(MSG_CTX_HASH), data, 0);
  if (statusError(status)) return status;
  uint8_t mac[SSH_MAX_MACSIZE];
  MessageData msgData;
  setMessageData(&msgData, mac, SSH_MAX_MACSIZE);
  status = krnlSendMessage(macContext, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                           QUIL_ATTR_CTX_HASHVALUE);
  if (statusError(status)) return status;
  // The MAC is appended directly behind the data, so dataMaxLength has to leave room for it.
  if (msgData.length < 16 || dataLength + msgData.length > dataMaxLength) return QUIL_ERROR_OVERFLOW;
  memcpy(data + dataLength, mac, static_cast<size_t>(msgData.length));
  return msgData.length;
}

int32_t wrapPacketSSH2(SessionInfo* sessionInfo, Stream* stream, int32_t offset,
                       bool useQuantisedPadding) noexcept {
  int32_t size = 0;
  int32_t status = packetExtent(stream, offset, &size);
  if (statusError(status)) return status;
  const int32_t macSize = sessionInfo->macSize;
  if (macSize < 16 || macSize > SSH_MAX_MACSIZE || sessionInfo->cipherBlockSize < 8) {
    return QUIL_ERROR_INTERNAL;
  }
  int32_t paddedSize = 0;
  if (useQuantisedPadding) {
    // Rounds up to a multiple of 128, which hides the payload's exact size. With a minimum padding
    // of 4, a size of 100 gives 128 and 28 bytes of padding, while 125 gives 256 and 131 bytes.
    paddedSize = (size + SSH2_MIN_PADLENGTH_SIZE + QUANTISE_UNIT - 1) / QUANTISE_UNIT * QUANTISE_UNIT;
    if (paddedSize > QUANTISE_MAX) return QUIL_ERROR_INTERNAL;
  } else {
    paddedSize = getPaddedSize(size + SSH2_MIN_PADLENGTH_SIZE);
    if (statusError(paddedSize)) return paddedSize;
  }
  const int32_t padLength = paddedSize - size;
  // The header has one byte for the padding length, hence 255, and the protocol asks for at least
  // 4.
  if (padLength < 4 || padLength > 255) return QUIL_ERROR_INTERNAL;
  // Room for padding and MAC is checked together before either is written, so a packet that does
  // not fit is refused unchanged.
  if (sMemDataLeft(stream) < padLength + macSize) return QUIL_ERROR_OVERFLOW;

  uint8_t padding[256];
  MessageData msgData;
  setMessageData(&msgData, padding, padLength);
  status = krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_GET_ATTRIBUTE_STRING),
                           &msgData, QUIL_IATTR_RANDOM_NONCE);
  if (statusOK(status)) status = swrite(stream, padding, padLength);
  void* packet = nullptr;
  if (statusOK(status)) status = sMemGetDataBlockAbs(stream, offset, &packet, paddedSize + macSize);
  if (statusError(status)) return status;
  auto* bytes = static_cast<uint8_t*>(packet);
  sshPutUint32(bytes, paddedSize - 4);
  bytes[4] = static_cast<uint8_t>(padLength);
  // The header must be final and the packet still plaintext at this point, because the MAC covers
  // both and the encryption below works in place.
  const int32_t macLength = createMacSSH(sessionInfo->writeMacContext,
                                         sshInfo(sessionInfo)->writeSeqNo, bytes,
                                         paddedSize + macSize, paddedSize);
  if (statusError(macLength)) return macLength;
  if (macLength != macSize) return QUIL_ERROR_INTERNAL;
  // The MAC is already in place behind the packet; this moves the position over it.
  status = sseek(stream, offset + paddedSize + macSize);
  if (statusOK(status)) {
    // Only paddedSize bytes are encrypted; the MAC behind them goes out as it is.
    status = krnlSendMessage(sessionInfo->writeCipherContext, internalMessage(MSG_CTX_ENCRYPT),
                             bytes, paddedSize);
  }
  if (statusError(status)) return status;
  nextWriteSeqNo(sessionInfo);
  return QUIL_OK;
}

int32_t sendPacketSSH2(SessionInfo* sessionInfo, Stream* stream) noexcept {
  void* data = nullptr;
  int32_t length = 0;
  int32_t status = streamBookmarkComplete(stream, &data, &length, 0);
  if (statusError(status)) return status;
  // The block starts at position 0, so all packets wrapped into the stream go out in a single
  // write.
  status = swrite(&sessionInfo->stream, data, length);
  if (statusError(status)) {
    if (!hasSessionFlag(sessionInfo, SESSION_FLAG_NOREPORTERROR)) {
      sNetGetErrorInfo(&sessionInfo->stream, &sessionInfo->errorInfo);
    }
    return status;
  }
  return QUIL_OK;
}

int32_t wrapSendPacketSSH2(SessionInfo* sessionInfo, Stream* stream) noexcept {
  const int32_t status = wrapPacketSSH2(sessionInfo, stream, 0, false);
  if (statusError(status)) return status;
  return sendPacketSSH2(sessionInfo, stream);
}

// User data is already in place behind the 14 bytes of headroom: only the header goes in front.
int32_t preparePacketFunctionSSH(SessionInfo* sessionInfo) noexcept {
  if (hasSessionFlag(sessionInfo, SESSION_FLAG_SENDCLOSED) ||
      sessionInfo->sendBufPos <= SSH_SEND_STARTOFS || sessionInfo->sendBufPos > sessionInfo->sendBufSize) {
    return QUIL_ERROR_INTERNAL;
  }
  // Only user data counts against the window, not the headroom: a sendBufPos of 114 reserves 100
  // bytes.
  int32_t status = reserveSendWindowSSH(sessionInfo, sessionInfo->sendBufPos - SSH_SEND_STARTOFS);
  if (statusError(status)) return status;
  const int32_t channelNo = getCurrentChannelNo(sessionInfo);
  if (channelNo < 0) return QUIL_ERROR_NOTINITED;
  uint8_t* buffer = sessionInfo->sendBuffer;
  uint8_t saved[2];  // opening the stream clears its first 16 bytes
  // With 14 bytes of headroom, the first two bytes of user data fall in the cleared area and are
  // put back once the stream is open.
  memcpy(saved, buffer + SSH_SEND_STARTOFS, 2);
  Stream stream;
  sMemOpen(&stream, buffer, sessionInfo->sendBufSize);
  memcpy(buffer + SSH_SEND_STARTOFS, saved, 2);
  // The 5 header bytes, the type and two 32-bit words fill the 14 bytes of headroom exactly, so
  // they end where the user data starts; the seek then moves behind that data for the padding.
  status = writePlaceholder(&stream, SSH_MSG_CHANNEL_DATA);
  if (statusOK(status)) status = writeUint32(&stream, channelNo);
  if (statusOK(status)) status = writeUint32(&stream, sessionInfo->sendBufPos - SSH_SEND_STARTOFS);
  if (statusOK(status)) status = sseek(&stream, sessionInfo->sendBufPos);
  if (statusOK(status)) status = wrapPacketSSH2(sessionInfo, &stream, 0, false);
  // A waiting channel response is appended to the same stream, and the length returned takes it
  // in.
  if (statusOK(status) && sshInfo(sessionInfo)->responseType > 0) {
    status = appendChannelResponseSSH(sessionInfo, &stream);
  }
  const int32_t length = stell(&stream);
  (void)sMemDisconnect(&stream);
  return statusError(status) ? status : length;
}

// Before keys are in use the peer gets a plaintext goodbye; afterwards the channels close.
void shutdownFunctionSSH(SessionInfo* sessionInfo) noexcept {
  // Once writing is protected, the peer would misread a plaintext packet.
  if (hasSessionFlag(sessionInfo, SESSION_FLAG_SECUREWRITE)) {
    (void)closeChannelsSSH(sessionInfo);
    return;
  }
  static constexpr char kDescription[] = "Handshake failed";
  Stream stream;
  int32_t status = openPacketStreamSSH(&stream, sessionInfo, SSH_MSG_DISCONNECT);
  if (statusOK(status)) status = writeUint32(&stream, 2);
  if (statusOK(status)) status = writeString32(&stream, kDescription, 16);
  if (statusOK(status)) status = writeUint32(&stream, 0);
  if (statusOK(status)) status = wrapPlaintextPacketSSH2(sessionInfo, &stream, 0);
  const int32_t length = stell(&stream);
  (void)sMemDisconnect(&stream);
  // If the goodbye can't be built, the close notification still goes ahead with nothing to send.
  if (statusError(status) || length <= 0) {
    (void)sendCloseNotification(sessionInfo, nullptr, 0);
    return;
  }
  (void)sendCloseNotification(sessionInfo, sessionInfo->sendBuffer, length);
}

// Client and server sessions share these slots; the role decides only which startup function
// setAccessMethodSSH stores.
void initSSH2processing(SessionInfo* sessionInfo) noexcept {
  sessionInfo->readHeaderFunction = makeCheckedWord(&readHeaderFunctionSSH);
  sessionInfo->processBodyFunction = makeCheckedWord(&processBodyFunctionSSH);
  sessionInfo->preparePacketFunction = makeCheckedWord(&preparePacketFunctionSSH);
  sessionInfo->shutdownFunction = makeCheckedWord(&shutdownFunctionSSH);
}

}  // namespace qv
