// The OCSP responder: one request per activation, answered from the certificate store and
// signed with the session's key. Requests it can't make out get the malformedRequest answer,
// later failures internalError, and a request of the wrong shape no answer at all.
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
// The 11 bytes are the complete encoded OID, two header bytes and nine of content, so
// writeResponse copies them as they stand.
constexpr int32_t OID_OCSP_BASIC_SIZE = static_cast<int32_t>(sizeof(kOidOcspBasic));
// OCSPResponse ::= SEQUENCE { responseStatus ENUMERATED } alone.
constexpr uint8_t kMalformedRequest[] = {0x30, 0x03, 0x0A, 0x01, 0x01};
// Same form as kMalformedRequest, with status 2 as the one content byte of the ENUMERATED.
constexpr uint8_t kInternalError[] = {0x30, 0x03, 0x0A, 0x01, 0x02};
// sendCannedAnswer gets a bare pointer and copies this many bytes, so a new canned answer must be
// exactly five bytes long too.
constexpr int32_t CANNED_ANSWER_SIZE = 5;
constexpr int32_t MIN_OCSP_REQUEST = 64;

// Step numbers for the control flow check in serverTransactOCSP. The closing comparison there
// lists them in the same order, so a new step has to be added in both places.
constexpr int32_t CFI_SHAPE_CHECKED = 1;
constexpr int32_t CFI_REQUEST_IMPORTED = 2;
constexpr int32_t CFI_RESPONSE_CREATED = 3;

// The result of the send is dropped because the caller is already returning the failure that led
// here. 25 is the length of the content type string.
void sendAnswer(SessionInfo* sessionInfo) noexcept {
  (void)writePkiDatagram(sessionInfo, "application/ocsp-response", 25);
}

// The answer is built in the receive buffer and replaces the request held there, so nothing may
// need the request's bytes after this call.
void sendCannedAnswer(SessionInfo* sessionInfo, const uint8_t* answer) noexcept {
  // With a buffer too small for the answer nothing is sent; the caller still returns its own
  // status.
  if (sessionInfo->receiveBufSize < CANNED_ANSWER_SIZE) return;
  std::memcpy(sessionInfo->receiveBuffer, answer, CANNED_ANSWER_SIZE);
  sessionInfo->receiveBufEnd = CANNED_ANSWER_SIZE;
  sendAnswer(sessionInfo);
}

// Gives up one reference that the caller holds; the handle must not be used afterwards.
void releaseObject(int32_t handle) noexcept {
  (void)krnlSendNotifier(handle, internalMessage(MSG_DEC_REFCOUNT));
}


// A failure from the store check on: a random delay against timing probes, then internalError.
[[nodiscard]] int32_t internalFailure(SessionInfo* sessionInfo, int32_t status,
                                      const char* text) noexcept {
  // The delay comes before the answer, so that the time the client measures includes it.
  delayRandom();
  sendCannedAnswer(sessionInfo, kInternalError);
  // Without a text the session's error information stays as it was. With one, retExt does the
  // returning, which is why no return follows it.
  if (text == nullptr) return status;
  retExt(status, &sessionInfo->errorInfo, "%s", text);
}

//   OCSPResponse ::= SEQUENCE { responseStatus ENUMERATED successful,
//     [0] EXPLICIT SEQUENCE { responseType id-pkix-ocsp-basic, response OCTET STRING } }
[[nodiscard]] int32_t writeResponse(SessionInfo* sessionInfo, int32_t responseLength) noexcept {
  // The sizes are worked out from the inside, since each header needs the length of what it
  // encloses. For a response of 1000 bytes: 11 + 1004 = 1015, with its SEQUENCE header 1019, with
  // the [0] header 1023, plus 3 for the ENUMERATED 1026, and 1030 in total.
  const int32_t bytesContent = OID_OCSP_BASIC_SIZE + sizeofObject(responseLength);
  const int32_t taggedContent = sizeofObject(bytesContent);
  const int32_t total = sizeofObject(3 + sizeofObject(taggedContent));
  // Checked before the first byte is written, so an answer that doesn't fit leaves the buffer
  // untouched.
  if (bytesContent <= 0 || total <= 0 || total > sessionInfo->receiveBufSize) {
    return QUIL_ERROR_OVERFLOW;
  }
  Stream stream;
  sMemOpen(&stream, sessionInfo->receiveBuffer, sessionInfo->receiveBufSize);
  int32_t status = writeSequence(&stream, 3 + sizeofObject(taggedContent));
  if (statusOK(status)) status = writeEnumerated(&stream, 0, TAG_DEFAULT);
  if (statusOK(status)) status = writeConstructed(&stream, taggedContent, 0);
  if (statusOK(status)) status = writeSequence(&stream, bytesContent);
  if (statusOK(status)) status = swrite(&stream, kOidOcspBasic, OID_OCSP_BASIC_SIZE);
  // Only the tag and length are written here; the export that follows supplies exactly the content
  // they announce.
  if (statusOK(status)) status = writeOctetStringHole(&stream, responseLength, TAG_DEFAULT);
  if (statusOK(status)) {
    status = exportCertToStream(&stream, sessionInfo->responseObject, QUIL_CERTFORMAT_CERTIFICATE);
  }
  // The position has to be read while the stream is still connected.
  const int32_t written = stell(&stream);
  (void)sMemDisconnect(&stream);
  if (statusError(status)) return status;
  // The headers were written for responseLength bytes. Had the export produced another amount,
  // they would no longer describe the content, so receiveBufEnd is set only when both agree.
  if (written != total) return QUIL_ERROR_INTERNAL;
  sessionInfo->receiveBufEnd = written;
  return QUIL_OK;
}

}  // namespace

