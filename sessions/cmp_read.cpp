// Reading one received PKIMessage: the header, the authentication material it names, the MAC or
// signature over header and body, then the body's own reader.
#include <cstring>

#include "core/services/services.h"
#include "encodings/asn1.h"
#include "encodings/encodings.h"
#include "sessions/cmp.h"
#include "sessions/cmp_internal.h"

namespace qv {
namespace {

// On a server, updateUserID encodes an ID of exactly this many bytes as PKI-user text; IDs of
// other lengths are stored byte for byte or refused.
inline constexpr int32_t PKIUSER_ID_SIZE = 9;
inline constexpr int32_t MAX_BODY_LENGTH = 0x7FEFFFFE;

// Names the bodies a client may open a transaction with. A certConf is left out because it answers
// a certificate issued earlier in the exchange, so readPkiMessage refuses it on a first read with
// fail info 0x4.
[[nodiscard]] bool isInitialRequest(int32_t tag) noexcept {
  return tag == CTAG_PB_IR || tag == CTAG_PB_CR || tag == CTAG_PB_P10CR || tag == CTAG_PB_KUR ||
         tag == CTAG_PB_RR || tag == CTAG_PB_GENM;
}

// The session keeps the user ID it learnt: a 9-byte ID on a server in its PKI-user text form.
[[nodiscard]] int32_t updateUserID(SessionInfo* sessionInfo, CmpProtocolInfo* protocolInfo,
                                   bool isFirstRead, bool isMAC) noexcept {
  // The old entry is deleted before the new one is added, so the attribute holds a single value,
  // the ID from the latest message that changed it.
  int32_t status = QUIL_OK;
  const SessionAttributeItem* item = findSessionInfo(sessionInfo, QUIL_ATTR_SESS_USERNAME);
  if (item != nullptr) {
    status = deleteSessionInfo(sessionInfo, const_cast<SessionAttributeItem*>(item));
    if (statusError(status)) return status;
  }
  if (protocolInfo->isServer && protocolInfo->userIDsize == PKIUSER_ID_SIZE) {
    char text[32];
    int32_t textLength = 0;
    status = encodePKIUserValue(text, sizeof(text), &textLength, protocolInfo->userID,
                                PKIUSER_ID_SIZE, 3);
    if (statusOK(status)) {
      status = addSessionInfoEx(sessionInfo, QUIL_ATTR_SESS_USERNAME, text, textLength,
                                ATTR_FLAG_ENCODEDVALUE);
    }
  } else {
    // The first MAC'd message must name a PKI user, since the MAC key is found through that user.
    // A 12-byte ID ends here with QUIL_ERROR_WRONGKEY, as retExt returns from the function; the
    // same ID in a signed message, or on a client, is stored as it came.
    if (protocolInfo->isServer && isFirstRead && isMAC) {
      retExt(QUIL_ERROR_WRONGKEY, &sessionInfo->errorInfo,
             "User ID provided by client isn't a quilvane user ID");
    }
    status = addSessionInfoS(sessionInfo, QUIL_ATTR_SESS_USERNAME, protocolInfo->userID,
                             protocolInfo->userIDsize);
  }
  if (statusError(status)) return status;
  // Later reads refresh the stored ID without repeating the server's setup. On the first one this
  // has to finish before readPkiMessage calls setupMacKey, which needs key material for the MAC.
  if (protocolInfo->isServer && isFirstRead && isMAC) {
    return initServerAuthentMAC(sessionInfo, protocolInfo);
  }
  return QUIL_OK;
}

// Replaces the stored certificate ID with the one this header named, deleting before adding as
// updateUserID does. On a server's first read it then sets up signature authentication, which must
// precede checkProtection because that needs a check key in readMacContext.
[[nodiscard]] int32_t updateCertID(SessionInfo* sessionInfo, CmpProtocolInfo* protocolInfo,
                                   bool isFirstRead) noexcept {
  const SessionAttributeItem* item =
      findSessionInfo(sessionInfo, QUIL_ATTR_SESS_SERVER_FINGERPRINT);
  if (item != nullptr) {
    const int32_t status = deleteSessionInfo(sessionInfo, const_cast<SessionAttributeItem*>(item));
    if (statusError(status)) return status;
  }
  const int32_t status = addSessionInfoS(sessionInfo, QUIL_ATTR_SESS_SERVER_FINGERPRINT,
                                         protocolInfo->certID, protocolInfo->certIDsize);
  if (statusError(status)) return status;
  if (protocolInfo->isServer && isFirstRead) return initServerAuthentSign(sessionInfo, protocolInfo);
  return QUIL_OK;
}

[[nodiscard]] int32_t failRead(CmpProtocolInfo* protocolInfo, ErrorInfo* errorInfo,
                               int32_t status, int32_t failInfo, const char* text) noexcept {
  // Passing 0 for failInfo keeps whatever fail info was recorded earlier.
  if (failInfo != 0) protocolInfo->pkiFailInfo = failInfo;
  // retExt itself returns status from the function, so no return follows it. The text goes through
  // "%s", so a percent sign in it is not taken as a format.
  retExt(status, errorInfo, "%s", text);
}

// Keys the MAC context from the parameters at macInfoPos: the PKI user's revocation password for
// a revocation request that has one, else the session's password.
[[nodiscard]] int32_t setupMacKey(SessionInfo* sessionInfo, CmpProtocolInfo* protocolInfo,
                                  Stream* stream, int32_t messageType) noexcept {
  // The MAC parameters lie in the header, which has already been read, so the stream jumps back to
  // them and returns to this position at the end. The caller can then go on reading at the body's
  // tag.
  const int32_t bodyPos = stell(stream);
  int32_t status = sseek(stream, protocolInfo->macInfoPos);
  if (statusError(status)) return status;
  // The context is kept in protocolInfo and reused by later messages. A new one has no salt
  // applied yet, so the recorded salt size goes back to 0 with it.
  if (protocolInfo->macContext == -1) {
    status = createCmpMacContext(&protocolInfo->macContext);
    if (statusError(status)) return status;
    protocolInfo->saltSize = 0;
  }
  // A revocation request uses the user's separate revocation password if there is one. With
  // altMacKeySize 0, or with another body type, the session password below is used.
  if (messageType == CTAG_PB_RR && protocolInfo->altMacKeySize > 0) {
    status = readMacInfo(stream, protocolInfo, protocolInfo->altMacKey,
                         protocolInfo->altMacKeySize, &sessionInfo->errorInfo);
  } else {
    uint8_t password[MAX_INTLENGTH_SHORT < 256 ? MAX_INTLENGTH_SHORT : 256];
    int32_t passwordLength = 0;
    bool wasEncoded = false;
    status = getCmpCredential(sessionInfo, QUIL_ATTR_SESS_PASSWORD, password, sizeof(password),
                              &passwordLength, &wasEncoded);
    // With no password the MAC can't be checked at all, so this is reported as a signature failure
    // rather than passing on the lookup's own status.
    if (statusError(status)) {
      protocolInfo->pkiFailInfo = 0x1000;
      retExt(QUIL_ERROR_SIGNATURE, &sessionInfo->errorInfo,
             "Message is MAC-protected but no password is available to check it");
    }
    status = readMacInfo(stream, protocolInfo, password, passwordLength, &sessionInfo->errorInfo);
    // The password copy is overwritten before the status from readMacInfo is looked at, so a
    // failure there wipes it too. The volatile pointer keeps the compiler from dropping stores to
    // a buffer that is about to go out of scope.
    volatile uint8_t* wipe = password;
    for (size_t i = 0; i < sizeof(password); i++) wipe[i] = 0;
  }
  if (statusError(status)) return status;
  return sseek(stream, bodyPos);
}

// Checks the [0] protection that follows the body; the stream must stand just past the body.
// Whether a MAC or a signature is expected comes from useMACreceive. A message without protection
// fails at the first read, because the [0] tag is required and may not be empty.
[[nodiscard]] int32_t checkProtection(SessionInfo* sessionInfo, CmpProtocolInfo* protocolInfo,
                                      Stream* stream, int32_t messageType,
                                      const uint8_t* protectedPart,
                                      int32_t protectedLength) noexcept {
  int32_t length = 0;
  int32_t status = readConstructedExt(stream, &length, 0, LENGTH_NONZERO);
  void* protection = nullptr;
  if (statusOK(status)) status = sMemGetDataBlock(stream, &protection, length);
  if (statusError(status)) {
    return failRead(protocolInfo, &sessionInfo->errorInfo, QUIL_ERROR_SIGNATURE, 0x1000,
                    "Signature/MAC data is missing or truncated");
  }
  if (!protocolInfo->useMACreceive) {
    // An ir comes from a user who has no certificate yet, so it has to be protected by the shared
    // secret.
    if (messageType == CTAG_PB_IR) {
      return failRead(protocolInfo, &sessionInfo->errorInfo, QUIL_ERROR_SIGNATURE, 0x1000,
                      "Received signed ir, should be MAC'd");
    }
    // Despite its name, readMacContext holds the peer's signature check key here. A missing key is
    // given the same status as a key that doesn't match, so both end in the same message below.
    status = sessionInfo->readMacContext == -1
                 ? QUIL_ERROR_WRONGKEY
                 : checkMessageSignature(protocolInfo, protectedPart, protectedLength, protection,
                                         length, sessionInfo->readMacContext);
    if (status == QUIL_ERROR_WRONGKEY) {
      return failRead(protocolInfo, &sessionInfo->errorInfo, status, 0x2,
                      "Message signature key doesn't match our signature check key, signature "
                      "can't be checked");
    }
    if (statusError(status)) {
      return failRead(protocolInfo, &sessionInfo->errorInfo, QUIL_ERROR_SIGNATURE, 0x2,
                      "Bad message signature");
    }
    return QUIL_OK;
  }
  // The MAC value is taken from the stream, not through the protection pointer found above, which
  // serves the signature case.
  status = checkMessageMAC(stream, protocolInfo, protectedPart, protectedLength);
  if (statusError(status)) {
    // Malformed data keeps its own status; other failures are reported as QUIL_ERROR_SIGNATURE.
    return failRead(protocolInfo, &sessionInfo->errorInfo,
                    status == QUIL_ERROR_BADDATA ? status : QUIL_ERROR_SIGNATURE, 0x2,
                    "Bad message MAC");
  }
  return QUIL_OK;
}

// Decides from the header alone whether there is something to check the protection with, before
// session attributes are changed or the body is looked at.
[[nodiscard]] int32_t checkAuthMaterial(SessionInfo* sessionInfo,
                                        CmpProtocolInfo* protocolInfo) noexcept {
  if (protocolInfo->useMACreceive) {
    if (protocolInfo->userIDsize <= 0 &&
        !(protocolInfo->peerIsSelf && protocolInfo->macContext != -1)) {
      // A client that already has a MAC context can go on without a user ID in the reply. A server
      // needs the ID unless the peer is this same program and a context exists.
      if (!protocolInfo->isServer && protocolInfo->macContext != -1) return QUIL_OK;
      return failRead(protocolInfo, &sessionInfo->errorInfo, QUIL_ERROR_BADDATA, 0x20,
                      "Missing PKI user ID for MAC authentication of PKI messages");
    }
    return QUIL_OK;
  }
  // An empty DN (SEQUENCE {}) names nobody.
  const bool haveSigner = protocolInfo->certIDsize > 0 ||
                          (!protocolInfo->isServer && protocolInfo->senderDNlength > 2) ||
                          (protocolInfo->peerIsSelf && sessionInfo->readMacContext != -1);
  // Three things can name a signer: a certificate ID, on a client a sender DN longer than the two
  // bytes of an empty SEQUENCE, or a check key already held when the peer is ourselves.
  if (!haveSigner) {
    return failRead(protocolInfo, &sessionInfo->errorInfo, QUIL_ERROR_WRONGKEY, 0x100000,
                    "Missing certificate ID for signature authentication of PKI messages");
  }
  return QUIL_OK;
}

}  // namespace

//   PKIMessage ::= SEQUENCE {
//       header PKIHeader, body PKIBody,
//       protection [0] PKIProtection OPTIONAL,
//       extraCerts [1] SEQUENCE SIZE (1..MAX) OF CMPCertificate OPTIONAL }
int32_t readPkiMessage(SessionInfo* sessionInfo, CmpProtocolInfo* protocolInfo,
                       int32_t messageType) noexcept {
  // The message is read in two passes: the header, then the body's outer length to find the
  // protection, then the protection check, and after that the body's contents through readCmpBody.
  // A server's first read passes CTAG_PB_READ_ANY, the highest value allowed here; later reads
  // name the one type they expect.
  if (!sanityCheckSessionCMP(sessionInfo) || protocolInfo == nullptr || messageType < 0 ||
      messageType > CTAG_PB_READ_ANY || sessionInfo->receiveBufEnd < 1) {
    return QUIL_ERROR_INTERNAL;
  }
  ErrorInfo* errorInfo = &sessionInfo->errorInfo;
  // The final error handler adds its general text only if the error string is empty, so text left
  // from an earlier message has to go first.
  clearErrorString(errorInfo);
  const bool isFirstRead = messageType == CTAG_PB_READ_ANY;
  // These values describe one message. A stale changed flag would make updateUserID or
  // updateCertID run again for a header that changed nothing.
  protocolInfo->useMACreceive = protocolInfo->userIDchanged = protocolInfo->certIDchanged = false;
  protocolInfo->headerRead = false;
  protocolInfo->macInfoPos = -1;
  protocolInfo->senderDN = nullptr;
  protocolInfo->senderDNlength = 0;

  Stream stream;
  // The stream reads the session's receive buffer in place, and each return below this point
  // disconnects it first.
  sMemConnect(&stream, sessionInfo->receiveBuffer, sessionInfo->receiveBufEnd);
  int32_t length = 0;
  int32_t status = readSequenceExt(&stream, &length, LENGTH_NONZERO);
  const int32_t headerStart = stell(&stream);
  if (statusError(status)) {
    (void)sMemDisconnect(&stream);
    return failRead(protocolInfo, errorInfo, QUIL_ERROR_BADDATA, 0x20, "Invalid PKI message");
  }
  status = readPkiHeader(&stream, protocolInfo, isFirstRead, errorInfo);
  // A header that read correctly but left a transaction ID size outside 1 to CMP_MAX_ID_SIZE is
  // treated as an internal fault, not as bad input.
  if (statusOK(status) && (protocolInfo->transIDsize < 1 || protocolInfo->transIDsize > CMP_MAX_ID_SIZE)) {
    status = QUIL_ERROR_INTERNAL;
  }
  if (statusOK(status) && protocolInfo->peerIsSelf) setSessionFlag(sessionInfo, SESSION_FLAG_PEERISSELF);
  // This comes before the two updates, so a header that names nobody leaves the stored user and
  // certificate IDs as they were.
  if (statusOK(status)) status = checkAuthMaterial(sessionInfo, protocolInfo);
  if (statusOK(status) && protocolInfo->userIDchanged) {
    status = updateUserID(sessionInfo, protocolInfo, isFirstRead, protocolInfo->useMACreceive);
  }
  if (statusOK(status) && protocolInfo->certIDchanged) {
    status = updateCertID(sessionInfo, protocolInfo, isFirstRead);
  }
  if (statusError(status)) {
    (void)sMemDisconnect(&stream);
    return status;
  }

  // The body's tag is the message type; an error is read whatever was expected.
  const int32_t tag = peekTag(&stream);
  // For a tag byte of 0xB7 the class and constructed bits are 0xA0, which is context-specific and
  // constructed, and the low five bits give 23, the number CMP gives to error. If peekTag failed,
  // this value is meaningless, but the test below catches that first.
  const int32_t bodyType = tag & BER_SHORT_ID_MASK;
  if (statusError(tag) || (tag & (BER_CLASS_MASK | BER_CONSTRUCTED)) != (BER_CONTEXT_SPECIFIC | BER_CONSTRUCTED) ||
      bodyType >= CTAG_PB_READ_ANY) {
    (void)sMemDisconnect(&stream);
    return failRead(protocolInfo, errorInfo, QUIL_ERROR_BADDATA, 0x20, "Invalid message body start");
  }
  if (bodyType == CTAG_PB_ERROR) {
    int32_t bodyLength = 0;
    status = readConstructedExt(&stream, &bodyLength, CTAG_PB_ERROR, LENGTH_NONZERO);
    if (statusOK(status)) status = readSequenceExt(&stream, &bodyLength, LENGTH_NONZERO);
    if (statusOK(status)) status = readCmpBody(&stream, sessionInfo, protocolInfo, CTAG_PB_ERROR, bodyLength);
    (void)sMemDisconnect(&stream);
    if (statusError(status)) return status;
    // readErrorBody ends in an error status even when it parses cleanly, so success here would
    // break its contract.
    return QUIL_ERROR_INTERNAL;
  }
  if (isFirstRead) {
    if (!isInitialRequest(bodyType)) {
      (void)sMemDisconnect(&stream);
      protocolInfo->pkiFailInfo = 0x4;
      retExt(QUIL_ERROR_BADDATA, errorInfo, "Client sent invalid initial message type %d", bodyType);
    }
    // A server learns from the first message which operation it is to carry out.
    protocolInfo->operation = bodyType;
  } else if (bodyType != messageType) {
    (void)sMemDisconnect(&stream);
    protocolInfo->pkiFailInfo = 0x4;
    retExt(QUIL_ERROR_BADDATA, errorInfo, "Invalid message type, expected %d, got %d", messageType,
           bodyType);
  }
  // The key must be ready before checkProtection runs. The body type is passed because a
  // revocation request may use a different password.
  if (protocolInfo->useMACreceive) {
    status = setupMacKey(sessionInfo, protocolInfo, &stream, bodyType);
    if (statusError(status)) {
      (void)sMemDisconnect(&stream);
      return status;
    }
  }

  // Marks the start of the second pass. The first pass skips the contents, since the protection
  // comes after the body and has to be checked before the contents are parsed.
  const int32_t bodyStart = stell(&stream);
  int32_t bodyLength = 0;
  status = readConstructedExt(&stream, &bodyLength, bodyType, LENGTH_NONZERO);
  if (statusOK(status) && (bodyLength < 1 || bodyLength > MAX_BODY_LENGTH)) status = QUIL_ERROR_BADDATA;
  if (statusOK(status)) status = sSkip(&stream, bodyLength, MAX_BUFFER_SIZE);
  // The protected bytes run from the header's tag to the end of the body, without the outer
  // SEQUENCE's own tag and length. With headerStart 4, a 200-byte header and a 504-byte body, the
  // stream stands at 708 and the length is 704.
  const int32_t protectedLength = stell(&stream) - headerStart;
  if (statusOK(status) && (protectedLength < 1 || protectedLength > MAX_INTLENGTH_SHORT)) {
    status = QUIL_ERROR_BADDATA;
  }
  if (statusError(status)) {
    (void)sMemDisconnect(&stream);
    return failRead(protocolInfo, errorInfo, QUIL_ERROR_BADDATA, 0x20, "Invalid message body start");
  }
  status = checkProtection(sessionInfo, protocolInfo, &stream, bodyType,
                           sessionInfo->receiveBuffer + headerStart, protectedLength);
  if (statusError(status)) {
    (void)sMemDisconnect(&stream);
    return status;
  }

  // Back to the body's tag, now that the protection has been verified; the explicit tag is read
  // again to reach the contents.
  status = sseek(&stream, bodyStart);
  if (statusOK(status)) status = readConstructedExt(&stream, &bodyLength, bodyType, LENGTH_NONZERO);
  if (statusOK(status)) {
    // pkiConf holds a NULL instead of a SEQUENCE, so it is finished here and doesn't go to
    // readCmpBody.
    if (bodyType == CTAG_PB_PKICONF) {
      status = readNullTag(&stream, TAG_DEFAULT);
      if (statusError(status)) {
        (void)sMemDisconnect(&stream);
        return failRead(protocolInfo, errorInfo, status, 0x20, "Invalid pkiConf message body");
      }
    } else {
      status = readSequenceExt(&stream, &bodyLength, LENGTH_ZERO_ALLOWED);
      // Only a certConf may be empty; an empty genm names no PKIBoot request.
      if (statusOK(status) && bodyLength == 0 && bodyType != CTAG_PB_CERTCONF) {
        status = bodyType == CTAG_PB_GENM
                     ? failRead(protocolInfo, errorInfo, QUIL_ERROR_NOTAVAIL, 0x4,
                                "Invalid genMsg type, expected PKIBoot request")
                     : QUIL_ERROR_BADDATA;
      }
      if (statusOK(status)) status = readCmpBody(&stream, sessionInfo, protocolInfo, bodyType, bodyLength);
    }
  }
  (void)sMemDisconnect(&stream);
  // Body readers that have set their own text and fail info keep them; this fills in for those
  // that returned a bare status.
  if (statusError(status) && errorInfo->errorStringLength == 0) {
    return failRead(protocolInfo, errorInfo, status, 0x20, "Invalid message body");
  }
  return status;
}

}  // namespace qv
