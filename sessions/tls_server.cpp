// The server's first phase: the ClientHello read, a cached session resumed or a new one begun,
// and the whole first flight (hello, certificate, key exchange, certificate request, hello done)
// sent in one write.
#include <cstring>

#include "contexts/context.h"
#include "core/services/object_stream.h"
#include "core/services/services.h"
#include "encodings/encodings.h"
#include "platform/platform.h"
#include "sessions/session_cache.h"
#include "sessions/tls_complete.h"
#include "sessions/tls_handshake.h"
#include "sessions/tls_hash.h"
#include "sessions/tls_hello.h"
#include "sessions/tls_keyex_sig.h"
#include "sessions/tls_keymgmt.h"
#include "sessions/tls_record_read.h"

namespace qv {
namespace {

inline constexpr int32_t TLS_HAND_SERVER_HELLO = 2;
// The IDs given out here have this length, so an offered ID of another length can't be one of them
// and isn't looked up.
inline constexpr int32_t SERVER_SESSIONID_SIZE = 16;
// The codes that the certificate request sends for each kind of client certificate.
inline constexpr int32_t CERTTYPE_RSA = 1, CERTTYPE_DSA = 2, CERTTYPE_ECDSA = 64;
inline constexpr int32_t TLS_HASH_SHA256 = 4;

// A client that offers one of our session IDs under the same demands resumes it.
[[nodiscard]] int32_t resumeSession(SessionInfo* sessionInfo, SSLHandshakeInfo* handshakeInfo,
                                    bool* resumed) noexcept {
  *resumed = false;
  // Without a cache there is nothing to resume, which is no error: resumed stays false and a full
  // handshake follows.
  void* storage = sslSessionInfo(sessionInfo)->scoreboardInfo.get();
  if (storage == nullptr) return QUIL_OK;
  uint8_t key[TLS_CACHE_KEY_MAX];
  int32_t keyLength = 0;
  int32_t status = getServerCacheKey(sessionInfo, handshakeInfo, key, TLS_CACHE_KEY_MAX, &keyLength);
  if (statusError(status)) return status;
  ScoreboardLookupResult result{};
  status = lookupScoreboardEntry(storage, SCOREBOARD_LOOKUP_KEY_NOALT, key, keyLength, &result);
  // A miss, or an entry of the wrong size, quietly falls back to a full handshake. The result is
  // wiped even so, since it may hold secret bytes.
  if (statusError(status) || result.dataSize != TLS_MASTERSECRET_SIZE) {
    platform::wipeMemory(&result, sizeof(result));
    return QUIL_OK;
  }
  const int32_t cached = result.metadata;
  // The masked protocol flags must equal those stored with the session. A difference ends the
  // handshake instead of falling back, so a session can't be resumed under other options than it
  // was made with.
  const int32_t current = tlsProtocolFlags(sessionInfo) & TLS_CACHE_METADATA_MASK;
  if (cached != current) {
    platform::wipeMemory(&result, sizeof(result));
    retExt(QUIL_ERROR_INVALID, &sessionInfo->errorInfo,
           "Session with options %X was resumed with options %X.\n", cached, current);
  }
  // The cache holds a master secret, yet it travels in the premaster field; the size set with it
  // is that of a master secret.
  memcpy(handshakeInfo->premasterSecret, result.data, TLS_MASTERSECRET_SIZE);
  handshakeInfo->premasterSecretSize = TLS_MASTERSECRET_SIZE;
  // The secret now lives in the handshake state, so the copy on the stack is cleared before
  // returning.
  platform::wipeMemory(&result, sizeof(result));
  *resumed = true;
  return QUIL_OK;
}

// Fills the buffer with random bytes from the system device; it serves both the session ID and the
// server's nonce.
[[nodiscard]] int32_t getNonce(void* buffer, int32_t length) noexcept {
  MessageData msgData;
  setMessageData(&msgData, buffer, length);
  return krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                         QUIL_IATTR_RANDOM_NONCE);
}

// Each step runs only if the one before succeeded, so the first error is the one returned. The
// message length is written as 0 at the start and filled in by completeHSPacketStream at the end.
[[nodiscard]] int32_t writeServerHello(SessionInfo* sessionInfo, SSLHandshakeInfo* handshakeInfo,
                                       Stream* stream) noexcept {
  int32_t messageStart = 0;
  int32_t status = continueHSPacketStream(stream, TLS_HAND_SERVER_HELLO, &messageStart);
  if (statusOK(status)) status = sputc(stream, 3);
  // By now processing the client's hello may have lowered this version, so it is the negotiated
  // one that goes out.
  if (statusOK(status)) status = sputc(stream, sessionInfo->version);
  if (statusOK(status)) status = swrite(stream, handshakeInfo->serverNonce, TLS_NONCE_SIZE);
  // The ID tells the client what happened: its own one echoed back means the session is resumed, a
  // different one means a full handshake.
  if (statusOK(status)) status = sputc(stream, handshakeInfo->sessionIDlength);
  if (statusOK(status)) {
    status = swrite(stream, handshakeInfo->sessionID, handshakeInfo->sessionIDlength);
  }
  if (statusOK(status)) status = writeUint16(stream, handshakeInfo->cipherSuite);
  // The compression method: null, no compression.
  if (statusOK(status)) status = sputc(stream, 0);
  // Left out entirely, without even an empty list, when the handshake has no extensions to answer.
  if (statusOK(status) && handshakeInfo->hasExtensions) {
    status = writeServerExtensions(stream, handshakeInfo);
  }
  if (statusOK(status)) status = completeHSPacketStream(stream, messageStart);
  return status;
}

// Offering an algorithm in the certificate request depends on this, so a client isn't invited to
// sign with something that can't be verified here.
[[nodiscard]] bool canCheck(int32_t algorithm) noexcept { return algoAvailable(algorithm) != 0; }

//   ClientCertificateType certificate_types<1..2^8-1>;
//   SignatureAndHashAlgorithm supported_signature_algorithms<2^16-1>;  (1.2)
//   DistinguishedName certificate_authorities<0..2^16-1>;
[[nodiscard]] int32_t writeCertRequest(SessionInfo* sessionInfo, Stream* stream) noexcept {
  const bool rsa = canCheck(QUIL_ALGO_RSA), dsa = canCheck(QUIL_ALGO_DSA),
             ecdsa = canCheck(QUIL_ALGO_ECDSA);
  // DSA alone isn't enough to ask for a certificate: RSA or ECDSA has to be available.
  if (!rsa && !ecdsa) return QUIL_ERROR_INTERNAL;
  // The count must agree with the bytes written below, as it is the length of the type list. With
  // RSA and ECDSA but no DSA it is 2, followed by the types 1 and 64.
  const int32_t count = (rsa ? 1 : 0) + (dsa ? 1 : 0) + (ecdsa ? 1 : 0);
  int32_t messageStart = 0;
  int32_t status = continueHSPacketStream(stream, TLS_HAND_CERTREQUEST, &messageStart);
  if (statusOK(status)) status = sputc(stream, count);
  if (statusOK(status) && rsa) status = sputc(stream, CERTTYPE_RSA);
  if (statusOK(status) && dsa) status = sputc(stream, CERTTYPE_DSA);
  if (statusOK(status) && ecdsa) status = sputc(stream, CERTTYPE_ECDSA);
  if (statusOK(status) && sessionInfo->version >= TLS_MINOR_VERSION_TLS12) {
    // Two bytes for each pair of hash and signature. For RSA and ECDSA the length is 4 and the
    // pairs are 4,1 and 4,3.
    status = writeUint16(stream, count * 2);
    // The loop variable is itself the signature code sent on the wire: 1 for RSA, 2 for DSA, 3 for
    // ECDSA.
    for (int32_t signature = 1; signature <= 3 && statusOK(status); signature++) {
      const bool wanted = signature == 1 ? rsa : (signature == 2 ? dsa : ecdsa);
      if (!wanted) continue;
      status = sputc(stream, TLS_HASH_SHA256);
      if (statusOK(status)) status = sputc(stream, signature);
    }
  }
  // An empty list of authorities: the client isn't told which issuers to choose from.
  if (statusOK(status)) status = writeUint16(stream, 0);
  if (statusOK(status)) status = completeHSPacketStream(stream, messageStart);
  return status;
}

// Appends the messages after the server hello in the order TLS lays down, all inside the record
// that the caller opened and will complete. Certificate, key exchange and certificate request are
// optional; hello done isn't.
[[nodiscard]] int32_t writeServerFlight(SessionInfo* sessionInfo, SSLHandshakeInfo* handshakeInfo,
                                        Stream* stream) noexcept {
  int32_t status = QUIL_OK;
  // An authAlgo of 0 means the server doesn't prove itself with a certificate, as with a
  // pre-shared key, so no chain is sent.
  if (handshakeInfo->authAlgo != 0) status = writeSSLCertChain(sessionInfo, stream);
  if (statusOK(status) && handshakeInfo->keyexAlgo == QUIL_ALGO_DH) {
    int32_t messageStart = 0;
    status = continueHSPacketStream(stream, TLS_HAND_SERVER_KEYEXCHANGE, &messageStart);
    if (statusOK(status)) status = createServerKeyex(sessionInfo, handshakeInfo, stream);
    if (statusOK(status)) status = completeHSPacketStream(stream, messageStart);
  }
  // A client certificate is asked for when there is a keyset to check it against, or when the
  // check is left to be made by hand.
  if (statusOK(status) &&
      (sessionInfo->certKeyset != -1 || hasTlsFlag(sessionInfo, TLS_PFLAG_MANUALCHECK))) {
    status = writeCertRequest(sessionInfo, stream);
  }
  if (statusOK(status)) {
    int32_t messageStart = 0;
    // This message has no body, so it is completed straight away with a length of 0, four bytes in
    // all.
    status = continueHSPacketStream(stream, TLS_HAND_SERVER_HELLODONE, &messageStart);
    if (statusOK(status)) status = completeHSPacketStream(stream, messageStart);
  }
  return status;
}

}  // namespace

