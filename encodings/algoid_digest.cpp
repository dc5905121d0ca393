// PKCS #1 DigestInfo (RFC 8017 9.2):
//   DigestInfo ::= SEQUENCE { digestAlgorithm AlgorithmIdentifier, digest OCTET STRING }
#include "encodings/algoid_internal.h"

namespace qv {
namespace {

// Sizes, writes and reads the DigestInfo wrapped around a hash. sizeofMessageDigest and
// writeMessageDigest both take their OID from digestOid and add up the same lengths, so the size
// matches the bytes written. readMessageDigest goes the other way, through readAlgoIDex, and also
// checks the digest against any size its identifier states.
constexpr int32_t kMinHashSize = 16;
constexpr int32_t kMaxHashSize = 64;
constexpr int32_t kMaxHashBuffer = 8192;

// The SHA-2 family names its size; the others use their first row.
[[nodiscard]] const uint8_t* digestOid(int32_t hashAlgorithm, int32_t hashLength) noexcept {
  // Only numbers from 200 to 299 count as hashes here, and digests must be 16 to 64 bytes long.
  if (hashAlgorithm < 200 || hashAlgorithm > 299 || hashLength < kMinHashSize ||
      hashLength > kMaxHashSize) {
    return nullptr;
  }
  return algorithmToOID(hashAlgorithm, 0, isSha2Family(hashAlgorithm) ? hashLength : 0);
}

}  // namespace

int32_t sizeofMessageDigest(int32_t hashAlgorithm, int32_t hashLength) noexcept {
  const uint8_t* oid = digestOid(hashAlgorithm, hashLength);
  if (oid == nullptr) return QUIL_ERROR_INTERNAL;
  // For SHA-256 the OID takes 11 bytes and the identifier 2 + 11 + 2 = 15. The digest takes 34, so
  // the content is 49 and the total 51.
  return sizeofObject(algoIDSize(oid, 0) + sizeofObject(hashLength));
}

int32_t writeMessageDigest(Stream* stream, int32_t hashAlgorithm, const void* hash,
                           int32_t hashLength) noexcept {
  const uint8_t* oid = digestOid(hashAlgorithm, hashLength);
  if (oid == nullptr || hash == nullptr) return sSetError(stream, QUIL_ERROR_INTERNAL);
  int32_t status = writeSequence(stream, algoIDSize(oid, 0) + sizeofObject(hashLength));
  // This length covers only the OID and the NULL; the outer one above also counted this header.
  if (statusOK(status)) status = writeSequence(stream, oidSize(oid) + 2);
  if (statusOK(status)) status = swrite(stream, oid, oidSize(oid));
  if (statusOK(status)) status = writeNull(stream, TAG_DEFAULT);
  if (statusOK(status)) {
    status = writeOctetString(stream, static_cast<const uint8_t*>(hash), hashLength, TAG_DEFAULT);
  }
  return status;
}

int32_t readMessageDigest(Stream* stream, int32_t* hashAlgorithm, void* hash,
                          int32_t hashMaxLength, int32_t* hashLength) noexcept {
  // Cleared before the arguments are checked, and the algorithm is set only at the end, so a
  // failed call reports algorithm 0.
  if (hashAlgorithm != nullptr) *hashAlgorithm = 0;
  if (hashLength != nullptr) *hashLength = 0;
  if (hashAlgorithm == nullptr || hash == nullptr || hashLength == nullptr ||
      hashMaxLength < kMinHashSize || hashMaxLength > kMaxHashBuffer) {
    return sSetError(stream, QUIL_ERROR_INTERNAL);
  }
  int32_t length = 0, algorithm = 0, parameter = 0;
  int32_t status = readSequenceExt(stream, &length, LENGTH_NONZERO);
  if (statusOK(status)) {
    // The row's parameter is kept for the size test below; 0 means the identifier states no size.
    status = readAlgoIDex(stream, &algorithm, nullptr, &parameter, ALGOID_KIND_HASH);
  }
  if (statusOK(status)) {
    status = readOctetStringTag(stream, static_cast<uint8_t*>(hash), hashLength, kMinHashSize,
                                hashMaxLength, TAG_DEFAULT);
  }
  if (statusError(status)) return status;
  // An identifier that states a size demands exactly that many bytes.
  if (parameter != 0 && *hashLength != parameter) {
    *hashLength = 0;
    return sSetError(stream, QUIL_ERROR_BADDATA);
  }
  *hashAlgorithm = algorithm;
  return QUIL_OK;
}

}  // namespace qv
