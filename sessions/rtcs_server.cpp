// The RTCS responder: one plain request per activation, answered from the certificate store and
// signed with the session's key, the request's nonce among the signed attributes. It sends no
// error answers: a failure just ends the exchange.
#include "certificates/certificates.h"
#include "core/services/services.h"
#include "envelopes/env_helpers.h"
#include "sessions/ocsp.h"
#include "sessions/rtcs.h"

namespace qv {
namespace {

// Handles one request from reading to signed answer, reusing the session's receive buffer for each
// form of the message. serverTransactRTCS unwraps the request and creates an empty response;
// takeRequest fills it and saves the nonce outside the buffer. The entries are then checked
// against the certificate store, and signResponse encodes and signs the result over the old
// request. The order matters, because the request bytes are gone once the response is exported.
constexpr int32_t RTCS_CONTENT_RESPONSE = 13;
// Size of the nonce array in serverTransactRTCS, which takeRequest fills up to this limit.
constexpr int32_t MAX_NONCE = 64;

// There is no test for -1: callers get here only with a handle that createCertObject has
// delivered.
void releaseObject(int32_t handle) noexcept {
  (void)krnlSendNotifier(handle, internalMessage(MSG_DEC_REFCOUNT));
}

// The unwrapped request's entries go into the session's response; its nonce comes back.
[[nodiscard]] int32_t takeRequest(SessionInfo* sessionInfo, int32_t requestLength,
                                  uint8_t* nonce, int32_t* nonceLength) noexcept {
  int32_t request = -1;
  int32_t status = createCertObject(sessionInfo, QUIL_CERTTYPE_RTCS_REQUEST,
                                sessionInfo->receiveBuffer, requestLength, &request);
  if (statusOK(status)) {
    MessageData msgData;
    setMessageData(&msgData, nonce, MAX_NONCE);
    status = krnlSendMessage(request, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                             QUIL_ATTR_CMS_RANDOMNONCE);
    *nonceLength = msgData.length;
    // Released here so that the shared error exit below holds no object, whether parsing or
    // reading the nonce failed. A nonce that can't be read makes the whole request invalid.
    if (statusError(status)) releaseObject(request);
  }
  if (statusError(status)) {
    retExt(status, &sessionInfo->errorInfo, "Invalid RTCS request contents");
  }
  int32_t value = request;
  status = krnlSendMessage(sessionInfo->responseObject, internalMessage(MSG_SET_ATTRIBUTE), &value,
                           QUIL_IATTR_RTCSREQUEST);
  // The request is finished with once it has been passed to the response, so it goes before the
  // status is tested.
  releaseObject(request);
  if (statusError(status)) {
    retExt(status, &sessionInfo->errorInfo, "Couldn't create RTCS response from request");
  }
  return QUIL_OK;
}

// The response, signed, in the receive buffer, with the nonce as a signed attribute.
[[nodiscard]] int32_t signResponse(SessionInfo* sessionInfo, const uint8_t* nonce,
                                   int32_t nonceLength) noexcept {
  int32_t attributes = -1;
  int32_t status = createCertObject(sessionInfo, QUIL_CERTTYPE_CMS_ATTRIBUTES, nullptr, 0, &attributes);
  if (statusError(status)) return status;
  MessageData msgData;
  setMessageData(&msgData, const_cast<uint8_t*>(nonce), nonceLength);
  status = krnlSendMessage(attributes, internalMessage(MSG_SET_ATTRIBUTE_STRING), &msgData,
                           QUIL_ATTR_CMS_RANDOMNONCE);
  if (statusError(status)) {
    releaseObject(attributes);
    return status;
  }
  // The export overwrites the request in the receive buffer. The nonce isn't affected, as it sits
  // in the caller's array.
  setMessageData(&msgData, sessionInfo->receiveBuffer, sessionInfo->receiveBufSize);
  status = krnlSendMessage(sessionInfo->responseObject, internalMessage(MSG_CERT_EXPORT),
                           &msgData, QUIL_ICERTFORMAT_DATA);
  if (statusError(status)) {
    releaseObject(attributes);
    retExt(status, &sessionInfo->errorInfo, "Couldn't encode RTCS response");
  }
  int32_t signedLength = 0;
  ErrorInfo envelopeError{};
  // The encoded response is signed in place. The attributes aren't needed after the call and are
  // released before the status is tested, so neither outcome leaks them.
  status = envelopeSign(sessionInfo->receiveBuffer, msgData.length, sessionInfo->receiveBuffer,
                        sessionInfo->receiveBufSize, &signedLength, RTCS_CONTENT_RESPONSE,
                        sessionInfo->privateKey, attributes, &envelopeError);
  releaseObject(attributes);
  if (statusError(status)) {
    return retExtErrFn(status, &sessionInfo->errorInfo, &envelopeError,
                       "Couldn't CMS-envelope RTCS response: ");
  }
  sessionInfo->receiveBufEnd = signedLength;
  return QUIL_OK;
}

}  // namespace

int32_t serverTransactRTCS(SessionInfo* sessionInfo) noexcept {
  // An answer can't be signed without the private key or checked without the certificate store, so
  // both are demanded before a message is read.
  if (!sanityCheckSession(sessionInfo) || sessionInfo->receiveBuffer == nullptr ||
      sessionInfo->privateKey == -1 || sessionInfo->certKeyset == -1) {
    return QUIL_ERROR_INTERNAL;
  }
  int32_t status = readRtcsMessage(sessionInfo, RTCS_ENCAPS_PLAIN, "Invalid RTCS request header");
  if (statusError(status)) return status;
  int32_t requestLength = 0;
  ErrorInfo envelopeError{};
  status = envelopeUnwrap(sessionInfo->receiveBuffer, sessionInfo->receiveBufEnd,
                          sessionInfo->receiveBuffer, sessionInfo->receiveBufSize, &requestLength,
                          QUIL_UNUSED, nullptr, 0, &envelopeError);
  if (statusError(status)) {
    registerCryptoFailure();
    return retExtErrFn(status, &sessionInfo->errorInfo, &envelopeError,
                       "Invalid CMS-enveloped RTCS request data: ");
  }
  // The response is the session's from here on, whatever happens later.
  int32_t response = -1;
  status = createCertObject(sessionInfo, QUIL_CERTTYPE_RTCS_RESPONSE, nullptr, 0, &response);
  if (statusError(status)) return status;
  sessionInfo->responseObject = response;
  uint8_t nonce[MAX_NONCE];
  int32_t nonceLength = 0;
  status = takeRequest(sessionInfo, requestLength, nonce, &nonceLength);
  if (statusError(status)) return status;
  // Entries that aren't valid are what the answer is for.
  status = krnlSendMessage(response, internalMessage(MSG_CERT_SIG_CHECK), nullptr,
                           sessionInfo->certKeyset);
  // QUIL_ERROR_INVALID carries on to signResponse, so a request with an invalid entry still gets a
  // signed answer. Other errors end the exchange.
  if (statusError(status) && status != QUIL_ERROR_INVALID) {
    retExt(status, &sessionInfo->errorInfo,
           "Couldn't check RTCS request against certificate store");
  }
  status = signResponse(sessionInfo, nonce, nonceLength);
  if (statusError(status)) return status;
  // 25 counts "application/rtcs-response" without a terminating zero: 12 characters up to and
  // including the slash and 13 after it.
  return writePkiDatagram(sessionInfo, "application/rtcs-response", 25);
}

}  // namespace qv