// Writes the body of the key exchange message; the caller opens and completes the header around
// it. The order is an empty identity hint if there is no authAlgo, then the DH parameters, our
// public value, and a signature if there is one.
int32_t createServerKeyex(SessionInfo* sessionInfo, SSLHandshakeInfo* handshakeInfo,
                          Stream* stream) noexcept {
  KeyAgreeParams params;
  int32_t status = generateDHValue(handshakeInfo, &params);
  //   opaque psk_identity_hint<0..2^16-1>;  (DHE-PSK: none)
  if (statusOK(status) && handshakeInfo->authAlgo == 0) status = writeUint16(stream, 0);
  // Marks where the signed part begins. It has to be taken before the parameters are written,
  // since the signed length is measured from here.
  const int32_t paramsStart = stell(stream);
  //   opaque dh_p<1..2^16-1>; opaque dh_g<1..2^16-1>; opaque dh_Ys<1..2^16-1>;
  if (statusOK(status)) {
    // With TLS-LTS the DH parameters are exported in a different format, so this flag must be
    // settled before the message is written.
    status = exportAttributeToStream(stream, handshakeInfo->dhContext,
                                     hasTlsFlag(sessionInfo, TLS_PFLAG_LTS) ? QUIL_IATTR_KEY_SSL_EXT
                                                                            : QUIL_IATTR_KEY_SSL);
  }
  if (statusOK(status)) status = writeUint16(stream, params.publicValueLength);
  if (statusOK(status)) status = swrite(stream, params.publicValue, params.publicValueLength);
  // Wiped before the status is looked at, so that the failing paths clear it as well.
  platform::wipeMemory(&params, sizeof(params));
  // Without an authAlgo there is no key to sign with, and the message ends after the public value.
  if (statusError(status) || handshakeInfo->authAlgo == 0) return status;
  void* signedData = nullptr;
  const int32_t signedLength = stell(stream) - paramsStart;
  // The signature is made over the bytes as they stand in the stream, so it covers exactly what
  // the client will receive. It is then appended to the same stream behind them.
  status = sMemGetDataBlockAbs(stream, paramsStart, &signedData, signedLength);
  if (statusOK(status)) {
    status = createKeyexSignature(sessionInfo, handshakeInfo, stream, signedData, signedLength);
  }
  return status;
}

