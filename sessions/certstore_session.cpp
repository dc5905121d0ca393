// The certificate store server: each activation answers one HTTP GET lookup from the session's
// certificate keyset with the DER certificate, or with an HTTP error when nothing matches.
#include <cstdio>
#include <iterator>
#include <cstring>

#include "sessions/certstore.h"

namespace qv {
namespace {

// Answers one certificate lookup per call of serverTransact, which setAccessMethodCertstore
// installs as the session's transact function. The GET request is read into uriInfo,
// processCertQuery turns it into a key-ID type and value, and the session's certificate keyset is
// searched with them. The certificate found is exported into the session's receive buffer and sent
// from there. A malformed query ends the transaction with an error, while a failed search is
// answered over HTTP and counts as success.
constexpr char kContentType[] = "application/pkix-cert";

// sHash and iHash name the issuerID column (the hash of the issuerAndSerialNumber); so does
// iAndSHash, whose whole encoding wouldn't fit a query value.
constexpr CertstoreReadInfo kCertstoreReadInfo[] = {
    {"certHash", 8, QUIL_IKEYID_CERTID, true},  {"name", 4, QUIL_KEYID_NAME, false},
    {"uri", 3, QUIL_KEYID_URI, false},          {"email", 5, QUIL_KEYID_URI, false},
    {"sHash", 5, QUIL_IKEYID_ISSUERID, true},   {"iHash", 5, QUIL_IKEYID_ISSUERID, true},
    {"iAndSHash", 9, QUIL_IKEYID_ISSUERID, true}, {"sKIDHash", 8, QUIL_IKEYID_KEYID, true},
    {nullptr, 0, 0, false},                      {nullptr, 0, 0, false}};
// Counts the eight named rows and the first empty one, so a scan over this many rows meets the end
// mark. The second empty row lies just past the count, which the assertion below ties to the
// array's size.
constexpr int32_t CERTSTORE_TABLE_ROWS = 9;
static_assert(std::size(kCertstoreReadInfo) == CERTSTORE_TABLE_ROWS + 1);

constexpr ProtocolInfo kProtocolInfo = {
    TRUE_WORD, SESSION_FLAG_HTTPTRANSPORT, 80, REQATTR_NONE, REQATTR_KEYSET, 1, 1, 1, 0, 0, 0, 0, 0};

[[nodiscard]] int32_t serverTransact(SessionInfo* sessionInfo) noexcept {
  int32_t status = sioctlSet(&sessionInfo->stream, STREAM_IOCTL_HTTPREQTYPE, HTTP_REQTYPE_GET);
  if (statusError(status)) return status;
  HttpUriInfo uriInfo;
  std::memset(&uriInfo, 0, sizeof(uriInfo));
  HttpDataInfo http;
  // The request's attribute and value arrive through uriInfo, which is why it is handed over here
  // and zeroed beforehand.
  if (statusError(initHttpInfo(&http, sessionInfo->receiveBuffer, sessionInfo->receiveBufSize, 0,
                               nullptr, &uriInfo))) {
    return QUIL_ERROR_INTERNAL;
  }
  status = sread(&sessionInfo->stream, &http, static_cast<int32_t>(sizeof(http)));
  // When the read fails there is no request to answer, so only the stream's error details are kept
  // and no HTTP error is sent.
  if (statusError(status)) {
    sNetGetErrorInfo(&sessionInfo->stream, &sessionInfo->errorInfo);
    return status;
  }
  int32_t keyIDtype = 0;
  uint8_t value[CERTSTORE_VALUE_SIZE];
  int32_t valueLength = 0;
  status = processCertQuery(sessionInfo, &uriInfo, kCertstoreReadInfo, CERTSTORE_TABLE_ROWS,
                            &keyIDtype, value, sizeof(value), &valueLength);
  // Unlike a failed search further down, a query that can't be parsed is returned as an error
  // after the client has been told.
  if (statusError(status)) {
    sendCertErrorResponse(sessionInfo, status);
    return status;
  }
  char text[CERTSTORE_TEXT_SIZE];
  // Made once here because both the not-found warning and the export error quote the client's
  // value.
  certQueryText(text, uriInfo.value, uriInfo.valueLength);
  KeyMgmtInfo keyMgmtInfo{-1, keyIDtype, value, valueLength, nullptr, 0, 0};
  // A value of 0 or 1 bytes is treated as not found without asking the keyset.
  status = valueLength < 2 ? QUIL_ERROR_NOTFOUND
                           : krnlSendMessage(sessionInfo->certKeyset,
                                             internalMessage(MSG_KEY_GET_KEY), &keyMgmtInfo,
                                             KEYMGMT_ITEM_PUBLICKEY);
  if (statusError(status)) {
    // Not a failure of the session: the client hears of it, the session goes on.
    sendCertErrorResponse(sessionInfo, status);
    char warning[128];
    // The fixed text takes 41 characters and the query text at most 63, so the longest warning is
    // 104 characters plus the terminator and fits in 128 bytes.
    std::snprintf(warning, sizeof(warning), "Warning: Couldn't find certificate for '%s'", text);
    setErrorString(&sessionInfo->errorInfo, warning, static_cast<int32_t>(std::strlen(warning)));
    return QUIL_OK;
  }
  MessageData msgData;
  setMessageData(&msgData, sessionInfo->receiveBuffer, sessionInfo->receiveBufSize);
  status = krnlSendMessage(keyMgmtInfo.objectHandle, internalMessage(MSG_CERT_EXPORT), &msgData,
                           QUIL_CERTFORMAT_CERTIFICATE);
  (void)krnlSendNotifier(keyMgmtInfo.objectHandle, internalMessage(MSG_DEC_REFCOUNT));
  // The reference to the certificate object was given back before this test, so a failed export
  // doesn't leave it held.
  if (statusError(status)) {
    sendCertErrorResponse(sessionInfo, status);
    retExt(status, &sessionInfo->errorInfo, "Couldn't export requested certificate for '%s'", text);
  }
  // The DER data already sits at the start of the receive buffer, so setting its end is all that
  // writePkiDatagram needs. The content type's length leaves out the terminator: 21, not 22.
  sessionInfo->receiveBufEnd = msgData.length;
  return writePkiDatagram(sessionInfo, kContentType,
                          static_cast<int32_t>(sizeof(kContentType) - 1));
}

}  // namespace

const CertstoreReadInfo* certstoreReadInfo(int32_t* tableSize) noexcept {
  if (tableSize != nullptr) *tableSize = CERTSTORE_TABLE_ROWS;
  return kCertstoreReadInfo;
}

// Client sessions are turned away before anything is set, since this protocol has only a server
// side here.
int32_t setAccessMethodCertstore(SessionInfo* sessionInfo) noexcept {
  if (sessionInfo == nullptr) return QUIL_ERROR_INTERNAL;
  if (!isServerSession(sessionInfo)) return QUIL_ERROR_NOTAVAIL;
  sessionInfo->protocolInfo.set(&kProtocolInfo);
  sessionInfo->transactFunction = makeCheckedWord(&serverTransact);
  return QUIL_OK;
}

}  // namespace qv
