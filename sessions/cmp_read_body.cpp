// The CMP body readers, one per body kind, chosen by the body's tag: requests (server),
// responses and PKIBoot answers (client), confirmations and errors.
#include <cstring>
#include <iterator>

#include "certificates/certificates.h"
#include "core/services/object_stream.h"
#include "core/services/services.h"
#include "encodings/asn1.h"
#include "envelopes/env_helpers.h"
#include "sessions/cmp.h"
#include "sessions/cmp_internal.h"
#include "sessions/pki_status.h"

namespace qv {
namespace {

using BodyReadFunction = int32_t (*)(Stream* stream, SessionInfo* sessionInfo,
                                     CmpProtocolInfo* protocolInfo, int32_t messageType,
                                     int32_t length) noexcept;

// Tested with a bitwise AND, so one shared bit is enough: a key usage of 0x21 gives 0x21 and
// counts as signing, while 0x04 gives 0 and does not.
inline constexpr int32_t KEYUSAGE_SIGNING_BITS = 0x63;
inline constexpr int32_t KEYFEATURE_FROM_RA = 0x04;

// Pairs the attribute a request failed on and the kind of failure with text for the user. Both
// numbers must match, since the same locus appears with different types.
struct ExtErrorMap {
  int32_t locus, type;
  const char* text;
};
// The last row's null text ends the search in reportUserInfoConflict, so new rows go above it.
constexpr ExtErrorMap kExtErrorMap[] = {
    {QUIL_ATTR_CERT_SUBJECTNAME, QUIL_ERRTYPE_ISSUERCONSTRAINT,
     "Certificate request DN differs from PKI user DN"},
    {QUIL_ATTR_CERT_SUBJECTNAME, QUIL_ERRTYPE_ATTR_ABSENT,
     "Certificate request contains an empty DN"},
    {QUIL_ATTR_EXT_SUBJECTALTNAME, QUIL_ERRTYPE_ISSUERCONSTRAINT,
     "Certificate request subjectAltName conflicts with PKI user subjectAltName"},
    {QUIL_ATTR_DN_COMMONNAME, QUIL_ERRTYPE_ATTR_ABSENT,
     "Certificate request DN is missing a CommonName"},
    {QUIL_ATTR_DN_COMMONNAME, QUIL_ERRTYPE_ISSUERCONSTRAINT,
     "Certificate request CommonName differs from PKI user CommonName"},
    {0, 0, nullptr}};

// The value is zeroed first, so a caller that ignores the status sees a failed read as 0.
// readRequestBody relies on this for attributes that may be absent.
[[nodiscard]] int32_t getInt(int32_t object, int32_t attribute, int32_t* value) noexcept {
  *value = 0;
  return krnlSendMessage(object, internalMessage(MSG_GET_ATTRIBUTE), value, attribute);
}

// The body readers' counterpart of failRead: it records the fail info unless that is 0, and retExt
// then returns the status with the text.
[[nodiscard]] int32_t failBody(CmpProtocolInfo* protocolInfo, SessionInfo* sessionInfo,
                               int32_t status, int32_t failInfo, const char* text) noexcept {
  if (failInfo != 0) protocolInfo->pkiFailInfo = failInfo;
  retExt(status, &sessionInfo->errorInfo, "%s", text);
}

[[nodiscard]] int32_t reportUserInfoConflict(SessionInfo* sessionInfo,
                                             CmpProtocolInfo* protocolInfo) noexcept {
  // Called after the request object has refused the PKI user's information. The cause is read back
  // from that object, so requestObject must already hold the request. Each way out returns
  // QUIL_ERROR_INVALID; they differ in how much detail the text gives.
  protocolInfo->pkiFailInfo = 0x80000;
  int32_t locus = 0, type = 0;
  if (statusError(getInt(sessionInfo->requestObject, QUIL_ATTR_GEN_ERRORLOCUS, &locus)) ||
      statusError(getInt(sessionInfo->requestObject, QUIL_ATTR_GEN_ERRORTYPE, &type))) {
    retExt(QUIL_ERROR_INVALID, &sessionInfo->errorInfo,
           "Information in certificate request can't be reconciled with our information for the "
           "user (no further problem details are available)");
  }
  // A CommonName locus with an absent-attribute type, for example, stops at the row saying that
  // the CommonName is missing. A pair without a row falls through to the text that prints both
  // numbers.
  for (int32_t i = 0; i < static_cast<int32_t>(std::size(kExtErrorMap)) && kExtErrorMap[i].text; i++) {
    if (kExtErrorMap[i].locus == locus && kExtErrorMap[i].type == type) {
      retExt(QUIL_ERROR_INVALID, &sessionInfo->errorInfo, "%s", kExtErrorMap[i].text);
    }
  }
  retExt(QUIL_ERROR_INVALID, &sessionInfo->errorInfo,
         "Information in certificate request can't be reconciled with our information for the "
         "user, error type %d, error locus %d",
         type, locus);
}

// Stamps the request with the fingerprint of whoever authorised it: the PKI user object if the
// message was MAC'd, otherwise the certificate object whose key checked the signature. It relies
// on readRequestBody having already ruled out a null cmpInfo.
[[nodiscard]] int32_t setAuthCertID(SessionInfo* sessionInfo, CmpProtocolInfo* protocolInfo) noexcept {
  const CmpInfo* info = cmpInfo(sessionInfo);
  const int32_t authObject = protocolInfo->useMACreceive ? info->userInfo : sessionInfo->readMacContext;
  if (authObject == -1) return QUIL_ERROR_INTERNAL;
  uint8_t fingerprint[CMP_CERTID_SIZE];
  MessageData msgData;
  setMessageData(&msgData, fingerprint, CMP_CERTID_SIZE);
  int32_t status = krnlSendMessage(authObject, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                                   QUIL_ATTR_CERT_FINGERPRINT_SHA1);
  if (statusError(status)) return status;
  return krnlSendMessage(sessionInfo->requestObject, internalMessage(MSG_SET_ATTRIBUTE_STRING),
                         &msgData, QUIL_IATTR_AUTHCERTID);
}

//   CertReqMessages ::= SEQUENCE SIZE (1..MAX) OF CertReqMsg, RevReqContent, or a PKCS #10 request
[[nodiscard]] int32_t readRequestBody(Stream* stream, SessionInfo* sessionInfo,
                                      CmpProtocolInfo* protocolInfo, int32_t messageType,
                                      int32_t length) noexcept {
  // Imports the request, checks that it proves possession of its key or can do so later, records
  // who authorised it, and finally reconciles it with the PKI user's data. A type other than p10cr
  // or rr is read as CRMF.
  const int32_t certType = messageType == CTAG_PB_P10CR ? QUIL_CERTTYPE_PKCS10_REQUEST
                           : messageType == CTAG_PB_RR  ? QUIL_CERTTYPE_REVOCATION_REQUEST
                                                        : QUIL_CERTTYPE_CRMF_REQUEST;
  const CmpInfo* info = cmpInfo(sessionInfo);
  if (info == nullptr || !protocolInfo->isServer) return QUIL_ERROR_INTERNAL;
  // Frees a request left from an earlier message before its handle is overwritten below.
  releaseCmpHandle(&sessionInfo->requestObject);
  int32_t request = -1, status = QUIL_OK;
  if (messageType == CTAG_PB_P10CR) {
    // A PKCS #10 request is the body SEQUENCE itself: its header goes back in.
    status = sseek(stream, stell(stream) - (sizeofObject(length) - length));
    if (statusOK(status)) {
      // readPkiMessage has already consumed the SEQUENCE header, but the import needs the complete
      // object. With 300 bytes of content sizeofObject gives 304, so the stream has moved back 4
      // bytes and 304 are imported.
      status = importCertFromStream(stream, &request, sessionInfo->ownerHandle, certType,
                                    sizeofObject(length), 0);
    }
  } else {
    status = importCertFromStream(stream, &request, sessionInfo->ownerHandle, certType, length, 0);
  }
  if (statusError(status)) {
    return failBody(protocolInfo, sessionInfo, status, 0x80000, "Invalid CRMF request");
  }
  // From here the session owns the request, so the failures below return without releasing it.
  // setAuthCertID and reportUserInfoConflict also find it through this field.
  sessionInfo->requestObject = request;
  // A revocation request carries no new key, so there is no possession to prove.
  if (messageType != CTAG_PB_RR) {
    int32_t selfSigned = 0, keyUsage = 0;
    (void)getInt(request, QUIL_ATTR_CERT_SELFSIGNED, &selfSigned);
    (void)getInt(request, QUIL_ATTR_EXT_KEYUSAGE, &keyUsage);
    // A request whose self-signed attribute can't be read also counts as unsigned, because getInt
    // leaves 0. That takes the path with the extra conditions.
    if (selfSigned == 0) {
      // A key that can sign could have signed its own request, so a missing signature is refused.
      if (keyUsage & KEYUSAGE_SIGNING_BITS) {
        return failBody(protocolInfo, sessionInfo, QUIL_ERROR_INVALID, 0x80000,
                        "CRMF request is for a signing key but the request isn't signed");
      }
      // Tells the rest of the session that the certificate must go back encrypted, so that only
      // the holder of the private key can read it.
      protocolInfo->encryptionOnlyKey = true;
      // Its proof of possession is by decrypting the certificate we send: the key may no longer
      // check signatures, so that the store takes the unsigned request as proven that way.
      int32_t keyContext = -1, encryptOnly = mkActionPerm(MSG_CTX_ENCRYPT, ACTION_PERM_ALL);
      // The permissions belong to the key's context, not to the request, so the dependent context
      // is fetched first. The new set names encryption alone.
      status = krnlSendMessage(request, internalMessage(MSG_GET_DEPENDENT), &keyContext,
                               OBJTYPE_CONTEXT);
      if (statusOK(status)) {
        status = krnlSendMessage(keyContext, internalMessage(MSG_SET_ATTRIBUTE), &encryptOnly,
                                 QUIL_IATTR_ACTIONPERMS);
      }
      if (statusError(status)) return status;
    }
  }
  status = setAuthCertID(sessionInfo, protocolInfo);
  if (statusError(status)) return status;
  // The RA check and the merge with the user's data concern certificates to be issued, so a
  // revocation request is finished here.
  if (messageType == CTAG_PB_RR) return QUIL_OK;
  int32_t keyFeatures = 0;
  (void)getInt(request, QUIL_ATTR_EXT_KEYFEATURES, &keyFeatures);
  // The request itself claims to come from an RA. The claim is accepted only if the authenticated
  // user is an RA and the body is a cr, and only then is the request marked as such.
  if (keyFeatures & KEYFEATURE_FROM_RA) {
    if (!protocolInfo->userIsRA) {
      return failBody(protocolInfo, sessionInfo, QUIL_ERROR_INVALID, 0x80000,
                      "Request supposedly from an RA didn't come from an actual RA user");
    }
    if (messageType != CTAG_PB_CR) {
      protocolInfo->pkiFailInfo = 0x80000;
      retExt(QUIL_ERROR_INVALID, &sessionInfo->errorInfo,
             "Request type %d supposedly from an RA is of the wrong type, should be %d",
             messageType, CTAG_PB_CR);
    }
    int32_t value = TRUE_WORD;
    status = krnlSendMessage(request, internalMessage(MSG_SET_ATTRIBUTE), &value,
                             QUIL_IATTR_REQFROMRA);
    if (statusError(status)) return status;
  }
  int32_t userInfo = info->userInfo;
  // The request object compares itself with the user's record when this attribute is set, so a
  // failure is explained as a conflict between the two.
  status = krnlSendMessage(request, internalMessage(MSG_SET_ATTRIBUTE), &userInfo,
                           QUIL_IATTR_PKIUSERINFO);
  if (statusError(status)) return reportUserInfoConflict(sessionInfo, protocolInfo);
  return QUIL_OK;
}

// The issued certificate must carry the key we asked for: refusing it is part of confirming.
[[nodiscard]] bool certMatchesRequest(SessionInfo* sessionInfo, int32_t certificate) noexcept {
  // Compares the complete encoded public keys of certificate and request. A key that can't be read
  // on either side counts as a mismatch, and the lengths are compared first so that memcmp stays
  // within both results.
  uint8_t certKey[1024], requestKey[1024];
  MessageData certData, requestData;
  setMessageData(&certData, certKey, sizeof(certKey));
  setMessageData(&requestData, requestKey, sizeof(requestKey));
  if (statusError(krnlSendMessage(certificate, internalMessage(MSG_GET_ATTRIBUTE_STRING),
                                  &certData, QUIL_IATTR_SPKI)) ||
      statusError(krnlSendMessage(sessionInfo->requestObject,
                                  internalMessage(MSG_GET_ATTRIBUTE_STRING), &requestData,
                                  QUIL_IATTR_SPKI))) {
    return false;
  }
  return certData.length == requestData.length &&
         memcmp(certKey, requestKey, static_cast<size_t>(certData.length)) == 0;
}

// [2] { enveloped certificate }, sealed for our private key: opened in place in the receive
// buffer, whose protection has already been checked.
[[nodiscard]] int32_t readEncryptedCert(Stream* stream, SessionInfo* sessionInfo,
                                        CmpProtocolInfo* protocolInfo,
                                        int32_t* certificate) noexcept {
  // On success the caller owns the imported certificate and must release it or hand it to the
  // session.
  int32_t length = 0;
  int32_t status = readConstructedExt(stream, &length, 2, LENGTH_NONZERO);
  void* data = nullptr;
  if (statusOK(status)) status = sMemGetDataBlock(stream, &data, length);
  // sMemGetDataBlock supplies the pointer and this moves the stream past the envelope, which stays
  // in the buffer for the unwrap.
  if (statusOK(status)) status = sSkip(stream, length, MAX_INTLENGTH_SHORT);
  if (statusError(status)) {
    return failBody(protocolInfo, sessionInfo, status, 0x20, "Invalid certificate response");
  }
  if (sessionInfo->privateKey == -1) {
    retExt(QUIL_ERROR_WRONGKEY, &sessionInfo->errorInfo,
           "Couldn't decrypt CMS enveloped certificate: no private key to open it with");
  }
  int32_t certLength = 0;
  ErrorInfo envelopeError;
  // Input and output are the same memory, so the envelope's bytes are overwritten and can't be
  // read a second time. This must therefore come after checkProtection, which needs the received
  // bytes unchanged.
  status = envelopeUnwrap(data, length, data, length, &certLength, sessionInfo->privateKey,
                          nullptr, 0, &envelopeError);
  if (statusError(status)) {
    // An argument or internal error from the unwrap would look to the caller like misuse of its
    // own call, so it becomes QUIL_ERROR_FAILED. Other codes pass through, with the envelope's own
    // error text added after the prefix.
    return retExtErrFn(isArgError(status) || status == QUIL_ERROR_INTERNAL ? QUIL_ERROR_FAILED
                                                                          : status,
                       &sessionInfo->errorInfo, &envelopeError,
                       "Couldn't decrypt CMS enveloped certificate: ");
  }
  Stream certStream;
  // The plaintext starts where the envelope did, but its length is certLength, so it gets a stream
  // of its own.
  sMemConnect(&certStream, data, certLength);
  status = importCertFromStream(&certStream, certificate, sessionInfo->ownerHandle,
                                QUIL_CERTTYPE_CERTIFICATE, certLength, 0);
  (void)sMemDisconnect(&certStream);
  if (statusError(status)) {
    return failBody(protocolInfo, sessionInfo, status, 0x20, "Invalid returned certificate");
  }
  return QUIL_OK;
}

//   CertRepMessage ::= SEQUENCE {
//       caPubs [1] SEQUENCE SIZE (1..MAX) OF CMPCertificate OPTIONAL,
//       response SEQUENCE OF CertResponse }
//   CertResponse ::= SEQUENCE {
//       certReqId INTEGER, status PKIStatusInfo, certifiedKeyPair CertifiedKeyPair OPTIONAL, ...}
//   CertifiedKeyPair ::= SEQUENCE { certOrEncCert CertOrEncCert, ... }
[[nodiscard]] int32_t readResponseBody(Stream* stream, SessionInfo* sessionInfo,
                                       CmpProtocolInfo* protocolInfo, int32_t messageType,
                                       int32_t /*length*/) noexcept {
  // Walks down to the first CertResponse, takes its status, then its certificate in plain or
  // encrypted form, and prepares what the confirmation will need. The length passed in isn't used,
  // as the nested headers give their own.
  int32_t length = 0, status = QUIL_OK;
  if (messageType == CTAG_PB_RP) {
    //   RevRepContent ::= SEQUENCE { status SEQUENCE SIZE (1..MAX) OF PKIStatusInfo, ... }
    status = readSequenceExt(stream, &length, LENGTH_NONZERO);
    if (statusError(status)) {
      return failBody(protocolInfo, sessionInfo, status, 0x20, "Invalid revocation response");
    }
    // A revocation answer carries no object, so its status is the whole result.
    return readPkiStatusInfo(stream, false, &sessionInfo->errorInfo);
  }
  // The optional CA certificates are stepped over and not imported.
  if (peekTag(stream) == makeCtag(1)) status = skipCmpObject(stream);
  if (statusOK(status)) status = readSequenceExt(stream, &length, LENGTH_NONZERO);
  // The first of these two reads opens the list of responses and the second opens its first entry,
  // which is the one that is processed.
  if (statusOK(status)) status = readSequenceExt(stream, &length, LENGTH_NONZERO);
  int32_t certReqId = 0;
  if (statusOK(status)) status = readShortIntegerTag(stream, &certReqId, TAG_DEFAULT);
  if (statusError(status)) {
    return failBody(protocolInfo, sessionInfo, status, 0x20, "Invalid certificate response");
  }
  // A refusal from the server ends the read here, with the text readPkiStatusInfo has set and
  // before a certificate is looked for.
  status = readPkiStatusInfo(stream, false, &sessionInfo->errorInfo);
  if (statusError(status)) return status;
  status = readSequenceExt(stream, &length, LENGTH_NONZERO);
  // A failed read and a failed peek are folded into one value, so a single test covers both.
  const int32_t tag = statusOK(status) ? peekTag(stream) : status;
  if (statusError(tag)) {
    return failBody(protocolInfo, sessionInfo, tag, 0x20, "Invalid certificate response");
  }
  // Choice [0] is a plain certificate and [2] an encrypted one. The mask strips the class bits for
  // the message, so a tag byte of 0xA1 is reported as type 1.
  if (tag != makeCtag(0) && tag != makeCtag(2)) {
    retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo,
           "Unknown returned certificate encapsulation type %d", tag & BER_SHORT_ID_MASK);
  }
  int32_t certificate = -1;
  if (tag == makeCtag(2)) {
    status = readEncryptedCert(stream, sessionInfo, protocolInfo, &certificate);
    if (statusError(status)) return status;
  } else {
    status = readConstructedExt(stream, &length, 0, LENGTH_NONZERO);
    if (statusOK(status)) {
      status = importCertFromStream(stream, &certificate, sessionInfo->ownerHandle,
                                    QUIL_CERTTYPE_CERTIFICATE, length, 0);
    }
    if (statusError(status)) {
      return failBody(protocolInfo, sessionInfo, status, 0x20, "Invalid returned certificate");
    }
  }
  // The confirmation carries a hash of the certificate made with the algorithm taken from the
  // certificate itself. An algorithm that can't be used is found now, before the session takes the
  // certificate.
  int32_t hashAlgo = 0, hashParam = 0;
  status = getCertHashAlgo(certificate, &hashAlgo, &hashParam);
  if (statusError(status)) {
    // Until it is stored in responseObject, the certificate belongs to this function, so both
    // failure paths release it.
    releaseCmpHandle(&certificate);
    retExt(status, &sessionInfo->errorInfo,
           "Couldn't extract confirmation hash type from returned certificate");
  }
  if (hashAlgo != QUIL_ALGO_SHA2 && hashAlgo != QUIL_ALGO_SHAng && hashAlgo != QUIL_ALGO_MD5 &&
      hashAlgo != QUIL_ALGO_SHA1) {
    releaseCmpHandle(&certificate);
    retExt(QUIL_ERROR_NOTAVAIL, &sessionInfo->errorInfo,
           "Can't confirm certificate issue using hash algorithm %s", getAlgoName(hashAlgo));
  }
  // The old response is released only after the new certificate has passed the hash checks, so a
  // failure above leaves the session's object in place.
  releaseCmpHandle(&sessionInfo->responseObject);
  sessionInfo->responseObject = certificate;
  protocolInfo->confHashAlgo = hashAlgo;
  // A wrong key is no read error: the function still returns QUIL_OK and keeps the certificate, so
  // the exchange can continue to the confirmation, where confRejected marks it as refused.
  if (!certMatchesRequest(sessionInfo, certificate)) {
    protocolInfo->confRejected = true;
    protocolInfo->pkiFailInfo = 0x80000;
  }
  return QUIL_OK;
}

//   CertConfirmContent ::= SEQUENCE OF CertStatus
//   CertStatus ::= SEQUENCE { certHash OCTET STRING, certReqId INTEGER,
//                             statusInfo PKIStatusInfo OPTIONAL }
[[nodiscard]] int32_t readConfBody(Stream* stream, SessionInfo* sessionInfo,
                                   CmpProtocolInfo* protocolInfo, int32_t /*messageType*/,
                                   int32_t length) noexcept {
  // A certConf with no entries accepts nothing, so it is a valid message that refuses the
  // certificate. The refusal goes into protocolInfo->status, while the return value says that
  // reading succeeded.
  if (length == 0) {
    protocolInfo->status = -1;
    return QUIL_OK;
  }
  uint8_t certHash[CMP_MAX_ID_SIZE], expected[CMP_MAX_ID_SIZE];
  int32_t certHashLength = 0, statusLength = 0, certReqId = 0;
  int32_t status = readSequenceExt(stream, &statusLength, LENGTH_NONZERO);
  // Marks where this CertStatus ends, which is how the optional statusInfo is detected. If the
  // content starts at 100 and is 60 bytes long, the end is 160; a 32-byte hash takes 34 bytes and
  // a certReqId of 0 takes 3, so at 137 there is still a statusInfo to read.
  const int32_t statusEnd = stell(stream) + statusLength;
  if (statusOK(status)) {
    status = readOctetStringTag(stream, certHash, &certHashLength, 8, CMP_MAX_ID_SIZE, TAG_DEFAULT);
  }
  if (statusOK(status)) status = readShortIntegerTag(stream, &certReqId, TAG_DEFAULT);
  if (statusError(status)) {
    return failBody(protocolInfo, sessionInfo, status, 0x20, "Invalid certificate confirmation");
  }
  if (stell(stream) < statusEnd) {
    // Any answer but accepted refuses the certificate.
    ErrorInfo confError;
    // The client's reason goes into a local ErrorInfo, so a refusal doesn't leave error text in
    // the session. A status that can't be parsed counts as a refusal too.
    status = readPkiStatusInfo(stream, true, &confError);
    if (statusError(status)) {
      protocolInfo->status = -1;
      return QUIL_OK;
    }
  }
  int32_t expectedLength = 0;
  // The hash is computed afresh from the certificate held in responseObject, not taken from the
  // message.
  status = getCertConfHash(sessionInfo->responseObject, expected, CMP_MAX_ID_SIZE, &expectedLength);
  if (statusError(status)) return status;
  // The lengths are compared first, so the constant-time comparison runs over two values of equal
  // size.
  if (expectedLength != certHashLength ||
      compareDataConstTime(expected, certHash, certHashLength) != 1) {
    return failBody(protocolInfo, sessionInfo, QUIL_ERROR_NOTFOUND, 0x10,
                    "Returned certificate hash doesn't match issued certificate");
  }
  return QUIL_OK;
}

//   GenMsgContent ::= SEQUENCE OF InfoTypeAndValue
[[nodiscard]] int32_t readGenMsgBody(Stream* stream, SessionInfo* sessionInfo,
                                     CmpProtocolInfo* protocolInfo, int32_t messageType,
                                     int32_t length) noexcept {
  // On a server the request is recognised by the OID of its first entry. A malformed entry and an
  // unknown OID get the same answer, since neither is a PKIBoot request.
  if (messageType == CTAG_PB_GENM) {
    int32_t entryLength = 0;
    int32_t status = readSequenceExt(stream, &entryLength, LENGTH_NONZERO);
    if (statusOK(status)) status = readFixedOID(stream, kOidPkiBoot, sizeof(kOidPkiBoot));
    if (statusError(status)) {
      return failBody(protocolInfo, sessionInfo, QUIL_ERROR_NOTAVAIL, 0x4,
                      "Invalid genMsg type, expected PKIBoot request");
    }
    return QUIL_OK;
  }
  // The answer's SEQUENCE holds the collection as the server exported it.
  int32_t chain = -1;
  // On a client the rest of the body is the certificate collection. The SEQUENCE header has
  // already been consumed by readPkiMessage, so the import is told that it gets the contents
  // alone.
  const int32_t status = importCertFromStream(stream, &chain, sessionInfo->ownerHandle,
                                              QUIL_CERTTYPE_CERTCHAIN, length,
                                              CERTSTREAM_OPTION_DATAONLY);
  if (statusError(status)) {
    return failBody(protocolInfo, sessionInfo, status, 0x20, "Invalid PKIBoot response");
  }
  // The earlier response is replaced only once the new chain has been imported; the session then
  // owns the chain.
  releaseCmpHandle(&sessionInfo->responseObject);
  sessionInfo->responseObject = chain;
  return QUIL_OK;
}

//   ErrorMsgContent ::= SEQUENCE { pKIStatusInfo PKIStatusInfo, errorCode INTEGER OPTIONAL,
//                                  errorDetails PKIFreeText OPTIONAL }
[[nodiscard]] int32_t readErrorBody(Stream* stream, SessionInfo* sessionInfo,
                                    CmpProtocolInfo* protocolInfo, int32_t /*messageType*/,
                                    int32_t /*length*/) noexcept {
  // An error message has no successful outcome, so each path returns an error status, and
  // readPkiMessage depends on that. The details come from the status info if it reports a failure,
  // else from the optional error code, else from a general text.
  const char* peerName = protocolInfo->isServer ? "Client" : "Server";
  int32_t status = readPkiStatusInfo(stream, protocolInfo->isServer, &sessionInfo->errorInfo);
  if (statusError(status)) return status;
  if (peekTag(stream) == BER_INTEGER) {
    int32_t errorCode = 0;
    status = readShortIntegerTag(stream, &errorCode, TAG_DEFAULT);
    if (statusOK(status)) {
      retExt(QUIL_ERROR_FAILED, &sessionInfo->errorInfo, "%s returned nonspecific failure code %d",
             peerName, errorCode);
    }
  }
  // Reached when there is no error code or when it couldn't be read. In the first case status is
  // still OK and becomes QUIL_ERROR_FAILED; in the second the parse error is kept.
  retExt(statusError(status) ? status : QUIL_ERROR_FAILED, &sessionInfo->errorInfo,
         "%s returned nonspecific failure code", peerName);
}

// Ties a body tag to its reader. Related bodies share a function, which uses messageType to tell
// them apart.
struct BodyReader {
  int32_t tag;
  BodyReadFunction function;
};
// The CTAG_PB_LAST row ends the search, so a row placed after it would not be found.
constexpr BodyReader kMessageReadTable[] = {
    {CTAG_PB_IR, readRequestBody},     {CTAG_PB_CR, readRequestBody},
    {CTAG_PB_P10CR, readRequestBody},  {CTAG_PB_KUR, readRequestBody},
    {CTAG_PB_RR, readRequestBody},     {CTAG_PB_IP, readResponseBody},
    {CTAG_PB_CP, readResponseBody},    {CTAG_PB_KUP, readResponseBody},
    {CTAG_PB_RP, readResponseBody},    {CTAG_PB_CERTCONF, readConfBody},
    {CTAG_PB_PKICONF, readConfBody},   {CTAG_PB_GENM, readGenMsgBody},
    {CTAG_PB_GENP, readGenMsgBody},    {CTAG_PB_ERROR, readErrorBody},
    {CTAG_PB_LAST, nullptr}};

// Returns null for a tag outside the range or without a row, which readCmpBody turns into an
// unexpected message type error.
[[nodiscard]] BodyReadFunction getMessageReadFunction(int32_t messageType) noexcept {
  if (messageType < 0 || messageType >= CTAG_PB_READ_ANY) return nullptr;
  for (const BodyReader& reader : kMessageReadTable) {
    if (reader.tag == CTAG_PB_LAST) break;
    if (reader.tag == messageType) return reader.function;
  }
  return nullptr;
}

}  // namespace

int32_t readCmpBody(Stream* stream, SessionInfo* sessionInfo, CmpProtocolInfo* protocolInfo,
                    int32_t messageType, int32_t length) noexcept {
  // The length is that of the contents of the SEQUENCE the caller has just opened, with the stream
  // at its first byte. Zero is allowed for certConf alone; readPkiMessage turns away other empty
  // bodies itself, so one that arrives here is a caller's mistake and not bad input.
  if (!sanityCheckSessionCMP(sessionInfo) || messageType < 0 || messageType >= CTAG_PB_READ_ANY ||
      length < 0 || length > MAX_INTLENGTH_SHORT || (length == 0 && messageType != CTAG_PB_CERTCONF)) {
    return QUIL_ERROR_INTERNAL;
  }
  const BodyReadFunction function = getMessageReadFunction(messageType);
  if (function == nullptr) {
    retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo, "Unexpected message type %d", messageType);
  }
  return function(stream, sessionInfo, protocolInfo, messageType, length);
}

}  // namespace qv
