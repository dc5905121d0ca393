// The enrolment client: one request (or a poll of a pending one) per activation, enveloped for
// the CA, signed with the client key and answered by the CA's signed and enveloped CertRep.
#include <cstdio>
#include <cstring>
#include <iterator>

#include "core/services/services.h"
#include "encodings/asn1.h"
#include "encodings/encodings.h"
#include "envelopes/env_helpers.h"
#include "sessions/scep.h"
#include "sessions/scep_client_internal.h"
#include "streams/http.h"

namespace qv {
namespace {

// Runs one enrolment exchange per activation and, on success, leaves the CA's certificate chain in
// responseObject. runTransaction gets the server's capabilities and the CA certificate, readies
// the request, envelopes and signs it, sends it and passes the reply to scepClientProcessResponse.
// The session's receive buffer is the shared work area: request data, enveloped form, signed
// message and reply replace one another in it, so the steps can't be reordered. ScepProtocolInfo
// lives for one exchange, while SCEP_PFLAG_PENDING stays in the session and turns the next
// activation into a poll.
inline constexpr int32_t MIN_CERTREP_SIZE = 64;
inline constexpr int32_t EPHEMERAL_VALIDITY = 86400;
// Limits both the base64 text and its escaped form in sendAsGet. The buffers there are one byte
// larger, which leaves room for the terminator that snprintf writes.
inline constexpr int32_t MAX_GET_MESSAGE = 99999;

// Ties a failInfo number sent by the CA to the status the session returns and the text it records.
// A failInfo of -1 marks a catch-all entry.
struct FailInfoMsg {
  int32_t failInfo;
  int32_t status;
  const char* text;
};
constexpr FailInfoMsg kFailInfoMsgTbl[] = {
    {0, QUIL_ERROR_NOTAVAIL, "Unrecognized or unsupported algorithm identifier"},
    {1, QUIL_ERROR_SIGNATURE, "Integrity check failed"},
    {2, QUIL_ERROR_PERMISSION, "Transaction not permitted or supported"},
    {3, QUIL_ERROR_INVALID,
     "CMS signingTime attribute was not sufficiently close to the system time"},
    {4, QUIL_ERROR_NOTFOUND, "No certificate could be identified matching the provided criteria"},
    {-1, QUIL_ERROR_FAILED, "<Unknown failure reason>"},
    {-1, QUIL_ERROR_FAILED, "<Unknown failure reason>"}};

// The scan runs in table order, so the -1 entries must stay behind the real codes or they would
// hide them. A failInfo of 2 yields the third entry; 7 matches no number and stops at the first -1
// entry. The result is never null, and checkAttributes uses it without a test.
[[nodiscard]] const FailInfoMsg* findFailInfo(int32_t failInfo) noexcept {
  for (int32_t i = 0; i < static_cast<int32_t>(std::size(kFailInfoMsgTbl)); i++) {
    if (kFailInfoMsgTbl[i].failInfo == -1 || kFailInfoMsgTbl[i].failInfo == failInfo) {
      return &kFailInfoMsgTbl[i];
    }
  }
  return &kFailInfoMsgTbl[static_cast<int32_t>(std::size(kFailInfoMsgTbl)) - 1];
}

[[nodiscard]] int32_t setIntAttr(int32_t object, int32_t attribute, int32_t value) noexcept {
  return krnlSendMessage(object, internalMessage(MSG_SET_ATTRIBUTE), &value, attribute);
}
[[nodiscard]] int32_t setStringAttr(int32_t object, int32_t attribute, const void* data,
                                    int32_t length) noexcept {
  MessageData msgData;
  // MessageData also carries output buffers, so its pointer isn't const; for a set message the
  // data is input.
  setMessageData(&msgData, const_cast<void*>(data), length);
  return krnlSendMessage(object, internalMessage(MSG_SET_ATTRIBUTE_STRING), &msgData, attribute);
}

// The message length is the buffer's capacity on entry and the exported size after success.
// *length is 0 on failure, so the capacity can't be mistaken for a data size.
[[nodiscard]] int32_t exportObject(int32_t object, int32_t format, void* buffer,
                                   int32_t bufferMaxLength, int32_t* length) noexcept {
  MessageData msgData;
  setMessageData(&msgData, buffer, bufferMaxLength);
  const int32_t status =
      krnlSendMessage(object, internalMessage(MSG_CERT_EXPORT), &msgData, format);
  *length = statusOK(status) ? msgData.length : 0;
  return status;
}

// Challenge password and signature on the request, then the self-signed certificate that
// carries the client key's public half to the CA.
[[nodiscard]] int32_t prepareRequest(SessionInfo* sessionInfo, ScepProtocolInfo* protocolInfo,
                                     bool keyCanDecrypt) noexcept {
  const int32_t request = sessionInfo->requestObject;
  int32_t immutable = 0;
  (void)krnlSendMessage(request, internalMessage(MSG_GET_ATTRIBUTE), &immutable,
                        QUIL_ATTR_CERT_IMMUTABLE);
  int32_t status = QUIL_OK;
  // Only a request that can still be changed gets a password and a signature. The password has to
  // go in first, because the signature covers the request's attributes. A request signed in an
  // earlier activation is used as it stands.
  if (immutable == 0) {
    const SessionAttributeItem* password = findSessionInfo(sessionInfo, QUIL_ATTR_SESS_PASSWORD);
    // A missing password, or one outside 1 to 64 bytes, is no error at this point: the request is
    // signed without a challenge.
    if (password != nullptr && password->valueLength >= 1 && password->valueLength <= 64) {
      status = setStringAttr(request, QUIL_ATTR_EXT_CHALLENGEPASSWORD, password->value,
                             password->valueLength);
      if (statusError(status)) {
        retExt(status, &sessionInfo->errorInfo, "Couldn't finalise PKCS #10 certificate request");
      }
    }
    status = krnlSendMessage(request, internalMessage(MSG_CERT_SIGN), nullptr,
                             sessionInfo->privateKey);
    if (statusError(status)) {
      return retExtObjFn(status, &sessionInfo->errorInfo, request,
                         "Couldn't sign PKCS #10 certificate request");
    }
  }
  CreateObjectInfo createInfo;
  setMessageCreateObjectInfo(&createInfo, QUIL_CERTTYPE_CERTIFICATE);
  status = krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT),
                           &createInfo, OBJTYPE_CERTIFICATE);
  if (statusError(status)) return status;
  // Stored at once, so that every error return below leaves the handle where clientTransact's
  // cleanup call gets it.
  protocolInfo->iScepCert = createInfo.objectHandle;
  const int32_t cert = createInfo.objectHandle;
  const int64_t validFrom = getTime();
  const int64_t validTo = validFrom + EPHEMERAL_VALIDITY;
  int32_t certRequest = request;
  status = krnlSendMessage(cert, internalMessage(MSG_SET_ATTRIBUTE), &certRequest,
                           QUIL_ATTR_CERT_CERTREQUEST);
  if (statusOK(status)) {
    status = setIntAttr(cert, QUIL_ATTR_EXT_KEYUSAGE, keyCanDecrypt ? 5 : 1);
  }
  if (statusOK(status)) {
    // The times go in as the raw bytes of an int64_t with its size as the length, since setIntAttr
    // carries only an int32_t.
    status = setStringAttr(cert, QUIL_ATTR_CERT_VALIDFROM, &validFrom, sizeof(validFrom));
  }
  if (statusOK(status)) status = setStringAttr(cert, QUIL_ATTR_CERT_VALIDTO, &validTo, sizeof(validTo));
  if (statusOK(status)) status = setIntAttr(cert, QUIL_ATTR_CERT_SELFSIGNED, TRUE_WORD);
  if (statusOK(status)) {
    status = krnlSendMessage(cert, internalMessage(MSG_CERT_SIGN), nullptr, sessionInfo->privateKey);
  }
  if (statusError(status)) {
    return retExtObjFn(status, &sessionInfo->errorInfo, cert,
                       "Couldn't create ephemeral self-signed SCEP certificate");
  }
  // The private key needs a certificate attached before it can sign the CMS message. It gets a
  // data-only copy, while the full object stays in iScepCert. With SETDEP_OPTION_NOINCREF the key
  // takes over the reference held here, so the handle is released only when attaching fails.
  int32_t dataOnly = -1;
  status = krnlSendMessage(cert, internalMessage(MSG_GET_ATTRIBUTE), &dataOnly,
                           QUIL_IATTR_CERTCOPY_DATAONLY);
  if (statusOK(status)) {
    status = krnlSendMessage(sessionInfo->privateKey, internalMessage(MSG_SET_DEPENDENT),
                             &dataOnly, SETDEP_OPTION_NOINCREF);
    if (statusError(status)) releaseScepHandle(&dataOnly);
  }
  if (statusError(status)) {
    retExt(status, &sessionInfo->errorInfo,
           "Couldn't create ephemeral self-signed SCEP certificate");
  }
  return QUIL_OK;
}

