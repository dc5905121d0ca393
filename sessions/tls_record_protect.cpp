// Protecting a TLS record in place in the send buffer and unprotecting a received one, in either
// MAC order. Under MAC-then-encrypt a bad padding and a bad MAC give one status and text, and the
// MAC is computed either way, so that neither the answer nor the work tells them apart.
#include "sessions/tls_record_crypt.h"

#include "core/kernel/kernel.h"

namespace qv {
namespace {

[[nodiscard]] int32_t badBlockLength(SessionInfo* sessionInfo, int32_t length,
                                     int32_t packetType) noexcept {
  retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo,
         "Invalid encrypted packet length %d relative to cipher block size %d for %s (%d) packet",
         length, sessionInfo->cipherBlockSize, getSSLPacketName(packetType), packetType);
}

inline constexpr int32_t TLS_MAX_PADDING_BYTES = 256;  // the padding and its length byte

[[nodiscard]] constexpr uint32_t maskLessOrEqual(uint32_t a, uint32_t b) noexcept {
  return 0U - (((b - a) >> 31) ^ 1U);
}

[[nodiscard]] int32_t unwrapMacThenEncrypt(SessionInfo* sessionInfo, uint8_t* data,
                                           int32_t length, int32_t* payloadLength,
                                           int32_t packetType) noexcept {
  int32_t status = krnlSendMessage(sessionInfo->readCipherContext,
                                   internalMessage(MSG_CTX_DECRYPT), data, length);
  if (statusError(status)) {
    retExt(status, &sessionInfo->errorInfo, "Packet decryption failed");
  }
  uint32_t good = 0;
  int32_t macPayload = 0;
  status = checkMacThenEncryptRecord(sessionInfo, data, length, packetType, &macPayload, &good);
  if (statusError(status) && status != QUIL_ERROR_SIGNATURE) return status;
  // The verdict, made public here: a bad padding and a bad MAC are one fault.
  if (statusError(status) || good == 0) {
    retExt(QUIL_ERROR_SIGNATURE, &sessionInfo->errorInfo,
           "Bad message MAC for packet type %d, length %d", packetType, length);
  }
  *payloadLength = macPayload;
  return QUIL_OK;
}

}  // namespace

int32_t checkMacThenEncryptRecord(SessionInfo* sessionInfo, const uint8_t* data, int32_t length,
                                  int32_t packetType, int32_t* payloadLength,
                                  uint32_t* goodMask) noexcept {
  if (data == nullptr || payloadLength == nullptr || goodMask == nullptr || length < 1) {
    return QUIL_ERROR_INTERNAL;
  }
  *goodMask = 0;
  *payloadLength = 0;
  // The payload length, secret until the MAC holds: between these public bounds.
  const int32_t macSize = sessionInfo->macSize;
  const bool blockCipher = sessionInfo->cipherBlockSize > 1;
  const int32_t maxPayload = length - macSize - (blockCipher ? 1 : 0);
  if (maxPayload < 0) return QUIL_ERROR_SIGNATURE;
  const int32_t lowest = length - macSize - TLS_MAX_PADDING_BYTES;
  const int32_t minPayload = !blockCipher ? maxPayload : lowest > 0 ? lowest : 0;
  uint32_t good = ~0U;
  int32_t remaining = length, padValue = 0;
  if (blockCipher) good = checkPaddingConstTime(data, length, &remaining, &padValue);
  // The payload must hold its MAC and fit a record; a bad record's MAC runs over the longest
  // payload it could have had.
  const uint32_t rem = static_cast<uint32_t>(remaining), mac = static_cast<uint32_t>(macSize);
  good &= maskLessOrEqual(mac, rem) & maskLessOrEqual(rem - mac, TLS_MAX_PACKET);
  const int32_t macPayload =
      static_cast<int32_t>(((rem - mac) & good) | (static_cast<uint32_t>(maxPayload) & ~good));
  uint32_t macGood = 0;
  const int32_t status = checkMacTLSConstTime(sessionInfo, data, length, minPayload, maxPayload,
                                              macPayload, packetType, &macGood);
  if (statusError(status)) return status;
  *goodMask = good & macGood;
  *payloadLength = macPayload;
  return QUIL_OK;
}

