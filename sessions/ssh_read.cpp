// Whole SSH packets of an expected type during the handshake and authentication. Once keys are in
// use only the decrypted length decides how much is read; everything else in the packet is looked
// at after its MAC verifies, and every failure before that point reads as a MAC failure.
#include <cstring>

#include "core/services/services.h"
#include "sessions/ssh.h"

namespace qv {
namespace {

// Reads one packet at a time for the handshake and authentication phases and hands back its
// payload without the type byte. The two public readers differ only in the packet class they pass
// to readClassPacket; below it readHSPacket loops over readPacket until something other than a
// no-op arrives, then checks length and type. readPacket leaves the padding length and type in the
// SSH session info, where the later steps and the caller find them, and advances the read sequence
// number that the MAC covers. The receive buffer is restarted at offset 0 for each packet, so a
// payload must be used before the next read.
constexpr int32_t FIRST_BLOCK_REST = SSH2_HEADER_SIZE - 4;  // padding length, type, 10 bytes

[[nodiscard]] const char* peerName(const SessionInfo* sessionInfo) noexcept {
  return isServerSession(sessionInfo) ? "Client" : "Server";
}

// A closed connection explained for the two cases where the peer's reason is known.
[[nodiscard]] int32_t explainClose(SessionInfo* sessionInfo, int32_t expectedType,
                                   int32_t status) noexcept {
  // Only a read error can mean that the peer closed the connection, so other failures such as a
  // timeout pass through unchanged. retExt returns from the function, which is why no else
  // branches follow it.
  if (status != QUIL_ERROR_READ) return status;
  if (isServerSession(sessionInfo) && expectedType == SSH_MSG_NEWKEYS &&
      (sshQuirks(sessionInfo) & SSH_QUIRK_ABORTSATNEWKEYS) != 0) {
    retExt(QUIL_ERROR_READ, &sessionInfo->errorInfo,
           "CuteFTP client has aborted the handshake due to a CuteFTP bug, please contact the "
           "CuteFTP vendor");
  }
  if (!isServerSession(sessionInfo) &&
      (expectedType == SSH_MSG_SPECIAL_USERAUTH || expectedType == SSH_MSG_SPECIAL_USERAUTH_PAM)) {
    retExt(QUIL_ERROR_READ, &sessionInfo->errorInfo,
           "Remote server has closed the connection, possibly in response to an incorrect "
           "password or other authentication value");
  }
  return status;
}

// A peer that crashed may send its diagnostic as text instead of a packet.
[[nodiscard]] int32_t readTextError(SessionInfo* sessionInfo, const uint8_t* header) noexcept {
  // The header bytes already read are the start of the text, so they go in first. At most 384 more
  // follow, giving 400 characters at the most, and the zero-filled array stays terminated.
  constexpr int32_t MAX_TEXT = 448;
  char text[MAX_TEXT + 1] = {};
  memcpy(text, header, SSH2_HEADER_SIZE);
  memcpy(sessionInfo->receiveBuffer, header, SSH2_HEADER_SIZE);
  const int32_t limit =
      sessionInfo->receiveBufSize <= 512 ? sessionInfo->receiveBufSize - 128 : 384;
  int32_t length = SSH2_HEADER_SIZE;
  for (int32_t i = 0; i < limit && length < MAX_TEXT; i++) {
    uint8_t ch = 0;
    // Reading byte by byte stops exactly at the end of the line. A failed or empty read also ends
    // the text, and what has arrived so far is still reported.
    if (sread(&sessionInfo->stream, &ch, 1) != 1 || ch == '\n') break;
    text[length++] = static_cast<char>(ch);
  }
  while (length > 0 && text[length - 1] == '\r') length--;
  setSessionFlag(sessionInfo, SESSION_FLAG_SENDCLOSED);
  retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo,
         "Remote SSH software has crashed, diagnostic was: '%s'",
         sanitiseString(text, MAX_TEXT + 1, length));
}

// Reads exactly length bytes, or reports how many arrived.
[[nodiscard]] int32_t readExact(SessionInfo* sessionInfo, uint8_t* buffer, int32_t length,
                                int32_t* got) noexcept {
  *got = 0;
  // A read may deliver less than asked for, so the loop continues from the bytes already stored,
  // and the iteration limit ends it if data only trickles in. got stays correct on failure because
  // the caller's timeout message quotes it. A length of 0 succeeds without a read.
  for (int32_t i = 0; i < FAILSAFE_ITERATIONS_LARGE && *got < length; i++) {
    const int32_t count = sread(&sessionInfo->stream, buffer + *got, length - *got);
    if (statusError(count)) return count;
    if (count == 0) return QUIL_ERROR_TIMEOUT;
    *got += count;
  }
  return *got == length ? QUIL_OK : QUIL_ERROR_TIMEOUT;
}

[[nodiscard]] int32_t macFailure(SessionInfo* sessionInfo, int32_t expectedType,
                                 int32_t length) noexcept {
  // The service request and its reply are the first messages exchanged under new keys, so a MAC
  // that fails here points to the two sides holding different keys rather than to damaged data.
  // That case gets its own error code.
  if (expectedType == SSH_MSG_SERVICE_REQUEST || expectedType == SSH_MSG_SERVICE_ACCEPT) {
    retExt(QUIL_ERROR_WRONGKEY, &sessionInfo->errorInfo,
           "Bad message MAC for %s (%d) packet, length %d, probably due to an incorrect key being "
           "used to generate the MAC",
           getSSHPacketName(expectedType), expectedType, length);
  }
  retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo, "Bad message MAC for %s packet, length %d",
         getSSHPacketName(expectedType), length);
}