// IssuerAndSubject for a poll: the CA's name and ours.
[[nodiscard]] int32_t writeIssuerAndSubject(SessionInfo* sessionInfo, uint8_t* buffer,
                                            int32_t bufferMaxLength, int32_t* length) noexcept {
  // Each name is fetched in encoded form and may take up to 1024 bytes; the two are later copied
  // unchanged into one SEQUENCE.
  uint8_t issuer[1024], subject[1024];
  MessageData msgData;
  setMessageData(&msgData, issuer, 1024);
  int32_t status = krnlSendMessage(sessionInfo->readMacContext,
                                   internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                                   QUIL_IATTR_SUBJECT);
  // Saved now because msgData is reused for the subject, whose length replaces this one.
  const int32_t issuerLength = msgData.length;
  if (statusOK(status)) {
    setMessageData(&msgData, subject, 1024);
    status = krnlSendMessage(sessionInfo->requestObject, internalMessage(MSG_GET_ATTRIBUTE_STRING),
                             &msgData, QUIL_IATTR_SUBJECT);
  }
  if (statusError(status)) return status;
  Stream stream;
  sMemOpen(&stream, buffer, bufferMaxLength);
  // The header needs the size of both names before either is written: names of 60 and 40 bytes
  // give a SEQUENCE with 100 bytes of content.
  status = writeSequence(&stream, issuerLength + msgData.length);
  if (statusOK(status)) status = swrite(&stream, issuer, issuerLength);
  if (statusOK(status)) status = swrite(&stream, subject, msgData.length);
  *length = stell(&stream);
  (void)sMemDisconnect(&stream);
  return status;
}

