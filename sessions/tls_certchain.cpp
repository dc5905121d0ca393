// Certificate handshake messages: the peer's chain read, pinned and checked for what the suite
// needs of its key, and our own chain written.
#include <cstring>

#include "certificates/certificates.h"
#include "core/services/object_stream.h"
#include "core/services/services.h"
#include "sessions/tls.h"

namespace qv {
namespace {

inline constexpr int32_t MIN_SERVER_CERTMSG = 259;  // list length and one minimal certificate
// MIN_SERVER_CERTMSG is this minimum plus the three bytes of the list length: 256 + 3 = 259.
inline constexpr int32_t MIN_CHAIN_LENGTH = 256;
inline constexpr int32_t LIST_LENGTH_SIZE = 3;
// The larger of the two fingerprint sizes, so one buffer holds either: a SHA-1 fingerprint takes
// 20 of the 32 bytes. It is also the pin length that selects SHA-2.
inline constexpr int32_t SHA2_FINGERPRINT_SIZE = 32;

// The argument is our own role, so the answer is the opposite one: a server calls its peer
// "Client".
[[nodiscard]] const char* peerName(bool isServer) noexcept { return isServer ? "Client" : "Server"; }

// The leaf's fingerprint against the pin, or the SHA-1 fingerprint stored as the pin.
[[nodiscard]] int32_t checkFingerprint(SessionInfo* sessionInfo, int32_t certChain,
                                       bool isServer) noexcept {
  uint8_t fingerprint[SHA2_FINGERPRINT_SIZE];
  MessageData msgData;
  const SessionAttributeItem* pin =
      findSessionInfo(sessionInfo, QUIL_ATTR_SESS_SERVER_FINGERPRINT);
  // The pin's length picks the hash. A 32-byte pin is compared with the SHA-2 fingerprint; with
  // any other length, or no pin, the SHA-1 fingerprint is read.
  const bool useSha2 = pin != nullptr && pin->valueLength == SHA2_FINGERPRINT_SIZE;
  setMessageData(&msgData, fingerprint, sizeof(fingerprint));
  int32_t status = krnlSendMessage(
      certChain, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
      useSha2 ? QUIL_ATTR_CERT_FINGERPRINT_SHA2 : QUIL_ATTR_CERT_FINGERPRINT_SHA1);
  if (statusError(status)) {
    retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo, "Couldn't read the %s key's fingerprint",
           isServer ? "client" : "server");
  }
  // With nothing to compare against, the fingerprint just read becomes the session's pin. From
  // then on the attribute's presence no longer shows that the caller set it, which is why
  // beginClientHandshake records callerPinned beforehand.
  if (pin == nullptr) {
    return addSessionInfoS(sessionInfo, QUIL_ATTR_SESS_SERVER_FINGERPRINT, fingerprint,
                           msgData.length);
  }
  // A pin of any other length never matches.
  if (pin->valueLength != msgData.length ||
      compareDataConstTime(pin->value, fingerprint, msgData.length) != 1) {
    retExt(QUIL_ERROR_WRONGKEY, &sessionInfo->errorInfo, "%s key didn't match key fingerprint",
           peerName(isServer));
  }
  return QUIL_OK;
}

// What the negotiated suite needs the peer's key for.
[[nodiscard]] int32_t checkKeyUsage(SessionInfo* sessionInfo,
                                    const SSLHandshakeInfo* handshakeInfo, int32_t certChain,
                                    bool isServer) noexcept {
  ErrorInfo* errorInfo = &sessionInfo->errorInfo;
  // A client knows from the negotiated suite which algorithm the server's key must have. A server
  // has no such expectation of the client's key and goes straight to the usage check.
  if (!isServer) {
    int32_t algorithm = 0;
    const int32_t status = krnlSendMessage(certChain, internalMessage(MSG_GET_ATTRIBUTE),
                                           &algorithm, QUIL_ATTR_CTX_ALGO);
    if (statusError(status)) return QUIL_ERROR_BADDATA;
    if (algorithm != handshakeInfo->authAlgo) {
      retExt(QUIL_ERROR_WRONGKEY, errorInfo,
             "Server key algorithm %s doesn't match negotiated algorithm %s",
             getAlgoName(algorithm), getAlgoName(handshakeInfo->authAlgo));
    }
  }
  // The server's case is the default: it will verify a signature made with the client's key.
  int32_t check = MSG_CHECK_PKC_SIGCHECK;
  const char* use = "client authentication";
  if (!isServer) {
    // With RSA key exchange the client encrypts the premaster secret to the server's key, so the
    // key must encrypt. With DH it verifies the server's signature over the DH parameters, so the
    // key must check signatures.
    const bool keyTransport = handshakeInfo->keyexAlgo == QUIL_ALGO_RSA;
    check = keyTransport ? MSG_CHECK_PKC_ENCRYPT : MSG_CHECK_PKC_SIGCHECK;
    use = keyTransport ? "encryption" : "key exchange authentication";
  }
  if (statusError(krnlSendMessage(certChain, internalMessage(MSG_CHECK), nullptr, check))) {
    retExt(QUIL_ERROR_WRONGKEY, errorInfo, "%s provided a key incapable of being used for %s",
           peerName(isServer), use);
  }
  return QUIL_OK;
}

// The fingerprint comes first: a key that isn't the pinned one is reported as such, whatever it
// could be used for.
[[nodiscard]] int32_t checkCertChain(SessionInfo* sessionInfo,
                                     const SSLHandshakeInfo* handshakeInfo, int32_t certChain,
                                     bool isServer) noexcept {
  const int32_t status = checkFingerprint(sessionInfo, certChain, isServer);
  if (statusError(status)) return status;
  return checkKeyUsage(sessionInfo, handshakeInfo, certChain, isServer);
}

}  // namespace

