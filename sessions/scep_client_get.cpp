// The enrolment client's GET operations: the server's capabilities and its CA certificate.
#include <cstring>

#include "core/services/services.h"
#include "encodings/asn1.h"
#include "sessions/scep.h"
#include "streams/http.h"

namespace qv {
namespace {

// Runs the client's two HTTP GET exchanges and leaves their outcome in the session. Both go
// through sendGetRequest, which writes the query, reads the reply into the receive buffer and
// returns the stream to POST. A capability reply is checked for form only. A certificate reply is
// imported once for a signature certificate, kept in readMacContext, and a second time for an
// encryption certificate, kept in writeCipherContext, if the first can't do both jobs. A value of
// -1 in either field means that no certificate is held, and scepGetCACert picks its usage checks
// by that.
inline constexpr int32_t MAX_CAPS_LINES = 50;
inline constexpr int32_t MAX_CAPS_LINE = 512;
inline constexpr int32_t MIN_CACERT_SIZE = 4;
inline constexpr int32_t MAX_CACERT_SIZE = 0xFFFFFFE;

// One HttpDataInfo serves twice: first without a buffer, because the query carries the whole
// request, then set up again over the receive buffer for the reply. On success receiveBufEnd is
// the number of bytes read.
[[nodiscard]] int32_t sendGetRequest(SessionInfo* sessionInfo, bool isCaps) noexcept {
  const char* operation = isCaps ? "GetCACaps" : "GetCACert";
  // The parameter name and both operation names are 9 characters long, so one fixed length fits
  // either choice; a name of another length needs its own count.
  const HttpQueryInfo query{"operation", 9, operation, 9, nullptr, 0};
  HttpDataInfo http;
  int32_t status = sioctlSet(&sessionInfo->stream, STREAM_IOCTL_HTTPREQTYPE, HTTP_REQTYPE_GET);
  if (statusOK(status)) status = initHttpInfo(&http, nullptr, 0, 0, &query, nullptr);
  if (statusOK(status)) {
    http.responseIsText = isCaps;
    status = swrite(&sessionInfo->stream, &http, static_cast<int32_t>(sizeof(http)));
  }
  if (statusOK(status)) {
    status = initHttpInfo(&http, sessionInfo->receiveBuffer, sessionInfo->receiveBufSize, 0,
                          nullptr, nullptr);
  }
  if (statusOK(status)) {
    status = sread(&sessionInfo->stream, &http, static_cast<int32_t>(sizeof(http)));
    if (statusOK(status)) sessionInfo->receiveBufEnd = http.bytesTransferred;
  }
  (void)sioctlSet(&sessionInfo->stream, STREAM_IOCTL_HTTPREQTYPE, HTTP_REQTYPE_POST);
  // The switch back to POST comes before this test, so a failed GET doesn't leave the stream in
  // GET mode for the next message.
  if (statusError(status)) {
    ErrorInfo netError;
    clearErrorString(&netError);
    sNetGetErrorInfo(&sessionInfo->stream, &netError);
    return retExtErrFn(status, &sessionInfo->errorInfo, &netError, "'%s' operation failed: ",
                       operation);
  }
  return QUIL_OK;
}

// The capability lines are read for their form only; nothing in them changes what we send.
void readCapsLines(SessionInfo* sessionInfo) noexcept {
  const auto* text = reinterpret_cast<const char*>(sessionInfo->receiveBuffer);
  const int32_t length = sessionInfo->receiveBufEnd;
  int32_t pos = 0;
  // Text after the 50th line is left unread and isn't an error.
  for (int32_t line = 1; line <= MAX_CAPS_LINES && pos < length; line++) {
    int32_t end = pos;
    while (end < length && end - pos <= MAX_CAPS_LINE && text[end] != '\n') end++;
    // The scan may take one character more than the limit to leave room for a carriage return. A
    // line of 512 characters ending in CR LF gives 513 here and 512 after the trim, which passes;
    // 513 printable characters stay at 513 and fail.
    int32_t lineLength = end - pos;
    if (lineLength > 0 && text[end - 1] == '\r') lineLength--;
    bool valid = lineLength <= MAX_CAPS_LINE;
    for (int32_t i = 0; valid && i < lineLength; i++) {
      // Bytes from 0x80 up fail whether char is signed or not: they are either negative, so below
      // 0x20, or above 0x7E.
      valid = text[pos + i] >= 0x20 && text[pos + i] < 0x7F;
    }
    if (!valid) {
      (void)retExtFn(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo,
                     "Invalid GETCACaps response line %d", line);
      return;
    }
    pos = end + 1;
  }
}

// Tells a bare certificate from a chain by the first element inside the outer wrapper. The caller
// owns the handle returned in iCertificate, which stays -1 on failure.
[[nodiscard]] int32_t importCACertificate(int32_t* iCertificate, const void* data,
                                          int32_t dataLength, int32_t usage) noexcept {
  *iCertificate = -1;
  if (dataLength < 5 || dataLength > MAX_INTLENGTH_SHORT) return QUIL_ERROR_BADDATA;
  // A chain is a ContentInfo, whose first element is an OID.
  const auto* bytes = static_cast<const uint8_t*>(data);
  // Skips the tag and the length. For 30 82 05 10 06 the second byte has its top bit set and
  // counts 2 more length bytes, so the offset is 4 and the 06 found there marks a chain; a
  // certificate has a SEQUENCE in that place.
  int32_t offset = 2;
  if (bytes[1] & 0x80) offset += bytes[1] & 0x7F;
  const bool isChain = offset < dataLength && bytes[offset] == BER_OBJECT_IDENTIFIER;
  CreateObjectInfo createInfo;
  setMessageCreateObjectInfo(&createInfo, isChain ? QUIL_CERTTYPE_CERTCHAIN
                                                  : QUIL_CERTTYPE_CERTIFICATE);
  createInfo.strArg1 = data;
  createInfo.strArgLen1 = dataLength;
  // Only a chain offers a choice of certificate by usage. A bare certificate gives the same one
  // whatever usage is asked for, which fetchCACertificate detects with sameCertificate.
  createInfo.intArg3 = isChain ? usage : 0;
  const int32_t status =
      krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT_INDIRECT),
                      &createInfo, OBJTYPE_CERTIFICATE);
  if (statusError(status)) return status;
  *iCertificate = createInfo.objectHandle;
  return QUIL_OK;
}