// Builds the complete outgoing message in the receive buffer. The content is an IssuerAndSubject
// for a poll and the PKCS #10 request otherwise; it is then enveloped and signed, both in place.
// On success receiveBufEnd holds the length that the send functions use.
[[nodiscard]] int32_t createRequestMessage(SessionInfo* sessionInfo,
                                           ScepProtocolInfo* protocolInfo,
                                           bool passwordEncrypt) noexcept {
  const ScepInfo* info = scepInfo(sessionInfo);
  const bool isPoll = (scepProtocolFlags(sessionInfo) & SCEP_PFLAG_PENDING) != 0;
  int32_t length = 0;
  int32_t status = QUIL_OK;
  if (isPoll) {
    status = writeIssuerAndSubject(sessionInfo, sessionInfo->receiveBuffer,
                                   sessionInfo->receiveBufSize, &length);
    if (statusError(status)) {
      retExt(status, &sessionInfo->errorInfo,
             "Couldn't create SCEP request needed to continue from an issue-pending response");
    }
  } else {
    status = exportObject(sessionInfo->requestObject, QUIL_CERTFORMAT_CERTIFICATE,
                          sessionInfo->receiveBuffer, sessionInfo->receiveBufSize, &length);
    if (statusError(status)) {
      retExt(status, &sessionInfo->errorInfo,
             "Couldn't get PKCS #10 request data from SCEP request object");
    }
  }
  // A poll takes priority over the request type, so a pending enrolment sends "20" even though
  // requestType is still SCEP_REQUEST_INITIAL. Otherwise an initial request sends "19" and other
  // types send "18".
  const char* messageType = isPoll ? "20" : info->requestType == SCEP_REQUEST_INITIAL ? "19" : "18";
  const SessionAttributeItem* password = findSessionInfo(sessionInfo, QUIL_ATTR_SESS_PASSWORD);
  // The password is dereferenced below whenever passwordEncrypt is set, so its absence has to be
  // caught here.
  if (passwordEncrypt && password == nullptr) return QUIL_ERROR_NOTINITED;
  // A separate encryption certificate in writeCipherContext is preferred. When that handle is -1,
  // the CA certificate in readMacContext, which also verifies the reply, serves for encryption
  // too.
  const int32_t recipient =
      sessionInfo->writeCipherContext != -1 ? sessionInfo->writeCipherContext
                                            : sessionInfo->readMacContext;
  ErrorInfo envError;
  clearErrorString(&envError);
  // Input and output are the same buffer, and length goes in as the content size and comes out as
  // the enveloped size. Recipient and password exclude each other: with a password the recipient
  // is QUIL_UNUSED.
  status = envelopeWrap(sessionInfo->receiveBuffer, length, sessionInfo->receiveBuffer,
                        sessionInfo->receiveBufSize, &length, QUIL_FORMAT_CMS, 0,
                        passwordEncrypt ? QUIL_UNUSED : recipient,
                        passwordEncrypt ? password->value : nullptr,
                        passwordEncrypt ? password->valueLength : 0, &envError);
  if (statusError(status)) {
    return retExtErrFn(status, &sessionInfo->errorInfo, &envError,
                       "Couldn't encrypt SCEP request data with CA key: ");
  }
  return scepSignInPlace(sessionInfo, protocolInfo, messageType, QUIL_OK, length,
                         "Couldn't create SCEP request signing attributes",
                         "Couldn't sign request data with ephemeral SCEP certificate: ");
}

