// The enrolment server: one activation serves one connection - up to four GET operations, then
// one PKI operation answered with a signed CertRep, or with a bare HTTP error while the client
// is still unknown.
#include <cstring>

#include "core/services/services.h"
#include "sessions/certstore.h"
#include "sessions/scep_server_internal.h"

namespace qv {
namespace {

// One request from the client; *isGet tells a GET from a POST.
[[nodiscard]] int32_t readRequest(SessionInfo* sessionInfo, HttpUriInfo* uriInfo,
                                  bool* isGet) noexcept {
  memset(uriInfo, 0, sizeof(*uriInfo));
  sessionInfo->receiveBufEnd = 0;
  HttpDataInfo http;
  if (statusError(initHttpInfo(&http, sessionInfo->receiveBuffer, sessionInfo->receiveBufSize, 0,
                               nullptr, uriInfo))) {
    return QUIL_ERROR_INTERNAL;
  }
  const int32_t status = sread(&sessionInfo->stream, &http, static_cast<int32_t>(sizeof(http)));
  if (statusError(status)) {
    sNetGetErrorInfo(&sessionInfo->stream, &sessionInfo->errorInfo);
    return status;
  }
  if (http.buffer != sessionInfo->receiveBuffer) return QUIL_ERROR_INTERNAL;
  *isGet = http.reqType == HTTP_REQTYPE_GET;
  sessionInfo->receiveBufEnd = http.bytesTransferred;
  return QUIL_OK;
}

// The GETs before the PKI operation: QUIL_OK with *gotPost when a POST arrived, QUIL_OK
// without it when the client closed the connection.
[[nodiscard]] int32_t serveGets(SessionInfo* sessionInfo, bool* gotPost) noexcept {
  *gotPost = false;
  HttpUriInfo uriInfo;
  for (int32_t served = 0; served <= SCEP_MAX_GETS; served++) {
    bool isGet = false;
    int32_t status = readRequest(sessionInfo, &uriInfo, &isGet);
    // A client that leaves after its GETs is done, not failed.
    if (status == QUIL_ERROR_READ || status == QUIL_ERROR_COMPLETE) {
      clearErrorString(&sessionInfo->errorInfo);
      return QUIL_OK;
    }
    if (statusError(status)) return status;
    if (!isGet) {
      *gotPost = true;
      return QUIL_OK;
    }
    if (served >= SCEP_MAX_GETS) {
      sendCertErrorResponse(sessionInfo, QUIL_ERROR_DUPLICATE);
      retExt(QUIL_ERROR_OVERFLOW, &sessionInfo->errorInfo,
             "Excessive number (more than %d) of SCEP requests encountered", SCEP_MAX_GETS);
    }
    status = scepServeGet(sessionInfo, &uriInfo);
    if (statusError(status)) return status;
  }
  return QUIL_ERROR_INTERNAL;
}

// Sends what the PKI operation left; our own error text stays for the caller.
[[nodiscard]] int32_t sendAnswer(SessionInfo* sessionInfo, const ScepServerAnswer* answer,
                                 int32_t status) noexcept {
  ErrorInfo saved;
  copyErrorInfo(&saved, &sessionInfo->errorInfo);
  if (statusError(status)) {
    delayRandom();
    (void)sioctlSet(&sessionInfo->stream, STREAM_IOCTL_LASTMESSAGE, TRUE_WORD);
  }
  int32_t sendStatus = QUIL_OK;
  if (answer->kind == SCEP_ANSWER_CERTREP) {
    sendStatus = writePkiDatagram(sessionInfo, SCEP_CONTENT_TYPE, SCEP_CONTENT_TYPE_LEN);
  } else if (answer->kind == SCEP_ANSWER_HTTPERROR) {
    sendCertErrorResponse(sessionInfo, answer->status);
  }
  if (statusError(status)) {
    copyErrorInfo(&sessionInfo->errorInfo, &saved);
    return status;
  }
  return sendStatus;
}

[[nodiscard]] int32_t serverTransact(SessionInfo* sessionInfo) noexcept {
  if (!sanityCheckSessionSCEP(sessionInfo) || !isServerSession(sessionInfo) ||
      sessionInfo->privateKey == -1 || sessionInfo->certKeyset == -1 ||
      sessionInfo->receiveBuffer == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  int32_t status = sioctlSet(&sessionInfo->stream, STREAM_IOCTL_HTTPREQTYPE, HTTP_REQTYPE_ANY);
  if (statusError(status)) return status;
  bool gotPost = false;
  status = serveGets(sessionInfo, &gotPost);
  if (statusError(status) || !gotPost) return status;
  (void)sioctlSet(&sessionInfo->stream, STREAM_IOCTL_HTTPREQTYPE, HTTP_REQTYPE_POST);
  ScepProtocolInfo protocolInfo;
  initSCEPprotocolInfo(&protocolInfo);
  ScepServerAnswer answer{SCEP_ANSWER_NONE, 0};
  status = scepServerProcess(sessionInfo, &protocolInfo, &answer);
  status = sendAnswer(sessionInfo, &answer, status);
  destroySCEPprotocolInfo(&protocolInfo);
  return status;
}

}  // namespace

void initSCEPserverProcessing(SessionInfo* sessionInfo) noexcept {
  sessionInfo->transactFunction = makeCheckedWord(&serverTransact);
}

}  // namespace qv
