// The RTCS session: its protocol description and the header check of its messages. The request
// attribute is the one OCSP clients use.
#include <cstring>
#include <iterator>

#include "encodings/algoid.h"
#include "encodings/asn1.h"
#include "sessions/ocsp.h"
#include "sessions/rtcs.h"

namespace qv {
namespace {

// Describes an RTCS session to the common session code and checks the messages that arrive in one.
// setAccessMethodRTCS hands the description and both transact functions to the shared
// status-protocol setup. readRtcsMessage fetches a datagram into the session's receive buffer and
// has checkRtcsHeader match its outer content type against the OID table. The outcome is an
// encapsulation type, and the read succeeds only when it equals the one the caller expects.
constexpr ProtocolInfo kProtocolInfoRTCS = {
    TRUE_WORD,
    SESSION_FLAG_HTTPTRANSPORT,
    80,
    REQATTR_REQUEST,
    REQATTR_PRIVKEY | REQATTR_PRIVKEY_SIGN | REQATTR_PRIVKEY_CERT | REQATTR_KEYSET,
    1,
    1,
    1,
    0,
    0,
    0,
    0,
    0};

constexpr int32_t MIN_RTCS_MESSAGE = 64;
constexpr int32_t MAX_RTCS_MESSAGE = 16383;

// The library's RTCS content types 1.3.6.1.4.1.32473.4.1.4..6, then signed and enveloped data.
constexpr uint8_t kOidRtcsRequest[] = {0x06, 0x0B, 0x2B, 0x06, 0x01, 0x04, 0x01,
                                       0x81, 0xFD, 0x59, 0x04, 0x01, 0x04};
constexpr uint8_t kOidRtcsResponse[] = {0x06, 0x0B, 0x2B, 0x06, 0x01, 0x04, 0x01,
                                        0x81, 0xFD, 0x59, 0x04, 0x01, 0x05};
constexpr uint8_t kOidRtcsResponseExt[] = {0x06, 0x0B, 0x2B, 0x06, 0x01, 0x04, 0x01,
                                           0x81, 0xFD, 0x59, 0x04, 0x01, 0x06};
constexpr uint8_t kOidSignedData[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                      0xF7, 0x0D, 0x01, 0x07, 0x02};
constexpr uint8_t kOidEnvelopedData[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                         0xF7, 0x0D, 0x01, 0x07, 0x03};
// The second field is what the header check reports. The three RTCS content types share
// RTCS_ENCAPS_PLAIN, so a caller learns how a message is wrapped, not whether it is a request or a
// response.
constexpr OidInfo kRtcsContentTypes[] = {{kOidRtcsRequest, RTCS_ENCAPS_PLAIN, nullptr},
                                         {kOidRtcsResponse, RTCS_ENCAPS_PLAIN, nullptr},
                                         {kOidRtcsResponseExt, RTCS_ENCAPS_PLAIN, nullptr},
                                         {kOidSignedData, RTCS_ENCAPS_SIGNED, nullptr},
                                         {kOidEnvelopedData, RTCS_ENCAPS_ENVELOPED, nullptr},
                                         {nullptr, 0, nullptr}};
// The count is 6, since it takes in the closing null entry.
constexpr int32_t RTCS_CONTENT_TYPES = static_cast<int32_t>(std::size(kRtcsContentTypes));

}  // namespace

// A header that fails to parse leaves *type at 0, because the value is cleared first and set only
// after success. Lengths of 1 to 16383 are accepted; 16384 is refused before the stream is opened.
int32_t checkRtcsHeader(const void* data, int32_t dataLength, int32_t* type) noexcept {
  if (data == nullptr || dataLength < 1 || dataLength > MAX_RTCS_MESSAGE || type == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  *type = 0;
  Stream stream;
  // Only the content type matters here: the envelope reads the rest.
  sMemConnect(&stream, data, dataLength);
  int32_t selection = 0, length = 0;
  const int32_t status = readCMSheader(&stream, kRtcsContentTypes, RTCS_CONTENT_TYPES,
                                       &selection, &length, CMS_HEADER_HEADER_ONLY);
  (void)sMemDisconnect(&stream);
  if (statusError(status)) return status;
  *type = selection;
  return QUIL_OK;
}

int32_t readRtcsMessage(SessionInfo* sessionInfo, int32_t expectedType,
                        const char* headerText) noexcept {
  const int32_t status = readPkiDatagram(sessionInfo, MIN_RTCS_MESSAGE);
  if (statusError(status)) return status;
  int32_t type = 0;
  if (statusError(checkRtcsHeader(sessionInfo->receiveBuffer, sessionInfo->receiveBufEnd,
                                  &type))) {
    // Each header error becomes QUIL_ERROR_BADDATA with the caller's text. Passing that text
    // through "%s" keeps a percent sign in it from being read as a format.
    retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo, "%s", headerText);
  }
  if (type != expectedType) {
    retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo, "Unexpected RTCS encapsulation type %d",
           type);
  }
  return QUIL_OK;
}

int32_t setAccessMethodRTCS(SessionInfo* sessionInfo) noexcept {
  return setAccessMethodStatus(sessionInfo, &kProtocolInfoRTCS, &clientTransactRTCS,
                               &serverTransactRTCS);
}

}  // namespace qv
