// The OCSP client: sends the request object and turns the responder's answer into a response
// object, after its status, its nonce and its signer have been checked.
#include <cstring>

#include "certificates/certificates.h"
#include "core/services/object_stream.h"
#include "core/services/services.h"
#include "encodings/asn1.h"
#include "sessions/ocsp.h"

namespace qv {
namespace {

// id-pkix-ocsp-basic, 1.3.6.1.5.5.7.48.1.1.
constexpr uint8_t kOidOcspBasic[] = {0x06, 0x09, 0x2B, 0x06, 0x01, 0x05,
                                     0x05, 0x07, 0x30, 0x01, 0x01};
// Holds the one accepted response type and the null row that ends the table. The count of 2 given
// to readOID includes that row.
constexpr OidInfo kResponseTypes[] = {{kOidOcspBasic, 1, nullptr}, {nullptr, 0, nullptr}};

// Low enough to let through a bare refusal, which is an ENUMERATED in a SEQUENCE and takes only 5
// bytes. The limit of 64 applies once the responder has reported success.
constexpr int32_t MIN_OCSP_ANSWER = 4;
constexpr int32_t MIN_OCSP_RESPONSE = 64;
// This is an exclusive limit: 16383 bytes are accepted and 16384 are not.
constexpr int32_t MAX_OCSP_RESPONSE = 16384;
constexpr int32_t MIN_NONCE = 4;
constexpr int32_t MAX_NONCE = 64;

// Step markers that processOcspAnswer folds into a running value as each check passes. Their order
// there must match the order in which the expected value is built at its end.
constexpr int32_t CFI_STATUS_READ = 1;
constexpr int32_t CFI_RESPONSE_IMPORTED = 2;
constexpr int32_t CFI_NONCE_CHECKED = 3;
constexpr int32_t CFI_SIGNER_CHECKED = 4;

//   OCSPResponseStatus ::= ENUMERATED { successful (0), malformedRequest (1), internalError (2),
//     tryLater (3), sigRequired (5), unauthorized (6) }
struct ResponseStatusRow {
  // The responder's status code, or -1 for the row that matches anything.
  int32_t responseStatus;
  int32_t status;
  const char* text;
};
// The -1 row has to stay last, because the search stops at it. Codes without a row of their own,
// such as 1 and 2, end up there.
constexpr ResponseStatusRow kResponseStatuses[] = {
    {3, QUIL_ERROR_NOTAVAIL, "Try again later"},
    {5, QUIL_ERROR_SIGNATURE, "Signed OCSP request required"},
    {6, QUIL_ERROR_PERMISSION, "Client isn't authorised to perform query"},
    {-1, QUIL_ERROR_INVALID, "Unknown error"}};

// Windows servers refuse nonces unless told otherwise, and say so only as "unauthorized".
constexpr const char* kUnauthorizedIIS =
    "Client isn't authorised to perform query.  This is probably due to a Windows Server "
    "configuration issue, the server administrator needs to enable 'Allow Nonce requests' for "
    "compliance with RFC 2560";
constexpr int32_t SERVERTYPE_IIS_FIRST = 1;
constexpr int32_t SERVERTYPE_IIS_LAST = 3;

// Turns a refusal into an error status and a message. Code 3 stops at the first row and gives
// QUIL_ERROR_NOTAVAIL, while code 2 runs through to the last row and gives QUIL_ERROR_INVALID.
[[nodiscard]] int32_t refusedAnswer(SessionInfo* sessionInfo, int32_t responseStatus,
                                    int32_t serverType) noexcept {
  const ResponseStatusRow* row = &kResponseStatuses[0];
  for (const ResponseStatusRow& candidate : kResponseStatuses) {
    row = &candidate;
    if (candidate.responseStatus == responseStatus || candidate.responseStatus == -1) break;
  }
  const char* text = row->text;
  // Only the text changes for these servers; the status returned is still that of the row for code
  // 6.
  if (responseStatus == 6 && serverType >= SERVERTYPE_IIS_FIRST &&
      serverType <= SERVERTYPE_IIS_LAST) {
    text = kUnauthorizedIIS;
  }
  retExt(row->status, &sessionInfo->errorInfo, "OCSP server returned status %d: %s",
         responseStatus, text);
}

// 0 when the response echoes the request's nonce, or the request carries none.
[[nodiscard]] int32_t checkNonce(SessionInfo* sessionInfo, int32_t response) noexcept {
  uint8_t requestNonce[MAX_NONCE], responseNonce[MAX_NONCE];
  MessageData msgData;
  setMessageData(&msgData, requestNonce, MAX_NONCE);
  if (statusError(krnlSendMessage(sessionInfo->requestObject,
                                  internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                                  QUIL_ATTR_EXT_OCSP_NONCE))) {
    return QUIL_OK;
  }
  // Must be saved now, since msgData is reused for the response's nonce.
  const int32_t requestNonceLength = msgData.length;
  setMessageData(&msgData, responseNonce, MAX_NONCE);
  if (statusError(krnlSendMessage(response, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                                  QUIL_ATTR_EXT_OCSP_NONCE))) {
    // Once the request has a nonce, a response without one is refused, as it can't be tied to this
    // request.
    retExt(QUIL_ERROR_SIGNATURE, &sessionInfo->errorInfo, "OCSP response doesn't contain a nonce");
  }
  // The lengths are compared before the bytes, so memcmp stays within what was read into both
  // buffers. A 16-byte request nonce against a 20-byte response nonce fails here without any
  // comparison of contents.
  if (requestNonceLength < MIN_NONCE || requestNonceLength > MAX_NONCE ||
      msgData.length != requestNonceLength ||
      std::memcmp(requestNonce, responseNonce, static_cast<size_t>(requestNonceLength)) != 0) {
    retExt(QUIL_ERROR_SIGNATURE, &sessionInfo->errorInfo,
           "OCSP response nonce doesn't match the one in the request");
  }
  return QUIL_OK;
}

// Gives up one reference to the object, which is how this code lets go of a request or response it
// no longer needs.
void destroyObject(int32_t handle) noexcept {
  (void)krnlSendNotifier(handle, internalMessage(MSG_DEC_REFCOUNT));
}

}  // namespace

//   OCSPResponse ::= SEQUENCE { responseStatus OCSPResponseStatus,
//     responseBytes [0] EXPLICIT ResponseBytes OPTIONAL }
//   ResponseBytes ::= SEQUENCE { responseType OBJECT IDENTIFIER, response OCTET STRING }
int32_t processOcspAnswer(SessionInfo* sessionInfo, int32_t serverType) noexcept {
  // The answer must already be in the receive buffer, with its end between 4 and the buffer size,
  // and the request object must still exist because the nonce check reads it.
  if (!sanityCheckSessionOCSP(sessionInfo) || sessionInfo->requestObject == -1 ||
      sessionInfo->receiveBuffer == nullptr || sessionInfo->receiveBufEnd < MIN_OCSP_ANSWER ||
      sessionInfo->receiveBufEnd > sessionInfo->receiveBufSize) {
    return QUIL_ERROR_INTERNAL;
  }
  int32_t controlFlow = 0;
  const int32_t answerLength = sessionInfo->receiveBufEnd;
  Stream stream;
  sMemConnect(&stream, sessionInfo->receiveBuffer, answerLength);
  int32_t length = 0, responseStatus = 0;
  int32_t status = readSequenceExt(&stream, &length, LENGTH_NONZERO);
  if (statusOK(status)) status = readEnumeratedTag(&stream, &responseStatus, TAG_DEFAULT);
  if (statusError(status)) {
    (void)sMemDisconnect(&stream);
    retExt(status, &sessionInfo->errorInfo, "Invalid OCSP response status data");
  }
  // This is decided before the 64-byte minimum is applied, since a refusal is only a few bytes
  // long and would otherwise be reported as a length error.
  if (responseStatus != 0) {
    (void)sMemDisconnect(&stream);
    return refusedAnswer(sessionInfo, responseStatus, serverType);
  }
  controlFlow = cfiCheckSequence(controlFlow, CFI_STATUS_READ, -1, -1);
  if (answerLength < MIN_OCSP_RESPONSE) {
    (void)sMemDisconnect(&stream);
    retExt(QUIL_ERROR_UNDERFLOW, &sessionInfo->errorInfo, "Invalid PKI message length %d",
           answerLength);
  }
  int32_t selection = 0;
  // Steps through the nested headers down to the OCTET STRING. The length is overwritten at each
  // level, and only the last one, that of the basic response, is used.
  status = readConstructedExt(&stream, &length, 0, LENGTH_NONZERO);
  if (statusOK(status)) status = readSequenceExt(&stream, &length, LENGTH_NONZERO);
  if (statusOK(status)) status = readOID(&stream, kResponseTypes, 2, &selection);
  if (statusOK(status)) status = readGenericHoleExt(&stream, &length, 1, BER_OCTETSTRING,
                                                     LENGTH_NONZERO);
  if (statusError(status)) {
    (void)sMemDisconnect(&stream);
    retExt(status, &sessionInfo->errorInfo, "Invalid OCSP response data header");
  }
  // The last test stops a header that claims more bytes than were received, before the length is
  // passed to the import and the signer check.
  if (length < MIN_OCSP_RESPONSE || length >= MAX_OCSP_RESPONSE ||
      length > sMemDataLeft(&stream)) {
    (void)sMemDisconnect(&stream);
    retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo,
           "Invalid OCSP response size %d, should be %d...%d", length, MIN_OCSP_RESPONSE,
           MAX_OCSP_RESPONSE);
  }
  // The import moves the stream, so the offset is kept: the signer check has to look at the same
  // bytes that were imported.
  const int32_t basicStart = stell(&stream);
  const int32_t basicLength = length;
  int32_t response = -1;
  status = importCertFromStream(&stream, &response, sessionInfo->ownerHandle,
                                QUIL_CERTTYPE_OCSP_RESPONSE, basicLength, 0);
  (void)sMemDisconnect(&stream);
  if (statusError(status)) {
    retExt(status, &sessionInfo->errorInfo, "Invalid OCSP response data");
  }
  controlFlow = cfiCheckSequence(controlFlow, CFI_RESPONSE_IMPORTED, -1, -1);
  // From here until it is stored in the session, the response object belongs to this function, so
  // each failed check must destroy it before returning.
  status = checkNonce(sessionInfo, response);
  if (statusError(status)) {
    destroyObject(response);
    return status;
  }
  controlFlow = cfiCheckSequence(controlFlow, CFI_NONCE_CHECKED, -1, -1);
  // 5.128's status lookup acts on what the response says: it must come from a responder
  // entitled to speak for the request's CA.
  status = checkOcspSigner(sessionInfo, sessionInfo->receiveBuffer + basicStart, basicLength,
                           response);
  if (statusError(status)) {
    destroyObject(response);
    // Whatever the reason for the failure, the caller sees a signature error.
    retExt(QUIL_ERROR_SIGNATURE, &sessionInfo->errorInfo,
           "OCSP response signature couldn't be verified");
  }
  controlFlow = cfiCheckSequence(controlFlow, CFI_SIGNER_CHECKED, -1, -1);
  // The request is exchanged for the response only after all the checks. A check that fails
  // earlier leaves the session with its request object and without a response.
  destroyObject(sessionInfo->requestObject);
  sessionInfo->requestObject = -1;
  sessionInfo->responseObject = response;
  // Rebuilds the value that results when the four steps ran in order. A step left out or taken out
  // of order gives a different value, and the function then reports an internal error.
  const int32_t expected = cfiCheckSequence(
      cfiCheckSequence(0, CFI_STATUS_READ, CFI_RESPONSE_IMPORTED, CFI_NONCE_CHECKED),
      CFI_SIGNER_CHECKED, -1, -1);
  return controlFlow == expected ? QUIL_OK : QUIL_ERROR_INTERNAL;
}

