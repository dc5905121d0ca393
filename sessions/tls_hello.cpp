// Reading the peer's hello: version, random, session ID, suites, compression and the extension
// block, into the handshake state.
#include "sessions/tls_hello.h"

#include <cstring>

#include "core/kernel/kernel.h"
#include "encodings/encodings.h"

namespace qv {
namespace {

// Parses the peer's hello in wire order and settles the session's version, suite and extension
// results as it goes. The same path serves both roles: isServer means that we are the server and
// are reading a client hello. The order matters, because the version decides which transcript
// hashes stay and the suite decides what the extensions may leave switched on, so settleExtensions
// runs last. A possible session resumption is noticed early but reported as the final result,
// after the rest of the hello has been read.
inline constexpr int32_t HELLO_CLIENT = 1, HELLO_SERVER = 2;
// Smallest bodies: version 2, random 32 and an empty session ID's length byte make 35. A client
// adds a suite list of 2 + 2 and a compression list of 1 + 1, giving 41; a server adds one suite
// of 2 and one compression byte, giving 38.
inline constexpr int32_t CLIENT_HELLO_MIN = 41, SERVER_HELLO_MIN = 38;
inline constexpr int32_t SESSIONID_MIN = 4, OUR_SESSIONID_SIZE = 16;
inline constexpr int32_t SUITES_MIN = 2, SUITES_MAX = 400;
inline constexpr int32_t COMPRESSION_MAX = 20;
inline constexpr int32_t EXTENSIONS_MIN = 2, EXTENSIONS_MAX = 16383;
inline constexpr int32_t ALERT_INAPPROPRIATE_FALLBACK = 86;
inline constexpr int32_t DEFAULT_CURVE = 1;

// The -1 left behind makes hashHSData pass over this hash from now on.
void releaseHash(int32_t* context) noexcept {
  if (*context >= 0) (void)krnlSendNotifier(*context, internalMessage(MSG_DEC_REFCOUNT));
  *context = -1;
}

// TLS 1.2 hashes its transcript with SHA-2 alone, older versions with MD5 and SHA-1.
void releaseUnusedHashes(const SessionInfo* sessionInfo, SSLHandshakeInfo* handshakeInfo) noexcept {
  if (sessionInfo->version >= TLS_MINOR_VERSION_TLS12) {
    releaseHash(&handshakeInfo->md5Context);
    releaseHash(&handshakeInfo->sha1Context);
  } else {
    releaseHash(&handshakeInfo->sha2Context);
  }
}

// The version: a server steps down to what the client offered, a client takes only the one it
// sent.
[[nodiscard]] int32_t readHelloVersion(SessionInfo* sessionInfo, SSLHandshakeInfo* handshakeInfo,
                                       Stream* stream, bool isServer) noexcept {
  // Saved first because processVersionInfo works on the session, and the version we sent is needed
  // for the comparison and for restoring it on a mismatch.
  const int32_t sentVersion = sessionInfo->version;
  int32_t offered = 0;
  const int32_t status = processVersionInfo(sessionInfo, stream, &offered, false);
  if (statusError(status)) return status;
  if (isServer) {
    // Keeps what the client asked for apart from the version settled on; readClientSuites needs it
    // for the fallback check.
    handshakeInfo->clientOfferedVersion = offered;
    return QUIL_OK;
  }
  // If we sent 3.3 and the server answers 3.2, the handshake ends here with our own version back
  // in place. The code after a retExt relies on it having returned from the function.
  if (offered != sentVersion) {
    sessionInfo->version = sentVersion;
    retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo,
           "Invalid version number 3.%d, should be 3.%d", offered, sentVersion);
  }
  return QUIL_OK;
}

// Returns QUIL_STATUS_SPECIAL when the ID may resume a session: on a server an ID of our own
// length, on a client the ID we offered coming back. Any other ID a client keeps as the new one.
[[nodiscard]] int32_t readSessionID(SessionInfo* sessionInfo, SSLHandshakeInfo* handshakeInfo,
                                    Stream* stream, bool isServer) noexcept {
  ErrorInfo* errorInfo = &sessionInfo->errorInfo;
  const int32_t length = sgetc(stream);
  if (statusError(length)) {
    retExt(QUIL_ERROR_BADDATA, errorInfo, "Invalid session ID information");
  }
  if (length == 0) {
    // An empty ID from the server means that it won't resume, so the ID we offered is dropped.
    if (!isServer) handshakeInfo->sessionIDlength = 0;
    return QUIL_OK;
  }
  if (length < SESSIONID_MIN || length > TLS_SESSIONID_SIZE) {
    retExt(QUIL_ERROR_BADDATA, errorInfo, "Invalid session ID length %d, should be %d...%d",
           length, SESSIONID_MIN, TLS_SESSIONID_SIZE);
  }
  uint8_t sessionID[TLS_SESSIONID_SIZE];
  if (statusError(sread(stream, sessionID, length))) {
    retExt(QUIL_ERROR_BADDATA, errorInfo, "Invalid session ID data");
  }
  if (isServer) {
    // The bytes have been read already, so the stream stands at the suites; an ID of 8 bytes, say,
    // is then ignored and a full handshake follows.
    if (length != OUR_SESSIONID_SIZE) return QUIL_OK;
  } else if (length == handshakeInfo->sessionIDlength &&
             memcmp(sessionID, handshakeInfo->sessionID, static_cast<size_t>(length)) == 0) {
    return QUIL_STATUS_SPECIAL;
  }
  // Reached by a server with a 16-byte ID or by a client given a new one. For the server
  // QUIL_STATUS_SPECIAL means just that the ID has the right form; whether such a session exists
  // isn't looked up here.
  memcpy(handshakeInfo->sessionID, sessionID, static_cast<size_t>(length));
  handshakeInfo->sessionIDlength = length;
  return isServer ? QUIL_STATUS_SPECIAL : QUIL_OK;
}

// The client's suite list: the signals it carries, then the server's choice.
[[nodiscard]] int32_t readClientSuites(SessionInfo* sessionInfo, SSLHandshakeInfo* handshakeInfo,
                                       Stream* stream) noexcept {
  ErrorInfo* errorInfo = &sessionInfo->errorInfo;
  const int32_t length = readUint16(stream);
  if (statusError(length)) {
    retExt(QUIL_ERROR_BADDATA, errorInfo, "Invalid cipher suite information");
  }
  // The length counts bytes, two per suite. The limit of 400 keeps the count within the 200
  // entries of suites, and an odd length would leave half a suite.
  if (length < SUITES_MIN || length > SUITES_MAX || (length % 2) != 0) {
    retExt(QUIL_ERROR_BADDATA, errorInfo, "Invalid cipher suite length %d", length);
  }
  int32_t suites[SUITES_MAX / 2];
  const int32_t count = length / 2;
  bool fallback = false;
  // The signals can stand anywhere in the list, so the whole list is read before the fallback is
  // judged.
  for (int32_t i = 0; i < count; i++) {
    const int32_t suite = readUint16(stream);
    if (statusError(suite)) {
      retExt(QUIL_ERROR_BADDATA, errorInfo, "Invalid cipher suite information");
    }
    if (suite == TLS_SUITE_SIGNAL_RENEG) handshakeInfo->secureRenegotiation = TRUE_WORD;
    if (suite == TLS_SUITE_SIGNAL_SCSV) fallback = true;
    suites[i] = suite;
  }
  const ProtocolInfo* protocolInfo = sessionProtocol(sessionInfo);
  if (protocolInfo == nullptr) return QUIL_ERROR_INTERNAL;
  // The fallback signal says that the client retried with a lower version. If it offers 2 while we
  // support 3, the higher version should have worked and the handshake is refused; if it offers 3
  // the signal has no effect.
  if (fallback && handshakeInfo->clientOfferedVersion < protocolInfo->maxVersion) {
    // Set before retExt, which leaves the function.
    handshakeInfo->failAlertType = ALERT_INAPPROPRIATE_FALLBACK;
    retExt(QUIL_ERROR_NOSECURE, errorInfo,
           "Client attempted insecure falback from protocol version %d to version %d",
           protocolInfo->maxVersion, handshakeInfo->clientOfferedVersion);
  }
  return chooseServerSuite(sessionInfo, handshakeInfo, suites, count);
}

// The server's suite, which must be one we offered.
[[nodiscard]] int32_t readServerSuite(SessionInfo* sessionInfo, SSLHandshakeInfo* handshakeInfo,
                                      Stream* stream) noexcept {
  const int32_t suite = readUint16(stream);
  if (statusError(suite)) {
    retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo, "Invalid cipher suite information");
  }
  int32_t offered[TLS_MAX_OFFERED_SUITES];
  int32_t offeredCount = 0;
  // The offer is worked out again rather than remembered, so whatever it depends on must be
  // unchanged since our hello was written; otherwise a suite we did offer could be rejected.
  const int32_t status =
      getClientSuiteOffer(sessionInfo, offered, TLS_MAX_OFFERED_SUITES, &offeredCount);
  if (statusError(status)) return status;
  bool wasOffered = false;
  for (int32_t i = 0; i < offeredCount; i++) wasOffered = wasOffered || offered[i] == suite;
  if (!wasOffered) {
    retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo,
           "Server chose cipher suite %04X that we didn't offer", suite);
  }
  return setClientSuite(sessionInfo, handshakeInfo, suite);
}

