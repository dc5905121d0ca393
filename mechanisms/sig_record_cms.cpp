// The CMS signature record (RFC 5652 5.3). Written as the tail of a SignerInfo (the signature
// algorithm and value); read as the whole SignerInfo:
//   SignerInfo ::= SEQUENCE { version INTEGER (1), sid IssuerAndSerialNumber,
//     digestAlgorithm AlgorithmIdentifier, signedAttrs [0] IMPLICIT SET OF Attribute OPTIONAL,
//     signatureAlgorithm AlgorithmIdentifier, signature OCTET STRING,
//     unsignedAttrs [1] IMPLICIT SET OF Attribute OPTIONAL }
#include "encodings/algoid.h"
#include "encodings/asn1.h"
#include "mechanisms/sig_record.h"

namespace qv {
namespace {

constexpr int32_t kSignerInfoVersion = 1;

// An optional [n] attribute set of 1..16383 bytes: its tag offset and whole length.
[[nodiscard]] int32_t readAttributes(Stream* stream, int32_t number, int32_t start,
                                     int32_t* attributeStart, int32_t* attributeLength) noexcept {
  int32_t length = 0;
  const int32_t offset = stell(stream) - start;
  int32_t status = getStreamObjectLength(stream, &length);
  if (statusError(status) || length < 1 || length > MAX_INTLENGTH_SHORT) {
    return sSetError(stream, QUIL_ERROR_BADDATA);
  }
  if (sPeek(stream) != makeCtag(number)) return sSetError(stream, QUIL_ERROR_BADDATA);
  status = sSkip(stream, length, MAX_INTLENGTH_SHORT);
  if (statusError(status)) return status;
  *attributeStart = offset;
  *attributeLength = length;
  return QUIL_OK;
}

// The key's algorithm (rsaEncryption) or a signature algorithm naming the digest algorithm's
// hash (dsa-with-sha256, RFC 5754 3.1).
[[nodiscard]] int32_t readSignatureAlgorithm(Stream* stream, int32_t hashAlgo,
                                             int32_t* keyAlgo) noexcept {
  const int32_t position = stell(stream);
  int32_t status = readAlgoID(stream, keyAlgo, ALGOID_KIND_PKC);
  if (status != QUIL_ERROR_NOTAVAIL) return status;
  status = sseek(stream, position);
  int32_t signedHash = 0;
  if (statusOK(status)) {
    status = readAlgoIDex(stream, keyAlgo, &signedHash, nullptr, ALGOID_KIND_SIGNATURE);
  }
  if (statusOK(status) && signedHash != hashAlgo) return sSetError(stream, QUIL_ERROR_BADDATA);
  return status;
}

}  // namespace

int32_t writeCmsSignature(Stream* stream, int32_t key, int32_t hashAlgo, int32_t hashSize,
                          int32_t sigAlgo, const uint8_t* signature,
                          int32_t signatureLength) noexcept {
  if (!validSigKey(key) || !validSigValue(signature, signatureLength, SIG_MIN_VALUE)) {
    return QUIL_ERROR_INTERNAL;
  }
  // RSA keeps rsaEncryption, which every reader takes; a DSA signature is labelled with its
  // hash (dsa-with-sha1, dsa-with-sha256), falling back to the bare key identifier only for a
  // hash that has no combined identifier. Only the SHA-2 family picks its identifier by size.
  const int32_t idSize =
      (hashAlgo == QUIL_ALGO_SHA2 || hashAlgo == QUIL_ALGO_SHAng) ? hashSize : 0;
  const bool combined = sigAlgo == QUIL_ALGO_DSA && hashAlgo >= 200 && hashAlgo <= 299 &&
                        sizeofContextAlgoID(key, hashAlgo, idSize) > 0;
  const int32_t status = combined ? writeContextAlgoIDex(stream, key, hashAlgo, idSize)
                                  : writeContextAlgoID(stream, key);
  if (statusError(status)) return status;
  return writeOctetString(stream, signature, signatureLength, TAG_DEFAULT);
}

int32_t readCmsSignature(Stream* stream, QueryInfo* queryInfo) noexcept {
  int32_t start = 0, totalLength = 0, length = 0, version = 0;
  int32_t status = beginSigRead(stream, queryInfo, &start);
  if (statusError(status)) return status;
  if (statusError(getStreamObjectLength(stream, &totalLength))) {
    return sSetError(stream, QUIL_ERROR_BADDATA);
  }
  status = readSequenceExt(stream, &length, LENGTH_NONZERO);
  if (statusOK(status)) status = readShortIntegerTag(stream, &version, TAG_DEFAULT);
  if (statusOK(status) && version != kSignerInfoVersion) {
    status = sSetError(stream, QUIL_ERROR_BADDATA);
  }
  if (statusError(status)) return status;

  // sid: only its extent is recorded; the certificate code matches it.
  int32_t sidLength = 0;
  status = getStreamObjectLength(stream, &sidLength);
  if (statusError(status) || sidLength < 1 || sidLength > MAX_INTLENGTH_SHORT) {
    return sSetError(stream, QUIL_ERROR_BADDATA);
  }
  queryInfo->iAndSStart = stell(stream) - start;
  queryInfo->iAndSLength = sidLength;
  status = sSkip(stream, sidLength, MAX_INTLENGTH_SHORT);
  if (statusOK(status)) {
    status = readAlgoIDex(stream, &queryInfo->hashAlgo, nullptr, &queryInfo->hashAlgoParam,
                          ALGOID_KIND_HASH);
  }
  if (statusOK(status) && sPeek(stream) == makeCtag(0)) {
    status = readAttributes(stream, 0, start, &queryInfo->attributeStart,
                            &queryInfo->attributeLength);
  }
  if (statusOK(status)) {
    status = readSignatureAlgorithm(stream, queryInfo->hashAlgo, &queryInfo->keyAlgo);
  }
  if (statusOK(status)) {
    status = readOctetStringHole(stream, &length, SIG_MIN_READ_VALUE, TAG_DEFAULT);
  }
  if (statusOK(status)) status = skipSigValue(stream, queryInfo, start, length);
  if (statusOK(status) && stell(stream) - start < totalLength) {
    status = readAttributes(stream, 1, start, &queryInfo->unauthAttributeStart,
                            &queryInfo->unauthAttributeLength);
  }
  if (statusError(status)) return status;
  // The SignerInfo ends exactly after its last field.
  if (stell(stream) - start != totalLength) return sSetError(stream, QUIL_ERROR_BADDATA);
  queryInfo->formatType = QUIL_FORMAT_CMS;
  queryInfo->objectType = QUIL_OBJECT_SIGNATURE;
  queryInfo->version = version;
  queryInfo->objectSize = totalLength;
  return QUIL_OK;
}

}  // namespace qv