// Both cursors go to the first certificate before the comparison, so an earlier cursor move in
// either chain doesn't affect the result.
[[nodiscard]] bool sameCertificate(int32_t first, int32_t second) noexcept {
  int32_t cursor = QUIL_CURSOR_FIRST;
  (void)krnlSendMessage(first, internalMessage(MSG_SET_ATTRIBUTE), &cursor,
                        QUIL_ATTR_CERT_CERTCURSOR);
  cursor = QUIL_CURSOR_FIRST;
  (void)krnlSendMessage(second, internalMessage(MSG_SET_ATTRIBUTE), &cursor,
                        QUIL_ATTR_CERT_CERTCURSOR);
  int32_t other = second;
  return statusOK(
      krnlSendMessage(first, internalMessage(MSG_COMPARE), &other, MSG_COMPARE_CERTOBJ));
}

// The CA certificate is stored in the session before the fingerprint step, because
// processKeyFingerprint reads it from readMacContext.
[[nodiscard]] int32_t fetchCACertificate(SessionInfo* sessionInfo, bool* passwordEncrypt) noexcept {
  int32_t status = sendGetRequest(sessionInfo, false);
  if (statusError(status)) return status;
  int32_t length = sessionInfo->receiveBufEnd;
  if (length < MIN_CACERT_SIZE || length > MAX_CACERT_SIZE) {
    retExt(QUIL_ERROR_UNDERFLOW, &sessionInfo->errorInfo, "Invalid CA certificate size %d",
           length);
  }
  int32_t objectLength = 0;
  if (statusError(checkObjectEncodingLength(sessionInfo->receiveBuffer, length, &objectLength))) {
    retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo, "Invalid CA certificate encoding");
  }
  // From here on only the length of the encoded object counts, so bytes after it in the reply
  // aren't imported.
  length = objectLength;
  int32_t iCaCert = -1;
  status = importCACertificate(&iCaCert, sessionInfo->receiveBuffer, length,
                               KEYMGMT_FLAG_SIGNUSAGE);
  if (statusError(status)) {
    retExt(status, &sessionInfo->errorInfo, "Invalid SCEP CA certificate");
  }
  sessionInfo->readMacContext = iCaCert;
  setScepProtocolFlag(sessionInfo, SCEP_PFLAG_FETCHEDCACERT);
  // Mode 0 asks for encryption and signature checking together. If the certificate can't do both,
  // the same reply is imported again, this time by encryption usage.
  if (!checkSCEPCACert(iCaCert, 0)) {
    int32_t iEncCert = -1;
    if (statusOK(importCACertificate(&iEncCert, sessionInfo->receiveBuffer, length,
                                     KEYMGMT_FLAG_ENCRUSAGE))) {
      // Getting the same certificate back means the reply has no separate encryption certificate,
      // so the request falls back to the password. If the second import fails, neither path is
      // taken and scepGetCACert repeats the mode 0 check.
      if (sameCertificate(iCaCert, iEncCert)) {
        (void)krnlSendNotifier(iEncCert, internalMessage(MSG_DEC_REFCOUNT));
        *passwordEncrypt = true;
      } else {
        sessionInfo->writeCipherContext = iEncCert;
      }
    }
  }
  return processKeyFingerprint(sessionInfo);
}

}  // namespace