// The GET form for IIS: base64 with '+', '/' and '=' escaped.
[[nodiscard]] int32_t sendAsGet(SessionInfo* sessionInfo) noexcept {
  // The signed message is only read here; the text and its escaped form have buffers of their own.
  // Failures are carried in status rather than returned, so that both buffers reach the release at
  // the end.
  const int32_t length = sessionInfo->receiveBufEnd;
  int32_t textLength = 0;
  int32_t status = base64encodeLen(length, &textLength, 0);
  if (statusError(status)) return status;
  char* text = static_cast<char*>(safeBufferAlloc(MAX_GET_MESSAGE + 1));
  char* escaped = static_cast<char*>(safeBufferAlloc(MAX_GET_MESSAGE + 1));
  if (text == nullptr || escaped == nullptr) status = QUIL_ERROR_MEMORY;
  if (statusOK(status) && textLength > MAX_GET_MESSAGE) status = QUIL_ERROR_OVERFLOW;
  if (statusOK(status)) {
    status = base64encode(text, MAX_GET_MESSAGE, &textLength, sessionInfo->receiveBuffer, length, 0);
  }
  // Pads the text to a multiple of four where the encoder left it short: 10 bytes encode to 14
  // characters, and two '=' bring that to 16.
  while (statusOK(status) && (textLength % 4) != 0) {
    if (textLength >= MAX_GET_MESSAGE) status = QUIL_ERROR_OVERFLOW;
    else text[textLength++] = '=';
  }
  int32_t escapedLength = 0;
  for (int32_t i = 0; statusOK(status) && i < textLength; i++) {
    const char ch = text[i];
    const bool escape = ch == '+' || ch == '/' || ch == '=';
    // The check comes before the write and counts what this character will take: one byte as it
    // is, three when escaped.
    if (escapedLength + (escape ? 3 : 1) > MAX_GET_MESSAGE) {
      status = QUIL_ERROR_OVERFLOW;
      break;
    }
    if (escape) {
      // '+' becomes %2B, '/' becomes %2F and '=' becomes %3D. The size of 4 includes a terminator,
      // which the next character overwrites; after the last one it lands at most at index
      // MAX_GET_MESSAGE, inside the buffer.
      snprintf(escaped + escapedLength, 4, "%%%02X", static_cast<unsigned>(ch));
      escapedLength += 3;
    } else {
      escaped[escapedLength++] = ch;
    }
  }
  if (statusOK(status)) {
    // The escaped message follows the query as the request's data.
    const HttpQueryInfo query{"operation", 9, "PKIOperation", 12, "message=", 8};
    HttpDataInfo http;
    // The stream is switched to this form for one write only and set back to POST afterwards,
    // whether or not the write worked, so later requests on the connection aren't affected.
    status = sioctlSet(&sessionInfo->stream, STREAM_IOCTL_HTTPREQTYPE, HTTP_REQTYPE_POST_AS_GET);
    if (statusOK(status)) {
      status = initHttpInfo(&http, escaped, MAX_GET_MESSAGE + 1, escapedLength, &query, nullptr);
    }
    if (statusOK(status)) {
      status = swrite(&sessionInfo->stream, &http, static_cast<int32_t>(sizeof(http)));
      if (statusError(status)) sNetGetErrorInfo(&sessionInfo->stream, &sessionInfo->errorInfo);
    }
    (void)sioctlSet(&sessionInfo->stream, STREAM_IOCTL_HTTPREQTYPE, HTTP_REQTYPE_POST);
  }
  if (text != nullptr) safeBufferFree(text);
  if (escaped != nullptr) safeBufferFree(escaped);
  return status;
}

