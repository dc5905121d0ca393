// The RTCS client: sends the request as plain RTCS content and takes the responder's signed
// answer once its signer is trusted and its nonce matches the request's.
#include <cstring>

#include "certificates/certificates.h"
#include "envelopes/env_helpers.h"
#include "sessions/rtcs.h"

namespace qv {
namespace {

// Performs one request and answer in the session's receive buffer, which holds in turn the encoded
// request, its CMS wrapping, the signed response and the unwrapped content. clientTransactRTCS
// sends first, then checks the signature, the signer's trust and the nonce in that order, and only
// then builds the response object from the content. sendClientRequest leaves the request object
// alive because checkNonces reads the nonce from it afterwards. Once the nonce check has run, the
// request object is released, whatever the result.
constexpr int32_t RTCS_CONTENT_REQUEST = 12;
constexpr int32_t MIN_NONCE = 4;
constexpr int32_t MAX_NONCE = 64;

void releaseObject(int32_t handle) noexcept {
  // Accepting -1 lets callers release a signer certificate or attributes that the response didn't
  // carry.
  if (handle != -1) (void)krnlSendNotifier(handle, internalMessage(MSG_DEC_REFCOUNT));
}

[[nodiscard]] int32_t readNonce(int32_t object, uint8_t* nonce, int32_t* nonceLength) noexcept {
  MessageData msgData;
  // The limit must match the arrays in checkNonces, which are MAX_NONCE bytes each.
  setMessageData(&msgData, nonce, MAX_NONCE);
  const int32_t status = krnlSendMessage(object, internalMessage(MSG_GET_ATTRIBUTE_STRING),
                                         &msgData, QUIL_ATTR_CMS_RANDOMNONCE);
  *nonceLength = statusOK(status) ? msgData.length : 0;
  return status;
}

// The response's nonce (in its signed attributes, released here) against the request's.
[[nodiscard]] int32_t checkNonces(SessionInfo* sessionInfo, int32_t cmsAttributes) noexcept {
  uint8_t responseNonce[MAX_NONCE], requestNonce[MAX_NONCE];
  int32_t responseNonceLength = 0, requestNonceLength = 0;
  // Missing attributes become QUIL_ERROR_NOTFOUND, so a response without them ends in the same
  // message as one whose nonce can't be found.
  int32_t status = cmsAttributes == -1
                       ? QUIL_ERROR_NOTFOUND
                       : readNonce(cmsAttributes, responseNonce, &responseNonceLength);
  releaseObject(cmsAttributes);
  if (statusOK(status)) {
    status = readNonce(sessionInfo->requestObject, requestNonce, &requestNonceLength);
  }
  if (status == QUIL_ERROR_SIGNATURE) {
    retExt(status, &sessionInfo->errorInfo,
           "RTCS response nonce doesn't match the one in the request");
  }
  if (statusError(status)) {
    retExt(status, &sessionInfo->errorInfo, "RTCS response doesn't contain a nonce");
  }
  // Lengths are compared first, so memcmp reads only bytes that both reads filled in. Two 8-byte
  // nonces are compared over 8 bytes; a 3-byte one is refused even if both sides agree, as it is
  // below MIN_NONCE.
  if (requestNonceLength < MIN_NONCE || responseNonceLength != requestNonceLength ||
      std::memcmp(requestNonce, responseNonce, static_cast<size_t>(requestNonceLength)) != 0) {
    retExt(QUIL_ERROR_SIGNATURE, &sessionInfo->errorInfo,
           "RTCS response nonce doesn't match the one in the request");
  }
  return QUIL_OK;
}

[[nodiscard]] int32_t sendClientRequest(SessionInfo* sessionInfo) noexcept {
  MessageData msgData;
  setMessageData(&msgData, sessionInfo->receiveBuffer, sessionInfo->receiveBufSize);
  int32_t status = krnlSendMessage(sessionInfo->requestObject, internalMessage(MSG_CERT_EXPORT),
                                   &msgData, QUIL_ICERTFORMAT_DATA);
  if (statusError(status)) {
    retExt(status, &sessionInfo->errorInfo,
           "Couldn't get RTCS request data from RTCS request object");
  }
  int32_t wrappedLength = 0;
  ErrorInfo envelopeError{};
  // Input and output are the same buffer: the wrapped form replaces the plain encoding, and
  // receiveBufSize limits the result.
  status = envelopeWrap(sessionInfo->receiveBuffer, msgData.length, sessionInfo->receiveBuffer,
                        sessionInfo->receiveBufSize, &wrappedLength, QUIL_FORMAT_CMS,
                        RTCS_CONTENT_REQUEST, QUIL_UNUSED, nullptr, 0, &envelopeError);
  if (statusError(status)) {
    return retExtErrFn(status, &sessionInfo->errorInfo, &envelopeError,
                       "Couldn't CMS-envelope RTCS request data: ");
  }
  sessionInfo->receiveBufEnd = wrappedLength;
  // 24 is the length of the content type, 12 characters for "application/" and 12 for
  // "rtcs-request".
  return writePkiDatagram(sessionInfo, "application/rtcs-request", 24);
}

}  // namespace

int32_t clientTransactRTCS(SessionInfo* sessionInfo) noexcept {
  if (!sanityCheckSession(sessionInfo) || sessionInfo->requestObject == -1 ||
      sessionInfo->receiveBuffer == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  int32_t status = sendClientRequest(sessionInfo);
  if (statusError(status)) return status;
  status = readRtcsMessage(sessionInfo, RTCS_ENCAPS_SIGNED, "Invalid RTCS response header");
  if (statusError(status)) return status;
  // sigResult starts as an error, so the signature counts as good only if the check says so.
  int32_t contentLength = 0, sigResult = QUIL_ERROR_SIGNATURE;
  int32_t signingCert = -1, cmsAttributes = -1;
  ErrorInfo envelopeError{};
  status = envelopeSigCheck(sessionInfo->receiveBuffer, sessionInfo->receiveBufEnd,
                            sessionInfo->receiveBuffer, sessionInfo->receiveBufSize,
                            &contentLength, QUIL_UNUSED, &sigResult, &signingCert,
                            &cmsAttributes, &envelopeError);
  if (statusError(status)) {
    return retExtErrFn(status, &sessionInfo->errorInfo, &envelopeError,
                       "Invalid CMS-enveloped RTCS response data: ");
  }
  // A good status says only that the message could be processed. Whether the signature holds is in
  // sigResult, and both have to be right.
  if (sigResult != QUIL_OK) {
    releaseObject(cmsAttributes);
    releaseObject(signingCert);
    retExt(sigResult, &sessionInfo->errorInfo, "RTCS response signature couldn't be verified");
  }
  // The message carries its own signer: anyone could have made it unless that certificate is
  // trusted or issued by a trusted one.
  status = signingCert == -1 ? QUIL_ERROR_SIGNATURE
                             : krnlSendMessage(signingCert, internalMessage(MSG_CERT_SIG_CHECK),
                                               nullptr, QUIL_UNUSED);
  releaseObject(signingCert);
  if (statusError(status)) {
    releaseObject(cmsAttributes);
    retExt(QUIL_ERROR_SIGNATURE, &sessionInfo->errorInfo, "RTCS response signer isn't trusted");
  }
  // checkNonces releases cmsAttributes on every path, so the handle mustn't be used after this
  // call.
  status = checkNonces(sessionInfo, cmsAttributes);
  releaseObject(sessionInfo->requestObject);
  sessionInfo->requestObject = -1;
  if (statusError(status)) return status;
  CreateObjectInfo createInfo;
  setMessageCreateObjectInfo(&createInfo, QUIL_CERTTYPE_RTCS_RESPONSE);
  createInfo.ownerHandle = sessionInfo->ownerHandle;
  // The object is built from the contentLength bytes of unwrapped content, not from the longer
  // signed message that was read into the buffer.
  createInfo.strArg1 = sessionInfo->receiveBuffer;
  createInfo.strArgLen1 = contentLength;
  status = krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT_INDIRECT),
                           &createInfo, OBJTYPE_CERTIFICATE);
  if (statusError(status)) {
    retExt(status, &sessionInfo->errorInfo, "Invalid RTCS response contents");
  }
  sessionInfo->responseObject = createInfo.objectHandle;
  return QUIL_OK;
}

}  // namespace qv