// Returns QUIL_OK even when the exchange fails; a failure leaves only its error text in the
// session.
int32_t scepGetCaps(SessionInfo* sessionInfo) noexcept {
  if (scepProtocolFlags(sessionInfo) & SCEP_PFLAG_GOTCACAPS) return QUIL_OK;
  const int32_t status = sendGetRequest(sessionInfo, true);
  if (statusOK(status)) {
    readCapsLines(sessionInfo);
  } else if (status == QUIL_ERROR_READ) {
    (void)retExtFn(status, &sessionInfo->errorInfo,
                   "Server closed the connection in response to a SCEP GetCACaps message, "
                         "if this is Windows Server 2003 or 2008 then you need to upgrade to at "
                         "least Server 2008 R2 with the KB2483564 hotfix in order to talk to the "
                         "server");
  }
  // Set after a failure as well, so a server that can't answer GetCACaps is asked just once.
  setScepProtocolFlag(sessionInfo, SCEP_PFLAG_GOTCACAPS);
  return QUIL_OK;
}

int32_t scepGetCACert(SessionInfo* sessionInfo, bool* passwordEncrypt) noexcept {
  *passwordEncrypt = false;
  // A certificate already in the session skips the fetch, and with it the fingerprint step; the
  // password decision is then made from its usage alone.
  if (sessionInfo->readMacContext == -1) {
    const int32_t status = fetchCACertificate(sessionInfo, passwordEncrypt);
    if (statusError(status)) return status;
  } else if (sessionInfo->writeCipherContext == -1 &&
             !checkSCEPCACert(sessionInfo->readMacContext, 0)) {
    *passwordEncrypt = true;
  }
  const int32_t iCaCert = sessionInfo->readMacContext;
  if (sessionInfo->writeCipherContext == -1) {
    // With password encryption the CA certificate only has to verify signatures. Without it, this
    // one certificate must do both jobs, hence mode 0.
    if (!checkSCEPCACert(iCaCert, *passwordEncrypt ? KEYMGMT_FLAG_SIGNUSAGE : 0)) {
      retExt(QUIL_ERROR_INVALID, &sessionInfo->errorInfo,
             "CA certificate usage restrictions prevent it from being used for SCEP");
    }
    return QUIL_OK;
  }
  // With two certificates each is held to its own job: the first to signatures, the second to
  // encryption.
  if (!checkSCEPCACert(iCaCert, KEYMGMT_FLAG_SIGNUSAGE) ||
      !checkSCEPCACert(sessionInfo->writeCipherContext, KEYMGMT_FLAG_ENCRUSAGE)) {
    retExt(QUIL_ERROR_INVALID, &sessionInfo->errorInfo,
           "CA/RA certificate usage restrictions prevent them from being used for SCEP");
  }
  return QUIL_OK;
}

}  // namespace qv