int32_t wrapPacketSSL(SessionInfo* sessionInfo, Stream* stream, int32_t offset) noexcept {
  const SSLSessionInfo* sslInfo = sslSessionInfo(sessionInfo);
  if (sslInfo == nullptr || stream == nullptr || offset < 0 ||
      !hasSessionFlag(sessionInfo, SESSION_FLAG_SECUREWRITE)) {
    return QUIL_ERROR_INTERNAL;
  }
  const int32_t ivSize = sslInfo->ivSize;
  const int32_t position = stell(stream);
  const int32_t payloadLength = position - (offset + TLS_HEADER_SIZE + ivSize);
  const int32_t room = sMemDataLeft(stream);
  if (payloadLength < 0 || payloadLength > TLS_MAX_PACKET || room < 0) return QUIL_ERROR_INTERNAL;
  void* block = nullptr;
  int32_t status = sMemGetDataBlockAbs(stream, offset, &block, position - offset + room);
  if (statusError(status)) return status;
  uint8_t* record = static_cast<uint8_t*>(block);
  const int32_t packetType = record[0];
  if (packetType < TLS_MSG_CHANGE_CIPHER_SPEC || packetType > TLS_MSG_APPLICATION_DATA) {
    return QUIL_ERROR_INTERNAL;
  }
  uint8_t* body = record + TLS_HEADER_SIZE;  // the explicit IV, then the payload
  const int32_t bodyRoom = position - offset - TLS_HEADER_SIZE + room;
  int32_t length = 0;
  if (hasTlsFlag(sessionInfo, TLS_PFLAG_ENCTHENMAC)) {
    int32_t encLength = 0;
    status = encryptData(sessionInfo, body, bodyRoom, &encLength, ivSize + payloadLength);
    if (statusOK(status)) {
      status = createMacTLS(sessionInfo, body, bodyRoom, &length, encLength, packetType);
    }
  } else {
    int32_t macLength = 0;
    status = createMacTLS(sessionInfo, body + ivSize, bodyRoom - ivSize, &macLength,
                          payloadLength, packetType);
    if (statusOK(status)) {
      // The random explicit IV goes out as the first CBC block: the peer takes it as the IV of
      // the rest.
      status = encryptData(sessionInfo, body, bodyRoom, &length, ivSize + macLength);
    }
  }
  if (statusError(status)) return status;
  record[3] = static_cast<uint8_t>(length >> 8);
  record[4] = static_cast<uint8_t>(length);
  return sseek(stream, offset + TLS_HEADER_SIZE + length);
}

int32_t unwrapPacketSSL(SessionInfo* sessionInfo, void* data, int32_t dataLength,
                        int32_t* dataOutLength, int32_t packetType) noexcept {
  if (!sanityCheckSessionSSL(sessionInfo) || data == nullptr || dataOutLength == nullptr ||
      dataLength < 0 || dataLength > MAX_BUFFER_SIZE) {
    return QUIL_ERROR_INTERNAL;
  }
  *dataOutLength = 0;
  const int32_t macSize = sessionInfo->macSize;
  const int32_t blockSize = sessionInfo->cipherBlockSize;
  if (dataLength < macSize || dataLength > macSize + TLS_MAX_PROTECTED_PACKET) {
    retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo,
           "Invalid packet length %d for %s (%d) packet", dataLength, getSSLPacketName(packetType),
           packetType);
  }
  if (hasTlsFlag(sessionInfo, TLS_PFLAG_AEAD)) return QUIL_ERROR_NOTAVAIL;
  auto* bytes = static_cast<uint8_t*>(data);
  if (!hasTlsFlag(sessionInfo, TLS_PFLAG_ENCTHENMAC)) {
    if (blockSize > 1 && (dataLength < blockSize || dataLength % blockSize != 0)) {
      return badBlockLength(sessionInfo, dataLength, packetType);
    }
    return unwrapMacThenEncrypt(sessionInfo, bytes, dataLength, dataOutLength, packetType);
  }
  // Nothing of the content is touched before its MAC passes.
  const int32_t encLength = dataLength - macSize;
  if (blockSize > 1 && (encLength < blockSize || encLength % blockSize != 0)) {
    return badBlockLength(sessionInfo, dataLength, packetType);
  }
  int32_t status = checkMacTLS(sessionInfo, bytes, dataLength, encLength, packetType, false);
  if (statusError(status)) return status;
  if (encLength == 0) return QUIL_OK;
  return decryptData(sessionInfo, bytes, encLength, dataOutLength);
}

}  // namespace qv
