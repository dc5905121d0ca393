// The enrolment server's GET operations: its capabilities, and the CA certificate alone or as
// a PKCS #7 chain.
#include <cstring>
#include <iterator>

#include "core/services/services.h"
#include "sessions/certstore.h"
#include "sessions/scep_server_internal.h"

namespace qv {
namespace {

// Answers a GET request in two lookups, builds the reply in the receive buffer and writes it to
// the session's stream. scepServeGet first checks that the query's parameter is the operation,
// then looks up that parameter's value in the table of operations. The result selects the
// capability text from writeCaps or a certificate export from exportCaCert, both of which set
// receiveBufEnd for the final write. A failure before that write is answered with an HTTP error
// and also returned to the caller.
inline constexpr int32_t GET_CACAPS = 1;
inline constexpr int32_t GET_CACERT = 2;
inline constexpr int32_t GET_CACERTCHAIN = 3;
inline constexpr int32_t MAX_CAPS_SIZE = 1024;

// The operations by the value of the query's operation parameter; the key-ID column carries
// the operation.
constexpr CertstoreReadInfo kScepReadInfo[] = {{"getCACaps", 9, GET_CACAPS, false},
                                               {"getCACert", 9, GET_CACERT, false},
                                               {"getCACertChain", 14, GET_CACERTCHAIN, false},
                                               {nullptr, 0, 0, false},
                                               {nullptr, 0, 0, false}};
// A table of one row for the first lookup, which accepts nothing but the parameter name; its
// result value is not used.
constexpr CertstoreReadInfo kOperationAttr[] = {{"operation", 9, 1, false}};
// Five rows less one gives 4: the three operations and one of the two empty end rows.
constexpr int32_t SCEP_TABLE_ROWS = static_cast<int32_t>(std::size(kScepReadInfo)) - 1;

constexpr char kCaCertContentType[] = "application/x-x509-ca-cert";
constexpr char kCaChainContentType[] = "application/x-x509-ca-ra-cert-chain";
static_assert(sizeof(kCaCertContentType) - 1 == 26 && sizeof(kCaChainContentType) - 1 == 35);

struct CapsLine {
  const char* text;
  int32_t algorithm;  // 0: always offered
};
// The order here is the order on the wire. A line with an algorithm is sent only if that algorithm
// is available at run time.
constexpr CapsLine kCapsLines[] = {{"AES", QUIL_ALGO_AES},    {"POSTPKIOperation", 0},
                                   {"DES3", QUIL_ALGO_3DES},  {"SCEPStandard", 0},
                                   {"SHA-1", QUIL_ALGO_SHA1}, {"SHA-256", QUIL_ALGO_SHA2},
                                   {"SHAng", QUIL_ALGO_SHAng}};

// Writes one name per line, each ended by a newline and with no terminating zero. With every
// algorithm available the text is 59 bytes long.
[[nodiscard]] int32_t writeCaps(SessionInfo* sessionInfo) noexcept {
  auto* text = reinterpret_cast<char*>(sessionInfo->receiveBuffer);
  const int32_t limit =
      sessionInfo->receiveBufSize < MAX_CAPS_SIZE ? sessionInfo->receiveBufSize : MAX_CAPS_SIZE;
  int32_t length = 0;
  for (const CapsLine& line : kCapsLines) {
    if (line.algorithm != 0 && algoAvailable(line.algorithm) != TRUE_WORD) continue;
    const int32_t lineLength = static_cast<int32_t>(strlen(line.text));
    // The extra 1 is the newline, so the test covers everything the two writes below add.
    if (length + lineLength + 1 > limit) return QUIL_ERROR_OVERFLOW;
    memcpy(text + length, line.text, static_cast<size_t>(lineLength));
    length += lineLength;
    text[length++] = '\n';
  }
  sessionInfo->receiveBufEnd = length;
  return QUIL_OK;
}

// The CA certificate is exported from the private key object, which has it attached. On failure
// receiveBufEnd becomes 0, so no stale length remains.
[[nodiscard]] int32_t exportCaCert(SessionInfo* sessionInfo, int32_t format) noexcept {
  MessageData msgData;
  setMessageData(&msgData, sessionInfo->receiveBuffer, sessionInfo->receiveBufSize);
  const int32_t status =
      krnlSendMessage(sessionInfo->privateKey, internalMessage(MSG_CERT_EXPORT), &msgData, format);
  sessionInfo->receiveBufEnd = statusOK(status) ? msgData.length : 0;
  return status;
}

}  // namespace

int32_t scepServeGet(SessionInfo* sessionInfo, const HttpUriInfo* uriInfo) noexcept {
  // The operation's name is the query value: match it as the attribute of the table.
  HttpUriInfo operation;
  memset(&operation, 0, sizeof(operation));
  const int32_t nameLength = uriInfo->valueLength;
  // Checked before the value is copied into the attribute field below, as this length drives the
  // memcpy.
  if (nameLength < 0 || nameLength > HTTP_URI_TEXT_SIZE) return QUIL_ERROR_INTERNAL;
  int32_t getType = 0;
  int32_t status =
      processCertQuery(sessionInfo, uriInfo, kOperationAttr, 1, &getType, nullptr, 0, nullptr);
  if (statusError(status)) {
    sendCertErrorResponse(sessionInfo, status);
    return status;
  }
  // The lookup matches on the attribute field, so the value is moved there in an otherwise zeroed
  // record: operation=GetCACert becomes a query whose attribute is GetCACert.
  memcpy(operation.attribute, uriInfo->value, static_cast<size_t>(nameLength));
  operation.attributeLength = nameLength;
  status = processCertQuery(sessionInfo, &operation, kScepReadInfo, SCEP_TABLE_ROWS, &getType,
                            nullptr, 0, nullptr);
  if (statusError(status)) {
    sendCertErrorResponse(sessionInfo, status);
    return status;
  }
  const char* contentType = SCEP_CONTENT_TYPE;
  if (getType == GET_CACAPS) {
    status = writeCaps(sessionInfo);
  } else {
    const bool isChain = getType == GET_CACERTCHAIN;
    status = exportCaCert(sessionInfo,
                          isChain ? QUIL_CERTFORMAT_CERTCHAIN : QUIL_CERTFORMAT_CERTIFICATE);
    if (statusError(status)) {
      sendCertErrorResponse(sessionInfo, status);
      retExt(status, &sessionInfo->errorInfo, "Couldn't export CA certificate%s for '%s' request",
             isChain ? " chain" : "", isChain ? "GetCACertChain" : "GetCACert");
    }
    contentType = isChain ? kCaChainContentType : kCaCertContentType;
  }
  // Only a writeCaps error can arrive here, because an export error has been dealt with in the
  // branch above.
  if (statusError(status)) {
    sendCertErrorResponse(sessionInfo, status);
    return status;
  }
  return writePkiDatagram(sessionInfo, contentType, static_cast<int32_t>(strlen(contentType)));
}

}  // namespace qv
