// Writing TLS records into the send buffer through a memory stream: record and handshake-message
// headers opened, appended and completed, and the buffer sent in one network write.
#include <cstring>

#include "core/services/object_stream.h"
#include "encodings/encodings.h"
#include "sessions/tls.h"

namespace qv {
namespace {

inline constexpr int32_t TLS_MAX_COMPLETE_POSITION = 16383;
inline constexpr int32_t SEND_TAIL_LIMIT = TLS_PARK_TAIL - 1;  // a stream ends before this
inline constexpr int32_t MEMORY_CLEAR_SIZE = 16;                // what opening a stream clears

// A length field of size bytes at position, counting what follows up to the stream position.
[[nodiscard]] int32_t fillLength(Stream* stream, int32_t position, int32_t size,
                                 int32_t value) noexcept {
  void* field = nullptr;
  const int32_t status = sMemGetDataBlockAbs(stream, position, &field, size);
  if (statusError(status)) return status;
  auto* bytes = static_cast<uint8_t*>(field);
  for (int32_t i = size - 1; i >= 0; i--, value >>= 8) bytes[i] = static_cast<uint8_t>(value);
  return QUIL_OK;
}

[[nodiscard]] bool completePositionValid(const Stream* stream, int32_t start,
                                         int32_t headerSize) noexcept {
  const int32_t position = stell(stream);
  return start >= 0 && position >= TLS_HEADER_SIZE && position <= TLS_MAX_COMPLETE_POSITION &&
         position >= start + headerSize;
}

}  // namespace

int32_t startPacketStream(Stream* stream, const SessionInfo* sessionInfo,
                          int32_t packetType) noexcept {
  if (stream == nullptr || packetType < TLS_MSG_CHANGE_CIPHER_SPEC ||
      packetType > TLS_MSG_APPLICATION_DATA) {
    return QUIL_ERROR_INTERNAL;
  }
  //   ContentType type; ProtocolVersion version (3, minor); uint16 length (filled in later);
  int32_t status = sputc(stream, packetType);
  if (statusOK(status)) status = sputc(stream, 3);
  if (statusOK(status)) status = sputc(stream, sessionInfo->version);
  if (statusOK(status)) status = writeUint16(stream, 0);
  const int32_t ivSize = sslSessionInfo(sessionInfo)->ivSize;
  if (statusOK(status) && hasSessionFlag(sessionInfo, SESSION_FLAG_SECUREWRITE) && ivSize > 0) {
    // A fresh explicit IV for every protected record.
    status = exportVarsizeAttributeToStream(stream, SYSTEM_DEVICE_HANDLE, QUIL_IATTR_RANDOM_NONCE,
                                            ivSize);
  }
  return status;
}

int32_t openPacketStreamSSL(Stream* stream, const SessionInfo* sessionInfo, int32_t bufferSize,
                            int32_t packetType) noexcept {
  if (stream == nullptr || !sanityCheckSessionSSL(sessionInfo) ||
      sessionInfo->sendBuffer == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  // A payload of 0: the application's data already waits behind the header room.
  const bool payloadInPlace = bufferSize == 0;
  if (payloadInPlace && packetType != TLS_MSG_APPLICATION_DATA) return QUIL_ERROR_INTERNAL;
  const int32_t startOfs = sessionInfo->sendBufStartOfs;
  // Application data comes after the handshake, when nothing is parked at the buffer's end: a
  // full record with its explicit IV, MAC and padding needs the whole buffer.
  const int32_t end = payloadInPlace                    ? sessionInfo->sendBufSize
                      : (bufferSize == QUIL_USE_DEFAULT) ? sessionInfo->sendBufSize - TLS_PARK_TAIL
                                                         : startOfs + bufferSize;
  if (bufferSize < 0 && bufferSize != QUIL_USE_DEFAULT) return QUIL_ERROR_INTERNAL;
  if (end < startOfs || (!payloadInPlace && end >= sessionInfo->sendBufSize - SEND_TAIL_LIMIT)) {
    return QUIL_ERROR_INTERNAL;
  }
  // Opening a stream clears its first bytes: keep the payload's part of them.
  uint8_t saved[MEMORY_CLEAR_SIZE];
  const int32_t keep = payloadInPlace && startOfs < MEMORY_CLEAR_SIZE ? MEMORY_CLEAR_SIZE - startOfs
                                                                      : 0;
  if (keep > 0) memcpy(saved, sessionInfo->sendBuffer + startOfs, static_cast<size_t>(keep));
  sMemOpen(stream, sessionInfo->sendBuffer, end);
  const int32_t status = startPacketStream(stream, sessionInfo, packetType);
  if (keep > 0) memcpy(sessionInfo->sendBuffer + startOfs, saved, static_cast<size_t>(keep));
  return status;
}

int32_t continuePacketStreamSSL(Stream* stream, const SessionInfo* sessionInfo,
                                int32_t packetType, int32_t* packetStart) noexcept {
  if (packetStart == nullptr) return QUIL_ERROR_INTERNAL;
  *packetStart = stell(stream);
  if (statusError(*packetStart)) return *packetStart;
  return startPacketStream(stream, sessionInfo, packetType);
}

int32_t completePacketStreamSSL(Stream* stream, int32_t packetStart) noexcept {
  if ((packetStart != 0 && packetStart < TLS_HEADER_SIZE) ||
      !completePositionValid(stream, packetStart, TLS_HEADER_SIZE)) {
    return QUIL_ERROR_INTERNAL;
  }
  return fillLength(stream, packetStart + 3, 2, stell(stream) - packetStart - TLS_HEADER_SIZE);
}

int32_t continueHSPacketStream(Stream* stream, int32_t packetType, int32_t* packetStart) noexcept {
  if (packetStart == nullptr || packetType < 1 || packetType > 23) return QUIL_ERROR_INTERNAL;
  *packetStart = stell(stream);
  if (statusError(*packetStart)) return *packetStart;
  //   HandshakeType msg_type; uint24 length (filled in later);
  const int32_t status = sputc(stream, packetType);
  return statusOK(status) ? writeUint24(stream, 0) : status;
}

int32_t completeHSPacketStream(Stream* stream, int32_t packetStart) noexcept {
  if (!completePositionValid(stream, packetStart, TLS_HS_HEADER_SIZE)) return QUIL_ERROR_INTERNAL;
  return fillLength(stream, packetStart + 1, 3, stell(stream) - packetStart - TLS_HS_HEADER_SIZE);
}

int32_t sendPacketSSL(SessionInfo* sessionInfo, Stream* stream, bool sendOnly) noexcept {
  if (!sanityCheckSessionSSL(sessionInfo) || stream == nullptr) return QUIL_ERROR_INTERNAL;
  const int32_t length = stell(stream);
  if (length <= TLS_HS_HEADER_SIZE || length > sessionInfo->sendBufSize) return QUIL_ERROR_INTERNAL;
  if (!sendOnly) {
    const int32_t status = completePacketStreamSSL(stream, 0);
    if (statusError(status)) return status;
  }
  const int32_t written = swrite(&sessionInfo->stream, sessionInfo->sendBuffer, length);
  if (statusError(written)) {
    sNetGetErrorInfo(&sessionInfo->stream, &sessionInfo->errorInfo);
    return written;
  }
  return QUIL_OK;
}

}  // namespace qv
