// Reads one HTTP-carried message of a request/response session into the receive buffer.
#include "encodings/asn1.h"
#include "sessions/session.h"
#include "streams/http.h"

namespace qv {
namespace {

// Receives one PKI message over HTTP: the transport read fills the session's receive buffer, and
// the datagram reader then checks the length before it publishes it in receiveBufEnd.
// receiveBufEnd stays 0 from the start of the read until every check has passed, so a failed read
// leaves no stale length behind. The default user's compliance level decides whether the message's
// encoding is examined too.
constexpr int32_t MAX_PKI_LENGTH = 0xFFFFFFF;
// Compliance levels: 0 takes a message as it comes, 2 is the default.
constexpr int32_t LEVEL_OBLIVIOUS = 0;
constexpr int32_t LEVEL_STANDARD = 2;

// A failed query counts as the standard level, so the encoding check stays on when the attribute
// can't be read.
[[nodiscard]] int32_t defaultComplianceLevel() noexcept {
  int32_t value = 0;
  if (statusError(krnlSendMessage(DEFAULT_USER_HANDLE, internalMessage(MSG_GET_ATTRIBUTE), &value,
                                  QUIL_ATTR_OPT_CERT_COMPLIANCELEVEL))) {
    return LEVEL_STANDARD;
  }
  return value;
}

}  // namespace

int32_t readHttpIntoReceiveBuffer(SessionInfo* sessionInfo, HttpUriInfo* uriInfo,
                                  HttpDataInfo* http) noexcept {
  sessionInfo->receiveBufEnd = 0;
  if (statusError(initHttpInfo(http, sessionInfo->receiveBuffer, sessionInfo->receiveBufSize, 0,
                               nullptr, uriInfo))) {
    return QUIL_ERROR_INTERNAL;
  }
  const int32_t status = sread(&sessionInfo->stream, http, static_cast<int32_t>(sizeof(*http)));
  if (statusError(status)) {
    sNetGetErrorInfo(&sessionInfo->stream, &sessionInfo->errorInfo);
    return status;
  }
  // The message must lie in the session's own buffer, because the caller goes on to read it from
  // there and not through http.
  return http->buffer == sessionInfo->receiveBuffer ? QUIL_OK : QUIL_ERROR_INTERNAL;
}

int32_t readPkiDatagram(SessionInfo* sessionInfo, int32_t minLength) noexcept {
  if (minLength < 4 || minLength > 16383 || sessionInfo->receiveBuffer == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  const int32_t complianceLevel = defaultComplianceLevel();
  HttpDataInfo http;
  const int32_t status = readHttpIntoReceiveBuffer(sessionInfo, nullptr, &http);
  if (statusError(status)) return status;
  int32_t length = http.bytesTransferred;
  // Lengths outside these bounds skip the encoding check and fall through to the range test: with
  // minLength 4, a 3-byte message is refused there as an underflow, not here as bad data.
  if (length >= minLength && length <= MAX_BUFFER_SIZE && length <= sessionInfo->receiveBufSize &&
      complianceLevel > LEVEL_OBLIVIOUS) {
    int32_t objectLength = 0;
    if (statusError(
            checkObjectEncodingLength(sessionInfo->receiveBuffer, length, &objectLength))) {
      retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo, "Invalid PKI message encoding");
    }
    // The object's own length replaces the transferred one, so the range test below has to judge
    // the new value.
    length = objectLength;
  }
  if (length < minLength || length >= MAX_PKI_LENGTH || length > sessionInfo->receiveBufSize) {
    retExt(QUIL_ERROR_UNDERFLOW, &sessionInfo->errorInfo,
           "Invalid PKI message length %d, should be %d to %d", length, minLength,
           MAX_PKI_LENGTH);
  }
  sessionInfo->receiveBufEnd = length;
  return QUIL_OK;
}

}  // namespace qv
