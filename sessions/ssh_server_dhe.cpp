// A server's answer to a group-exchange request: the size asked for, the built-in group that
// serves it (never below 2048 bits), and p and g sent to the client.
#include <cstring>

#include "core/services/services.h"
#include "sessions/ssh_hs.h"

namespace qv {
namespace {

// Answers a group-exchange request by turning the client's wish into one of the built-in groups
// and sending its p and g. The request comes in one of two forms, is stored as received, limited
// to a range and rounded to bytes. The resulting size and DH context stay in the handshake record
// for the rest of the key exchange.
constexpr int32_t MIN_REQUEST_BITS = 1008, MAX_REQUEST_BITS = 4096;
constexpr int32_t MIN_SERVED_BYTES = 256;  // Logjam: no group below 2048 bits
constexpr int32_t MAX_SERVED_BYTES = 384;  // the largest built-in group
constexpr int32_t DH_KEYDATA_BUFFER = 1040;
constexpr int32_t DH_KEYDATA_HEADER = 14;  // 32-bit total length, string "ssh-dh"

}  // namespace

//   uint32 min, uint32 n, uint32 max      (the old request: uint32 n)
int32_t processDHE(SessionInfo* sessionInfo, SSHHandshakeInfo* handshakeInfo) noexcept {
  const int32_t length = readHSPacketSSH2(sessionInfo, SSH_MSG_KEXDH_INIT, 5);
  if (statusError(length)) return length;
  const bool isNewForm = sshInfo(sessionInfo)->packetType == SSH_MSG_KEX_DH_GEX_REQUEST;
  Stream stream;
  sMemConnect(&stream, sessionInfo->receiveBuffer, length);
  int32_t minimum = 0, preferred = 0, maximum = 0;
  int32_t status = QUIL_OK;
  if (isNewForm) {
    // A failed read gives a negative value that is handed on through the chain, so the last one
    // tells whether all three numbers arrived.
    minimum = readUint32(&stream);
    preferred = statusOK(minimum) ? readUint32(&stream) : minimum;
    maximum = statusOK(preferred) ? readUint32(&stream) : preferred;
    status = maximum;
  } else {
    preferred = readUint32(&stream);
    status = preferred;
  }
  (void)sMemDisconnect(&stream);
  if (statusError(status)) {
    retExt(status, &sessionInfo->errorInfo, "Invalid ephemeral DH key data request packet");
  }
  const int32_t requestLength = isNewForm ? 12 : 4;
  // Stored before any adjustment, because the exchange hash covers the numbers as the client sent
  // them.
  memcpy(handshakeInfo->gexRequest, sessionInfo->receiveBuffer, static_cast<size_t>(requestLength));
  handshakeInfo->gexRequestLength = requestLength;
  // A wish above the limit is lowered if the client's minimum allows it: 8192 with a minimum of
  // 2048 becomes 4096, but with a minimum of 6144 it stays 8192 and is refused below.
  if (isNewForm && preferred > MAX_REQUEST_BITS && minimum <= MAX_REQUEST_BITS) {
    preferred = MAX_REQUEST_BITS;
  }
  if (preferred < MIN_REQUEST_BITS || preferred > MAX_REQUEST_BITS) {
    retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo,
           "Client requested invalid ephemeral DH key size %d bits, should be %d...%d", preferred,
           MIN_REQUEST_BITS, MAX_REQUEST_BITS);
  }
  // Bits become whole bytes, then go into the served range: 1024 bits gives 128, raised to 256;
  // 3072 gives 384; 4096 gives 512, lowered to 384.
  int32_t bytes = (preferred + 7) / 8;
  if (bytes < MIN_SERVED_BYTES) bytes = MIN_SERVED_BYTES;
  if (bytes > MAX_SERVED_BYTES) bytes = MAX_SERVED_BYTES;
  handshakeInfo->requestedKeySize = bytes;
  status = initDHcontextSSH(&handshakeInfo->dhContext, &handshakeInfo->dhKeySize, nullptr, 0, bytes);
  if (statusError(status)) {
    retExt(status, &sessionInfo->errorInfo, "Couldn't create %s ephemeral key data", "DH");
  }

  uint8_t keyData[DH_KEYDATA_BUFFER];
  int32_t groupLength = 0;
  status = getDHGroupSSH(handshakeInfo->dhContext, keyData, DH_KEYDATA_BUFFER, &groupLength);
  if (statusError(status)) return status;
  status = openPacketStreamSSH(&stream, sessionInfo, SSH_MSG_KEXDH_REPLY);
  // The header takes 4 + 4 + 6 = 14 bytes, so writing starts at the group's own values.
  if (statusOK(status)) status = swrite(&stream, keyData + DH_KEYDATA_HEADER, groupLength);
  if (statusOK(status)) status = wrapPlaintextPacketSSH2(sessionInfo, &stream, 0);
  if (statusOK(status)) status = sendPacketSSH2(sessionInfo, &stream);
  (void)sMemDisconnect(&stream);
  return status;
}

}  // namespace qv
