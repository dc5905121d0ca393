// Reading the KEK record of CMS and the library's own format (RFC 3211 section 2). Readers fill
// the query record and unwrap nothing.
#include <cstring>

#include "encodings/algoid.h"
#include "encodings/asn1.h"
#include "mechanisms/keyex_oids.h"
#include "mechanisms/keyex_records.h"

namespace qv {

namespace {

// Parses a password-based KEK record into a QueryInfo, leaving the wrapped key in place and noting
// only its offset and length. readQuilvaneKek walks the fields in their encoded order, with
// readDerivation handling the optional PBKDF2 part and refuseKekri turning away the [2]
// alternative. readEncryptedKey closes the record and also serves the key-transport readers. Parse
// errors are mostly set on the stream as well as returned, and the query's contents count only
// when the final status is good.
inline constexpr int32_t KEKRI_VERSION = 4;

// Holds the PBKDF2 parameters until the KEK's algorithm has been read; only then does
// readQuilvaneKek copy them into the query.
struct Derivation {
  uint8_t salt[KEYEX_MAX_SALT];
  int32_t saltLength;
  int32_t iterations;
  int32_t keyLength;  // 0 when absent
  int32_t prf;
  int32_t prfParam;
};

// PBKDF2-params ::= SEQUENCE {       -- RFC 8018 A.2
//   salt OCTET STRING, iterationCount INTEGER (1..MAX),
//   keyLength INTEGER (1..MAX) OPTIONAL, prf AlgorithmIdentifier DEFAULT hmacWithSHA1 }
[[nodiscard]] int32_t readDerivation(Stream* stream, Derivation* derivation) noexcept {
  *derivation = Derivation{{}, 0, 0, 0, QUIL_ALGO_HMAC_SHA1, 0};
  int32_t status = readConstructedExt(stream, nullptr, 0, LENGTH_NONZERO);
  if (statusOK(status)) status = readFixedOID(stream, OID_PBKDF2, sizeof(OID_PBKDF2));
  int32_t length = 0;
  if (statusOK(status)) status = readSequenceExt(stream, &length, LENGTH_NONZERO);
  if (statusError(status)) return status;
  // Marks where the parameters stop, so that absent optional fields can be told from present ones.
  // An 8-byte salt (10 bytes encoded) and a two-byte iteration count (4 bytes) fill a length of 14
  // exactly, leaving keyLength at 0 and prf at HMAC-SHA1.
  const int32_t end = stell(stream) + length;
  status = readOctetStringTag(stream, derivation->salt, &derivation->saltLength, KEYEX_MIN_SALT,
                              KEYEX_MAX_SALT, TAG_DEFAULT);
  if (statusOK(status)) status = readShortIntegerTag(stream, &derivation->iterations, TAG_DEFAULT);
  if (statusError(status)) return status;
  if (derivation->iterations < 1 || derivation->iterations > KEYEX_MAX_ITERATIONS) {
    return sSetError(stream, QUIL_ERROR_BADDATA);
  }
  if (stell(stream) < end && peekTag(stream) == BER_INTEGER) {
    status = readShortIntegerTag(stream, &derivation->keyLength, TAG_DEFAULT);
    if (statusError(status)) return status;
    if (derivation->keyLength < KEYEX_MIN_KEYLENGTH ||
        derivation->keyLength > KEYEX_MAX_KEYLENGTH) {
      return sSetError(stream, QUIL_ERROR_BADDATA);
    }
  }
  // Without the position test, an absent prf would make the keyEncryptionAlgorithm SEQUENCE that
  // follows be read in its place.
  if (stell(stream) < end) {
    status = readAlgoIDex(stream, &derivation->prf, nullptr, &derivation->prfParam,
                          ALGOID_KIND_HASH);
    if (statusError(status)) return status;
  }
  // Trailing fields are refused (DER, RFC 8018 A.2).
  if (stell(stream) != end) return sSetError(stream, QUIL_ERROR_BADDATA);
  return QUIL_OK;
}

// KEKRecipientInfo ([2], RFC 5652 6.2.3) is a key known by name only, which nothing here holds.
[[nodiscard]] int32_t refuseKekri(Stream* stream) noexcept {
  // Reads just far enough to tell the outcomes apart: a record with the right version gives
  // QUIL_ERROR_NOTAVAIL without marking the stream as failed, another version is bad data.
  int32_t version = 0;
  int32_t status = readConstructedExt(stream, nullptr, 2, LENGTH_NONZERO);
  if (statusOK(status)) status = readShortIntegerTag(stream, &version, TAG_DEFAULT);
  if (statusError(status)) return status;
  return version == KEKRI_VERSION ? QUIL_ERROR_NOTAVAIL : sSetError(stream, QUIL_ERROR_BADDATA);
}

}  // namespace

int32_t readQuilvaneKek(Stream* stream, QueryInfo* queryInfo) noexcept {
  std::memset(queryInfo, 0, sizeof(QueryInfo));
  const int32_t start = stell(stream);
  if (start < 0 || start > MAX_BUFFER_SIZE) return sSetError(stream, QUIL_ERROR_INTERNAL);
  // Has to come before the [3] header is read, which would reject this tag as malformed instead of
  // unsupported.
  if (peekTag(stream) == makeCtag(2)) return refuseKekri(stream);
  // version CMSVersion -- always 0
  int32_t version = -1, recordLength = 0;
  int32_t status = readConstructedExt(stream, &recordLength, 3, LENGTH_NONZERO);
  // Counted from the first content byte: with start 0, a 2-byte header and 120 content bytes, end
  // is 122. readEncryptedKey compares against it.
  const int32_t end = stell(stream) + recordLength;
  if (statusOK(status)) status = readShortIntegerTag(stream, &version, TAG_DEFAULT);
  if (statusError(status)) return status;
  if (version != 0) return sSetError(stream, QUIL_ERROR_BADDATA);
  // keyDerivationAlgorithm [0] IMPLICIT AlgorithmIdentifier OPTIONAL
  Derivation derivation{};
  // The field is optional and recognised by its tag alone. When it is missing, the salt, iteration
  // and key setup fields are not filled in from a derivation.
  const bool derived = peekTag(stream) == makeCtag(0);
  if (derived) {
    status = readDerivation(stream, &derivation);
    if (statusError(status)) return status;
  }
  // keyEncryptionAlgorithm: SEQUENCE { id-alg-PWRI-KEK, the KEK's AlgorithmIdentifier }
  status = readSequenceExt(stream, nullptr, LENGTH_NONZERO);
  if (statusOK(status)) status = readFixedOID(stream, OID_PWRI_KEK, sizeof(OID_PWRI_KEK));
  if (statusOK(status)) {
    status = readContextAlgoID(stream, nullptr, queryInfo, TAG_DEFAULT, ALGOID_KIND_CIPHER);
  }
  if (statusError(status)) return status;
  if (derived) {
    if (derivation.saltLength < 1 || derivation.saltLength > KEYEX_MAX_SALT) {
      return sSetError(stream, QUIL_ERROR_INTERNAL);
    }
    std::memcpy(queryInfo->salt, derivation.salt, static_cast<size_t>(derivation.saltLength));
    queryInfo->saltLength = derivation.saltLength;
    queryInfo->keySetupAlgo = derivation.prf;
    queryInfo->keySetupAlgoParam = derivation.prfParam;
    queryInfo->keySetupIterations = derivation.iterations;
    // Comes after readContextAlgoID so that an explicit key length replaces any size set there; 0
    // means absent and leaves the query's value alone.
    if (derivation.keyLength > 0) queryInfo->keySize = derivation.keyLength;
  }
  // encryptedKey EncryptedKey (OCTET STRING)
  return readEncryptedKey(stream, queryInfo, start, end, KEYEX_MIN_WRAPPED);
}

int32_t readEncryptedKey(Stream* stream, QueryInfo* queryInfo, int32_t start, int32_t end,
                         int32_t minLength) noexcept {
  int32_t length = 0;
  // Reads only the tag and length and stops at the content, which is then skipped and not copied.
  int32_t status = readOctetStringHole(stream, &length, minLength, TAG_DEFAULT);
  if (statusError(status)) return status;
  // With start 0 and a 16-byte key whose header occupies bytes 60 and 61, dataStart is 62 and the
  // skip ends at 78, which has to equal end.
  queryInfo->dataStart = stell(stream) - start;
  queryInfo->dataLength = length;
  status = sSkip(stream, length, KEYEX_MAX_SKIP);
  if (statusError(status)) return status;
  // Nothing may follow the encryptedKey inside the record.
  return stell(stream) == end ? QUIL_OK : sSetError(stream, QUIL_ERROR_BADDATA);
}

}  // namespace qv