// QUIL_OK means the whole flight has been sent and the stream is disconnected. QUIL_STATUS_SPECIAL
// means a resumed session: the hello is complete and hashed but unsent, and the stream stays open
// for the caller to append to, send and disconnect.
int32_t beginServerHandshake(SessionInfo* sessionInfo, SSLHandshakeInfo* handshakeInfo) noexcept {
  if (!sanityCheckSessionSSL(sessionInfo) || handshakeInfo == nullptr) return QUIL_ERROR_INTERNAL;
  Stream* stream = &handshakeInfo->handshakeStream;
  int32_t status = readHSRecord(sessionInfo, handshakeInfo, TLS_MSG_FIRST_HANDSHAKE);
  if (statusError(status)) return status;
  // The hashes need the hello from its first byte, so the position is noted before parsing moves
  // past it.
  const int32_t helloStart = stell(stream);
  status = processHelloSSL(sessionInfo, handshakeInfo, stream, true);
  // QUIL_STATUS_SPECIAL isn't a failure here but the sign that the client offered a session to
  // resume.
  if (statusError(status) && status != QUIL_STATUS_SPECIAL) return status;
  const bool offeredSession = status == QUIL_STATUS_SPECIAL;
  // The options TLS-LTS brings are in force before a cached session's are compared with them.
  if (hasTlsFlag(sessionInfo, TLS_PFLAG_LTS)) {
    settleLtsOptions(sessionInfo);
    // TLS-LTS takes its own hash of the client's hello, besides the transcript hash that follows.
    status = ltsHashStreamSince(handshakeInfo, stream, helloStart);
    if (statusError(status)) return status;
  }
  // Must come before the disconnect, as it reads the hello back out of the stream.
  status = hashReadMessage(handshakeInfo, stream, helloStart);
  (void)sMemDisconnect(stream);
  if (statusError(status)) return status;

  bool resumed = false;
  if (offeredSession && handshakeInfo->sessionIDlength == SERVER_SESSIONID_SIZE) {
    status = resumeSession(sessionInfo, handshakeInfo, &resumed);
    if (statusError(status)) return status;
  }
  if (!resumed) {
    // Also reached when the offered ID wasn't found. A fresh random ID then replaces the client's,
    // which keeps the hello from looking like a resumption.
    handshakeInfo->sessionIDlength = SERVER_SESSIONID_SIZE;
    status = getNonce(handshakeInfo->sessionID, SERVER_SESSIONID_SIZE);
    if (statusError(status)) return status;
  }
  // Fresh for a resumed session too: the master secret is the old one there, so new nonces are
  // what make its keys differ from those of the earlier connection.
  status = getNonce(handshakeInfo->serverNonce, TLS_NONCE_SIZE);
  if (statusError(status)) return status;
  // A resumed session already has its secret and needs no key exchange. The server's private key
  // is passed only when it authenticates the exchange; otherwise QUIL_UNUSED takes its place.
  if (!resumed && handshakeInfo->keyexAlgo == QUIL_ALGO_DH) {
    status = initDHcontextSSL(&handshakeInfo->dhContext, nullptr, 0,
                              handshakeInfo->authAlgo != 0 ? sessionInfo->privateKey : QUIL_UNUSED,
                              0, hasTlsFlag(sessionInfo, TLS_PFLAG_LTS));
    if (statusError(status)) return status;
  }
  // The stream that held the client's hello is now reused for writing, over the send buffer.
  status = openPacketStreamSSL(stream, sessionInfo, QUIL_USE_DEFAULT, TLS_MSG_HANDSHAKE);
  if (statusOK(status)) status = writeServerHello(sessionInfo, handshakeInfo, stream);
  if (statusOK(status) && hasTlsFlag(sessionInfo, TLS_PFLAG_LTS)) {
    // Starts behind the record header and runs before the other messages are added, so this hash
    // takes in the server hello alone.
    status = ltsHashStreamSince(handshakeInfo, stream, TLS_HEADER_SIZE);
  }
  if (statusOK(status) && resumed) {
    // ChangeCipherSpec and Finished follow in the same write.
    status = completePacketStreamSSL(stream, 0);
    if (statusOK(status)) status = hashHSPacketWrite(handshakeInfo, stream, 0);
    // On failure the stream is closed here, because the caller takes it over only with
    // QUIL_STATUS_SPECIAL.
    if (statusError(status)) {
      (void)sMemDisconnect(stream);
      return status;
    }
    return QUIL_STATUS_SPECIAL;
  }
  if (statusOK(status)) status = writeServerFlight(sessionInfo, handshakeInfo, stream);
  if (statusOK(status)) status = completePacketStreamSSL(stream, 0);
  if (statusOK(status)) status = hashHSPacketWrite(handshakeInfo, stream, 0);
  // The record was completed above, before it was hashed, so sendOnly is true and the send doesn't
  // fill in the length again.
  if (statusOK(status)) status = sendPacketSSL(sessionInfo, stream, true);
  (void)sMemDisconnect(stream);
  return status;
}

}  // namespace qv
