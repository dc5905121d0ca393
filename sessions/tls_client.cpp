// The client's first phase: a cached session offered for resumption, the ClientHello sent, and
// the ServerHello read and held to exactly the version we asked for.
#include <cstring>

#include "core/services/services.h"
#include "encodings/encodings.h"
#include "platform/platform.h"
#include "sessions/session_cache.h"
#include "sessions/tls_complete.h"
#include "sessions/tls_handshake.h"
#include "sessions/tls_hash.h"
#include "sessions/tls_hello.h"
#include "sessions/tls_keymgmt.h"
#include "sessions/tls_record_read.h"

namespace qv {
namespace {

inline constexpr int32_t TLS_HAND_CLIENT_HELLO = 1;
// One slot more than getClientSuiteOffer is allowed to fill, kept for the renegotiation signal
// that writeClientHello may append.
inline constexpr int32_t MAX_OFFER = TLS_MAX_OFFERED_SUITES + 1;

// A cached session for this server under the same checks: its ID goes into the hello.
void findCachedSession(SessionInfo* sessionInfo, SSLHandshakeInfo* handshakeInfo) noexcept {
  void* storage = sslSessionInfo(sessionInfo)->scoreboardInfo.get();
  uint8_t altKey[TLS_CACHE_ALTKEY_MAX];
  int32_t altKeyLength = 0;
  // Without a cache, or without a key to search it by, the session ID stays as it was and nothing
  // is offered from the cache.
  if (storage == nullptr ||
      statusError(getClientCacheAltKey(sessionInfo, handshakeInfo, altKey, TLS_CACHE_ALTKEY_MAX,
                                       &altKeyLength))) {
    return;
  }
  ScoreboardLookupResult result{};
  const int32_t status = lookupScoreboardEntry(storage, SCOREBOARD_LOOKUP_ALTKEY, altKey,
                                               altKeyLength, &result);
  // The size is checked before the copy because sessionID holds no more than TLS_SESSIONID_SIZE
  // bytes. A miss or an unusable size isn't an error: the handshake simply runs in full.
  if (statusOK(status) && result.keySize >= 1 && result.keySize <= TLS_SESSIONID_SIZE) {
    memcpy(handshakeInfo->sessionID, result.key, static_cast<size_t>(result.keySize));
    handshakeInfo->sessionIDlength = result.keySize;
  }
  // A lookup result can carry the session's master secret, so it is wiped even though just the ID
  // was wanted here.
  platform::wipeMemory(&result, sizeof(result));
}

// Each step runs only while status is good, so the first error skips the rest and is what the
// caller gets. The order of the writes is the order of the fields on the wire.
[[nodiscard]] int32_t writeClientHello(SessionInfo* sessionInfo, SSLHandshakeInfo* handshakeInfo,
                                       Stream* stream) noexcept {
  int32_t suites[MAX_OFFER];
  int32_t suiteCount = 0;
  int32_t status = getClientSuiteOffer(sessionInfo, suites, TLS_MAX_OFFERED_SUITES, &suiteCount);
  if (statusError(status)) return status;
  // Without extensions the renegotiation signal stands in for the renegotiation-info extension.
  const bool withExtensions = clientSendsExtensions(sessionInfo);
  if (!withExtensions) suites[suiteCount++] = TLS_SUITE_SIGNAL_RENEG;
  int32_t messageStart = 0;
  status = openPacketStreamSSL(stream, sessionInfo, QUIL_USE_DEFAULT, TLS_MSG_HANDSHAKE);
  if (statusOK(status)) status = continueHSPacketStream(stream, TLS_HAND_CLIENT_HELLO, &messageStart);
  //   ProtocolVersion client_version; Random random; SessionID session_id;
  //   CipherSuite cipher_suites<2..2^16-2>; CompressionMethod compression_methods<1..2^8-1>;
  if (statusOK(status)) status = sputc(stream, 3);
  // version holds the minor number alone, with the 3 written before it as the major: TLS 1.2 goes
  // out as 3, 3.
  if (statusOK(status)) status = sputc(stream, sessionInfo->version);
  if (statusOK(status)) status = swrite(stream, handshakeInfo->clientNonce, TLS_NONCE_SIZE);
  if (statusOK(status)) status = sputc(stream, handshakeInfo->sessionIDlength);
  if (statusOK(status) && handshakeInfo->sessionIDlength > 0) {
    status = swrite(stream, handshakeInfo->sessionID, handshakeInfo->sessionIDlength);
  }
  // The field counts bytes, not suites, and each suite takes two: five suites are announced as 10.
  if (statusOK(status)) status = writeUint16(stream, suiteCount * 2);
  for (int32_t i = 0; i < suiteCount && statusOK(status); i++) status = writeUint16(stream, suites[i]);
  // A list of one compression method, the null method, which TLS requires to be offered.
  if (statusOK(status)) status = sputc(stream, 1);
  if (statusOK(status)) status = sputc(stream, 0);
  if (statusOK(status) && withExtensions) status = writeClientExtensions(stream, sessionInfo);
  // The message is completed before the packet around it, and both before the hash, so that the
  // transcript covers the hello in its final form.
  if (statusOK(status)) status = completeHSPacketStream(stream, messageStart);
  if (statusOK(status)) status = completePacketStreamSSL(stream, 0);
  if (statusOK(status)) status = hashHSPacketWrite(handshakeInfo, stream, 0);
  // The hello hash starts here in case the server answers with TLS-LTS.
  if (statusOK(status)) status = ltsHashStreamSince(handshakeInfo, stream, TLS_HEADER_SIZE);
  return status;
}

}  // namespace

// Returns QUIL_OK when a full handshake has to follow, and QUIL_STATUS_SPECIAL when the server
// resumes our session. In the second case the cached secret is already in handshakeInfo.
int32_t beginClientHandshake(SessionInfo* sessionInfo, SSLHandshakeInfo* handshakeInfo) noexcept {
  if (!sanityCheckSessionSSL(sessionInfo) || handshakeInfo == nullptr) return QUIL_ERROR_INTERNAL;
  ErrorInfo* errorInfo = &sessionInfo->errorInfo;
  // Whether the caller pinned the server before the handshake stores a fingerprint of its own.
  handshakeInfo->callerPinned =
      findSessionInfo(sessionInfo, QUIL_ATTR_SESS_SERVER_FINGERPRINT) != nullptr ? 1 : 0;
  findCachedSession(sessionInfo, handshakeInfo);
  // The offered ID is copied because processHelloSSL works on the same handshakeInfo and the
  // server's ID ends up in sessionID. Without the copy the two couldn't be compared afterwards.
  uint8_t offeredID[TLS_SESSIONID_SIZE];
  const int32_t offeredIDlength = handshakeInfo->sessionIDlength;
  memcpy(offeredID, handshakeInfo->sessionID, sizeof(offeredID));

  MessageData msgData;
  setMessageData(&msgData, handshakeInfo->clientNonce, TLS_NONCE_SIZE);
  int32_t status = krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_GET_ATTRIBUTE_STRING),
                                   &msgData, QUIL_IATTR_RANDOM_NONCE);
  if (statusError(status)) return status;
  // Kept for the comparison after the ServerHello, by which time sessionInfo->version may hold the
  // server's choice.
  handshakeInfo->clientOfferedVersion = sessionInfo->version;
  Stream* stream = &handshakeInfo->handshakeStream;
  status = writeClientHello(sessionInfo, handshakeInfo, stream);
  if (statusOK(status)) status = sendPacketSSL(sessionInfo, stream, true);
  (void)sMemDisconnect(stream);
  if (statusError(status)) return status;

  status = readHSRecord(sessionInfo, handshakeInfo, TLS_MSG_FIRST_HANDSHAKE);
  if (statusError(status)) return status;
  const int32_t helloStart = stell(stream);
  status = processHelloSSL(sessionInfo, handshakeInfo, stream, false);
  // QUIL_STATUS_SPECIAL is no failure here: it reports that the server sent a session ID.
  if (statusError(status) && status != QUIL_STATUS_SPECIAL) return status;
  const bool sentSessionID = status == QUIL_STATUS_SPECIAL;
  // A lower version isn't accepted either. If we offered minor version 3 and the server picks 2,
  // the message reads "Invalid version number 3.2, should be 3.3".
  if (sessionInfo->version != handshakeInfo->clientOfferedVersion) {
    retExt(QUIL_ERROR_BADDATA, errorInfo, "Invalid version number 3.%d, should be 3.%d",
           sessionInfo->version, handshakeInfo->clientOfferedVersion);
  }
  // The options TLS-LTS brings are in force before a cached session's are compared with them.
  if (hasTlsFlag(sessionInfo, TLS_PFLAG_LTS)) {
    settleLtsOptions(sessionInfo);
    status = ltsHashStreamSince(handshakeInfo, stream, helloStart);
    if (statusError(status)) return status;
  }
  status = hashReadMessage(handshakeInfo, stream, helloStart);
  if (statusError(status)) return status;

  // Resumption is recognised by the server echoing exactly the ID we offered. No ID, another
  // length or other bytes mean a new session, and the full handshake goes on.
  if (!sentSessionID || offeredIDlength < 1 || handshakeInfo->sessionIDlength != offeredIDlength ||
      memcmp(handshakeInfo->sessionID, offeredID, static_cast<size_t>(offeredIDlength)) != 0) {
    return QUIL_OK;
  }
  // The server resumes the session we offered: its secret comes from the cache.
  ScoreboardLookupResult result{};
  // The entry is looked up again, now by session ID, because the first search kept nothing but the
  // ID. If it has gone in the meantime the handshake must fail, as the server is already
  // continuing with the old secret.
  status = lookupScoreboardEntry(sslSessionInfo(sessionInfo)->scoreboardInfo.get(),
                                 SCOREBOARD_LOOKUP_KEY, offeredID, offeredIDlength, &result);
  if (statusOK(status) && result.dataSize != TLS_MASTERSECRET_SIZE) {
    status = QUIL_ERROR_INTERNAL;
  }
  // A session resumes only under the protocol options it was made with, so the flags now in force,
  // cut down to the cached ones by the mask, must equal the stored metadata.
  const int32_t current = tlsProtocolFlags(sessionInfo) & TLS_CACHE_METADATA_MASK;
  if (statusOK(status) && result.metadata != current) {
    // The value is saved for the message because the result has to be wiped before retExt leaves
    // the function.
    const int32_t cached = result.metadata;
    platform::wipeMemory(&result, sizeof(result));
    retExt(QUIL_ERROR_INVALID, errorInfo, "Session with options %X was resumed with options %X",
           cached, current);
  }
  if (statusOK(status)) {
    // Despite the field's name this is the finished master secret. QUIL_STATUS_SPECIAL is what
    // tells the caller so.
    memcpy(handshakeInfo->premasterSecret, result.data, TLS_MASTERSECRET_SIZE);
    handshakeInfo->premasterSecretSize = TLS_MASTERSECRET_SIZE;
  }
  // Wiped before the status is looked at, so the failing path leaves no copy of the secret behind
  // either.
  platform::wipeMemory(&result, sizeof(result));
  if (statusError(status)) {
    retExt(QUIL_ERROR_INVALID, errorInfo, "Server resumed a session that is no longer cached");
  }
  return QUIL_STATUS_SPECIAL;
}

}  // namespace qv
