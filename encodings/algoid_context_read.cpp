// Reading the AlgorithmIdentifier of an encryption, hash or MAC context, and creating the
// matching context through the system device.
#include <cstring>

#include "encodings/algoid_internal.h"

namespace qv {
namespace {

// Turns an encoded AlgorithmIdentifier into a filled QueryInfo and, if the caller wants one, a
// configured context. readContextAlgoID has readAlgoIDheader match the OID, readParams picks a
// parameter reader from the matched row, and initContext loads the mode, IV or hash size into a
// newly created context. QueryInfo carries the values between these steps and must be zeroed
// first, because later limits count on an absent KDF part having length 0. The stream is read
// strictly in order, and the bytes used must agree with the length in the header.
constexpr int32_t kMinIvSize = 8;
constexpr int32_t kMaxIvSize = 32;
constexpr int32_t kMinPartSize = 8;
constexpr int32_t kMaxKdfPart = 104;
// These limits are running totals over the parts in stream order. Each step up is 8, so whatever
// the earlier parts used, the next one still has room for its 8-byte minimum.
constexpr int32_t kMaxKdfEncParts = 112;
constexpr int32_t kMaxAllParts = 120;
constexpr int32_t kMinAuthEncSize = 17;
constexpr int32_t kMaxAuthEncSize = QUERYINFO_AUTHENC_SIZE;

// In bytes. The fallback of 8 is right for 3DES and CAST-128, the only other ciphers that
// readCipherParams lets through to this call.
[[nodiscard]] constexpr int32_t cipherBlockSize(int32_t algorithm) noexcept {
  return algorithm == QUIL_ALGO_AES ? 16 : 8;
}

// The parameters of a cipher:
//   AES, 3DES CBC:           iv OCTET STRING
//   AES CFB, CAST-128 CBC:   SEQUENCE { iv OCTET STRING, INTEGER }  (the INTEGER is not used)
//   ECB:                     NULL or absent
// An IV shorter than the cipher's block would set it only in part and decrypt wrongly.
[[nodiscard]] int32_t readCipherParams(Stream* stream, const AlgoIdHeader& header,
                                       QueryInfo* queryInfo) noexcept {
  const int32_t algorithm = header.row->algorithm;
  const int32_t mode = header.row->subAlgorithm;
  // The table may match a cipher whose parameter layout isn't handled here. That is an internal
  // error, not a fault in the data.
  if (algorithm != QUIL_ALGO_AES && algorithm != QUIL_ALGO_3DES && algorithm != QUIL_ALGO_CAST) {
    return sSetError(stream, QUIL_ERROR_INTERNAL);
  }
  // With ECB ivLength stays 0, and initContext stops before it would load an IV.
  if (mode == QUIL_MODE_ECB) return readAlgoIDnullParams(stream, header.extraLength);
  // A tag and a length already take two bytes, so nothing shorter can hold an IV.
  if (header.extraLength < 2) return sSetError(stream, QUIL_ERROR_BADDATA);
  const int32_t paramsStart = stell(stream);
  const bool sequenceForm = mode == QUIL_MODE_CFB || algorithm == QUIL_ALGO_CAST;
  int32_t status = QUIL_OK;
  if (sequenceForm) {
    int32_t length = 0;
    status = readSequenceExt(stream, &length, LENGTH_NONZERO);
    if (statusError(status)) return status;
  }
  // This read takes 1 to 32 bytes and the test below narrows it by cipher: a 12-byte IV passes for
  // 3DES, which needs 8, but fails for AES, which needs 16.
  status = readOctetStringTag(stream, queryInfo->iv, &queryInfo->ivLength, 1, kMaxIvSize,
                              TAG_DEFAULT);
  if (statusError(status)) return status;
  if (queryInfo->ivLength < cipherBlockSize(algorithm) || queryInfo->ivLength < kMinIvSize) {
    return sSetError(stream, QUIL_ERROR_UNDERFLOW);
  }
  if (sequenceForm) {
    int32_t ignored = 0;
    status = readShortIntegerTag(stream, &ignored, TAG_DEFAULT);
    if (statusError(status)) return status;
  }
  // Catches trailing bytes and inner lengths that disagree with the outer one. For AES CBC with a
  // 16-byte IV, 2 + 16 = 18 bytes must have been consumed.
  if (stell(stream) - paramsStart != header.extraLength) {
    return sSetError(stream, QUIL_ERROR_BADDATA);
  }
  return QUIL_OK;
}

// One part of the generic-secret parameters: its tag, and 8..maxLength bytes with its header.
// Recorded as offset from the identifier's start and length, then skipped.
[[nodiscard]] int32_t readAuthEncPart(Stream* stream, int32_t identifierStart, int32_t tag,
                                      int32_t maxLength, int32_t* start, int32_t* length) noexcept {
  const int32_t peeked = peekTag(stream);
  if (statusError(peeked)) return peeked;
  if (peeked != tag) return sSetError(stream, QUIL_ERROR_BADDATA);
  int32_t partLength = 0;
  // The stream must still stand at the part's tag after this call, since the offset is taken from
  // the position below and the skip covers the whole object.
  int32_t status = getStreamObjectLength(stream, &partLength);
  if (statusError(status)) return sSetError(stream, status);
  if (partLength < kMinPartSize || partLength > maxLength) {
    return sSetError(stream, QUIL_ERROR_BADDATA);
  }
  *start = stell(stream) - identifierStart;
  *length = partLength;
  return sSkip(stream, partLength, maxLength);
}

//   AuthEncParams ::= SEQUENCE { kdf [0] OPTIONAL, encAlgo AlgorithmIdentifier,
//                                macAlgo AlgorithmIdentifier }
[[nodiscard]] int32_t readAuthEncParams(Stream* stream, const AlgoIdHeader& header,
                                        QueryInfo* queryInfo) noexcept {
  // Bounded before use, because the part offsets, the identifier's length and the seek back all
  // depend on this position.
  if (header.start < 0 || header.start > MAX_INTLENGTH_SHORT) {
    return sSetError(stream, QUIL_ERROR_BADDATA);
  }
  const int32_t paramsStart = stell(stream);
  const int32_t identifierEnd = paramsStart + header.extraLength;
  int32_t length = 0;
  int32_t status = readSequenceExt(stream, &length, LENGTH_NONZERO);
  if (statusError(status)) return status;
  const int32_t tag = peekTag(stream);
  if (statusError(tag)) return tag;
  // Without a KDF part kdfParamLength stays 0 and the encryption part may use the full 112 bytes.
  if (tag == makeCtag(0)) {
    status = readAuthEncPart(stream, header.start, makeCtag(0), kMaxKdfPart,
                             &queryInfo->kdfParamStart, &queryInfo->kdfParamLength);
    if (statusError(status)) return status;
  }
  // What the KDF used is taken off the limit. A 104-byte KDF leaves 112 - 104 = 8 bytes for
  // encryption, and then 120 - 104 - 8 = 8 for the MAC.
  status = readAuthEncPart(stream, header.start, BER_SEQUENCE,
                           kMaxKdfEncParts - queryInfo->kdfParamLength,
                           &queryInfo->encParamStart, &queryInfo->encParamLength);
  if (statusError(status)) return status;
  status = readAuthEncPart(stream, header.start, BER_SEQUENCE,
                           kMaxAllParts - queryInfo->kdfParamLength - queryInfo->encParamLength,
                           &queryInfo->macParamStart, &queryInfo->macParamLength);
  if (statusError(status)) return status;
  if (stell(stream) != identifierEnd) return sSetError(stream, QUIL_ERROR_BADDATA);
  const int32_t identifierLength = identifierEnd - header.start;
  // Tested before the copy, so no more than QUERYINFO_AUTHENC_SIZE bytes go into authEncParamData.
  if (identifierLength < kMinAuthEncSize || identifierLength > kMaxAuthEncSize) {
    return sSetError(stream, QUIL_ERROR_OVERFLOW);
  }
  // Goes back to the identifier's tag and copies it whole, so the offsets recorded for the parts
  // index straight into authEncParamData. The copy also leaves the stream at the identifier's end
  // again.
  status = sseek(stream, header.start);
  if (statusOK(status)) status = sread(stream, queryInfo->authEncParamData, identifierLength);
  if (statusError(status)) return status;
  queryInfo->authEncParamLength = identifierLength;
  return QUIL_OK;
}

// keyAlgo is set for hashes too, because readContextAlgoID creates the context from it whatever
// the kind. The cipher range is tested first, then the row's kind, then the generic secret.
[[nodiscard]] int32_t readParams(Stream* stream, const AlgoIdHeader& header,
                                 QueryInfo* queryInfo) noexcept {
  const AlgoIdInfo& row = *header.row;
  queryInfo->keyAlgo = row.algorithm;
  if (row.algorithm >= 1 && row.algorithm <= 99) {
    queryInfo->keyMode = row.subAlgorithm;
    queryInfo->keySize = row.parameter;
    return readCipherParams(stream, header, queryInfo);
  }
  if (row.kind == ALGOID_KIND_HASH) {
    if (row.subAlgorithm != 0) return sSetError(stream, QUIL_ERROR_INTERNAL);
    queryInfo->hashAlgo = row.algorithm;
    queryInfo->hashAlgoParam = row.parameter;
    return readAlgoIDnullParams(stream, header.extraLength);
  }
  if (row.algorithm == QUIL_ALGO_GENERIC_SECRET) {
    queryInfo->keySize = row.parameter;
    return readAuthEncParams(stream, header, queryInfo);
  }
  // The row matched but has no parameter reader here; the error is returned without latching it on
  // the stream.
  return QUIL_ERROR_NOTAVAIL;
}

// Sets up a new context for what was read.
[[nodiscard]] int32_t initContext(int32_t context, const QueryInfo& queryInfo) noexcept {
  const int32_t algorithm = queryInfo.keyAlgo;
  // A row parameter of 0 states no size, so the context's own setting is left alone.
  if (isSha2Family(algorithm) && queryInfo.hashAlgoParam != 0) {
    const int32_t status =
        setContextNumeric(context, QUIL_ATTR_CTX_BLOCKSIZE, queryInfo.hashAlgoParam);
    if (statusError(status)) return status;
  }
  // Algorithms from 100 up get no mode or IV.
  if (algorithm >= 100) return QUIL_OK;
  int32_t status = setContextNumeric(context, QUIL_ATTR_CTX_MODE, queryInfo.keyMode);
  if (statusError(status) || algorithm == QUIL_ALGO_RC4 || queryInfo.keyMode == QUIL_MODE_ECB) {
    return status;
  }
  int32_t ivSize = 0;
  status = getContextNumeric(context, QUIL_ATTR_CTX_IVSIZE, &ivSize);
  if (statusError(status)) return status;
  // The smaller size wins: a 16-byte IV for a context that takes 8 loads only its first 8 bytes.
  const int32_t length = ivSize < queryInfo.ivLength ? ivSize : queryInfo.ivLength;
  return setContextString(context, QUIL_ATTR_CTX_IV, queryInfo.iv, length);
}

}  // namespace

// Both outputs may be null. Without context the identifier is only parsed; without queryInfo a
// local one is used. *context stays -1 unless every step succeeds.
int32_t readContextAlgoID(Stream* stream, int32_t* context, QueryInfo* queryInfo, int32_t tag,
                          int32_t kind) noexcept {
  if (context != nullptr) *context = -1;
  QueryInfo localQuery;
  QueryInfo* query = queryInfo != nullptr ? queryInfo : &localQuery;
  std::memset(query, 0, sizeof(QueryInfo));
  if ((tag != TAG_DEFAULT && (tag < 0 || tag > MAX_CTAG_VALUE)) || kind < ALGOID_KIND_CIPHER ||
      kind > ALGOID_KIND_AUTHENC) {
    return sSetError(stream, QUIL_ERROR_INTERNAL);
  }
  AlgoIdHeader header;
  int32_t status = readAlgoIDheader(stream, &header, kind, tag);
  if (statusOK(status)) status = readParams(stream, header, query);
  if (statusError(status) || context == nullptr) return status;

  int32_t newContext = -1;
  status = createSystemContext(query->keyAlgo, &newContext);
  if (statusError(status)) return status;
  // From here the new context is ours, so a failed setup must release it before returning.
  status = initContext(newContext, *query);
  if (statusError(status)) {
    releaseContext(newContext);
    // A value the context refuses came from the data.
    return isArgError(status) ? sSetError(stream, QUIL_ERROR_BADDATA) : status;
  }
  *context = newContext;
  return QUIL_OK;
}

}  // namespace qv
