// Reading whole records during the handshake: the header at once, a friendly answer to a peer
// that speaks something else entirely, the body into the receive buffer, and the handshake
// stream refilled when its messages run out.
#include <cstring>

#include "core/services/services.h"
#include "sessions/tls_record_read.h"
#include "streams/net.h"

namespace qv {
namespace {

// An SSLv2 record with a two-byte header sets the top bit of its first byte; the rest of that byte
// is the high part of the length, so this exact value means a record under 256 bytes.
inline constexpr int32_t SSLV2_HEADER_BYTE = 0x80;

// Looks at the five header bytes alone. "GET /" passes, while a TLS handshake record fails at once
// because its first byte is 22, below 0x20.
[[nodiscard]] bool isPrintableHeader(const uint8_t* header) noexcept {
  for (int32_t i = 0; i < TLS_HEADER_SIZE; i++) {
    if (header[i] < 0x20 || header[i] > 0x7E) return false;
  }
  return true;
}

// What a peer that doesn't speak TLS at all sent in place of a first handshake record.
[[nodiscard]] int32_t foreignProtocol(SessionInfo* sessionInfo, const uint8_t* header) noexcept {
  // QUIL_OK means only that nothing familiar was recognised. The caller then goes on to
  // checkPacketHeader, which refuses the wrong type with its general text.
  ErrorInfo* errorInfo = &sessionInfo->errorInfo;
  if (isPrintableHeader(header)) {
    char text[TLS_HEADER_SIZE + 8];
    // The header isn't a string, so it is copied and terminated before it goes into the message,
    // and sanitised because the peer chose its bytes.
    memcpy(text, header, TLS_HEADER_SIZE);
    text[TLS_HEADER_SIZE] = '\0';
    retExt(QUIL_ERROR_BADDATA, errorInfo,
           "%s sent ASCII text string beginning '%s...', is this the correct address/port?",
           isServerSession(sessionInfo) ? "Client" : "Server",
           sanitiseString(text, static_cast<int32_t>(sizeof(text)), TLS_HEADER_SIZE));
  }
  if (header[0] == SSLV2_HEADER_BYTE) {
    retExt(QUIL_ERROR_NOSECURE, errorInfo,
           "Client sent obsolete handshake for the insecure SSLv2 protocol");
  }
  return QUIL_OK;
}

}  // namespace

// Leaves the body in the receive buffer as it came: a protected record is still encrypted, and its
// length still counts the MAC and padding. The header goes to its own buffer, so the body starts
// at offset 0.
int32_t readHSPacketSSL(SessionInfo* sessionInfo, SSLHandshakeInfo* /*handshakeInfo*/,
                        int32_t* packetLength, int32_t packetType) noexcept {
  SSLSessionInfo* sslInfo = sslSessionInfo(sessionInfo);
  const bool firstRecord = packetType == TLS_MSG_FIRST_HANDSHAKE;
  const bool afterCCS = packetType == TLS_MSG_FIRST_ENCRHANDSHAKE;
  if (sslInfo == nullptr || packetLength == nullptr || sessionInfo->receiveBuffer == nullptr ||
      ((packetType < TLS_MSG_CHANGE_CIPHER_SPEC || packetType > TLS_MSG_APPLICATION_DATA) &&
       !firstRecord && !afterCCS)) {
    return QUIL_ERROR_INTERNAL;
  }
  *packetLength = 0;
  ErrorInfo* errorInfo = &sessionInfo->errorInfo;
  // A protected record's header comes with its explicit IV.
  const int32_t headerSize =
      TLS_HEADER_SIZE +
      (hasSessionFlag(sessionInfo, SESSION_FLAG_SECUREREAD) ? sslInfo->ivSize : 0);
  uint8_t* header = sslInfo->headerBuffer;
  int32_t status = readFixedHeaderAtomic(sessionInfo, header, headerSize);
  if (statusError(status)) {
    // This is the first record under the new keys, and a peer that can't decrypt ours often just
    // hangs up. The read error is therefore reported as a likely key mismatch, with the network's
    // own error kept apart in netError and added to the text.
    if (status == QUIL_ERROR_READ && afterCCS) {
      ErrorInfo netError{};
      sNetGetErrorInfo(&sessionInfo->stream, &netError);
      return retExtErrFn(QUIL_ERROR_WRONGKEY, errorInfo, &netError,
                         "Other side unexpectedly closed the connection, probably due to "
                         "incorrect encryption keys being negotiated during the handshake: ");
    }
    return status;
  }
  // Alerts are taken out before the type check, which would otherwise refuse them as unexpected
  // and lose the peer's reason.
  if (header[0] == TLS_MSG_ALERT) return processAlert(sessionInfo, header, headerSize, nullptr);
  if (firstRecord && header[0] != TLS_MSG_HANDSHAKE) {
    status = foreignProtocol(sessionInfo, header);
    if (statusError(status)) return status;
  }
  Stream stream;
  // A memory stream over the bytes already read lets checkPacketHeader parse them, explicit IV
  // included, without touching the network again.
  sMemConnect(&stream, header, headerSize);
  int32_t length = 0;
  status = checkPacketHeader(sessionInfo, &stream, &length,
                             afterCCS ? TLS_MSG_HANDSHAKE : packetType,
                             packetType == TLS_MSG_CHANGE_CIPHER_SPEC ? 1 : TLS_HS_HEADER_SIZE,
                             sessionInfo->receiveBufSize);
  (void)sMemDisconnect(&stream);
  if (statusError(status)) return status;
  // Guards the read below, which writes this many bytes into the receive buffer.
  if (length < 1 || length > sessionInfo->receiveBufSize) return QUIL_ERROR_INTERNAL;
  const int32_t recordType = header[0];
  const int32_t got = sread(&sessionInfo->stream, sessionInfo->receiveBuffer, length);
  if (statusError(got)) {
    sNetGetErrorInfo(&sessionInfo->stream, errorInfo);
    return got;
  }
  // A short count isn't an error status from sread, so it has to be caught here; the buffer
  // positions are left alone and the partial body isn't offered as a record.
  if (got != length) {
    retExt(QUIL_ERROR_TIMEOUT, errorInfo,
           "Timed out reading packet data for %s (%d) packet, only got %d of %d bytes",
           getSSLPacketName(recordType), recordType, got, length);
  }
  // The transcript takes each message as its reader consumes it, not the record: a peer may
  // pack several messages into one.
  sessionInfo->receiveBufPos = 0;
  sessionInfo->receiveBufEnd = length;
  *packetLength = length;
  return QUIL_OK;
}

// Called between messages. Four or more bytes left mean another message header is at hand and
// nothing is read; one to three are an error, as a header may not be split across records; with
// none left the next record is fetched.
int32_t refreshHSStream(SessionInfo* sessionInfo, SSLHandshakeInfo* handshakeInfo) noexcept {
  if (!sanityCheckSessionSSL(sessionInfo) || handshakeInfo == nullptr) return QUIL_ERROR_INTERNAL;
  Stream* stream = &handshakeInfo->handshakeStream;
  const int32_t left = sMemDataLeft(stream);
  if (left >= TLS_HS_HEADER_SIZE) return QUIL_OK;
  if (left > 0) {
    retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo, "Invalid handshake packet data length %d",
           left);
  }
  (void)sMemDisconnect(stream);
  int32_t length = 0;
  // The stream was disconnected first because this read overwrites the receive buffer it was
  // connected to. On failure it stays disconnected.
  const int32_t status = readHSPacketSSL(sessionInfo, handshakeInfo, &length, TLS_MSG_HANDSHAKE);
  if (statusError(status)) return status;
  sMemConnect(stream, sessionInfo->receiveBuffer, length);
  return QUIL_OK;
}

}  // namespace qv