[[nodiscard]] int32_t postMessage(SessionInfo* sessionInfo) noexcept {
  // The operation goes in the query as it does for GET, but there is no message parameter: the
  // signed message travels as binary in the body.
  const HttpQueryInfo query{"operation", 9, "PKIOperation", 12, nullptr, 0};
  HttpDataInfo http;
  int32_t status = initHttpInfo(&http, sessionInfo->receiveBuffer, sessionInfo->receiveBufSize,
                                sessionInfo->receiveBufEnd, &query, nullptr);
  if (statusError(status)) return QUIL_ERROR_INTERNAL;
  http.contentType = SCEP_CONTENT_TYPE;
  http.contentTypeLen = SCEP_CONTENT_TYPE_LEN;
  status = swrite(&sessionInfo->stream, &http, static_cast<int32_t>(sizeof(http)));
  // The request is spent once the write returns, even after a failure, so the buffer is marked
  // empty before a reply is read into it.
  sessionInfo->receiveBufEnd = 0;
  if (statusError(status)) sNetGetErrorInfo(&sessionInfo->stream, &sessionInfo->errorInfo);
  return status;
}

// Ties the reply to this exchange before its result is believed: transaction ID first, then nonce,
// then message type, and only then pkiStatus. Returns QUIL_OK when a certificate was issued,
// QUIL_ENVELOPE_RESOURCE when the CA wants a later poll, and an error otherwise.
[[nodiscard]] int32_t checkAttributes(SessionInfo* sessionInfo, const ScepProtocolInfo* protocolInfo,
                                      int32_t iCmsAttributes) noexcept {
  const SessionAttributeItem* userName = findSessionInfo(sessionInfo, QUIL_ATTR_SESS_USERNAME);
  uint8_t buffer[SCEP_MAX_ID_SIZE + 8];
  MessageData msgData;
  setMessageData(&msgData, buffer, SCEP_MAX_ID_SIZE);
  int32_t status = krnlSendMessage(iCmsAttributes, internalMessage(MSG_GET_ATTRIBUTE_STRING),
                                   &msgData, QUIL_ATTR_CMS_SCEP_TRANSACTIONID);
  // The session's user name serves as the transaction ID. Lengths are compared first, so memcmp
  // runs only over bytes that both sides have; a longer ID with the same beginning doesn't match.
  if (statusError(status) || userName == nullptr || msgData.length != userName->valueLength ||
      memcmp(buffer, userName->value, static_cast<size_t>(msgData.length)) != 0) {
    retExt(QUIL_ERROR_SIGNATURE, &sessionInfo->errorInfo,
           "Returned transaction ID doesn't match our original transaction ID");
  }
  setMessageData(&msgData, buffer, SCEP_MAX_ID_SIZE);
  status = krnlSendMessage(iCmsAttributes, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                           QUIL_ATTR_CMS_SCEP_RECIPIENTNONCE);
  // The nonce sent with the request must come back as the recipient nonce, which shows that the
  // reply answers this message and not an earlier one of the same transaction.
  if (statusError(status) || msgData.length != protocolInfo->nonceSize ||
      memcmp(buffer, protocolInfo->nonce, static_cast<size_t>(msgData.length)) != 0) {
    retExt(QUIL_ERROR_SIGNATURE, &sessionInfo->errorInfo,
           "Returned nonce doesn't match our original nonce");
  }
  int32_t value = 0;
  if (statusError(getScepStatusValue(iCmsAttributes, QUIL_ATTR_CMS_SCEP_MESSAGETYPE, &value)) ||
      value != SCEP_MSGTYPE_CERTREP) {
    retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo, "Invalid SCEP response type, expected %d",
           SCEP_MSGTYPE_CERTREP);
  }
  int32_t pkiStatus = SCEP_PKISTATUS_FAILED;
  // A status that can't be read counts as a failure, so a reply never passes as issued or pending
  // by default.
  if (statusError(getScepStatusValue(iCmsAttributes, QUIL_ATTR_CMS_SCEP_PKISTATUS, &pkiStatus))) {
    pkiStatus = SCEP_PKISTATUS_FAILED;
  }
  if (pkiStatus == SCEP_PKISTATUS_OK) return QUIL_OK;
  if (pkiStatus == SCEP_PKISTATUS_PENDING) {
    // Makes the next activation poll. runTransaction has already cleared the flag for this
    // exchange, so setting it here lasts until another reply has been read.
    setScepProtocolFlag(sessionInfo, SCEP_PFLAG_PENDING);
    (void)retExtFn(QUIL_ERROR_FAILED, &sessionInfo->errorInfo,
                   "SCEP server reports that certificate status is pending, try again later");
    return QUIL_ENVELOPE_RESOURCE;
  }
  int32_t failInfo = 0;
  // Without a readable failInfo the message shows pkiStatus as its error code; with one, the code
  // below is failInfo itself. For a failInfo of 2 the caller gets QUIL_ERROR_PERMISSION.
  if (statusError(getScepStatusValue(iCmsAttributes, QUIL_ATTR_CMS_SCEP_FAILINFO, &failInfo))) {
    retExt(QUIL_ERROR_FAILED, &sessionInfo->errorInfo,
           "SCEP server reports that certificate issue operation failed with error code %d (%s)",
           pkiStatus, "<Unknown failure reason>");
  }
  const FailInfoMsg* msg = findFailInfo(failInfo);
  retExt(msg->status, &sessionInfo->errorInfo,
         "SCEP server reports that certificate issue operation failed with error code %d (%s)",
         failInfo, msg->text);
}

