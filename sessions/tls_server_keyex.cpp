// The server's second phase: the client's certificate (found in the certificate keyset, or left
// to the application), its key exchange by suite, and its certificate-verify.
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

// A two-byte length prefix and at least one byte of data: the smallest body that an identity, a DH
// value or a wrapped secret can have.
inline constexpr int32_t MIN_CLIENT_KEYEX = 3;
inline constexpr int32_t MAX_CLIENT_ID = 64;
inline constexpr int32_t MIN_CERTVERIFY = 126;
// Replaces the general handshake-failure alert when the client's signature doesn't verify.
inline constexpr int32_t ALERT_DECRYPT_ERROR = 51;
inline constexpr int32_t FINGERPRINT_SIZE = 20;
inline constexpr int32_t FINGERPRINT_TEXT = 64;

// With a keyset, the client's certificate must be one it holds.
[[nodiscard]] int32_t checkClientCertKnown(SessionInfo* sessionInfo) noexcept {
  // The SHA-1 fingerprint is the search key, so the keyset must hold this very certificate.
  // Another certificate of the same client has another fingerprint and isn't found.
  uint8_t fingerprint[FINGERPRINT_SIZE];
  MessageData msgData;
  setMessageData(&msgData, fingerprint, FINGERPRINT_SIZE);
  int32_t status = krnlSendMessage(sessionInfo->peerAuthContext,
                                   internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                                   QUIL_ATTR_CERT_FINGERPRINT_SHA1);
  if (statusError(status)) return status;
  KeyMgmtInfo info{};
  info.objectHandle = -1;
  info.keyIDtype = QUIL_IKEYID_CERTID;
  info.keyID = fingerprint;
  info.keyIDlength = FINGERPRINT_SIZE;
  status = krnlSendMessage(sessionInfo->certKeyset, internalMessage(MSG_KEY_GET_KEY), &info,
                           KEYMGMT_ITEM_PUBLICKEY);
  // Only the presence of the key matters. The reference that came with the lookup is given back at
  // once, since nothing here keeps the handle.
  if (statusOK(status)) {
    (void)krnlSendNotifier(info.objectHandle, internalMessage(MSG_DEC_REFCOUNT));
    return QUIL_OK;
  }
  char text[FINGERPRINT_TEXT + 8] = {};
  formatFingerprint(text, static_cast<int32_t>(sizeof(text)), fingerprint, FINGERPRINT_SIZE);
  // retExt itself leaves the function with the error, so no return follows it here or below.
  retExt(QUIL_ERROR_PERMISSION, &sessionInfo->errorInfo,
         "Client certificate with ID '%s' is not trusted for authentication purposes", text);
}

// The client's identity names one user-name item, followed by its password; every other pair
// leaves the list, which then names the authenticated user.
[[nodiscard]] int32_t findPskUser(SessionInfo* sessionInfo, Stream* stream,
                                  const SessionAttributeItem** password) noexcept {
  ErrorInfo* errorInfo = &sessionInfo->errorInfo;
  *password = nullptr;
  //   opaque psk_identity<0..2^16-1>;
  uint8_t identity[MAX_CLIENT_ID];
  // A failed read comes back as a negative status in place of a length, so it is tested before the
  // value is used.
  const int32_t length = readUint16(stream);
  // The range test comes before the read because identity holds 64 bytes: a claimed length of 65
  // is refused without touching the buffer. An empty identity is refused too, although the wire
  // format allows it.
  if (statusError(length) || length < 1 || length > MAX_CLIENT_ID ||
      statusError(sread(stream, identity, length))) {
    retExt(QUIL_ERROR_BADDATA, errorInfo, "Invalid client user ID");
  }
  const SessionAttributeItem* user =
      findSessionInfoEx(sessionInfo, QUIL_ATTR_SESS_USERNAME, identity, length);
  // A password belongs to the user name directly before it in the list. A name followed by
  // anything else counts as unknown.
  const SessionAttributeItem* next = user != nullptr ? user->next.get() : nullptr;
  if (user == nullptr || next == nullptr || next->attributeID != QUIL_ATTR_SESS_PASSWORD) {
    // The identity isn't terminated on the wire. With 64 bytes of it, the terminator lands at
    // index 64 of the 72, and the text is sanitised before it enters the message because the
    // client chose it.
    char text[MAX_CLIENT_ID + 8];
    memcpy(text, identity, static_cast<size_t>(length));
    text[length] = '\0';
    retExt(QUIL_ERROR_WRONGKEY, errorInfo, "Unknown user name '%s'",
           sanitiseString(text, static_cast<int32_t>(sizeof(text)), length));
  }
  SessionAttributeItem* item = sessionInfo->attributeList.get();
  // With the list A, A's password, B, B's password and the identity B, the first two entries go
  // and B's pair stays. Attributes of other types are kept. The iteration limit ends the walk even
  // if the list is damaged and loops.
  for (int32_t i = 0; i < 2 * FAILSAFE_ITERATIONS_MED && item != nullptr; i++) {
    // Fetched before the deletion, because item can't be followed once it has been removed.
    SessionAttributeItem* following = item->next.get();
    const bool otherPair = item != user && item != next &&
                           (item->attributeID == QUIL_ATTR_SESS_USERNAME ||
                            item->attributeID == QUIL_ATTR_SESS_PASSWORD);
    if (otherPair) {
      const int32_t status = deleteSessionInfo(sessionInfo, item);
      if (statusError(status)) return status;
    }
    item = following;
  }
  *password = next;
  return QUIL_OK;
}