[[nodiscard]] int32_t checkPadAndType(SessionInfo* sessionInfo, int32_t expectedType,
                                      int32_t packetClass) noexcept {
  const SSHSessionInfo* info = sshInfo(sessionInfo);
  const char* kind = packetClass == SSH_PACKETCLASS_DATA ? "" : " handshake";
  // Only the lower limit needs a test, since the value comes from a single byte and cannot exceed
  // 255. Padding larger than the packet is caught later by the payload length check in
  // readHSPacket.
  if (info->padLength < SSH2_MIN_PADLENGTH_SIZE) {
    retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo,
           "Invalid%s packet padding length %d, should be %d...255", kind, info->padLength,
           SSH2_MIN_PADLENGTH_SIZE);
  }
  if (!packetTypeInClass(info->packetType, packetClass)) {
    const int32_t reported = reportedPacketType(expectedType);
    retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo, "Invalid%s packet %s (%d), expected %s (%d)",
           kind, getSSHPacketName(info->packetType), info->packetType, getSSHPacketName(reported),
           reported);
  }
  return QUIL_OK;
}

// One packet into the receive buffer from offset 0: padding length, payload, padding.
[[nodiscard]] int32_t readPacket(SessionInfo* sessionInfo, int32_t expectedType,
                                 int32_t packetClass, int32_t* packetLength,
                                 int32_t* readState) noexcept {
  SSHSessionInfo* info = sshInfo(sessionInfo);
  uint8_t* buffer = sessionInfo->receiveBuffer;
  sessionInfo->receiveBufPos = sessionInfo->receiveBufEnd = 0;
  uint8_t header[SSH2_HEADER_SIZE];
  int32_t status = readFixedHeaderAtomic(sessionInfo, header, SSH2_HEADER_SIZE);
  if (statusError(status)) return explainClose(sessionInfo, expectedType, status);
  // The text is looked for in the raw bytes, before decryption, because a peer that fails this way
  // writes it straight to the connection even when keys are in use.
  if ((sshQuirks(sessionInfo) & SSH_QUIRK_TEXTERRORS) != 0 &&
      (memcmp(header, "FATAL: ", 7) == 0 || memcmp(header, "FATAL ERROR:", 12) == 0)) {
    return readTextError(sessionInfo, header);
  }
  const bool secure = hasSessionFlag(sessionInfo, SESSION_FLAG_SECUREREAD);
  const int32_t macSize = secure ? sessionInfo->macSize : 0;
  // The read state is raised before the first decryption, so a failure from here on, including a
  // later refusal of the type or payload length, is counted by readClassPacket as a crypto
  // failure.
  if (secure) {
    *readState = READSTATE_FATALCRYPTO;
    status = krnlSendMessage(sessionInfo->readCipherContext, internalMessage(MSG_CTX_DECRYPT),
                             header, SSH2_HEADER_SIZE);
    if (statusError(status)) return status;
  } else {
    *readState = READSTATE_FATAL;
  }
  int32_t length = sshGetUint32(header);
  // The smallest length is 6: the padding length byte, the type byte and four bytes of padding.
  // Length and MAC together must also cover the 12 bytes that came with the header, otherwise the
  // remainder computed below would be negative.
  const bool lengthValid = length > 5 && length + macSize > 11 &&
                           length + macSize < sessionInfo->receiveBufSize &&
                           length <= MAX_BUFFER_SIZE;
  // The length field is encrypted along with the packet, so its four bytes count towards the block
  // multiple: with 16-byte blocks a length of 28 fits, since 28 + 4 = 32. Plaintext packets are
  // not held to this rule.
  const bool blockValid =
      !secure || (lengthValid && (length + 4) % sessionInfo->cipherBlockSize == 0);
  bool bogus = false;
  if (!lengthValid || !blockValid) {
    if (secure) {
      // Under keys a bad length is not reported at once. It is replaced by a value that depends
      // only on the buffer, block and MAC sizes, and reading, decryption and the MAC check run as
      // usual before the packet is refused.
      bogus = true;
      length = sshBogusLength(sessionInfo, sessionInfo->receiveBufSize);
    } else if (!lengthValid) {
      retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo,
             "Invalid packet length %d, should be %d...%d", length, 6,
             sessionInfo->receiveBufSize - macSize);
    }
  }
  // From here the buffer holds the packet without its length field: padding length at offset 0,
  // type at 1, payload from 2. The MAC check relies on this layout and takes the length as a
  // separate argument. The header copy is wiped because it may hold decrypted data.
  memcpy(buffer, header + 4, FIRST_BLOCK_REST);
  wipeSSH(header, SSH2_HEADER_SIZE);
  info->padLength = buffer[0];
  info->packetType = buffer[1];
  // Plaintext has no MAC to wait for, so a wrong type is refused before time is spent waiting for
  // the rest of the packet.
  if (!secure) {
    status = checkPadAndType(sessionInfo, expectedType, packetClass);
    if (statusError(status)) return status;
  }
  // Twelve bytes of the body are already in the buffer. For a length of 28 and a 20-byte MAC, 28 +
  // 20 - 12 = 36 bytes are still to come.
  const int32_t remainder = length + macSize - FIRST_BLOCK_REST;
  int32_t got = 0;
  status = readExact(sessionInfo, buffer + FIRST_BLOCK_REST, remainder, &got);
  if (statusError(status)) {
    // The substituted length usually asks for more than the peer sent, so this read tends to time
    // out. Reporting that as a timeout would tell a bad length from a bad MAC.
    if (bogus) return macFailure(sessionInfo, expectedType, length);
    if (status != QUIL_ERROR_TIMEOUT) {
      if (!hasSessionFlag(sessionInfo, SESSION_FLAG_NOREPORTERROR)) {
        sNetGetErrorInfo(&sessionInfo->stream, &sessionInfo->errorInfo);
      }
      return status;
    }
    retExt(QUIL_ERROR_TIMEOUT, &sessionInfo->errorInfo,
           "Timeout during handshake packet remainder read, only got %d of %ld bytes", got,
           static_cast<long>(remainder));
  }
  if (secure) {
    // The MAC is sent unencrypted, so only the packet bytes beyond the first block are decrypted.
    // A length of 12 was fully decrypted with the header and leaves nothing to do.
    if (length > FIRST_BLOCK_REST) {
      status = krnlSendMessage(sessionInfo->readCipherContext, internalMessage(MSG_CTX_DECRYPT),
                               buffer + FIRST_BLOCK_REST, length - FIRST_BLOCK_REST);
    }
    if (statusOK(status)) {
      status = checkMacSSH(sessionInfo->readMacContext, info->readSeqNo, buffer,
                           sessionInfo->receiveBufSize, length, macSize);
    }
    // A substituted length is refused whatever the MAC check returned. Only after this line may
    // the padding length and type be judged and named in an error message.
    if (bogus || statusError(status)) return macFailure(sessionInfo, expectedType, length);
    status = checkPadAndType(sessionInfo, expectedType, packetClass);
    if (statusError(status)) return status;
  }
  // Plaintext and no-op packets are counted too, because the sender numbers every packet and the
  // number goes into the MAC. Skipping one would make the next MAC check fail.
  info->readSeqNo = (info->readSeqNo + 1) & ((1 << 30) - 1);
  *packetLength = length;
  return QUIL_OK;
}