[[nodiscard]] int32_t runTransaction(SessionInfo* sessionInfo,
                                     ScepProtocolInfo* protocolInfo) noexcept {
  ScepInfo* info = scepInfo(sessionInfo);
  // An unset type means a first enrolment. The choice is written to the session record, so
  // createRequestMessage sees it as well.
  if (info->requestType == SCEP_REQUEST_NONE) info->requestType = SCEP_REQUEST_INITIAL;
  int32_t status = scepGetCaps(sessionInfo);
  if (statusError(status)) return status;
  int32_t serverType = 0;
  // A server type that can't be read counts as 0, which selects POST below; types 1 to 3 select
  // the GET form.
  if (statusError(sioctlGet(&sessionInfo->stream, STREAM_IOCTL_HTTPSERVERTYPE, &serverType,
                            static_cast<int32_t>(sizeof(serverType))))) {
    serverType = 0;
  }
  if (serverType < 0 || serverType > 3) return QUIL_ERROR_INTERNAL;
  bool passwordEncrypt = false;
  // Has to come before the request is built, since the CA certificate supplies the encryption key
  // and, for a poll, the issuer name. It also decides whether the request is encrypted with the
  // password instead.
  status = scepGetCACert(sessionInfo, &passwordEncrypt);
  if (statusError(status)) return status;
  // A key that can only sign can't open a reply enveloped for it, so the reply is then decrypted
  // with the password. This is separate from passwordEncrypt, which concerns the CA's key.
  const bool keyCanDecrypt = statusOK(krnlSendMessage(
      sessionInfo->privateKey, internalMessage(MSG_CHECK), nullptr, MSG_CHECK_PKC_DECRYPT));
  const bool isPoll = (scepProtocolFlags(sessionInfo) & SCEP_PFLAG_PENDING) != 0;
  // Only a new initial enrolment needs the request signed and an ephemeral certificate made. A
  // poll continues with a request that was already sent, and other request types skip this step
  // too.
  if (info->requestType == SCEP_REQUEST_INITIAL && !isPoll) {
    status = prepareRequest(sessionInfo, protocolInfo, keyCanDecrypt);
    if (statusError(status)) return status;
  }
  status = createRequestMessage(sessionInfo, protocolInfo, passwordEncrypt);
  if (statusError(status)) return status;
  if (serverType != 0) {
    status = sendAsGet(sessionInfo);
  } else {
    status = postMessage(sessionInfo);
  }
  if (statusError(status)) return status;
  status = readPkiDatagram(sessionInfo, MIN_CERTREP_SIZE);
  // Cleared after the read but before the reply is processed, because processing may set it again.
  // If the exchange fails before this line, the flag survives and the next activation polls again.
  clearScepProtocolFlag(sessionInfo, SCEP_PFLAG_PENDING);
  if (statusError(status)) return status;
  return scepClientProcessResponse(sessionInfo, protocolInfo, !keyCanDecrypt);
}

