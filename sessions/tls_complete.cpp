// The end of every TLS handshake: keys derived, both Finished values computed, ChangeCipherSpec
// and Finished exchanged in the order the protocol gives, protection switched on, and a new
// session cached. The master secret never outlives this file except in the cache.
#include "sessions/tls_complete.h"

#include <cstring>
#include <initializer_list>

#include "core/services/services.h"
#include "platform/platform.h"
#include "sessions/session_cache.h"
#include "sessions/tls_hash.h"
#include "sessions/tls_keymgmt.h"
#include "sessions/tls_record_read.h"

namespace qv {
namespace {

// Drives the last exchange of a handshake from completeHandshakeTLS, which works out both Finished
// values before any of it is sent or read. Whether this side sends first decides which value goes
// to sendFinished, which goes to readHandshakeCompletionData, and in which order the two run. Each
// of them calls switchProtectionOn for its own direction between ChangeCipherSpec and Finished,
// changing flags and buffer offsets in the shared SessionInfo. cacheSession runs last, once the
// other side's Finished has been verified. A status passed from step to step makes the first
// failure skip the rest, while the wiping at the end still happens.
inline constexpr int32_t TLS_HAND_FINISHED = 20;
inline constexpr int32_t AEAD_NONCE_SIZE = 12;
inline constexpr char CLIENT_LABEL[] = "client finished";
inline constexpr char SERVER_LABEL[] = "server finished";
// Both labels have 15 characters. sizeof would give 16, and the terminating zero must not enter
// the MAC.
inline constexpr int32_t LABEL_LENGTH = 15;

// Kept in sending order, not as ours and theirs: first belongs to the side that sends first. The
// arrays have room for the LTS size, and only the leading length bytes are in use.
struct FinishedValues {
  uint8_t first[TLS_LTS_FINISHED_SIZE], second[TLS_LTS_FINISHED_SIZE];
  int32_t length;
};

// Takes a handle of -1 without effect and resets it afterwards, so finishedValue can release both
// clones whether or not they were made.
void release(int32_t* handle) noexcept {
  if (*handle >= 0) (void)krnlSendNotifier(*handle, internalMessage(MSG_DEC_REFCOUNT));
  *handle = -1;
}

// The one source of the length for computing, sending and checking Finished, so these cannot
// disagree within a session.
[[nodiscard]] int32_t finishedLength(const SessionInfo* sessionInfo) noexcept {
  return hasTlsFlag(sessionInfo, TLS_PFLAG_LTS) ? TLS_LTS_FINISHED_SIZE : TLS_FINISHED_SIZE;
}

// One Finished value from fresh clones of the transcript, with the message that precedes it
// (the other side's Finished) hashed in first when given.
[[nodiscard]] int32_t finishedValue(const SessionInfo* sessionInfo,
                                    const SSLHandshakeInfo* handshakeInfo, const char* label,
                                    const uint8_t* masterSecret, const uint8_t* priorMessage,
                                    int32_t priorLength, uint8_t* out) noexcept {
  // From TLS 1.2 on a single SHA-2 transcript hash feeds the MAC; earlier versions need MD5 and
  // SHA-1 together. Clones are used because finishing a hash ends it, and the transcript is needed
  // again for the second value.
  const bool isTLS12 = sessionInfo->version >= TLS_MINOR_VERSION_TLS12;
  int32_t first = -1, second = -1, length = 0;
  int32_t status = isTLS12 ? cloneHashContext(handshakeInfo->sha2Context, QUIL_ALGO_SHA2, &first)
                           : cloneHashContext(handshakeInfo->md5Context, QUIL_ALGO_MD5, &first);
  if (statusOK(status) && !isTLS12) {
    status = cloneHashContext(handshakeInfo->sha1Context, QUIL_ALGO_SHA1, &second);
  }
  // In the TLS 1.2 case second is still -1 and is skipped. An error makes the remaining rounds do
  // nothing instead of returning, so that the releases below are reached.
  for (const int32_t clone : {first, second}) {
    if (statusError(status) || priorMessage == nullptr || clone < 0) continue;
    status = krnlSendMessage(clone, internalMessage(MSG_CTX_HASH),
                             const_cast<uint8_t*>(priorMessage), priorLength);
  }
  if (statusOK(status)) {
    status = isTLS12
                 ? completeTLS12HashedMAC(first, out, TLS_LTS_FINISHED_SIZE, &length, label,
                                          LABEL_LENGTH, masterSecret, TLS_MASTERSECRET_SIZE,
                                          hasTlsFlag(sessionInfo, TLS_PFLAG_LTS))
                 : completeTLSHashedMAC(first, second, out, TLS_LTS_FINISHED_SIZE, &length, label,
                                        LABEL_LENGTH, masterSecret, TLS_MASTERSECRET_SIZE);
  }
  release(&first);
  release(&second);
  // The caller copies and compares finishedLength bytes, so a MAC of another size must not pass as
  // success.
  if (statusOK(status) && length != finishedLength(sessionInfo)) status = QUIL_ERROR_INTERNAL;
  return status;
}

[[nodiscard]] int32_t computeFinished(const SessionInfo* sessionInfo,
                                      const SSLHandshakeInfo* handshakeInfo,
                                      const uint8_t* masterSecret, bool isResumed,
                                      FinishedValues* values) noexcept {
  // The side that sends first labels the first value: the client in a full handshake.
  const char* firstLabel = isResumed ? SERVER_LABEL : CLIENT_LABEL;
  // The second sender has already seen the first Finished, so its value covers that message too.
  // In a full handshake the server's value therefore covers the client's Finished; in a resumed
  // one it is the reverse.
  const char* secondLabel = isResumed ? CLIENT_LABEL : SERVER_LABEL;
  values->length = finishedLength(sessionInfo);
  int32_t status = finishedValue(sessionInfo, handshakeInfo, firstLabel, masterSecret, nullptr, 0,
                                 values->first);
  if (statusError(status)) return status;
  uint8_t message[TLS_HS_HEADER_SIZE + TLS_LTS_FINISHED_SIZE];
  // Rebuilds the first Finished as it appears in the transcript, header included. For a length of
  // 12 the header is 20, 0, 0, 12; a single length byte is enough for these sizes.
  message[0] = TLS_HAND_FINISHED;
  message[1] = message[2] = 0;
  message[3] = static_cast<uint8_t>(values->length);
  memcpy(message + TLS_HS_HEADER_SIZE, values->first, static_cast<size_t>(values->length));
  status = finishedValue(sessionInfo, handshakeInfo, secondLabel, masterSecret, message,
                         TLS_HS_HEADER_SIZE + values->length, values->second);
  platform::wipeMemory(message, sizeof(message));
  return status;
}

// ChangeCipherSpec and our Finished, behind whatever the handshake stream already holds.
[[nodiscard]] int32_t sendFinished(SessionInfo* sessionInfo, SSLHandshakeInfo* handshakeInfo,
                                   bool continueStream, const uint8_t* verifyData,
                                   int32_t verifyLength) noexcept {
  Stream* stream = &handshakeInfo->handshakeStream;
  int32_t status = QUIL_OK, packetStart = 0;
  // When continuing, the ChangeCipherSpec record is appended to messages still waiting in the
  // stream, and packetStart receives its position. A newly opened stream begins with this record,
  // so packetStart stays 0.
  if (continueStream) {
    status = continuePacketStreamSSL(stream, sessionInfo, TLS_MSG_CHANGE_CIPHER_SPEC, &packetStart);
  } else {
    (void)sMemDisconnect(stream);
    status = openPacketStreamSSL(stream, sessionInfo, QUIL_USE_DEFAULT, TLS_MSG_CHANGE_CIPHER_SPEC);
  }
  if (statusOK(status)) status = sputc(stream, 1);
  if (statusOK(status)) status = completePacketStreamSSL(stream, packetStart);
  if (statusError(status)) return status;
  // Must come after ChangeCipherSpec is complete, which goes out in the clear, and before the
  // Finished record is started, since that record needs the new write state and room for its IV.
  switchProtectionOn(sessionInfo, false);
  int32_t messageStart = 0;
  status = continuePacketStreamSSL(stream, sessionInfo, TLS_MSG_HANDSHAKE, &packetStart);
  if (statusOK(status)) status = continueHSPacketStream(stream, TLS_HAND_FINISHED, &messageStart);
  if (statusOK(status)) status = swrite(stream, verifyData, verifyLength);
  if (statusOK(status)) status = completeHSPacketStream(stream, messageStart);
  // packetStart now marks the Finished record, so only that record is wrapped; the ones before it
  // in the stream stay as they are. One send then carries them all.
  if (statusOK(status)) status = wrapPacketSSL(sessionInfo, stream, packetStart);
  if (statusOK(status)) status = sendPacketSSL(sessionInfo, stream, true);
  (void)sMemDisconnect(stream);
  return status;
}

// Stores the master secret with the protocol flags a later resumption needs, under the session ID
// plus an alternative key on the client, or a derived key on the server. A session without a
// scoreboard succeeds without storing anything.
[[nodiscard]] int32_t cacheSession(SessionInfo* sessionInfo, SSLHandshakeInfo* handshakeInfo,
                                   bool isClient, const uint8_t* masterSecret) noexcept {
  SSLSessionInfo* sslInfo = sslSessionInfo(sessionInfo);
  void* storage = sslInfo->scoreboardInfo.get();
  if (storage == nullptr) return QUIL_OK;
  ScoreboardLookupResult value{};
  value.data = masterSecret;
  value.dataSize = TLS_MASTERSECRET_SIZE;
  value.metadata = tlsProtocolFlags(sessionInfo) & TLS_CACHE_METADATA_MASK;
  int32_t status = QUIL_OK;
  if (isClient) {
    uint8_t altKey[TLS_CACHE_ALTKEY_MAX];
    int32_t altKeyLength = 0;
    status = getClientCacheAltKey(sessionInfo, handshakeInfo, altKey, TLS_CACHE_ALTKEY_MAX,
                                  &altKeyLength);
    // Without a server name there is nothing to find the session by later.
    if (status == QUIL_ERROR_NOTFOUND) return QUIL_OK;
    if (statusError(status)) return status;
    status = addScoreboardEntryEx(storage, handshakeInfo->sessionID, handshakeInfo->sessionIDlength,
                                  altKey, altKeyLength, &value);
  } else {
    uint8_t key[TLS_CACHE_KEY_MAX];
    int32_t keyLength = 0;
    status = getServerCacheKey(sessionInfo, handshakeInfo, key, TLS_CACHE_KEY_MAX, &keyLength);
    if (statusError(status)) return status;
    status = addScoreboardEntry(storage, key, keyLength, &value);
  }
  // Refreshed or declined (no valid clock, differing data): the session is just not cached.
  if (status == SCOREBOARD_REFRESHED || status == QUIL_ERROR_NOTFOUND) return QUIL_OK;
  if (statusError(status)) return status;
  sslInfo->cacheEntryID = status;
  return QUIL_OK;
}

}  // namespace

// Call once per direction: each call moves that direction's start offset forward by ivSize, so a
// repeat would shift it twice. Both calls work out the same ivSize from the negotiated suite and
// version.
void switchProtectionOn(SessionInfo* sessionInfo, bool isRead) noexcept {
  SSLSessionInfo* sslInfo = sslSessionInfo(sessionInfo);
  int32_t ivSize = 0;
  if (hasTlsFlag(sessionInfo, TLS_PFLAG_AEAD)) {
    // The salt is the part of the nonce both sides already hold, so only the rest travels in the
    // record: a salt of 4 leaves 12 - 4 = 8 bytes.
    ivSize = AEAD_NONCE_SIZE - sslInfo->saltSize;
  } else if (sessionInfo->version >= TLS_MINOR_VERSION_TLS11 && sessionInfo->cipherBlockSize > 1) {
    // From TLS 1.1 on each block-cipher record carries its own IV of one block, for instance 16
    // bytes for AES. Before that, and for stream ciphers, ivSize stays 0.
    ivSize = sessionInfo->cipherBlockSize;
  }
  sslInfo->ivSize = ivSize;
  if (isRead) {
    setSessionFlag(sessionInfo, SESSION_FLAG_SECUREREAD);
    sessionInfo->receiveBufStartOfs += ivSize;
  } else {
    setSessionFlag(sessionInfo, SESSION_FLAG_SECUREWRITE);
    sessionInfo->sendBufStartOfs += ivSize;
    // Payload writing has to begin after the space kept for the IV, so the position follows the
    // moved start.
    sessionInfo->sendBufPos = sessionInfo->sendBufStartOfs;
  }
}

// Reads the other side's ChangeCipherSpec and Finished and compares the latter with verifyData.
// readState tells the caller how far it got: failures before decryption leave READSTATE_FATAL,
// later ones READSTATE_FATALCRYPTO, and success READSTATE_NONE.
int32_t readHandshakeCompletionData(SessionInfo* sessionInfo, SSLHandshakeInfo* handshakeInfo,
                                    const uint8_t* verifyData, int32_t verifyDataLength,
                                    int32_t* readState) noexcept {
  if (readState == nullptr || verifyData == nullptr ||
      verifyDataLength != finishedLength(sessionInfo)) {
    return QUIL_ERROR_INTERNAL;
  }
  *readState = READSTATE_FATAL;
  ErrorInfo* errorInfo = &sessionInfo->errorInfo;
  int32_t length = 0;
  int32_t status =
      readHSPacketSSL(sessionInfo, handshakeInfo, &length, TLS_MSG_CHANGE_CIPHER_SPEC);
  if (statusError(status)) {
    if (hasTlsFlag(sessionInfo, TLS_PFLAG_NOCLIENTCERT)) {
      // The likely reason a server gives up at this point.
      return retExtErrAltFn(status, errorInfo, ", probably due to missing client authentication");
    }
    return status;
  }
  if (length != 1 || sessionInfo->receiveBuffer[0] != 1) {
    retExt(QUIL_ERROR_BADDATA, errorInfo,
           "Invalid change cipher spec packet payload, expected 0x01, got 0x%02X",
           sessionInfo->receiveBuffer[0]);
  }
  // The next record is already encrypted, so the read side must change over before it is fetched.
  switchProtectionOn(sessionInfo, true);

  *readState = READSTATE_FATALCRYPTO;
  status = readHSPacketSSL(sessionInfo, handshakeInfo, &length, TLS_MSG_FIRST_ENCRHANDSHAKE);
  int32_t payloadLength = 0;
  if (statusOK(status)) {
    status = unwrapPacketSSL(sessionInfo, sessionInfo->receiveBuffer, length, &payloadLength,
                             TLS_MSG_HANDSHAKE);
    if (status == QUIL_ERROR_BADDATA || status == QUIL_ERROR_SIGNATURE) {
      // errorInfo is both the source of the detail and the target of the new message, so the old
      // content is copied first. Errors other than these two keep their own code and text.
      ErrorInfo cause = *errorInfo;
      return retExtErrFn(QUIL_ERROR_WRONGKEY, errorInfo, &cause,
                         "Decrypted data was corrupt, probably due to incorrect encryption keys "
                         "being negotiated during the handshake: ");
    }
  }
  if (statusError(status)) return status;
  Stream stream;
  sMemConnect(&stream, sessionInfo->receiveBuffer, payloadLength);
  int32_t messageLength = 0;
  // verifyDataLength as the minimum turns away a shorter message here, and the test below turns
  // away a longer one. With 12 expected, 11 ends as QUIL_ERROR_WRONGKEY and 13 as
  // QUIL_ERROR_OVERFLOW.
  status = checkHSPacketHeader(sessionInfo, &stream, &messageLength, TLS_HAND_FINISHED,
                               verifyDataLength);
  uint8_t received[TLS_LTS_FINISHED_SIZE];
  if (statusOK(status) && messageLength != verifyDataLength) status = QUIL_ERROR_OVERFLOW;
  if (statusOK(status)) status = sread(&stream, received, verifyDataLength);
  (void)sMemDisconnect(&stream);
  if (status == QUIL_ERROR_OVERFLOW) {
    retExt(QUIL_ERROR_OVERFLOW, errorInfo, "Invalid handshake finished packet length %d",
           messageLength);
  }
  // Wrong keys can decrypt to a meaningless header, so a header or read failure at this point is
  // reported as a key problem.
  if (statusError(status)) {
    retExt(QUIL_ERROR_WRONGKEY, errorInfo,
           "Invalid handshake finished packet, probably due to incorrect encryption keys being "
           "negotiated during the handshake");
  }
  // compareDataConstTime gives 1 for equal data.
  if (compareDataConstTime(received, verifyData, verifyDataLength) == 0) {
    retExt(QUIL_ERROR_SIGNATURE, errorInfo,
           "Bad MAC for handshake messages, handshake messages were corrupted/modified");
  }
  *readState = READSTATE_NONE;
  return QUIL_OK;
}

int32_t completeHandshakeTLS(SessionInfo* sessionInfo, SSLHandshakeInfo* handshakeInfo,
                             bool isClient, bool isResumedSession) noexcept {
  if (!sanityCheckSessionSSL(sessionInfo) || handshakeInfo == nullptr) return QUIL_ERROR_INTERNAL;
  const int32_t macSize = hasTlsFlag(sessionInfo, TLS_PFLAG_AEAD) ? 0 : sessionInfo->macSize;
  // The key block holds a cipher key, a MAC key and an IV for each direction, hence the factor 2:
  // 32 + 32 + 16 bytes make 160. AEAD suites count no MAC key. With authAlgo set, the premaster
  // secret has a minimum too: suite 0xC02F has the high byte 0xC0 and needs 30 bytes, 0x009E needs
  // TLS_MASTERSECRET_SIZE.
  if (2 * (handshakeInfo->cipherKeySize + macSize + sessionInfo->cipherBlockSize) >
          TLS_KEYBLOCK_SIZE ||
      (handshakeInfo->authAlgo != 0 &&
       handshakeInfo->premasterSecretSize <
           ((handshakeInfo->cipherSuite >> 8) == 0xC0 ? 30 : TLS_MASTERSECRET_SIZE))) {
    return QUIL_ERROR_INTERNAL;
  }
  // A resumed session is not stored again, and without a session ID there is nothing to resume it
  // by.
  const bool cacheIt = !isResumedSession && handshakeInfo->sessionIDlength > 0;
  // In a full handshake the client sends first; in a resumed one the server does.
  const bool weSendFirst = isClient != isResumedSession;
  uint8_t masterSecret[TLS_MASTERSECRET_SIZE];
  FinishedValues values{};
  int32_t readState = READSTATE_NONE;
  int32_t status = initCryptoSSL(sessionInfo, handshakeInfo, masterSecret, TLS_MASTERSECRET_SIZE,
                                 isClient, isResumedSession);
  if (statusOK(status)) {
    // Both values are made now, while the master secret is at hand; the exchange below needs only
    // these.
    status = computeFinished(sessionInfo, handshakeInfo, masterSecret, isResumedSession, &values);
  }
  if (statusOK(status) && !weSendFirst) {
    status = readHandshakeCompletionData(sessionInfo, handshakeInfo, values.first, values.length,
                                         &readState);
  }
  // Unless the session is to be cached, the secret has no further use, so it is cleared before
  // sending instead of staying in memory during the remaining network traffic.
  if (statusOK(status) && !cacheIt) platform::wipeMemory(masterSecret, sizeof(masterSecret));
  if (statusOK(status)) {
    // The side that sends first continues the stream holding its last handshake messages.
    status = sendFinished(sessionInfo, handshakeInfo, weSendFirst,
                          weSendFirst ? values.first : values.second, values.length);
  }
  if (statusOK(status) && weSendFirst) {
    status = readHandshakeCompletionData(sessionInfo, handshakeInfo, values.second, values.length,
                                         &readState);
  }
  // By now both directions have succeeded, so a session whose Finished failed to verify never
  // reaches the cache.
  if (statusOK(status) && cacheIt) {
    status = cacheSession(sessionInfo, handshakeInfo, isClient, masterSecret);
  }
  platform::wipeMemory(masterSecret, sizeof(masterSecret));
  platform::wipeMemory(&values, sizeof(values));
  // Only failures after the read side switched to encryption count; a bad ChangeCipherSpec or a
  // failed send does not.
  if (statusError(status) && readState == READSTATE_FATALCRYPTO) registerCryptoFailure();
  return status;
}

}  // namespace qv