// On success the caller owns the handle in *certChain. On failure that stays -1, and a chain that
// was already imported is released here.
int32_t readSSLCertChain(SessionInfo* sessionInfo, SSLHandshakeInfo* handshakeInfo,
                         Stream* stream, int32_t* certChain, bool isServer) noexcept {
  if (!sanityCheckSessionSSL(sessionInfo) || handshakeInfo == nullptr || stream == nullptr ||
      certChain == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  *certChain = -1;
  ErrorInfo* errorInfo = &sessionInfo->errorInfo;
  //   opaque ASN.1Cert<1..2^24-1>;
  //   ASN.1Cert certificate_list<0..2^24-1>;
  int32_t length = 0;
  // A client may answer a certificate request with an empty message, so a server sets no minimum
  // and tells the cases apart below. A client insists on at least one certificate from its server.
  int32_t status = checkHSPacketHeader(sessionInfo, stream, &length, TLS_HAND_CERTIFICATE,
                                       isServer ? 0 : MIN_SERVER_CERTMSG);
  if (statusError(status)) return status;
  // A client without a certificate sends either no body at all or a list length with nothing
  // behind it. Both get a permission error instead of a complaint about the format.
  if (isServer && (length == 0 || length == LIST_LENGTH_SIZE)) {
    retExt(QUIL_ERROR_PERMISSION, errorInfo, "Received TLS alert message: No certificate");
  }
  const int32_t listLength = readUint24(stream);
  if (statusError(listLength)) {
    retExt(QUIL_ERROR_BADDATA, errorInfo, "Invalid certificate chain length information");
  }
  // The list has to fill the message exactly: a body of 1003 bytes must announce a list of 1000.
  // Checking this before the import keeps the importer from reading into the next message.
  if (listLength < MIN_CHAIN_LENGTH || listLength > MAX_INTLENGTH_SHORT ||
      listLength != length - LIST_LENGTH_SIZE) {
    retExt(QUIL_ERROR_BADDATA, errorInfo, "Invalid certificate chain length %d, should be %d",
           listLength, length - LIST_LENGTH_SIZE);
  }
  // The chain stays in a local handle until every check has passed, so the caller doesn't see a
  // certificate that was refused.
  int32_t chain = -1;
  status = importCertFromStream(stream, &chain, sessionInfo->ownerHandle,
                                QUIL_ICERTTYPE_SSL_CERTCHAIN, listLength, 0);
  if (statusError(status)) {
    // Bad data and invalid content get the advice about the compliance level, since a laxer level
    // may accept them. The caller sees QUIL_ERROR_BADDATA for every import failure.
    if (status == QUIL_ERROR_BADDATA || status == QUIL_ERROR_INVALID) {
      retExt(QUIL_ERROR_BADDATA, errorInfo,
             "%s provided a broken/invalid certificate, try again with a reduced level of "
             "certificate compliance checking",
             peerName(isServer));
    }
    retExt(QUIL_ERROR_BADDATA, errorInfo, "Invalid certificate chain data");
  }
  status = checkCertChain(sessionInfo, handshakeInfo, chain, isServer);
  if (statusError(status)) {
    (void)krnlSendNotifier(chain, internalMessage(MSG_DEC_REFCOUNT));
    return status;
  }
  *certChain = chain;
  return QUIL_OK;
}

// The lengths stand in front of the certificates, so the chain is exported twice: once into a null
// stream to measure it, then for real. Without a private key the list length stays 0, and the
// message has a body of three zero bytes.
int32_t writeSSLCertChain(SessionInfo* sessionInfo, Stream* stream) noexcept {
  if (!sanityCheckSessionSSL(sessionInfo) || stream == nullptr) return QUIL_ERROR_INTERNAL;
  int32_t listLength = 0;
  if (sessionInfo->privateKey != -1) {
    Stream nullStream;
    sMemNullOpen(&nullStream);
    const int32_t status = exportCertToStream(&nullStream, sessionInfo->privateKey,
                                              QUIL_ICERTFORMAT_SSL_CERTCHAIN);
    // The position in the null stream is the size of the export, so it is taken before the stream
    // is closed.
    listLength = stell(&nullStream);
    (void)sMemClose(&nullStream);
    if (statusError(status)) return status;
  }
  // Tested before the first byte goes out, so an oversized chain leaves the caller's stream
  // unchanged.
  if (listLength + LIST_LENGTH_SIZE > TLS_MAX_UINT24_WRITE) return QUIL_ERROR_OVERFLOW;
  int32_t status = sputc(stream, TLS_HAND_CERTIFICATE);
  // Two lengths follow each other: the message body and, three less, the list inside it. A chain
  // of 1000 bytes gives 1003 and then 1000.
  if (statusOK(status)) status = writeUint24(stream, listLength + LIST_LENGTH_SIZE);
  if (statusOK(status)) status = writeUint24(stream, listLength);
  if (statusOK(status) && listLength > 0) {
    status = exportCertToStream(stream, sessionInfo->privateKey, QUIL_ICERTFORMAT_SSL_CERTCHAIN);
  }
  return status;
}

}  // namespace qv