// A global request is skipped only while a channel is awaited during authentication; elsewhere it
// goes through the normal type check.
[[nodiscard]] bool isNoop(int32_t packetType, int32_t packetClass, int32_t expectedType) noexcept {
  return packetType == SSH_MSG_IGNORE || packetType == SSH_MSG_DEBUG ||
         packetType == SSH_MSG_USERAUTH_BANNER ||
         (packetType == SSH_MSG_GLOBAL_REQUEST && packetClass == SSH_PACKETCLASS_AUTH &&
          expectedType == SSH_MSG_SPECIAL_CHANNEL);
}

[[nodiscard]] int32_t readHSPacket(SessionInfo* sessionInfo, int32_t expectedType,
                                   int32_t minPacketSize, int32_t packetClass,
                                   int32_t* readState) noexcept {
  if (!sanityCheckSessionSSH(sessionInfo) || expectedType < 1 ||
      expectedType >= SSH_MSG_SPECIAL_LAST || minPacketSize < 1 || minPacketSize > 1024) {
    return QUIL_ERROR_INTERNAL;
  }
  SSHSessionInfo* info = sshInfo(sessionInfo);
  int32_t length = 0;
  for (int32_t count = 0;; count++) {
    // With a limit of N, N no-op packets followed by a real one are accepted, and N + 1 no-ops in
    // a row are an error. Without the limit a peer could hold the loop here indefinitely.
    if (count > SSH_MAX_NOOP_PACKETS) {
      retExt(QUIL_ERROR_OVERFLOW, &sessionInfo->errorInfo,
             "%s sent an excessive number of consecutive no-op packets, it may be stuck in a loop",
             peerName(sessionInfo));
    }
    const int32_t status = readPacket(sessionInfo, expectedType, packetClass, &length, readState);
    if (statusError(status)) return status;
    if (!isNoop(info->packetType, packetClass, expectedType)) break;
  }
  // Payload with its type byte.
  const int32_t payloadLength = length - info->padLength - 1;
  uint8_t* buffer = sessionInfo->receiveBuffer;
  // A disconnect is handled ahead of the type check because it may arrive in place of whatever was
  // expected. Thirteen bytes is its smallest complete form: type 1, reason code 4, and two strings
  // with a 4-byte length each. A shorter one falls through to the checks below.
  if (info->packetType == SSH_MSG_DISCONNECT && payloadLength >= 13) {
    Stream stream;
    sMemConnect(&stream, buffer + 2, payloadLength - 1);
    const int32_t status = getDisconnectInfo(sessionInfo, &stream);
    (void)sMemDisconnect(&stream);
    return status;
  }
  const int32_t maxLength = sessionInfo->receiveBufSize - 512 < 16384
                                ? sessionInfo->receiveBufSize - 512
                                : 16384;
  // The minimum also catches padding that exceeds the packet: length 12 with padding 20 gives a
  // payload length of -9. Nothing may be moved by payloadLength before this check.
  if (payloadLength < minPacketSize || payloadLength >= sessionInfo->receiveBufSize - 511 ||
      payloadLength > 16383) {
    retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo,
           "Invalid length %d for %s (%d) packet, should be %d...%d", payloadLength,
           getSSHPacketName(info->packetType), info->packetType, minPacketSize, maxLength);
  }
  if (!packetTypeMatches(info->packetType, expectedType)) {
    if (expectedType == SSH_MSG_SPECIAL_REQUEST) {
      retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo,
             "Invalid handshake packet %s (%d), expected SSH_MSG_GLOBAL_REQUEST (80) or "
             "SSH_MSG_CHANNEL_REQUEST (98)",
             getSSHPacketName(info->packetType), info->packetType);
    }
    const int32_t reported = reportedPacketType(expectedType);
    retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo,
           "Invalid handshake packet %s (%d), expected %s (%d)",
           getSSHPacketName(info->packetType), info->packetType, getSSHPacketName(reported),
           reported);
  }
  // The regions overlap, hence memmove. The type byte is dropped here, so callers take the type
  // from the session info and parse the payload from offset 0.
  memmove(buffer, buffer + 2, static_cast<size_t>(payloadLength - 1));
  sessionInfo->receiveBufPos = 0;
  sessionInfo->receiveBufEnd = payloadLength - 1;
  return payloadLength - 1;
}

