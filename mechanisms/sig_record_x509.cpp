// The raw and X.509 signature records: a bare BIT STRING, and the signature AlgorithmIdentifier
// with the BIT STRING that end a signed object (RFC 5280 4.1.1.2, 4.1.1.3).
#include "encodings/algoid.h"
#include "encodings/asn1.h"
#include "mechanisms/sig_record.h"

namespace qv {
namespace {

// Writes and reads the two plainest forms of a signature record on a stream. The raw form is only
// a BIT STRING; the X.509 form puts an AlgorithmIdentifier in front, and both then share the same
// BIT STRING helpers. Writers check their arguments before the first byte goes out, so a rejected
// call leaves the stream untouched. Readers call beginSigRead first and hand the start position on
// to skipSigValue along with the value's length.
[[nodiscard]] int32_t writeBitStringValue(Stream* stream, const uint8_t* signature,
                                          int32_t signatureLength) noexcept {
  int32_t status = writeBitStringHole(stream, signatureLength, TAG_DEFAULT);
  if (statusOK(status)) status = swrite(stream, signature, signatureLength);
  return status;
}

[[nodiscard]] int32_t readBitStringValue(Stream* stream, QueryInfo* queryInfo,
                                         int32_t start) noexcept {
  int32_t length = 0;
  const int32_t status = readBitStringHole(stream, &length, SIG_MIN_READ_VALUE, TAG_DEFAULT);
  if (statusError(status)) return status;
  return skipSigValue(stream, queryInfo, start, length);
}

}  // namespace

int32_t writeRawSignature(Stream* stream, int32_t /*key*/, int32_t /*hashAlgo*/,
                          int32_t /*hashSize*/, int32_t /*sigAlgo*/, const uint8_t* signature,
                          int32_t signatureLength) noexcept {
  // The key and hash arguments are ignored, since a bare BIT STRING has nowhere to name an
  // algorithm.
  if (!validSigValue(signature, signatureLength, SIG_MIN_VALUE)) return QUIL_ERROR_INTERNAL;
  return writeBitStringValue(stream, signature, signatureLength);
}

int32_t writeX509Signature(Stream* stream, int32_t key, int32_t hashAlgo, int32_t hashSize,
                           int32_t /*sigAlgo*/, const uint8_t* signature,
                           int32_t signatureLength) noexcept {
  if (!validKeyedSigWrite(key, hashAlgo, signature, signatureLength)) return QUIL_ERROR_INTERNAL;
  //   signatureAlgorithm AlgorithmIdentifier, signatureValue BIT STRING
  // Only the SHA-2 family is named by its size; SHA-1 has one identifier.
  const bool sized = hashAlgo == QUIL_ALGO_SHA2 || hashAlgo == QUIL_ALGO_SHAng;
  // The identifier must precede the BIT STRING, as readX509Signature parses them in that order.
  // For SHA-1 a size of 0 is passed, whatever hashSize holds.
  const int32_t status = writeContextAlgoIDex(stream, key, hashAlgo, sized ? hashSize : 0);
  if (statusError(status)) return status;
  return writeBitStringValue(stream, signature, signatureLength);
}

int32_t readRawSignature(Stream* stream, QueryInfo* queryInfo) noexcept {
  int32_t start = 0;
  const int32_t status = beginSigRead(stream, queryInfo, &start);
  if (statusError(status)) return status;
  return readBitStringValue(stream, queryInfo, start);
}

int32_t readX509Signature(Stream* stream, QueryInfo* queryInfo) noexcept {
  int32_t start = 0;
  int32_t status = beginSigRead(stream, queryInfo, &start);
  if (statusOK(status)) {
    // Only this form fills in the key and hash algorithms from the record; the raw reader passes
    // queryInfo on without them.
    status = readAlgoIDex(stream, &queryInfo->keyAlgo, &queryInfo->hashAlgo,
                          &queryInfo->hashAlgoParam, ALGOID_KIND_SIGNATURE);
  }
  if (statusError(status)) return status;
  return readBitStringValue(stream, queryInfo, start);
}

}  // namespace qv
