// The time-stamping authority's reading of a TimeStampReq. What it copies into the token (the
// imprint and the nonce) is checked to be whole, well-formed DER first, so that a signed TSTInfo
// is always well-formed.
#include <cstring>

#include "encodings/algoid.h"
#include "encodings/asn1.h"
#include "sessions/tsp.h"

namespace qv {
namespace {

// The request is read in one pass: header and version, then the imprint, then the optional fields
// in their fixed order. The imprint and the nonce are copied as encoded bytes and each copy is
// parsed again on a stream of its own, which shows that it is one complete object. The TspRequest
// is filled in as parsing goes on, so its content counts only when readTspRequest returns QUIL_OK.
constexpr int32_t MIN_MESSAGEIMPRINT = 28;
constexpr int32_t MIN_IMPRINT_HASH = 16;

// The text goes through "%s" so that it is never read as a format string.
[[nodiscard]] int32_t refuse(ErrorInfo* errorInfo, const char* text) noexcept {
  retExt(QUIL_ERROR_BADDATA, errorInfo, "%s", text);
}

//   MessageImprint ::= SEQUENCE { hashAlgorithm AlgorithmIdentifier, hashedMessage OCTET STRING }
[[nodiscard]] bool imprintWellFormed(TspRequest* request) noexcept {
  Stream stream;
  sMemConnect(&stream, request->messageImprint, request->messageImprintLength);
  uint8_t hash[TSP_MAX_MESSAGEIMPRINT];
  int32_t hashLength = 0;
  // Parsing also stores the hash algorithm in the request, which later decides how the token is
  // signed. The hash itself is needed only for its length.
  const int32_t status = readMessageDigest(&stream, &request->imprintAlgo, hash,
                                           TSP_MAX_MESSAGEIMPRINT, &hashLength);
  const bool whole = statusOK(status) && sMemDataLeft(&stream) == 0;
  (void)sMemDisconnect(&stream);
  return whole && hashLength >= MIN_IMPRINT_HASH;
}

// The next object, copied whole when it is one INTEGER of at most TSP_MAX_NONCE bytes.
[[nodiscard]] int32_t readNonce(Stream* stream, TspRequest* request) noexcept {
  int32_t length = 0;
  // The length covers the tag and length bytes too, and the object is still unread, so the sread
  // below copies it whole.
  int32_t status = getStreamObjectLength(stream, &length);
  if (statusError(status)) return status;
  // The shortest INTEGER takes 3 bytes, such as 02 01 05; the upper bound is the size of the nonce
  // array.
  if (length < 3 || length > TSP_MAX_NONCE) return QUIL_ERROR_BADDATA;
  status = sread(stream, request->nonce, length);
  if (statusError(status)) return status;
  Stream nonce;
  sMemConnect(&nonce, request->nonce, length);
  int32_t valueLength = 0;
  status = readIntegerTag(&nonce, nullptr, 0, &valueLength, TAG_DEFAULT);
  // Bytes left over would mean that the copy holds more than the INTEGER.
  if (statusOK(status) && sMemDataLeft(&nonce) != 0) status = QUIL_ERROR_BADDATA;
  (void)sMemDisconnect(&nonce);
  if (statusError(status)) return QUIL_ERROR_BADDATA;
  // Set last, so a nonce that fails its checks still counts as absent.
  request->nonceLength = length;
  return QUIL_OK;
}

//   reqPolicy TSAPolicyId OPTIONAL, nonce INTEGER OPTIONAL, certReq BOOLEAN DEFAULT FALSE,
//   extensions [0] IMPLICIT Extensions OPTIONAL
[[nodiscard]] int32_t readOptionalFields(Stream* stream, int32_t end,
                                         TspRequest* request) noexcept {
  int32_t status = QUIL_OK;
  // The position is tested before the tag, so a request that ends early isn't read past its end. A
  // missing field leaves the tag for the next test.
  if (stell(stream) < end && peekTag(stream) == BER_OBJECT_IDENTIFIER) {
    // The requested policy is stepped over and not kept; tokens carry the authority's own.
    status = readUniversal(stream);
  }
  if (statusOK(status) && stell(stream) < end && peekTag(stream) == BER_INTEGER) {
    status = readNonce(stream, request);
  }
  if (statusOK(status) && stell(stream) < end && peekTag(stream) == BER_BOOLEAN) {
    int32_t value = FALSE_WORD;
    status = readBooleanTag(stream, &value, TAG_DEFAULT);
    request->certReq = statusOK(status) && value == TRUE_WORD;
  }
  if (statusOK(status) && stell(stream) < end && peekTag(stream) == makeCtag(0)) {
    status = readUniversal(stream);
  }
  return status;
}

}  // namespace

//   TimeStampReq ::= SEQUENCE { version INTEGER { v1(1) }, messageImprint MessageImprint, ... }
int32_t readTspRequest(const uint8_t* data, int32_t length, TspRequest* request,
                       ErrorInfo* errorInfo) noexcept {
  if (data == nullptr || length < 1 || request == nullptr || errorInfo == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  // Zeroing supplies the defaults for absent fields: no nonce and no certificates.
  std::memset(request, 0, sizeof(*request));
  Stream stream;
  sMemConnect(&stream, data, length);
  int32_t contentLength = 0, version = 0;
  int32_t status = readSequenceExt(&stream, &contentLength, LENGTH_NONZERO);
  // An offset from the start of data: a 2-byte header with 57 bytes of content gives 59. It is
  // used only once the status has been found good.
  const int32_t end = stell(&stream) + contentLength;
  if (statusOK(status)) status = readShortIntegerTag(&stream, &version, TAG_DEFAULT);
  if (statusError(status) || version != 1 || end > length) {
    (void)sMemDisconnect(&stream);
    return refuse(errorInfo, "Invalid TSP request header");
  }
  int32_t imprintLength = 0;
  status = getStreamObjectLength(&stream, &imprintLength);
  // These bounds must hold before the copy: the imprint has to fit its array and end inside the
  // request's sequence.
  if (statusOK(status) &&
      (imprintLength < MIN_MESSAGEIMPRINT || imprintLength > TSP_MAX_MESSAGEIMPRINT ||
       stell(&stream) + imprintLength > end)) {
    status = QUIL_ERROR_BADDATA;
  }
  if (statusOK(status)) status = sread(&stream, request->messageImprint, imprintLength);
  if (statusError(status)) {
    (void)sMemDisconnect(&stream);
    return refuse(errorInfo, "Invalid TSP message imprint data");
  }
  // imprintWellFormed reads this length, so it is set before the call.
  request->messageImprintLength = imprintLength;
  if (!imprintWellFormed(request)) {
    (void)sMemDisconnect(&stream);
    return refuse(errorInfo, "Invalid TSP message imprint content");
  }
  status = readOptionalFields(&stream, end, request);
  (void)sMemDisconnect(&stream);
  if (statusError(status)) {
    return refuse(errorInfo, "Invalid TSP request additional information fields");
  }
  return QUIL_OK;
}

}  // namespace qv
