// The client's second phase: the server's certificate, key exchange, certificate request and
// hello-done read; our certificate, key exchange and certificate-verify written, left in the
// send buffer for the Finished message to join.
#include <cstring>

#include "contexts/context.h"
#include "core/services/services.h"
#include "encodings/encodings.h"
#include "platform/platform.h"
#include "sessions/tls_handshake.h"
#include "sessions/tls_hash.h"
#include "sessions/tls_keyex_sig.h"
#include "sessions/tls_keymgmt.h"
#include "sessions/tls_record_read.h"

namespace qv {
namespace {

inline constexpr int32_t MIN_SERVER_KEYEX = 198;
inline constexpr int32_t MAX_PSK_HINT = 16383;
inline constexpr int32_t MAX_CERT_TYPES = 64;
// A list that isn't empty must be longer than this: 17 bytes are refused, 18 pass.
inline constexpr int32_t MIN_CA_LIST = 17;

// Carries the server's public DH value from readServerFlight to writeClientKeyex. With a suite
// that has no DH exchange it stays zeroed.
struct ServerKeyex {
  uint8_t serverValue[TLS_MAX_KEYEX_VALUE];
  int32_t serverValueLength;
};

// An empty hint is valid and leaves just the two length bytes to read. The content is passed over
// unseen, so nothing in a hint can influence the handshake.
[[nodiscard]] int32_t skipHint(Stream* stream) noexcept {
  const int32_t length = readUint16(stream);
  if (statusError(length) || length > MAX_PSK_HINT) return QUIL_ERROR_BADDATA;
  return length > 0 ? sSkip(stream, length, MAX_BUFFER_SIZE) : QUIL_OK;
}

// ServerDHParams (p, g, Ys), with a PSK identity hint in front for DHE-PSK and a signature
// behind with a certificate.
[[nodiscard]] int32_t readServerDHKeyex(SessionInfo* sessionInfo, SSLHandshakeInfo* handshakeInfo,
                                        Stream* stream, ServerKeyex* keyex) noexcept {
  ErrorInfo* errorInfo = &sessionInfo->errorInfo;
  // Two starting points are kept: this one for the transcript, which covers the whole message, and
  // paramsStart for the DH setup and the signature, which cover the parameters alone.
  const int32_t messageStart = stell(stream);
  int32_t length = 0;
  // The minimum size applies to the signed form. A PSK suite has no signature and may use short
  // values, so its fields are judged as they are read.
  int32_t status = checkHSPacketHeader(sessionInfo, stream, &length, TLS_HAND_SERVER_KEYEXCHANGE,
                                       handshakeInfo->authAlgo != 0 ? MIN_SERVER_KEYEX : 0);
  if (statusError(status)) return status;
  if (handshakeInfo->authAlgo == 0 && statusError(skipHint(stream))) {
    retExt(QUIL_ERROR_BADDATA, errorInfo, "Invalid PSK identity hint");
  }
  const int32_t paramsStart = stell(stream);
  // The first pass stores nothing: the values are read with a null buffer to find where the
  // parameters end. The whole block then goes to initDHcontextSSL in one piece.
  int32_t valueLength = 0;
  //   opaque dh_p<1..2^16-1>; opaque dh_g<1..2^16-1>; (dh_q for LTS)
  status = readKeyexValue(stream, nullptr, TLS_MAX_KEYEX_VALUE, &valueLength, true);
  if (statusOK(status) && hasTlsFlag(sessionInfo, TLS_PFLAG_LTS)) {
    status = readKeyexValue(stream, nullptr, TLS_MAX_KEYEX_VALUE, &valueLength, true);
  }
  if (statusOK(status)) status = readKeyexValue(stream, nullptr, TLS_MAX_KEYEX_VALUE, &valueLength, false);
  void* params = nullptr;
  const int32_t paramsLength = stell(stream) - paramsStart;
  // The block is fetched by absolute position, so the stream stays where it is and the server's
  // public value is read next.
  if (statusOK(status)) status = sMemGetDataBlockAbs(stream, paramsStart, &params, paramsLength);
  if (statusOK(status)) {
    status = initDHcontextSSL(&handshakeInfo->dhContext, params, paramsLength, QUIL_UNUSED, 0,
                              hasTlsFlag(sessionInfo, TLS_PFLAG_LTS));
  }
  //   opaque dh_Ys<1..2^16-1>;
  if (statusOK(status)) {
    status = readKeyexValue(stream, keyex->serverValue, TLS_MAX_KEYEX_VALUE,
                            &keyex->serverValueLength, true);
  }
  // A key that is too weak keeps its own status and message, so the caller can tell it from
  // damaged data.
  if (status == QUIL_ERROR_NOSECURE) {
    retExt(QUIL_ERROR_NOSECURE, errorInfo, "Insecure key used in key exchange");
  }
  if (statusError(status)) {
    // An argument error would point at a parameter of our own internal call, which means nothing
    // to the caller. The fault lies in the server's data, so it is reported as bad data.
    retExt(isArgError(status) ? QUIL_ERROR_BADDATA : status, errorInfo,
           "Invalid server key agreement parameters");
  }
  if (handshakeInfo->authAlgo != 0) {
    void* signedData = nullptr;
    // Taken before the signature is read, so it ends right after the public value. With a 2048-bit
    // p, a one-byte g and a full-size public value, each behind two length bytes, it is 258 + 3 +
    // 258 = 519 bytes.
    const int32_t signedLength = stell(stream) - paramsStart;
    status = sMemGetDataBlockAbs(stream, paramsStart, &signedData, signedLength);
    if (statusOK(status)) {
      status = checkKeyexSignature(sessionInfo, handshakeInfo, stream, signedData, signedLength,
                                   false);
    }
    if (statusError(status)) {
      // The details are copied first because errorInfo is both the source of the cause and the
      // target of the new, longer message.
      ErrorInfo cause = *errorInfo;
      return retExtErrFn(status, errorInfo, &cause,
                         "Invalid server key agreement parameter signature: ");
    }
  }
  // Hashed after the last field has been read, so that the transcript takes in the message up to
  // its end, the signature included.
  return hashReadMessage(handshakeInfo, stream, messageStart);
}

// Our public value into ours, the shared secret into the premaster (or, for DHE-PSK, into
// secret).
[[nodiscard]] int32_t agreeDH(SessionInfo* sessionInfo, SSLHandshakeInfo* handshakeInfo,
                              const ServerKeyex* keyex, uint8_t* ours, int32_t* oursLength,
                              uint8_t* secret, int32_t* secretLength) noexcept {
  // One structure serves two steps: it first receives our public value, then carries the server's
  // into the agreement.
  KeyAgreeParams params;
  int32_t status = generateDHValue(handshakeInfo, &params);
  if (statusOK(status)) {
    // Our value must be saved now, because the next copy puts the server's in its place.
    // writeClientKeyex sends it later.
    memcpy(ours, params.publicValue, static_cast<size_t>(params.publicValueLength));
    *oursLength = params.publicValueLength;
    memcpy(params.publicValue, keyex->serverValue, static_cast<size_t>(keyex->serverValueLength));
    params.publicValueLength = keyex->serverValueLength;
    // On a DH context this message does no decryption: it combines our private value with the
    // server's public one and leaves the result in agreedValue.
    status = krnlSendMessage(handshakeInfo->dhContext, internalMessage(MSG_CTX_DECRYPT), &params,
                             static_cast<int32_t>(sizeof(params)));
  }
  // The upper limit protects the copy below, since the caller's secret buffer holds
  // TLS_PREMASTER_SIZE bytes. An empty result is refused as well.
  if (statusOK(status) &&
      (params.agreedValueLength < 1 || params.agreedValueLength > TLS_PREMASTER_SIZE)) {
    status = QUIL_ERROR_BADDATA;
  }
  if (statusOK(status)) {
    memcpy(secret, params.agreedValue, static_cast<size_t>(params.agreedValueLength));
    *secretLength = params.agreedValueLength;
  }
  // The shared secret is in here too, so the structure is wiped whether or not the agreement
  // worked.
  platform::wipeMemory(&params, sizeof(params));
  if (statusError(status)) {
    retExt(status, &sessionInfo->errorInfo, "Invalid server key agreement parameters");
  }
  return QUIL_OK;
}

//   opaque certificate_types<1..2^8-1>; (1.2: supported_signature_algorithms<2..2^16-2>;)
//   DistinguishedName certificate_authorities<0..2^16-1>;
[[nodiscard]] int32_t readCertRequest(SessionInfo* sessionInfo, SSLHandshakeInfo* handshakeInfo,
                                      Stream* stream) noexcept {
  ErrorInfo* errorInfo = &sessionInfo->errorInfo;
  const bool isTLS12 = sessionInfo->version >= TLS_MINOR_VERSION_TLS12;
  const int32_t messageStart = stell(stream);
  int32_t length = 0;
  // The minimum is the sum of the smallest fields. For TLS 1.2 that is 1 + 1 for the types, 2 + 2
  // for the algorithms and 2 for the name list's length, 8 in all; without the algorithms it is 4.
  int32_t status = checkHSPacketHeader(sessionInfo, stream, &length, TLS_HAND_CERTREQUEST,
                                       isTLS12 ? 8 : 4);
  if (statusError(status)) return status;
  const int32_t typeCount = sgetc(stream);
  if (statusError(typeCount) || typeCount < 1 || typeCount > MAX_CERT_TYPES ||
      statusError(sSkip(stream, typeCount, MAX_BUFFER_SIZE))) {
    retExt(QUIL_ERROR_BADDATA, errorInfo,
           "Invalid certificate request certificate-type information");
  }
  if (isTLS12) {
    const int32_t algoLength = readUint16(stream);
    // Each signature/hash pair takes two bytes, so an odd length can't be right.
    if (statusError(algoLength) || algoLength < 2 || algoLength > 64 || (algoLength & 1) != 0 ||
        statusError(sSkip(stream, algoLength, MAX_BUFFER_SIZE))) {
      retExt(QUIL_ERROR_BADDATA, errorInfo,
             "Invalid certificate request signature/hash algorithm information");
    }
  }
  // The name list must fill the rest of the body. With a body of 200 bytes, 3 types and 8
  // algorithm bytes, 4 + 10 + 2 = 16 bytes are used so far, and the list has to be 184 long.
  const int32_t caLength = readUint16(stream);
  if (statusError(caLength) || (caLength != 0 && caLength <= MIN_CA_LIST) ||
      caLength != length - (stell(stream) - messageStart - TLS_HS_HEADER_SIZE)) {
    retExt(QUIL_ERROR_BADDATA, errorInfo, "Invalid certificate request CA name list");
  }
  // The names may run on into following records; they are only skipped.
  const int32_t inRecord = sMemDataLeft(stream) < caLength ? sMemDataLeft(stream) : caLength;
  if (inRecord > 0) {
    status = sSkip(stream, inRecord, MAX_BUFFER_SIZE);
    if (statusError(status)) return status;
  }
  // This hashes the message's header and the part of it in the current record. The names in later
  // records are hashed in the loop, record by record.
  status = hashReadMessage(handshakeInfo, stream, messageStart);
  int32_t remaining = caLength - inRecord;
  // Each pass loads one record and takes what still belongs to the list. If 4000 bytes are missing
  // and the record has 4050, 4000 are hashed and skipped, and the last 50 stay in the stream for
  // the next message.
  for (int32_t i = 0; i < FAILSAFE_ITERATIONS_SMALL && statusOK(status) && remaining > 0; i++) {
    (void)sMemDisconnect(stream);
    int32_t recordLength = 0;
    status = readHSPacketSSL(sessionInfo, handshakeInfo, &recordLength, TLS_MSG_HANDSHAKE);
    if (statusError(status)) break;
    sMemConnect(stream, sessionInfo->receiveBuffer, recordLength);
    const int32_t take = recordLength < remaining ? recordLength : remaining;
    // Exactly the bytes of this message go into the hash. Whatever follows them in the record is
    // hashed when its own message is read.
    status = hashHSData(handshakeInfo, sessionInfo->receiveBuffer, take);
    if (statusOK(status)) status = sSkip(stream, take, MAX_BUFFER_SIZE);
    remaining -= take;
  }
  // Names still missing after the last permitted record mean that the list was spread too thinly,
  // and it is refused.
  if (statusOK(status) && remaining > 0) {
    retExt(QUIL_ERROR_BADDATA, errorInfo, "Invalid certificate request CA name list");
  }
  return status;
}

// Reads the server's messages in the order TLS prescribes. The suite decides which must come, and
// a look at the next type shows whether an optional one is there. Each message is hashed as soon
// as it is read, since the transcript depends on the order.
[[nodiscard]] int32_t readServerFlight(SessionInfo* sessionInfo, SSLHandshakeInfo* handshakeInfo,
                                       ServerKeyex* keyex, bool* certRequested) noexcept {
  Stream* stream = &handshakeInfo->handshakeStream;
  ErrorInfo* errorInfo = &sessionInfo->errorInfo;
  int32_t type = peekHSPacketType(sessionInfo, handshakeInfo);
  if (type == TLS_HAND_SUPPLEMENTAL_DATA) {
    const int32_t start = stell(stream);
    int32_t length = 0;
    int32_t status = checkHSPacketHeader(sessionInfo, stream, &length, type, 5);
    if (statusOK(status)) status = sSkip(stream, length, MAX_BUFFER_SIZE);
    if (statusError(status)) retExt(QUIL_ERROR_BADDATA, errorInfo, "Invalid supplemental data");
    status = hashReadMessage(handshakeInfo, stream, start);
    if (statusError(status)) return status;
    type = peekHSPacketType(sessionInfo, handshakeInfo);
  }
  // Covers both looks at the type, the first one and the one after supplemental data.
  if (statusError(type)) return type;
  int32_t status = QUIL_OK;
  // A zero authAlgo marks a PSK suite, in which the server sends no certificate.
  if (handshakeInfo->authAlgo != 0) {
    const int32_t start = stell(stream);
    // The handle goes straight into the session, where authenticateServer and, later,
    // getPeerCertificate look for it.
    status = readSSLCertChain(sessionInfo, handshakeInfo, stream, &sessionInfo->keyexContext,
                              false);
    if (statusOK(status)) status = hashReadMessage(handshakeInfo, stream, start);
    // The server is authenticated before its key exchange is read: a signature over the DH
    // parameters proves nothing while the key's owner is in doubt.
    if (statusOK(status)) status = authenticateServer(sessionInfo, handshakeInfo);
    if (statusError(status)) return status;
  }
  if (handshakeInfo->keyexAlgo == QUIL_ALGO_DH) {
    // This branch doesn't look at the next type, so it refreshes the stream itself before the
    // message is read.
    status = refreshHSStream(sessionInfo, handshakeInfo);
    if (statusOK(status)) status = readServerDHKeyex(sessionInfo, handshakeInfo, stream, keyex);
  } else if (handshakeInfo->keyexAlgo == 0 &&
             peekHSPacketType(sessionInfo, handshakeInfo) == TLS_HAND_SERVER_KEYEXCHANGE) {
    // A plain PSK server may send an identity hint, which tells us nothing we use.
    const int32_t start = stell(stream);
    int32_t length = 0;
    // The smallest form is an empty hint, which is its two length bytes.
    status = checkHSPacketHeader(sessionInfo, stream, &length, TLS_HAND_SERVER_KEYEXCHANGE, 2);
    if (statusOK(status) && statusError(skipHint(stream))) {
      retExt(QUIL_ERROR_BADDATA, errorInfo, "Invalid PSK identity hint");
    }
    if (statusOK(status)) status = hashReadMessage(handshakeInfo, stream, start);
  }
  if (statusError(status)) return status;
  type = peekHSPacketType(sessionInfo, handshakeInfo);
  if (type == TLS_HAND_CERTREQUEST) {
    *certRequested = true;
    status = readCertRequest(sessionInfo, handshakeInfo, stream);
    if (statusError(status)) return status;
    // The name list may have used up its record, so the stream is refreshed before the hello-done
    // is read from it.
    status = refreshHSStream(sessionInfo, handshakeInfo);
    if (statusError(status)) return status;
  } else if (statusError(type)) {
    return type;
  }
  const int32_t start = stell(stream);
  int32_t length = 0;
  status = checkHSPacketHeader(sessionInfo, stream, &length, TLS_HAND_SERVER_HELLODONE, 0);
  // This message just marks the end of the server's messages and has no body.
  if (statusOK(status) && length != 0) {
    retExt(QUIL_ERROR_BADDATA, errorInfo, "Invalid server hello done length %d", length);
  }
  if (statusOK(status)) status = hashReadMessage(handshakeInfo, stream, start);
  return status;
}

// What goes out depends on two choices. Plain PSK sends the identity, DHE-PSK the identity and
// then our DH value, signed DHE the DH value alone, and RSA the wrapped premaster secret.
[[nodiscard]] int32_t writeClientKeyex(SessionInfo* sessionInfo, SSLHandshakeInfo* handshakeInfo,
                                       Stream* stream, const ServerKeyex* keyex) noexcept {
  int32_t messageStart = 0;
  int32_t status = continueHSPacketStream(stream, TLS_HAND_CLIENT_KEYEXCHANGE, &messageStart);
  if (statusError(status)) return status;
  const bool isPSK = handshakeInfo->authAlgo == 0;
  const bool isDH = handshakeInfo->keyexAlgo == QUIL_ALGO_DH;
  uint8_t ours[TLS_MAX_KEYEX_VALUE], secret[TLS_PREMASTER_SIZE];
  int32_t oursLength = 0, secretLength = 0;
  if (isDH) {
    // The agreement comes first because the premaster secret needs its result. Our public value
    // waits in ours, as a PSK identity has to be written ahead of it.
    status = agreeDH(sessionInfo, handshakeInfo, keyex, ours, &oursLength, secret, &secretLength);
  }
  if (statusOK(status) && isPSK) {
    const SessionAttributeItem* userName = findSessionInfo(sessionInfo, QUIL_ATTR_SESS_USERNAME);
    const SessionAttributeItem* password = findSessionInfo(sessionInfo, QUIL_ATTR_SESS_PASSWORD);
    if (userName == nullptr || password == nullptr) {
      status = QUIL_ERROR_INTERNAL;
    } else {
      // For DHE-PSK the DH secret goes into the premaster secret together with the password. Plain
      // PSK passes a null pointer and a length of 0.
      status = pskPremaster(sessionInfo, handshakeInfo, password, isDH ? secret : nullptr,
                            secretLength);
      //   opaque psk_identity<0..2^16-1>;
      if (statusOK(status)) status = writeUint16(stream, userName->valueLength);
      if (statusOK(status)) status = swrite(stream, userName->value, userName->valueLength);
    }
  } else if (statusOK(status) && isDH) {
    // Without a PSK the shared DH value is the premaster secret as it stands. agreeDH has already
    // limited its length to TLS_PREMASTER_SIZE.
    memcpy(handshakeInfo->premasterSecret, secret, static_cast<size_t>(secretLength));
    handshakeInfo->premasterSecretSize = secretLength;
  }
  // Wiped as soon as the premaster secret is made and before the remaining writes, on success and
  // failure alike.
  platform::wipeMemory(secret, sizeof(secret));
  if (statusOK(status) && isDH) {
    //   opaque dh_Yc<1..2^16-1>;
    status = writeUint16(stream, oursLength);
    if (statusOK(status)) status = swrite(stream, ours, oursLength);
  }
  if (statusOK(status) && handshakeInfo->keyexAlgo == QUIL_ALGO_RSA) {
    uint8_t wrapped[TLS_MAX_KEYEX_VALUE];
    int32_t wrappedLength = 0;
    // The wrapped form is produced before its length is written, because the length isn't known
    // until then.
    status = wrapPremasterSecret(sessionInfo, handshakeInfo, wrapped, TLS_MAX_KEYEX_VALUE,
                                 &wrappedLength);
    if (statusOK(status)) status = writeUint16(stream, wrappedLength);
    if (statusOK(status)) status = swrite(stream, wrapped, wrappedLength);
  }
  if (statusOK(status)) status = completeHSPacketStream(stream, messageStart);
  return status;
}

}  // namespace

// Must follow a beginClientHandshake that returned QUIL_OK, since the suite chosen there decides
// what is read and written here.
int32_t exchangeClientKeys(SessionInfo* sessionInfo, SSLHandshakeInfo* handshakeInfo) noexcept {
  if (!sanityCheckSessionSSL(sessionInfo) || handshakeInfo == nullptr) return QUIL_ERROR_INTERNAL;
  ServerKeyex keyex{};
  bool certRequested = false;
  int32_t status = readServerFlight(sessionInfo, handshakeInfo, &keyex, &certRequested);
  if (statusError(status)) return status;

  Stream* stream = &handshakeInfo->handshakeStream;
  (void)sMemDisconnect(stream);
  status = openPacketStreamSSL(stream, sessionInfo, QUIL_USE_DEFAULT, TLS_MSG_HANDSHAKE);
  if (statusError(status)) return status;
  bool sendCertVerify = false;
  // A requested certificate is answered in any case. Without a private key writeSSLCertChain
  // produces an empty list.
  if (certRequested) {
    if (sessionInfo->privateKey == -1) {
      // An empty Certificate: the server decides whether that's enough.
      setTlsFlag(sessionInfo, TLS_PFLAG_NOCLIENTCERT);
      (void)setSessionErrorLocus(sessionInfo, QUIL_ATTR_SESS_PRIVATEKEY, QUIL_ERRTYPE_ATTR_ABSENT,
                                 QUIL_OK);
    } else {
      // Having a certificate to show means having to prove possession of its key, so the
      // certificate-verify is tied to the private key.
      sendCertVerify = true;
    }
    status = writeSSLCertChain(sessionInfo, stream);
  }
  if (statusOK(status)) status = writeClientKeyex(sessionInfo, handshakeInfo, stream, &keyex);
  if (statusOK(status)) status = completePacketStreamSSL(stream, 0);
  // The packet is hashed before the session hash is made, so that this hash takes in our
  // certificate and key exchange.
  if (statusOK(status)) status = hashHSPacketWrite(handshakeInfo, stream, 0);
  // Two users need the hash of all messages up to the client's key exchange: the
  // certificate-verify, which signs it, and the extended master secret. It has to be taken now,
  // before the certificate-verify joins the transcript.
  if (statusOK(status) && (sendCertVerify || hasTlsFlag(sessionInfo, TLS_PFLAG_EMS))) {
    status = createSessionHash(sessionInfo, handshakeInfo);
  }
  if (statusOK(status) && sendCertVerify) {
    int32_t packetStart = 0, messageStart = 0;
    // A second packet is started behind the first in the same stream, and packetStart remembers
    // where.
    status = continuePacketStreamSSL(stream, sessionInfo, TLS_MSG_HANDSHAKE, &packetStart);
    if (statusOK(status)) status = continueHSPacketStream(stream, TLS_HAND_CERTVERIFY, &messageStart);
    if (statusOK(status)) status = createCertVerify(sessionInfo, handshakeInfo, stream);
    if (statusOK(status)) status = completeHSPacketStream(stream, messageStart);
    if (statusOK(status)) status = completePacketStreamSSL(stream, packetStart);
    // Hashing starts at packetStart, because the first packet is already in the transcript and
    // must not be counted twice.
    if (statusOK(status)) status = hashHSPacketWrite(handshakeInfo, stream, packetStart);
  }
  platform::wipeMemory(&keyex, sizeof(keyex));
  // On success the stream stays connected, so that the Finished message can be appended and all of
  // it sent together. After a failed write nothing will follow, and it is disconnected here.
  if (statusError(status)) (void)sMemDisconnect(stream);
  return status;
}

}  // namespace qv
