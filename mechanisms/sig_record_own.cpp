// The own signature record:
//   SEQUENCE { version INTEGER (3), keyIdentifier [0] IMPLICIT OCTET STRING,
//              digestAlgorithm AlgorithmIdentifier, signatureAlgorithm AlgorithmIdentifier,
//              signature OCTET STRING }
// The digest identifier names the hash with its size, so that SHA-384 and SHA-512 records
// verify (a checker requires the named size to be the hash's).
#include "core/kernel/kernel.h"
#include "encodings/algoid.h"
#include "encodings/asn1.h"
#include "mechanisms/mechanism_internal.h"
#include "mechanisms/sig_record.h"

namespace qv {
namespace {

constexpr int32_t kOwnVersion = 3;
constexpr int32_t kVersionSize = 3;  // 02 01 03
constexpr int32_t kMinKeyID = 8;
constexpr int32_t kMaxKeyID = 64;

}  // namespace

int32_t writeQuilvaneSignature(Stream* stream, int32_t key, int32_t hashAlgo, int32_t hashSize,
                               int32_t /*sigAlgo*/, const uint8_t* signature,
                               int32_t signatureLength) noexcept {
  if (!validKeyedSigWrite(key, hashAlgo, signature, signatureLength)) return QUIL_ERROR_INTERNAL;
  if (hashAlgo == QUIL_ALGO_SHA2 && hashSize != 32 && hashSize != 48 && hashSize != 64) {
    return QUIL_ERROR_NOTAVAIL;
  }
  uint8_t keyID[128];
  int32_t keyIDlength = 0;
  int32_t status = getSigKeyIdentifier(key, keyID, &keyIDlength);
  if (statusError(status)) return status;
  const int32_t hashIDsize = sizeofHashAlgoID(hashAlgo, hashSize);
  const int32_t keyAlgoIDsize = sizeofContextAlgoID(key, 0, 0);
  if (statusError(hashIDsize)) return hashIDsize;
  if (statusError(keyAlgoIDsize)) return keyAlgoIDsize;
  const int64_t contentLength = kVersionSize + sizeofObject(keyIDlength) +
                                hashIDsize + keyAlgoIDsize + sizeofObject(signatureLength);
  status = writeSequence(stream, contentLength);
  if (statusOK(status)) status = writeShortInteger(stream, kOwnVersion, TAG_DEFAULT);
  if (statusOK(status)) status = writeOctetString(stream, keyID, keyIDlength, 0);
  if (statusOK(status)) status = writeHashAlgoID(stream, hashAlgo, hashSize);
  if (statusOK(status)) status = writeContextAlgoID(stream, key);
  if (statusOK(status)) status = writeOctetString(stream, signature, signatureLength, TAG_DEFAULT);
  return status;
}

int32_t readQuilvaneSignature(Stream* stream, QueryInfo* queryInfo) noexcept {
  int32_t start = 0, length = 0, version = 0;
  int32_t status = beginSigRead(stream, queryInfo, &start);
  if (statusOK(status)) status = readSequenceExt(stream, &length, LENGTH_NONZERO);
  const int32_t end = stell(stream) + length;
  if (statusOK(status)) status = readShortIntegerTag(stream, &version, TAG_DEFAULT);
  if (statusOK(status) && version != kOwnVersion) status = sSetError(stream, QUIL_ERROR_BADDATA);
  if (statusOK(status)) {
    status = readOctetStringTag(stream, queryInfo->keyID, &queryInfo->keyIDlength, kMinKeyID,
                                kMaxKeyID, 0);
    // An identifier outside 8..64 bytes is a malformed record, not a short buffer.
    if (status == QUIL_ERROR_UNDERFLOW || status == QUIL_ERROR_OVERFLOW) {
      status = QUIL_ERROR_BADDATA;
    }
  }
  if (statusOK(status)) {
    status = readAlgoIDex(stream, &queryInfo->hashAlgo, nullptr, &queryInfo->hashAlgoParam,
                          ALGOID_KIND_HASH);
  }
  if (statusOK(status)) status = readAlgoID(stream, &queryInfo->keyAlgo, ALGOID_KIND_PKC);
  if (statusOK(status)) {
    status = readOctetStringHole(stream, &length, SIG_MIN_READ_VALUE, TAG_DEFAULT);
  }
  if (statusError(status)) return status;
  queryInfo->formatType = QUIL_FORMAT_QUILVANE;
  queryInfo->objectType = QUIL_OBJECT_SIGNATURE;
  status = skipSigValue(stream, queryInfo, start, length);
  // The record ends with its signature (X.690 8.1.1: nothing inside the SEQUENCE after it).
  if (statusOK(status) && stell(stream) != end) status = sSetError(stream, QUIL_ERROR_BADDATA);
  if (statusOK(status)) queryInfo->objectSize = stell(stream) - start;
  return status;
}

}  // namespace qv