// Reads one ClientKeyExchange message and leaves the premaster secret in handshakeInfo. The
// suite's two algorithms select the branch, and every branch must consume its part of the stream
// before the message is hashed.
[[nodiscard]] int32_t readClientKeyex(SessionInfo* sessionInfo, SSLHandshakeInfo* handshakeInfo,
                                      Stream* stream) noexcept {
  // Taken before the header is read, since the transcript hash covers the handshake header as well
  // as the body.
  const int32_t messageStart = stell(stream);
  int32_t length = 0;
  int32_t status = checkHSPacketHeader(sessionInfo, stream, &length, TLS_HAND_CLIENT_KEYEXCHANGE,
                                       MIN_CLIENT_KEYEX);
  if (statusError(status)) return status;
  // No authentication algorithm means a pre-shared key suite: the identity comes first in the
  // message, and a DH value follows only if the key exchange is DH.
  if (handshakeInfo->authAlgo == 0) {
    const SessionAttributeItem* password = nullptr;
    status = findPskUser(sessionInfo, stream, &password);
    if (statusOK(status)) {
      status = handshakeInfo->keyexAlgo == QUIL_ALGO_DH
                   ? processDHKeyex(sessionInfo, handshakeInfo, stream, password)
                   : pskPremaster(sessionInfo, handshakeInfo, password, nullptr, 0);
    }
  } else if (handshakeInfo->keyexAlgo == QUIL_ALGO_DH) {
    status = processDHKeyex(sessionInfo, handshakeInfo, stream, nullptr);
  } else {
    status = processRSAKeyex(sessionInfo, handshakeInfo, stream);
  }
  // Only a message that was processed without error enters the transcript.
  if (statusOK(status)) status = hashReadMessage(handshakeInfo, stream, messageStart);
  return status;
}

}  // namespace

// Completes the DH agreement with the client's public value. Without a password the agreed value
// is itself the premaster secret; with one, pskPremaster combines the two.
int32_t processDHKeyex(SessionInfo* sessionInfo, SSLHandshakeInfo* handshakeInfo, Stream* stream,
                       const SessionAttributeItem* password) noexcept {
  ErrorInfo* errorInfo = &sessionInfo->errorInfo;
  KeyAgreeParams params;
  memset(&params, 0, sizeof(params));
  //   opaque dh_Yc<1..2^16-1>;
  int32_t status = readKeyexValue(stream, params.publicValue, TLS_MAX_KEYEX_VALUE,
                                  &params.publicValueLength, true);
  if (statusError(status)) {
    if (status == QUIL_ERROR_NOSECURE) {
      retExt(QUIL_ERROR_NOSECURE, errorInfo, "Insecure DH key used in key exchange");
    }
    retExt(QUIL_ERROR_BADDATA, errorInfo, "Invalid DH phase 2 key agreement data");
  }
  // One structure serves both ways: the context takes publicValue from it and puts the shared
  // secret in agreedValue.
  status = krnlSendMessage(handshakeInfo->dhContext, internalMessage(MSG_CTX_DECRYPT), &params,
                           static_cast<int32_t>(sizeof(params)));
  // The length is checked before it sizes the copy into premasterSecret, and an empty agreed value
  // is refused as bad data.
  if (statusOK(status) &&
      (params.agreedValueLength < 1 || params.agreedValueLength > TLS_PREMASTER_SIZE)) {
    status = QUIL_ERROR_BADDATA;
  }
  if (statusError(status)) {
    // The wipe has to come before retExt, which leaves the function and would skip the one at the
    // end.
    platform::wipeMemory(&params, sizeof(params));
    retExt(status, errorInfo, "Invalid DH phase 2 key agreement value");
  }
  if (password != nullptr) {
    status = pskPremaster(sessionInfo, handshakeInfo, password, params.agreedValue,
                          params.agreedValueLength);
  } else {
    memcpy(handshakeInfo->premasterSecret, params.agreedValue,
           static_cast<size_t>(params.agreedValueLength));
    handshakeInfo->premasterSecretSize = params.agreedValueLength;
  }
  // Reached with or without a password, and also when pskPremaster fails, so the shared secret
  // doesn't stay on the stack.
  platform::wipeMemory(&params, sizeof(params));
  return status;
}