[[nodiscard]] int32_t clientTransact(SessionInfo* sessionInfo) noexcept {
  // A key and a request must both be present, as every later step uses them without checking the
  // handles.
  if (!sanityCheckSessionSCEP(sessionInfo) || isServerSession(sessionInfo) ||
      sessionInfo->privateKey == -1 || sessionInfo->requestObject == -1) {
    return QUIL_ERROR_INTERNAL;
  }
  ScepProtocolInfo protocolInfo;
  initSCEPprotocolInfo(&protocolInfo);
  const int32_t status = runTransaction(sessionInfo, &protocolInfo);
  // Reached on success and failure alike, which is why the work sits in runTransaction, where
  // early returns are harmless.
  destroySCEPprotocolInfo(&protocolInfo);
  return status;
}

[[nodiscard]] int32_t clientTransactWrapper(SessionInfo* sessionInfo) noexcept {
  return clientTransact(sessionInfo);
}

}  // namespace

// Unwraps the reply from the outside in: signature, attributes, decryption, then import of the
// chain. Each step works in place on the receive buffer and passes its length to the next. Nothing
// is decrypted until the signature holds and the attributes match this exchange.
int32_t scepClientProcessResponse(SessionInfo* sessionInfo, ScepProtocolInfo* protocolInfo,
                                  bool passwordDecrypt) noexcept {
  ErrorInfo envError;
  clearErrorString(&envError);
  int32_t length = 0, sigResult = QUIL_OK, iCmsAttributes = -1;
  int32_t status = envelopeSigCheck(sessionInfo->receiveBuffer, sessionInfo->receiveBufEnd,
                                    sessionInfo->receiveBuffer, sessionInfo->receiveBufSize,
                                    &length, sessionInfo->readMacContext, &sigResult, nullptr,
                                    &iCmsAttributes, &envError);
  if (statusError(status)) {
    return retExtErrFn(status, &sessionInfo->errorInfo, &envError,
                       "Invalid CMS signed data in CA response: ");
  }
  // status tells whether the signed data could be processed, sigResult whether the signature is
  // good, so both need a test. The attributes are released first because retExt leaves the
  // function.
  if (statusError(sigResult)) {
    releaseScepHandle(&iCmsAttributes);
    retExt(sigResult, &sessionInfo->errorInfo, "Bad signature on CA response data");
  }
  // A reply without attributes can't be tied to this transaction, so it is refused with the same
  // text as a wrong transaction ID.
  if (iCmsAttributes == -1) {
    retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo,
           "Returned transaction ID doesn't match our original transaction ID");
  }
  status = checkAttributes(sessionInfo, protocolInfo, iCmsAttributes);
  releaseScepHandle(&iCmsAttributes);
  // Compared with QUIL_OK so that a pending result stops here as well; such a reply brings no
  // certificates to decrypt.
  if (status != QUIL_OK) return status;
  const SessionAttributeItem* password = findSessionInfo(sessionInfo, QUIL_ATTR_SESS_PASSWORD);
  if (passwordDecrypt && password == nullptr) return QUIL_ERROR_NOTINITED;
  status = envelopeUnwrap(sessionInfo->receiveBuffer, length, sessionInfo->receiveBuffer,
                          sessionInfo->receiveBufSize, &length,
                          passwordDecrypt ? QUIL_UNUSED : sessionInfo->privateKey,
                          passwordDecrypt ? password->value : nullptr,
                          passwordDecrypt ? password->valueLength : 0, &envError);
  if (statusError(status)) {
    // Unlike the failures above, a failed decryption is also recorded in the session's read state
    // as a fatal crypto error.
    sessionInfo->readErrorState = READSTATE_FATALCRYPTO;
    return retExtErrFn(status, &sessionInfo->errorInfo, &envError,
                       "Couldn't decrypt CMS enveloped data in CA response: ");
  }
  CreateObjectInfo createInfo;
  setMessageCreateObjectInfo(&createInfo, QUIL_CERTTYPE_CERTCHAIN);
  // The chain is imported straight from the decrypted bytes, so the receive buffer must stay
  // untouched until the object exists.
  createInfo.strArg1 = sessionInfo->receiveBuffer;
  createInfo.strArgLen1 = length;
  status = krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT_INDIRECT),
                           &createInfo, OBJTYPE_CERTIFICATE);
  if (statusError(status)) {
    retExt(status, &sessionInfo->errorInfo, "Invalid PKCS #7 certificate chain in CA response");
  }
  // The old response is dropped only once the new chain has been imported, so a failed import
  // leaves the earlier object in place.
  releaseScepHandle(&sessionInfo->responseObject);
  sessionInfo->responseObject = createInfo.objectHandle;
  return QUIL_OK;
}

void initSCEPclientProcessing(SessionInfo* sessionInfo) noexcept {
  sessionInfo->transactFunction = makeCheckedWord(&clientTransactWrapper);
}

}  // namespace qv