[[nodiscard]] int32_t skipCompression(SessionInfo* sessionInfo, Stream* stream,
                                      bool isServer) noexcept {
  ErrorInfo* errorInfo = &sessionInfo->errorInfo;
  // A server hello holds a single method byte without a length, so a client skips exactly one. A
  // client hello has a length byte and a list.
  int32_t length = 1;
  if (isServer) {
    length = sgetc(stream);
    if (statusError(length)) {
      retExt(QUIL_ERROR_BADDATA, errorInfo, "Invalid compression suite information");
    }
    if (length < 1 || length > COMPRESSION_MAX) {
      retExt(QUIL_ERROR_BADDATA, errorInfo,
             "Invalid compression suite length %d, should be 1...%d", length, COMPRESSION_MAX);
    }
  }
  if (statusError(sSkip(stream, length, COMPRESSION_MAX))) {
    retExt(QUIL_ERROR_BADDATA, errorInfo, "Invalid compression algorithm information");
  }
  return QUIL_OK;
}

// What the negotiated suite and version leave of the extensions' results.
[[nodiscard]] int32_t settleExtensions(SessionInfo* sessionInfo, SSLHandshakeInfo* handshakeInfo,
                                       bool isServer) noexcept {
  if (isServer) {
    if (handshakeInfo->keyexAlgo == QUIL_ALGO_ECDH) {
      // Unusable curves matter only once an ECDH suite has been chosen; with another key exchange
      // the handshake goes on without them.
      if (handshakeInfo->eccUnusable) {
        retExt(QUIL_ERROR_NOTAVAIL, &sessionInfo->errorInfo,
               "Client specified use of an ECC cipher suite but didn't provide any compatible "
               "ECC parameters");
      }
      // Zero means that the extensions left no curve selected.
      if (handshakeInfo->eccCurveID == 0) handshakeInfo->eccCurveID = DEFAULT_CURVE;
    }
    // A server can still withdraw TLS-LTS because its own hello hasn't answered yet. A client is
    // reading that answer, so in the branch below the same mismatch is an error.
    if (sessionInfo->version < TLS_MINOR_VERSION_TLS12) {
      clearTlsFlag(sessionInfo, TLS_PFLAG_LTS);
      handshakeInfo->sendLTS = FALSE_WORD;
    }
  } else if (hasTlsFlag(sessionInfo, TLS_PFLAG_LTS) &&
             sessionInfo->version < TLS_MINOR_VERSION_TLS12) {
    // Its longer Finished and hello hash are defined for TLS 1.2 alone.
    retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo,
           "Server asked for TLS-LTS with protocol version 3.%d, which only TLS 1.2 allows",
           sessionInfo->version);
  }
  // AEAD suites authenticate as they encrypt and have no separate MAC to reorder. The server also
  // cancels its reply to the extension.
  if (hasTlsFlag(sessionInfo, TLS_PFLAG_AEAD)) {
    clearTlsFlag(sessionInfo, TLS_PFLAG_ENCTHENMAC);
    if (isServer) handshakeInfo->sendEncThenMAC = FALSE_WORD;
  }
  return QUIL_OK;
}

}  // namespace

