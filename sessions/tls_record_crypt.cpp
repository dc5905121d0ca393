// The cryptography of one TLS record: its MAC over the sequence number and header, CBC padding
// and encryption, decryption with a padding check whose time and memory accesses depend only on
// the public record length, and the explicit IV of a received record.
#include <cstring>

#include "core/kernel/kernel.h"
#include "sessions/tls_record_crypt.h"

namespace qv {
namespace {

// Protects and opens single TLS records with the session's MAC and cipher contexts. For writing,
// createMacTLS puts a MAC behind the payload and encryptData pads and encrypts in place. For
// reading, loadExplicitIV sets the record's IV before decryption, and the padding and MAC checks
// then find and verify the payload. The read and write sequence numbers are shared state: each MAC
// operation uses up one, so it must run once per record and in record order. AEAD sessions are
// turned away by encryptData and decryptData.
inline constexpr int32_t TLS_MAC_HEADER_SIZE = 13;  // seq_num, type, version, length
// Bounds the explicit IV and payload together, and keeps their sum within the header's 16-bit
// length field.
inline constexpr int32_t TLS_MAX_MAC_DATA = 16896;
// The padding length byte holds at most 255 and is itself a padding byte, which makes 256.
inline constexpr int32_t TLS_MAX_PADDING_SCAN = 256;

[[nodiscard]] int32_t hashBytes(int32_t context, const void* data, int32_t length) noexcept {
  return krnlSendMessage(context, internalMessage(MSG_CTX_HASH), const_cast<void*>(data), length);
}

// All ones when a < b, else 0; a and b are 0..2^30.
[[nodiscard]] constexpr uint32_t maskLessThan(uint32_t a, uint32_t b) noexcept {
  // The subtraction wraps when a is smaller, which sets the top bit: 3 and 5 give 0xFFFFFFFE, the
  // shift gives 1 and the negation all ones. 5 and 3 give 2, then 0 and 0; equal values also give
  // 0.
  return 0U - ((a - b) >> 31);
}
// All ones when a (below 2^31) is 0.
[[nodiscard]] constexpr uint32_t maskIsZero(uint32_t a) noexcept { return 0U - ((a - 1U) >> 31); }

}  // namespace

// Leaves the finished MAC in the context, where createMacTLS reads it out and checkMacTLS compares
// it. The version is the minor number, 1 to 3 for TLS 1.0 to 1.2.
int32_t macDataTLS(int32_t macContext, int32_t seqNo, int32_t version, const void* extra,
                   int32_t extraLength, const void* data, int32_t dataLength,
                   int32_t packetType) noexcept {
  if (macContext < 0 || seqNo < 0 || version < 1 || version > 3 || extraLength < 0 ||
      extraLength > 32 || (extraLength > 0 && extra == nullptr) || dataLength < 0 ||
      (dataLength > 0 && data == nullptr) || extraLength + dataLength > TLS_MAX_MAC_DATA) {
    return QUIL_ERROR_INTERNAL;
  }
  // A fresh MAC value for every record; a context that holds none yet has nothing to delete.
  (void)krnlSendMessage(macContext, internalMessage(MSG_DELETE_ATTRIBUTE), nullptr,
                        QUIL_ATTR_CTX_HASHVALUE);
  //   uint64 seq_num; ContentType type; ProtocolVersion version; uint16 length;
  const int32_t length = extraLength + dataLength;
  // The counter is 32 bits wide, so the upper half of the 64-bit sequence number stays zero.
  // Sequence number 258 ends in the bytes 1, 2, and a length of 300 becomes 1, 44.
  const uint8_t header[TLS_MAC_HEADER_SIZE] = {
      0, 0, 0, 0, static_cast<uint8_t>(seqNo >> 24), static_cast<uint8_t>(seqNo >> 16),
      static_cast<uint8_t>(seqNo >> 8), static_cast<uint8_t>(seqNo),
      static_cast<uint8_t>(packetType), 3, static_cast<uint8_t>(version),
      static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  int32_t status = hashBytes(macContext, header, TLS_MAC_HEADER_SIZE);
  // Empty parts are skipped because a zero-length hash call is what ends the MAC.
  if (statusOK(status) && extraLength > 0) status = hashBytes(macContext, extra, extraLength);
  if (statusOK(status) && dataLength > 0) status = hashBytes(macContext, data, dataLength);
  // The zero-length call completes the MAC; the header pointer is passed without any of its bytes
  // being added.
  if (statusOK(status)) status = hashBytes(macContext, header, 0);
  return status;
}

// The buffer needs macSize bytes of room behind the payload. A 100-byte payload with a 20-byte MAC
// gives a length of 120.
int32_t createMacTLS(SessionInfo* sessionInfo, void* buffer, int32_t bufferLength,
                     int32_t* length, int32_t payloadLength, int32_t packetType) noexcept {
  SSLSessionInfo* sslInfo = sslSessionInfo(sessionInfo);
  if (sslInfo == nullptr || buffer == nullptr || length == nullptr || payloadLength < 0 ||
      payloadLength > TLS_MAX_MAC_DATA ||
      bufferLength < payloadLength + sessionInfo->macSize) {
    return QUIL_ERROR_INTERNAL;
  }
  *length = 0;
  // Stopping at the limit keeps a sequence number from being used twice under one key.
  if (sslInfo->writeSeqNo >= TLS_MAX_SEQNO) return QUIL_ERROR_OVERFLOW;
  int32_t status = macDataTLS(sessionInfo->writeMacContext, sslInfo->writeSeqNo,
                              sessionInfo->version, nullptr, 0, buffer, payloadLength, packetType);
  if (statusError(status)) return status;
  // The number counts as used once the MAC has been computed, even if fetching the value fails
  // afterwards.
  sslInfo->writeSeqNo++;
  MessageData msgData;
  setMessageData(&msgData, static_cast<uint8_t*>(buffer) + payloadLength, sessionInfo->macSize);
  status = krnlSendMessage(sessionInfo->writeMacContext, internalMessage(MSG_GET_ATTRIBUTE_STRING),
                           &msgData, QUIL_ATTR_CTX_HASHVALUE);
  if (statusError(status)) return status;
  // A MAC of another size would leave the record's length wrong, so it is refused and *length
  // stays 0.
  if (msgData.length != sessionInfo->macSize) return QUIL_ERROR_INTERNAL;
  *length = payloadLength + sessionInfo->macSize;
  return QUIL_OK;
}

// Expects the received MAC directly behind payloadLength bytes of data. With silent set, a
// mismatch returns the same status but leaves no error text in the session.
int32_t checkMacTLS(SessionInfo* sessionInfo, const void* data, int32_t dataLength,
                    int32_t payloadLength, int32_t packetType, bool silent) noexcept {
  SSLSessionInfo* sslInfo = sslSessionInfo(sessionInfo);
  if (sslInfo == nullptr || data == nullptr || payloadLength < 0 ||
      payloadLength > TLS_MAX_MAC_DATA || dataLength < payloadLength + sessionInfo->macSize) {
    return QUIL_ERROR_INTERNAL;
  }
  if (sslInfo->readSeqNo >= TLS_MAX_SEQNO) return QUIL_ERROR_OVERFLOW;
  // Under encrypt-then-MAC the explicit IV is covered too.
  const bool macIV = hasTlsFlag(sessionInfo, TLS_PFLAG_ENCTHENMAC) && sslInfo->ivSize > 0;
  // The IV comes from lastReadIV, so loadExplicitIV must have run for this very record. It is
  // hashed ahead of the data and counted in the header's length.
  int32_t status = macDataTLS(sessionInfo->readMacContext, sslInfo->readSeqNo,
                              sessionInfo->version, macIV ? sslInfo->lastReadIV : nullptr,
                              macIV ? sslInfo->ivSize : 0, data, payloadLength, packetType);
  if (statusError(status)) return status;
  // Advanced before the comparison, so a record with a bad MAC uses up its number too.
  sslInfo->readSeqNo++;
  MessageData msgData;
  setMessageData(&msgData, const_cast<uint8_t*>(static_cast<const uint8_t*>(data)) + payloadLength,
                 sessionInfo->macSize);
  status = krnlSendMessage(sessionInfo->readMacContext, internalMessage(MSG_COMPARE), &msgData,
                           MSG_COMPARE_HASH);
  if (statusOK(status)) return QUIL_OK;
  if (silent) return QUIL_ERROR_SIGNATURE;
  retExt(QUIL_ERROR_SIGNATURE, &sessionInfo->errorInfo,
         "Bad message MAC for packet type %d, length %d", packetType, dataLength);
}

// A success status says only that the comparison ran; whether the MAC matched is told by matchMask
// alone. payloadLength comes from the padding and is handed on without a branch here, while
// minPayload and maxPayload give the range in which it may lie.
int32_t checkMacTLSConstTime(SessionInfo* sessionInfo, const uint8_t* data, int32_t dataLength,
                             int32_t minPayload, int32_t maxPayload, int32_t payloadLength,
                             int32_t packetType, uint32_t* matchMask) noexcept {
  SSLSessionInfo* sslInfo = sslSessionInfo(sessionInfo);
  if (sslInfo == nullptr || data == nullptr || minPayload < 0 || minPayload > maxPayload ||
      maxPayload + sessionInfo->macSize > dataLength || dataLength > TLS_MAX_MAC_DATA + 2048 ||
      matchMask == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  *matchMask = 0;
  if (sslInfo->readSeqNo >= TLS_MAX_SEQNO) return QUIL_ERROR_OVERFLOW;
  // Taken before the check, so a mismatch moves the counter just as a match does.
  const int32_t seqNo = sslInfo->readSeqNo++;
  TlsMacCheckInfo info{data, dataLength, minPayload, maxPayload, payloadLength, {}, 0};
  //   uint64 seq_num; ContentType type; ProtocolVersion version; (uint16 length)
  const uint8_t header[11] = {0,
                              0,
                              0,
                              0,
                              static_cast<uint8_t>(seqNo >> 24),
                              static_cast<uint8_t>(seqNo >> 16),
                              static_cast<uint8_t>(seqNo >> 8),
                              static_cast<uint8_t>(seqNo),
                              static_cast<uint8_t>(packetType),
                              3,
                              static_cast<uint8_t>(sessionInfo->version)};
  // Only 11 bytes are prepared: the 2-byte length depends on the padding, so the payload length
  // travels separately in info.
  memcpy(info.macHeader, header, sizeof(header));
  MessageData msgData;
  // info goes by address and carries the answer back in its matchMask field.
  setMessageData(&msgData, &info, static_cast<int32_t>(sizeof(info)));
  const int32_t status = krnlSendMessage(sessionInfo->readMacContext, internalMessage(MSG_COMPARE),
                                         &msgData, MSG_COMPARE_TLS_MAC);
  if (statusError(status)) return status;
  *matchMask = info.matchMask;
  return QUIL_OK;
}

// Works in place, so the buffer must have room for the padding as well as the data. A stream
// cipher adds none, and its output is as long as its input.
int32_t encryptData(SessionInfo* sessionInfo, void* buffer, int32_t bufferLength, int32_t* length,
                    int32_t dataLength) noexcept {
  if (!sanityCheckSessionSSL(sessionInfo) || buffer == nullptr || length == nullptr ||
      dataLength < 1 || dataLength > TLS_MAX_ENCRYPT_DATA) {
    return QUIL_ERROR_INTERNAL;
  }
  *length = 0;
  if (hasTlsFlag(sessionInfo, TLS_PFLAG_AEAD)) return QUIL_ERROR_NOTAVAIL;
  auto* bytes = static_cast<uint8_t*>(buffer);
  int32_t encLength = dataLength;
  // The extra 1 makes room for the mandatory padding length byte, so even data that already fills
  // its blocks gets padding.
  if (sessionInfo->cipherBlockSize > 1) {
    // Padded beyond one block, so that a record's length tells less about its contents.
    encLength = getPaddedSize(dataLength + 1);
    if (statusError(encLength)) return encLength;
    const int32_t padding = encLength - dataLength;
    if (padding < 1 || padding > TLS_MAX_PADDING_SCAN || encLength > bufferLength ||
        encLength % sessionInfo->cipherBlockSize != 0) {
      return QUIL_ERROR_INTERNAL;
    }
    // Each padding byte, the last one included, holds the padding count less one. If 100 bytes are
    // padded to 112, twelve bytes of value 11 are written.
    memset(bytes + dataLength, padding - 1, static_cast<size_t>(padding));
  }
  const int32_t status = krnlSendMessage(sessionInfo->writeCipherContext,
                                         internalMessage(MSG_CTX_ENCRYPT), bytes, encLength);
  if (statusError(status)) return status;
  *length = encLength;
  return QUIL_OK;
}

// Returns all ones for good padding and 0 for bad, for the caller to combine with other masks.
// length must be at least 1, since the last byte is read at once.
uint32_t checkPaddingConstTime(const uint8_t* data, int32_t length, int32_t* payloadLength,
                               int32_t* padValue) noexcept {
  // The scan covers the last min(256, length) bytes whatever the padding value; which of them
  // are padding is picked by masks, never by a branch or index on the value.
  const uint32_t len = static_cast<uint32_t>(length);
  const uint32_t pad = data[length - 1];
  uint32_t good = maskLessThan(pad, len);  // pad + 1 <= length
  const int32_t scan = length < TLS_MAX_PADDING_SCAN ? length : TLS_MAX_PADDING_SCAN;
  // With length 32 and last byte 3, bytes 1 to 4 from the end must all be 3, and the payload is 32
  // - 4 = 28. If one of the four differs, good drops to 0 and the payload stays 32. The loop runs
  // its full count either way.
  for (int32_t i = 1; i <= scan; i++) {
    const uint32_t inPadding = maskLessThan(static_cast<uint32_t>(i), pad + 2);  // i <= pad + 1
    // A byte clears the mask only if it lies inside the padding and differs from the padding
    // value; bytes beyond are read but have no effect.
    good &= ~(inPadding & ~maskIsZero(data[length - i] ^ pad));
  }
  // A bad record is taken as unpadded, so that its MAC is computed over as much as a good one.
  *payloadLength = static_cast<int32_t>(len - ((pad + 1) & good));
  *padValue = static_cast<int32_t>(pad);
  return good;
}

// Decrypts in place. The length returned leaves out only the padding, so a MAC that was encrypted
// with the payload is still counted. It stays 0 on failure.
int32_t decryptData(SessionInfo* sessionInfo, void* data, int32_t length,
                    int32_t* payloadLength) noexcept {
  if (!sanityCheckSessionSSL(sessionInfo) || data == nullptr || payloadLength == nullptr ||
      length < 1 || length > MAX_BUFFER_SIZE) {
    return QUIL_ERROR_INTERNAL;
  }
  *payloadLength = 0;
  if (hasTlsFlag(sessionInfo, TLS_PFLAG_AEAD)) return QUIL_ERROR_NOTAVAIL;
  ErrorInfo* errorInfo = &sessionInfo->errorInfo;
  const int32_t status = krnlSendMessage(sessionInfo->readCipherContext,
                                         internalMessage(MSG_CTX_DECRYPT), data, length);
  if (statusError(status)) retExt(status, errorInfo, "Packet decryption failed");
  // A stream cipher has no padding to remove, so the whole length is payload.
  if (sessionInfo->cipherBlockSize <= 1) {
    *payloadLength = length;
    return QUIL_OK;
  }
  int32_t remaining = 0, padValue = 0;
  const uint32_t good =
      checkPaddingConstTime(static_cast<const uint8_t*>(data), length, &remaining, &padValue);
  if (good == 0) {
    if (padValue + 1 > length) {
      retExt(QUIL_ERROR_BADDATA, errorInfo,
             "Encryption padding adjustment value %d is greater than packet length %d", padValue,
             length);
    }
    retExt(QUIL_ERROR_BADDATA, errorInfo, "Invalid encryption padding byte, expected 0x%02X",
           padValue);
  }
  *payloadLength = remaining;
  return QUIL_OK;
}

// Must run before the record is decrypted, with the stream at the IV. Sessions without an explicit
// IV have an ivSize below 1 and are refused.
int32_t loadExplicitIV(SessionInfo* sessionInfo, Stream* stream, int32_t* ivLength) noexcept {
  SSLSessionInfo* sslInfo = sslSessionInfo(sessionInfo);
  if (sslInfo == nullptr || stream == nullptr || ivLength == nullptr || sslInfo->ivSize < 1 ||
      sslInfo->ivSize > TLS_IV_SIZE) {
    return QUIL_ERROR_INTERNAL;
  }
  *ivLength = 0;
  // Kept in the session as well as loaded into the cipher, because checkMacTLS covers it under
  // encrypt-then-MAC.
  int32_t status = sread(stream, sslInfo->lastReadIV, sslInfo->ivSize);
  if (statusError(status)) return status;
  MessageData msgData;
  setMessageData(&msgData, sslInfo->lastReadIV, sslInfo->ivSize);
  status = krnlSendMessage(sessionInfo->readCipherContext,
                           internalMessage(MSG_SET_ATTRIBUTE_STRING), &msgData, QUIL_ATTR_CTX_IV);
  if (statusError(status)) return status;
  *ivLength = sslInfo->ivSize;
  return QUIL_OK;
}

}  // namespace qv
