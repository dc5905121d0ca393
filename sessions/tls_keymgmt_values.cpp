// Key-exchange values as both handshake sides read them, the pre-shared-key premaster from the
// session's password item, and the transcript bookkeeping of received messages.
#include <cstring>

#include "contexts/context.h"
#include "core/services/services.h"
#include "encodings/encodings.h"
#include "encodings/wire_integer.h"
#include "sessions/tls_handshake.h"
#include "sessions/tls_hash.h"
#include "sessions/tls_keymgmt.h"
#include "sessions/tls_record_read.h"

namespace qv {

// Reads length-prefixed key-exchange values, builds the premaster and public values that go with
// them, and gives access to received handshake messages for parsing and hashing. readHSRecord
// connects the handshake stream to a received record, peekHSPacketType looks at the next message's
// type, and hashReadMessage adds a message to the transcript once it has been parsed. A
// key-exchange value has a 16-bit length that must lie between 1 and the caller's maximum; a null
// destination skips the bytes but still reports their length.
int32_t readKeyexValue(Stream* stream, uint8_t* value, int32_t maxLength, int32_t* length,
                       bool shortKeyCheck) noexcept {
  if (stream == nullptr || length == nullptr || maxLength < 1 || maxLength > TLS_MAX_KEYEX_VALUE) {
    return QUIL_ERROR_INTERNAL;
  }
  *length = 0;
  const int32_t valueLength = readUint16(stream);
  if (statusError(valueLength)) return valueLength;
  if (valueLength < 1 || valueLength > maxLength) return QUIL_ERROR_BADDATA;
  if (shortKeyCheck && valueLength < MIN_PKCSIZE) {
    // Half the minimum and more is a real but weak key; less is no key at all.
    return valueLength >= MIN_PKCSIZE / 2 ? QUIL_ERROR_NOSECURE : QUIL_ERROR_BADDATA;
  }
  const int32_t status = value != nullptr ? sread(stream, value, valueLength)
                                          : sSkip(stream, valueLength, MAX_BUFFER_SIZE);
  if (statusError(status)) return status;
  *length = valueLength;
  return QUIL_OK;
}

// A null dhSecret means a plain pre-shared key, and its length is then forced to 0 whatever was
// passed. A 4-byte key alone gives 2 + 4 zero bytes and 2 + 4 key bytes, 12 in all.
int32_t pskPremaster(SessionInfo* sessionInfo, SSLHandshakeInfo* handshakeInfo,
                     const SessionAttributeItem* password, const uint8_t* dhSecret,
                     int32_t dhSecretLength) noexcept {
  if (password == nullptr) return QUIL_ERROR_INTERNAL;
  // Flags that fail isValid() count as not encoded, so the password bytes are then used as they
  // stand.
  const bool encoded = password->flags.isValid() &&
                       (password->flags.value & ATTR_FLAG_ENCODEDVALUE) != 0;
  const int32_t status = createSharedPremasterSecret(
      handshakeInfo->premasterSecret, TLS_PREMASTER_SIZE, &handshakeInfo->premasterSecretSize,
      password->value, password->valueLength, dhSecret, dhSecret != nullptr ? dhSecretLength : 0,
      encoded);
  if (statusError(status)) {
    retExt(status, &sessionInfo->errorInfo,
           "Couldn't create master secret from shared secret/password value");
  }
  return QUIL_OK;
}

// Hashes from messageStart up to the current position, header included, so it has to be called
// when the message has been read to its end and before the stream moves on.
int32_t hashReadMessage(SSLHandshakeInfo* handshakeInfo, Stream* stream,
                        int32_t messageStart) noexcept {
  const int32_t length = stell(stream) - messageStart;
  // A span shorter than a handshake header cannot be a whole message; an empty one is refused as
  // well.
  if (messageStart < 0 || length < TLS_HS_HEADER_SIZE) return QUIL_ERROR_INTERNAL;
  void* data = nullptr;
  const int32_t status = sMemGetDataBlockAbs(stream, messageStart, &data, length);
  return statusOK(status) ? hashHSData(handshakeInfo, data, length) : status;
}

// Encrypting with a key-agreement context produces our public value in params. The structure is
// cleared first so that no stale field reaches the device, and dhContext must already be set up.
int32_t generateDHValue(const SSLHandshakeInfo* handshakeInfo, KeyAgreeParams* params) noexcept {
  memset(params, 0, sizeof(KeyAgreeParams));
  const int32_t status = krnlSendMessage(handshakeInfo->dhContext, internalMessage(MSG_CTX_ENCRYPT),
                                         params, static_cast<int32_t>(sizeof(KeyAgreeParams)));
  if (statusError(status)) return status;
  // Bounded by the same maximum that readKeyexValue puts on a peer's value.
  if (params->publicValueLength < 1 || params->publicValueLength > TLS_MAX_KEYEX_VALUE) {
    return QUIL_ERROR_INTERNAL;
  }
  return QUIL_OK;
}

int32_t readHSRecord(SessionInfo* sessionInfo, SSLHandshakeInfo* handshakeInfo,
                     int32_t packetType) noexcept {
  int32_t length = 0;
  const int32_t status = readHSPacketSSL(sessionInfo, handshakeInfo, &length, packetType);
  if (statusError(status)) return status;
  // Reached only after a successful read, so a failed one does not reconnect the stream here. The
  // stream covers just the length that was received.
  sMemConnect(&handshakeInfo->handshakeStream, sessionInfo->receiveBuffer, length);
  return QUIL_OK;
}

int32_t peekHSPacketType(SessionInfo* sessionInfo, SSLHandshakeInfo* handshakeInfo) noexcept {
  int32_t status = refreshHSStream(sessionInfo, handshakeInfo);
  if (statusError(status)) return status;
  Stream* stream = &handshakeInfo->handshakeStream;
  void* data = nullptr;
  status = sMemGetDataBlock(stream, &data, 1);
  if (statusError(status)) return status;
  // The type is an unsigned byte, 0 to 255, and shares the return value with error codes, so
  // callers must test for an error before comparing types.
  return *static_cast<const uint8_t*>(data);
}

}  // namespace qv