// With data the object is imported from those bytes, without it an empty one is created for the
// caller to fill. The object gets the session's owner, and *handle is -1 unless the call succeeds.
int32_t createCertObject(SessionInfo* sessionInfo, int32_t certType,
                                       const void* data, int32_t dataLength,
                                       int32_t* handle) noexcept {
  *handle = -1;
  CreateObjectInfo createInfo;
  setMessageCreateObjectInfo(&createInfo, certType);
  createInfo.ownerHandle = sessionInfo->ownerHandle;
  createInfo.strArg1 = data;
  createInfo.strArgLen1 = dataLength;
  const int32_t status = krnlSendMessage(
      SYSTEM_DEVICE_HANDLE,
      internalMessage(data != nullptr ? MSG_DEV_CREATE_OBJECT_INDIRECT : MSG_DEV_CREATE_OBJECT),
      &createInfo, OBJTYPE_CERTIFICATE);
  if (statusOK(status)) *handle = createInfo.objectHandle;
  return status;
}

int32_t serverTransactOCSP(SessionInfo* sessionInfo) noexcept {
  // Without a signing key and a certificate store no request can be answered, so both are required
  // before anything is read.
  if (!sanityCheckSessionOCSP(sessionInfo) || sessionInfo->receiveBuffer == nullptr ||
      sessionInfo->privateKey == -1 || sessionInfo->certKeyset == -1) {
    return QUIL_ERROR_INTERNAL;
  }
  int32_t status = readPkiDatagram(sessionInfo, MIN_OCSP_REQUEST);
  if (statusError(status)) return status;
  int32_t controlFlow = 0;
  // Something that isn't even shaped like a request gets no answer.
  Stream stream;
  // The stream covers only the bytes received, and the shape is checked before any object is
  // created from them.
  sMemConnect(&stream, sessionInfo->receiveBuffer, sessionInfo->receiveBufEnd);
  status = readOcspRequestShape(&stream);
  (void)sMemDisconnect(&stream);
  if (statusError(status)) {
    retExt(status, &sessionInfo->errorInfo, "Invalid OCSP request header");
  }
  controlFlow = cfiCheckSequence(controlFlow, CFI_SHAPE_CHECKED, -1, -1);
  int32_t request = -1;
  status = createCertObject(sessionInfo, QUIL_CERTTYPE_OCSP_REQUEST, sessionInfo->receiveBuffer,
                            sessionInfo->receiveBufEnd, &request);
  if (statusError(status)) {
    sendCannedAnswer(sessionInfo, kMalformedRequest);
    retExt(status, &sessionInfo->errorInfo, "Invalid OCSP request data");
  }
  controlFlow = cfiCheckSequence(controlFlow, CFI_REQUEST_IMPORTED, -1, -1);
  int32_t response = -1;
  // No data is passed, so this is an empty response that takes its entries from the request below.
  status = createCertObject(sessionInfo, QUIL_CERTTYPE_OCSP_RESPONSE, nullptr, 0, &response);
  if (statusError(status)) {
    releaseObject(request);
    sendCannedAnswer(sessionInfo, kInternalError);
    return status;
  }
  int32_t value = request;
  status = krnlSendMessage(response, internalMessage(MSG_SET_ATTRIBUTE), &value,
                           QUIL_IATTR_OCSPREQUEST);
  // The request is released before the status is looked at, so this one call serves both success
  // and failure.
  releaseObject(request);
  if (statusError(status)) {
    releaseObject(response);
    sendCannedAnswer(sessionInfo, kInternalError);
    retExt(status, &sessionInfo->errorInfo, "Couldn't create OCSP response from request");
  }
  // From here on the session holds the response and the failure paths below no longer release it.
  // writeResponse also takes it from this field.
  sessionInfo->responseObject = response;
  controlFlow = cfiCheckSequence(controlFlow, CFI_RESPONSE_CREATED, -1, -1);
  // The value matches only if all three steps were passed in this order; otherwise the transaction
  // ends before anything is signed.
  if (controlFlow != cfiCheckSequence(0, CFI_SHAPE_CHECKED, CFI_REQUEST_IMPORTED,
                                      CFI_RESPONSE_CREATED)) {
    return QUIL_ERROR_INTERNAL;
  }
  // Entries that aren't good are what the answer is for.
  status = krnlSendMessage(response, internalMessage(MSG_CERT_SIG_CHECK), nullptr,
                           sessionInfo->certKeyset);
  // QUIL_ERROR_INVALID is let through, and the response is then signed and sent like any other.
  // Other errors mean that the check itself didn't work.
  if (statusError(status) && status != QUIL_ERROR_INVALID) {
    return internalFailure(sessionInfo, status,
                           "Couldn't check OCSP request against certificate store");
  }
  MessageData msgData;
  // A null buffer asks the export below for the length alone. It runs after signing because the
  // signature is part of what is measured.
  setMessageData(&msgData, nullptr, 0);
  status = krnlSendMessage(response, internalMessage(MSG_CERT_SIGN), nullptr,
                           sessionInfo->privateKey);
  if (statusOK(status)) {
    status = krnlSendMessage(response, internalMessage(MSG_CERT_EXPORT), &msgData,
                             QUIL_CERTFORMAT_CERTIFICATE);
  }
  if (statusError(status)) {
    return internalFailure(sessionInfo, status, "Couldn't create signed OCSP response");
  }
  // This overwrites the request in the receive buffer, and a failure is then overwritten in turn
  // by the internalError answer.
  status = writeResponse(sessionInfo, msgData.length);
  if (statusError(status)) return internalFailure(sessionInfo, status, nullptr);
  return writePkiDatagram(sessionInfo, "application/ocsp-response", 25);
}

}  // namespace qv