int32_t processRSAKeyex(SessionInfo* sessionInfo, SSLHandshakeInfo* handshakeInfo,
                        Stream* stream) noexcept {
  //   public-key-encrypted PreMasterSecret pre_master_secret;
  uint8_t wrapped[TLS_MAX_KEYEX_VALUE];
  int32_t wrappedLength = 0;
  const int32_t status = readKeyexValue(stream, wrapped, TLS_MAX_KEYEX_VALUE, &wrappedLength, true);
  // A key that is too weak gets an error of its own, so the application can tell it from malformed
  // data.
  if (status == QUIL_ERROR_NOSECURE) {
    retExt(QUIL_ERROR_NOSECURE, &sessionInfo->errorInfo, "Insecure RSA key used in key exchange");
  }
  if (statusError(status)) {
    retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo, "Invalid RSA encrypted key data");
  }
  return unwrapPremasterSecret(sessionInfo, handshakeInfo, wrapped, wrappedLength);
}

// Takes the client's messages in protocol order: Certificate if one is wanted, ClientKeyExchange,
// then CertificateVerify. Each step runs only while status is good, and each message is hashed
// after it was read, so the transcript follows the wire order.
int32_t exchangeServerKeys(SessionInfo* sessionInfo, SSLHandshakeInfo* handshakeInfo) noexcept {
  if (!sanityCheckSessionSSL(sessionInfo) || handshakeInfo == nullptr) return QUIL_ERROR_INTERNAL;
  Stream* stream = &handshakeInfo->handshakeStream;
  int32_t length = 0;
  int32_t status = readHSRecord(sessionInfo, handshakeInfo, TLS_MSG_HANDSHAKE);
  if (statusError(status)) return status;
  // A certificate is wanted if there is a keyset to look it up in or if the application decides by
  // hand. Otherwise both certificate messages are skipped.
  const bool checkClient =
      sessionInfo->certKeyset != -1 || hasTlsFlag(sessionInfo, TLS_PFLAG_MANUALCHECK);
  if (checkClient) {
    const int32_t start = stell(stream);
    status = readSSLCertChain(sessionInfo, handshakeInfo, stream, &sessionInfo->peerAuthContext,
                              true);
    if (statusOK(status)) status = hashReadMessage(handshakeInfo, stream, start);
    // Without a keyset the decision is left to the application, which commonStartup asks after
    // this phase. With both set, the keyset check still has to pass first.
    if (statusOK(status) && sessionInfo->certKeyset != -1) {
      status = checkClientCertKnown(sessionInfo);
    }
    if (statusOK(status)) status = refreshHSStream(sessionInfo, handshakeInfo);
  }
  if (statusOK(status)) status = readClientKeyex(sessionInfo, handshakeInfo, stream);
  // The point matters: the hash must include ClientKeyExchange but not CertificateVerify. The
  // client's signature covers exactly these messages, and the extended master secret is derived
  // from the same hash.
  if (statusOK(status) && (checkClient || hasTlsFlag(sessionInfo, TLS_PFLAG_EMS))) {
    status = createSessionHash(sessionInfo, handshakeInfo);
  }
  if (statusOK(status) && checkClient) {
    status = refreshHSStream(sessionInfo, handshakeInfo);
    const int32_t start = stell(stream);
    if (statusOK(status)) {
      status = checkHSPacketHeader(sessionInfo, stream, &length, TLS_HAND_CERTVERIFY,
                                   MIN_CERTVERIFY);
    }
    if (statusOK(status)) {
      status = checkCertVerify(sessionInfo, handshakeInfo, stream, length);
      // Set for a failed signature check only; a malformed header leaves the alert type as it was.
      if (statusError(status)) handshakeInfo->failAlertType = ALERT_DECRYPT_ERROR;
    }
    // Hashed after the check, since the signature can't cover its own message but the Finished
    // messages do.
    if (statusOK(status)) status = hashReadMessage(handshakeInfo, stream, start);
  }
  (void)sMemDisconnect(stream);
  return status;
}

}  // namespace qv