[[nodiscard]] int32_t readClassPacket(SessionInfo* sessionInfo, int32_t expectedType,
                                      int32_t minPacketSize, int32_t packetClass) noexcept {
  int32_t readState = READSTATE_NONE;
  const int32_t status =
      readHSPacket(sessionInfo, expectedType, minPacketSize, packetClass, &readState);
  if (statusError(status) && readState == READSTATE_FATALCRYPTO) registerCryptoFailure();
  return status;
}

}  // namespace

int32_t sshBogusLength(const SessionInfo* sessionInfo, int32_t bufferFree) noexcept {
  // The floor of 8 is the smallest block size SSH counts with, and it also keeps the division
  // below defined when no cipher block size is set.
  const int32_t blockSize = sessionInfo->cipherBlockSize < 8 ? 8 : sessionInfo->cipherBlockSize;
  const int32_t largest = bufferFree - 1 - sessionInfo->macSize;  // L + MAC < free
  // Rounds down to the largest length that passes both the size and the block test. With 16384
  // bytes free, a 20-byte MAC and 16-byte blocks, largest is 16363, 16367 rounds down to 16352,
  // and the result is 16348.
  return (largest + 4) / blockSize * blockSize - 4;
}

int32_t readHSPacketSSH2(SessionInfo* sessionInfo, int32_t expectedType,
                         int32_t minPacketSize) noexcept {
  return readClassPacket(sessionInfo, expectedType, minPacketSize, SSH_PACKETCLASS_HANDSHAKE);
}

int32_t readAuthPacketSSH2(SessionInfo* sessionInfo, int32_t expectedType,
                           int32_t minPacketSize) noexcept {
  return readClassPacket(sessionInfo, expectedType, minPacketSize, SSH_PACKETCLASS_AUTH);
}

}  // namespace qv
