// Key-exchange values both handshake sides handle the same way: the peer's KEXINIT in the
// exchange hash, our DH public value, and the size check of the peer's.
#include <cstring>

#include "contexts/context.h"
#include "core/services/services.h"
#include "sessions/ssh_hs.h"

namespace qv {

// The packet reader hands over the payload without its type byte, but the exchange hash needs it,
// so a header with length and type is hashed ahead of the payload.
int32_t hashKexinitWithType(int32_t hashContext, const uint8_t* payload, int32_t length) noexcept {
  if (payload == nullptr || length < 1 || length >= MAX_INTLENGTH_SHORT) return QUIL_ERROR_INTERNAL;
  uint8_t header[5];
  // The type byte counts towards the length: a payload of 500 bytes is hashed with 501 in front.
  sshPutUint32(header, length + 1);
  header[4] = SSH_MSG_KEXINIT;
  int32_t status = krnlSendMessage(hashContext, internalMessage(MSG_CTX_HASH), header, 5);
  if (statusOK(status)) {
    status = krnlSendMessage(hashContext, internalMessage(MSG_CTX_HASH), const_cast<uint8_t*>(payload),
                             length);
  }
  return status;
}

// The DH context's encrypt operation yields our public value, which is stored as an mpint with its
// length word, ready to be sent as it stands.
int32_t generateKeyexValue(SessionInfo* sessionInfo, SSHHandshakeInfo* handshakeInfo,
                           uint8_t* value, int32_t* valueLength) noexcept {
  *valueLength = 0;
  KeyAgreeParams params;
  memset(&params, 0, sizeof(params));
  int32_t status = krnlSendMessage(handshakeInfo->dhContext, internalMessage(MSG_CTX_ENCRYPT),
                                   &params, static_cast<int32_t>(sizeof(params)));
  if (statusError(status)) {
    retExt(status, &sessionInfo->errorInfo, "Couldn't create %s ephemeral key data", "DH");
  }
  Stream stream;
  sMemOpen(&stream, value, SSH_MAX_KEYEX_VALUE);
  status = writeInteger32(&stream, params.publicValue, params.publicValueLength);
  *valueLength = stell(&stream);
  (void)sMemDisconnect(&stream);
  // Wiped whether or not the write succeeded, so the status is examined only afterwards.
  wipeSSH(&params, sizeof(params));
  return statusError(status) ? QUIL_ERROR_INTERNAL : QUIL_OK;
}

int32_t checkKeyexValueSize(SessionInfo* sessionInfo, const SSHHandshakeInfo* handshakeInfo,
                            const uint8_t* value, int32_t valueLength, int32_t phase) noexcept {
  // The magnitude without its length and a sign byte in front.
  int32_t length = valueLength - 4;
  // The length is tested first so that value[4] exists. A 2048-bit value with a sign byte has
  // valueLength 261, giving 257 and then 256.
  if (length > 0 && value[4] == 0) length--;
  const int32_t keySize = handshakeInfo->dhKeySize;
  // Leading zero bytes are dropped from an mpint, so a valid value can be a little short. For a
  // 256-byte group, 249 to 257 bytes pass.
  if (length < keySize - 7 || length > keySize + 1) {
    retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo,
           "Invalid %s phase %d keyex size, expected %d (%d), got %d (%d)", "DH", phase, keySize,
           keySize * 8, length, length * 8);
  }
  return QUIL_OK;
}

// Folds the expected milestones from zero just as the phases do and compares the results, so a
// skipped, repeated or reordered step shows as a difference.
int32_t checkFlowSSH(int32_t flow, std::initializer_list<int32_t> milestones) noexcept {
  int32_t expected = 0;
  for (const int32_t milestone : milestones) {
    expected = cfiCheckSequence(expected, milestone, -1, -1);
  }
  return flow == expected ? QUIL_OK : QUIL_ERROR_INTERNAL;
}

}  // namespace qv