// Returns QUIL_STATUS_SPECIAL when the session may be resumed, QUIL_OK for a full handshake, or an
// error. Callers must test for the special value separately, as the session state has been filled
// in for both.
int32_t processHelloSSL(SessionInfo* sessionInfo, SSLHandshakeInfo* handshakeInfo, Stream* stream,
                        bool isServer) noexcept {
  if (!sanityCheckSessionSSL(sessionInfo) || handshakeInfo == nullptr || stream == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  ErrorInfo* errorInfo = &sessionInfo->errorInfo;
  int32_t length = 0;
  int32_t status =
      checkHSPacketHeader(sessionInfo, stream, &length, isServer ? HELLO_CLIENT : HELLO_SERVER,
                          isServer ? CLIENT_HELLO_MIN : SERVER_HELLO_MIN);
  if (statusError(status)) return status;
  // Taken right after the message header, from which length counts; it marks where this message
  // ends in the stream.
  const int32_t helloEnd = stell(stream) + length;

  //   ProtocolVersion version; Random random; SessionID session_id;
  status = readHelloVersion(sessionInfo, handshakeInfo, stream, isServer);
  if (statusError(status)) return status;
  // Has to wait for the negotiated version, since until then it isn't known which hashes the
  // transcript needs.
  releaseUnusedHashes(sessionInfo, handshakeInfo);
  // The random goes into the slot of the side that sent it, not into ours.
  status = sread(stream, isServer ? handshakeInfo->clientNonce : handshakeInfo->serverNonce,
                 TLS_NONCE_SIZE);
  if (statusError(status)) return status;
  // Held in its own variable because status is reused by the steps below.
  const int32_t resumeStatus = readSessionID(sessionInfo, handshakeInfo, stream, isServer);
  if (resumeStatus != QUIL_STATUS_SPECIAL && statusError(resumeStatus)) return resumeStatus;

  //   CipherSuite cipher_suites<2..2^16-2> / CipherSuite cipher_suite;
  //   CompressionMethod compression_methods<1..2^8-1> / CompressionMethod compression_method;
  status = isServer ? readClientSuites(sessionInfo, handshakeInfo, stream)
                    : readServerSuite(sessionInfo, handshakeInfo, stream);
  if (statusError(status)) return status;
  status = skipCompression(sessionInfo, stream, isServer);
  if (statusError(status)) return status;

  //   Extension extensions<0..2^16-1>;
  const int32_t extraLength = helloEnd - stell(stream);
  // Negative when the fields ran past the declared length. With a length of 100 and 41 bytes read,
  // 59 are left for extensions; with 41 and 41 there is no extension block.
  if (extraLength < 0) return QUIL_ERROR_BADDATA;
  if (extraLength > 0) {
    if (extraLength < EXTENSIONS_MIN || extraLength > EXTENSIONS_MAX) {
      retExt(QUIL_ERROR_BADDATA, errorInfo, "TLS hello contains %d bytes extraneous data",
             extraLength);
    }
    status = readExtensions(sessionInfo, handshakeInfo, stream, extraLength);
    if (statusError(status)) return status;
    // The extensions must end exactly where the message does, or the next read would start in the
    // wrong place.
    if (stell(stream) != helloEnd) return QUIL_ERROR_BADDATA;
    handshakeInfo->hasExtensions = TRUE_WORD;
  }
  status = settleExtensions(sessionInfo, handshakeInfo, isServer);
  if (statusError(status)) return status;
  return resumeStatus;
}

}  // namespace qv