// Runs one exchange: export the request, send it, read the answer and hand it to
// processOcspAnswer. The receive buffer holds the outgoing request first and the answer
// afterwards.
int32_t clientTransactOCSP(SessionInfo* sessionInfo) noexcept {
  if (!sanityCheckSessionOCSP(sessionInfo) || sessionInfo->requestObject == -1 ||
      sessionInfo->receiveBuffer == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  MessageData msgData;
  setMessageData(&msgData, sessionInfo->receiveBuffer, sessionInfo->receiveBufSize);
  int32_t status = krnlSendMessage(sessionInfo->requestObject, internalMessage(MSG_CERT_EXPORT),
                                   &msgData, QUIL_ICERTFORMAT_DATA);
  if (statusError(status)) {
    retExt(status, &sessionInfo->errorInfo,
           "Couldn't get OCSP request data from OCSP request object");
  }
  // The datagram writer is given no length of its own, so the size of the request is recorded in
  // the session. The 24 passed to it is the length of the content type string.
  sessionInfo->receiveBufEnd = msgData.length;
  // Has to happen before the answer is read, because that reuses the buffer holding the encoded
  // request.
  keepIssuerKeyHash(ocspInfo(sessionInfo), sessionInfo->receiveBuffer, msgData.length);
  status = writePkiDatagram(sessionInfo, "application/ocsp-request", 24);
  if (statusError(status)) return status;
  status = readPkiDatagram(sessionInfo, MIN_OCSP_ANSWER);
  if (statusError(status)) return status;
  int32_t serverType = 0;
  // Failing to learn the server type doesn't end the exchange: the type only selects the wording
  // of a refusal, and 0 leaves the standard text in place.
  if (statusError(sioctlGet(&sessionInfo->stream, STREAM_IOCTL_HTTPSERVERTYPE, &serverType,
                            static_cast<int32_t>(sizeof(serverType))))) {
    serverType = 0;
  }
  return processOcspAnswer(sessionInfo, serverType);
}

}  // namespace qv
