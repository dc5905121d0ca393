// The TSP client: asks for a token over the imprint and keeps it once the authority granted it
// and the token's TSTInfo carries that same imprint.
#include <cstring>

#include "core/services/services.h"
#include "encodings/algoid.h"
#include "encodings/asn1.h"
#include "sessions/pki_status.h"
#include "sessions/tsp.h"

namespace qv {
namespace {

// The client builds its request in the session's receive buffer, sends it, and reads the answer
// into the same buffer. It keeps its own copy of the encoded imprint across that reuse, reads the
// status first, and passes the offset behind the status to checkTimestampToken, which steps
// through the nested CMS headers and compares imprints. On success the receive position is left at
// the token, so the token runs from there to the end of the received data.
constexpr int32_t MAX_TSP_REQUEST = 1024;
// A status-only answer is 7 bytes: a refusal has to reach the status reader.
constexpr int32_t MIN_TSP_ANSWER = 7;
// The least size accepted for the OCTET STRING that wraps the TSTInfo.
constexpr int32_t MIN_TSTINFO_WRAPPER = 16;

// Each finished step is folded into controlFlow, and the result is compared at the end with the
// value for all three in this order. A new step needs its number in both places.
constexpr int32_t CFI_REQUEST_SENT = 1;
constexpr int32_t CFI_STATUS_GRANTED = 2;
constexpr int32_t CFI_IMPRINT_MATCHED = 3;

// Underflow keeps its own code so that a caller can tell a truncated token from a malformed one;
// other errors become bad data.
[[nodiscard]] int32_t badToken(int32_t status, ErrorInfo* errorInfo) noexcept {
  retExt(status == QUIL_ERROR_UNDERFLOW ? QUIL_ERROR_UNDERFLOW : QUIL_ERROR_BADDATA, errorInfo,
         "Invalid timestamp data");
}

}  // namespace

//   ContentInfo ::= SEQUENCE { contentType, content [0] EXPLICIT SignedData }
//   SignedData ::= SEQUENCE { version, digestAlgorithms, encapContentInfo, ... }
//   EncapsulatedContentInfo ::= SEQUENCE { eContentType, eContent [0] EXPLICIT OCTET STRING }
//   TSTInfo ::= SEQUENCE { version INTEGER, policy TSAPolicyId, messageImprint, ... }
int32_t checkTimestampToken(const uint8_t* data, int32_t length, int32_t tokenStart,
                            const uint8_t* messageImprint, int32_t messageImprintLength,
                            ErrorInfo* errorInfo) noexcept {
  // With tokenStart below length, the stream opened next covers at least one byte.
  if (data == nullptr || length < 1 || tokenStart < 0 || tokenStart >= length ||
      messageImprint == nullptr || messageImprintLength < 1 ||
      messageImprintLength > TSP_MAX_MESSAGEIMPRINT || errorInfo == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  Stream stream;
  sMemConnect(&stream, data + tokenStart, length - tokenStart);
  int32_t contentLength = 0;
  // Every read depends on the one before, so the first error is the one reported. The nine reads
  // up to the next [0] tag follow the structures above: ContentInfo and its type, [0], SignedData,
  // its version and digest algorithms, then the encapsulated content, its type and [0].
  int32_t status = readSequenceExt(&stream, &contentLength, LENGTH_NONZERO);
  if (statusOK(status)) status = readUniversal(&stream);
  if (statusOK(status)) status = readConstructedExt(&stream, &contentLength, 0, LENGTH_NONZERO);
  if (statusOK(status)) status = readSequenceExt(&stream, &contentLength, LENGTH_NONZERO);
  if (statusOK(status)) status = readUniversal(&stream);
  if (statusOK(status)) status = readUniversal(&stream);
  if (statusOK(status)) status = readSequenceExt(&stream, &contentLength, LENGTH_NONZERO);
  if (statusOK(status)) status = readUniversal(&stream);
  if (statusOK(status)) status = readConstructedExt(&stream, &contentLength, 0, LENGTH_NONZERO);
  if (statusOK(status)) {
    // Only the header of the OCTET STRING is read, which leaves the stream at the TSTInfo inside
    // it.
    status = readOctetStringHole(&stream, &contentLength, MIN_TSTINFO_WRAPPER, TAG_DEFAULT);
  }
  if (statusOK(status)) status = readSequenceExt(&stream, &contentLength, LENGTH_NONZERO);
  // Steps over the version and the policy, so that the next byte is the first of the
  // messageImprint.
  if (statusOK(status)) status = readUniversal(&stream);
  if (statusOK(status)) status = readUniversal(&stream);
  if (statusError(status)) {
    (void)sMemDisconnect(&stream);
    return badToken(status, errorInfo);
  }
  void* imprint = nullptr;
  // The whole encoding is compared, tag and algorithm identifier included, so the same hash bytes
  // under another algorithm don't match. An imprint of another length already differs in its
  // header.
  status = sMemGetDataBlock(&stream, &imprint, messageImprintLength);
  (void)sMemDisconnect(&stream);
  if (statusError(status)) return badToken(QUIL_ERROR_UNDERFLOW, errorInfo);
  if (std::memcmp(imprint, messageImprint, static_cast<size_t>(messageImprintLength)) != 0) {
    retExt(QUIL_ERROR_INVALID, errorInfo,
           "Returned timestamp message imprint doesn't match original message imprint");
  }
  return QUIL_OK;
}

//   TimeStampReq ::= SEQUENCE { version INTEGER { v1(1) }, messageImprint MessageImprint,
//     reqPolicy OPTIONAL, nonce OPTIONAL, certReq BOOLEAN DEFAULT FALSE, ... }
//   TimeStampResp ::= SEQUENCE { status PKIStatusInfo, timeStampToken ContentInfo OPTIONAL }
int32_t clientTransactTSP(SessionInfo* sessionInfo) noexcept {
  // The sanity check has to come before tspInfo is used, and the buffer must hold the largest
  // request because the request is written there.
  if (!sanityCheckSessionTSP(sessionInfo) || sessionInfo->receiveBuffer == nullptr ||
      sessionInfo->receiveBufSize < MAX_TSP_REQUEST) {
    return QUIL_ERROR_INTERNAL;
  }
  const TspInfo* info = tspInfo(sessionInfo);
  if (info->imprintSize == 0) {
    return setSessionErrorLocus(sessionInfo, QUIL_ATTR_SESS_TSP_MSGIMPRINT,
                                QUIL_ERRTYPE_ATTR_ABSENT, QUIL_ERROR_NOTINITED);
  }
  int32_t controlFlow = 0;
  const int32_t imprintLength = sizeofMessageDigest(info->imprintAlgo, info->imprintSize);
  // The upper bound protects the fixed messageImprint array that the encoding is copied into
  // below.
  if (imprintLength < 1 || imprintLength > TSP_MAX_MESSAGEIMPRINT) return QUIL_ERROR_INTERNAL;
  sessionInfo->receiveBufPos = 0;
  Stream stream;
  sMemOpen(&stream, sessionInfo->receiveBuffer, MAX_TSP_REQUEST);
  // The content is the version (3 bytes), the imprint and the BOOLEAN (3 bytes): an imprint of 51
  // bytes gives 3 + 51 + 3 = 57.
  int32_t status = writeSequence(&stream, sizeofShortObject(1) + imprintLength + 3);
  if (statusOK(status)) status = writeShortInteger(&stream, 1, TAG_DEFAULT);
  const int32_t imprintStart = stell(&stream);
  if (statusOK(status)) {
    status = writeMessageDigest(&stream, info->imprintAlgo, info->imprint, info->imprintSize);
  }
  if (statusOK(status)) status = writeBoolean(&stream, TRUE_WORD, TAG_DEFAULT);
  const int32_t requestLength = stell(&stream);
  (void)sMemDisconnect(&stream);
  // The bytes written from the imprint on must be exactly the imprint and the BOOLEAN. Otherwise
  // the sequence length would be wrong and the copy below would not hold one whole imprint.
  if (statusError(status) || requestLength - imprintStart != imprintLength + 3) {
    return statusError(status) ? status : QUIL_ERROR_INTERNAL;
  }
  // The answer will overwrite the request, so the imprint is copied out before anything is
  // received.
  uint8_t messageImprint[TSP_MAX_MESSAGEIMPRINT];
  std::memcpy(messageImprint, sessionInfo->receiveBuffer + imprintStart,
              static_cast<size_t>(imprintLength));
  sessionInfo->receiveBufEnd = requestLength;
  // 27 is the length of the content type string and has to change with it.
  status = writePkiDatagram(sessionInfo, "application/timestamp-query", 27);
  if (statusError(status)) return status;
  controlFlow = cfiCheckSequence(controlFlow, CFI_REQUEST_SENT, -1, -1);
  sessionInfo->receiveBufPos = 0;
  sessionInfo->receiveBufEnd = 0;
  status = readPkiDatagram(sessionInfo, MIN_TSP_ANSWER);
  if (statusError(status)) return status;
  const int32_t answerLength = sessionInfo->receiveBufEnd;
  sMemConnect(&stream, sessionInfo->receiveBuffer, answerLength);
  int32_t length = 0;
  status = readSequenceExt(&stream, &length, LENGTH_NONZERO);
  if (statusOK(status)) status = readPkiStatusInfo(&stream, false, &sessionInfo->errorInfo);
  // The stream began at the start of the buffer, so this position is also the token's offset in
  // it.
  const int32_t tokenStart = stell(&stream);
  (void)sMemDisconnect(&stream);
  if (statusError(status)) return status;
  controlFlow = cfiCheckSequence(controlFlow, CFI_STATUS_GRANTED, -1, -1);
  // A granted status without a token ends up here: in an answer of 7 bytes that holds only a
  // status, tokenStart is 7 as well.
  if (tokenStart >= answerLength) {
    retExt(QUIL_ERROR_BADDATA, &sessionInfo->errorInfo, "Invalid timestamp data");
  }
  status = checkTimestampToken(sessionInfo->receiveBuffer, answerLength, tokenStart,
                               messageImprint, imprintLength, &sessionInfo->errorInfo);
  if (statusError(status)) return status;
  controlFlow = cfiCheckSequence(controlFlow, CFI_IMPRINT_MATCHED, -1, -1);
  if (controlFlow !=
      cfiCheckSequence(0, CFI_REQUEST_SENT, CFI_STATUS_GRANTED, CFI_IMPRINT_MATCHED)) {
    return QUIL_ERROR_INTERNAL;
  }
  sessionInfo->receiveBufPos = tokenStart;
  return QUIL_OK;
}

}  // namespace qv
