// The SSH (RFC 4253 6.6, RFC 8332), SSL and TLS 1.2 (RFC 5246 4.7, 7.4.1.4.1) signature records.
// Each writer names exactly the hash and key it was given: "rsa-sha2-256" only for SHA-256,
// "ssh-dss" only for DSA, TLS hash identifiers 4, 5, 6 only for 32-, 48- and 64-byte SHA-2.
#include <cstring>
#include <iterator>

#include "core/services/services.h"
#include "encodings/encodings.h"
#include "mechanisms/sig_record.h"

namespace qv {
namespace {

// Converts signatures to and from the SSH, SSL and TLS 1.2 wire forms. Writers check their
// arguments and settle the algorithm names or identifiers before the first byte goes out, so an
// unsupported combination leaves the stream untouched. Readers start with beginSigRead, turn the
// names or identifiers back into algorithms and finish in skipSigValue, which records where the
// value lies without copying it. SSL records carry no algorithm, so those fields stay zero after
// reading.
constexpr int32_t kMinRecordValue = 61;  // SSL and TLS values
constexpr int32_t kMaxRecordValue = 512;
constexpr int32_t kMaxSshName = 64;
constexpr int32_t kDssBlob = 40;

// TLS 1.2 HashAlgorithm and SignatureAlgorithm.
constexpr MapTable kHashAlgoIDRead[] = {{1, QUIL_ALGO_MD5}, {2, QUIL_ALGO_SHA1},
                                        {4, QUIL_ALGO_SHA2}, {5, QUIL_ALGO_SHA2},
                                        {6, QUIL_ALGO_SHA2}, {MAPTABLE_END, MAPTABLE_END}};
constexpr MapTable kSigAlgoIDRead[] = {{1, QUIL_ALGO_RSA}, {2, QUIL_ALGO_DSA},
                                       {3, QUIL_ALGO_ECDSA}, {MAPTABLE_END, MAPTABLE_END}};
constexpr MapTable kSigAlgoIDWrite[] = {{QUIL_ALGO_RSA, 1}, {QUIL_ALGO_DSA, 2},
                                        {QUIL_ALGO_ECDSA, 3}, {MAPTABLE_END, MAPTABLE_END}};

// The size decides for anything but SHA-1, so the caller must already have limited hashAlgo to
// SHA-1 or SHA-2.
[[nodiscard]] int32_t tlsHashID(int32_t hashAlgo, int32_t hashSize, int32_t* id) noexcept {
  if (hashAlgo == QUIL_ALGO_SHA1) {
    *id = 2;
    return QUIL_OK;
  }
  switch (hashSize) {
    case 32: *id = 4; return QUIL_OK;
    case 48: *id = 5; return QUIL_OK;
    case 64: *id = 6; return QUIL_OK;
    default: return QUIL_ERROR_NOTAVAIL;
  }
}

struct SshName {
  const char* name;
  int32_t keyAlgo, hashAlgo;
};
// Used in both directions: the writer looks up a name by algorithms, the reader algorithms by
// name. A new row therefore also needs its hash size handled in sshNameFor and readSshSignature.
constexpr SshName kSshNames[] = {{"ssh-rsa", QUIL_ALGO_RSA, QUIL_ALGO_SHA1},
                                 {"ssh-dss", QUIL_ALGO_DSA, QUIL_ALGO_SHA1},
                                 {"rsa-sha2-256", QUIL_ALGO_RSA, QUIL_ALGO_SHA2}};

[[nodiscard]] const char* sshNameFor(int32_t sigAlgo, int32_t hashAlgo, int32_t hashSize) noexcept {
  // The only SHA-2 row is for the 32-byte hash. Without this test a SHA-512 signature, with size
  // 64, would go out named "rsa-sha2-256".
  if (hashAlgo == QUIL_ALGO_SHA2 && hashSize != 32) return nullptr;
  for (const SshName& row : kSshNames) {
    if (row.keyAlgo == sigAlgo && row.hashAlgo == hashAlgo) return row.name;
  }
  return nullptr;
}

// A 16-bit length of 61..512 and the value after it.
[[nodiscard]] int32_t readLength16Value(Stream* stream, QueryInfo* queryInfo,
                                        int32_t start) noexcept {
  const int32_t length = readUint16(stream);
  if (statusError(length)) return length;
  // Checked before skipSigValue, so a rejected length leaves dataStart and dataLength at zero.
  if (length < kMinRecordValue || length > kMaxRecordValue) {
    return sSetError(stream, QUIL_ERROR_BADDATA);
  }
  return skipSigValue(stream, queryInfo, start, length);
}

}  // namespace

int32_t writeSshSignature(Stream* stream, int32_t /*key*/, int32_t hashAlgo, int32_t hashSize,
                          int32_t sigAlgo, const uint8_t* signature,
                          int32_t signatureLength) noexcept {
  // ECDSA passes this check but has no row in kSshNames, so it ends in QUIL_ERROR_NOTAVAIL below
  // and not in an internal error.
  if ((hashAlgo != QUIL_ALGO_SHA1 && hashAlgo != QUIL_ALGO_SHA2) ||
      (sigAlgo != QUIL_ALGO_RSA && sigAlgo != QUIL_ALGO_DSA && sigAlgo != QUIL_ALGO_ECDSA) ||
      !validSigValue(signature, signatureLength, SIG_MIN_VALUE)) {
    return QUIL_ERROR_INTERNAL;
  }
  const char* name = sshNameFor(sigAlgo, hashAlgo, hashSize);
  if (name == nullptr) return QUIL_ERROR_NOTAVAIL;
  const int32_t nameLength = static_cast<int32_t>(std::strlen(name));
  // The outer length counts both inner strings with their 4-byte length fields but not itself.
  // "ssh-rsa" with a 256-byte value gives 4 + 7 + 4 + 256 = 271.
  int32_t status = writeUint32(stream, 4 + nameLength + 4 + signatureLength);
  if (statusOK(status)) status = writeString32(stream, name, nameLength);
  if (statusOK(status)) status = writeString32(stream, signature, signatureLength);
  return status;
}

int32_t writeSslSignature(Stream* stream, int32_t /*key*/, int32_t /*hashAlgo*/,
                          int32_t /*hashSize*/, int32_t /*sigAlgo*/, const uint8_t* signature,
                          int32_t signatureLength) noexcept {
  if (!validSigValue(signature, signatureLength, SIG_MIN_PGP_VALUE)) return QUIL_ERROR_INTERNAL;
  // The value's length fits the 16-bit field because validSigValue has capped it at
  // MAX_INTLENGTH_SHORT.
  int32_t status = writeUint16(stream, signatureLength);
  if (statusOK(status)) status = swrite(stream, signature, signatureLength);
  return status;
}

int32_t writeTls12Signature(Stream* stream, int32_t /*key*/, int32_t hashAlgo, int32_t hashSize,
                            int32_t sigAlgo, const uint8_t* signature,
                            int32_t signatureLength) noexcept {
  if ((hashAlgo != QUIL_ALGO_SHA1 && hashAlgo != QUIL_ALGO_SHA2) || hashSize < 0 ||
      hashSize > MAX_INTLENGTH_SHORT ||
      !validSigValue(signature, signatureLength, SIG_MIN_PGP_VALUE)) {
    return QUIL_ERROR_INTERNAL;
  }
  int32_t hashID = 0, sigID = 0;
  int32_t status = tlsHashID(hashAlgo, hashSize, &hashID);
  if (statusOK(status)) {
    // The count leaves out the MAPTABLE_END row. DSA, for example, maps to 2.
    status = mapValue(sigAlgo, &sigID, kSigAlgoIDWrite,
                      static_cast<int32_t>(std::size(kSigAlgoIDWrite)) - 1);
  }
  // The hash identifier goes before the signature identifier, the order in which
  // readTls12Signature takes them. A SHA-256 RSA signature starts with bytes 4, 1.
  if (statusOK(status)) status = sputc(stream, hashID);
  if (statusOK(status)) status = sputc(stream, sigID);
  if (statusOK(status)) status = writeUint16(stream, signatureLength);
  if (statusOK(status)) status = swrite(stream, signature, signatureLength);
  return status;
}

int32_t readSshSignature(Stream* stream, QueryInfo* queryInfo) noexcept {
  int32_t start = 0, nameLength = 0;
  char name[kMaxSshName];
  int32_t status = beginSigRead(stream, queryInfo, &start);
  if (statusError(status)) return status;
  status = readUint32(stream);
  if (statusOK(status)) status = readString32(stream, name, kMaxSshName, &nameLength);
  if (statusError(status)) return status;
  // Lengths are compared first, so a name that merely begins with a known one doesn't match, and
  // the comparison stays within the bytes that were read.
  const auto named = [&](const char* text) {
    return nameLength == static_cast<int32_t>(std::strlen(text)) &&
           std::memcmp(name, text, static_cast<size_t>(nameLength)) == 0;
  };
  bool known = false;
  for (const SshName& row : kSshNames) {
    if (named(row.name)) {
      queryInfo->keyAlgo = row.keyAlgo;
      queryInfo->hashAlgo = row.hashAlgo;
      known = true;
    }
  }
  // ECDSA names are matched by prefix, since the curve follows it: "ecdsa-sha2-nistp256" has
  // exactly 19 characters. The minimum also ensures that the 11 compared bytes were really read.
  if (!known && nameLength >= 19 && std::memcmp(name, "ecdsa-sha2-", 11) == 0) {
    queryInfo->keyAlgo = QUIL_ALGO_ECDSA;
    queryInfo->hashAlgo = QUIL_ALGO_SHA2;
    known = true;
  }
  if (!known) return sSetError(stream, QUIL_ERROR_BADDATA);
  // "rsa-sha2-256" fixes the hash at 32 bytes. For ECDSA the size isn't derived from the curve,
  // and hashAlgoParam stays 0.
  if (queryInfo->keyAlgo == QUIL_ALGO_RSA && queryInfo->hashAlgo == QUIL_ALGO_SHA2) {
    queryInfo->hashAlgoParam = 32;
  }
  const int32_t length = readUint32(stream);
  if (statusError(length)) return length;
  // The bounds depend on the algorithm just named, so this must follow the name lookup. A DSA
  // value is exactly 40 bytes, 20 each for r and s.
  const bool lengthOK = queryInfo->keyAlgo == QUIL_ALGO_DSA     ? length == kDssBlob
                        : queryInfo->keyAlgo == QUIL_ALGO_ECDSA ? (length >= 61 && length <= 145)
                                                                : (length >= 126 && length <= 512);
  if (!lengthOK) return sSetError(stream, QUIL_ERROR_BADDATA);
  return skipSigValue(stream, queryInfo, start, length);
}

int32_t readSslSignature(Stream* stream, QueryInfo* queryInfo) noexcept {
  int32_t start = 0;
  const int32_t status = beginSigRead(stream, queryInfo, &start);
  if (statusError(status)) return status;
  return readLength16Value(stream, queryInfo, start);
}

int32_t readTls12Signature(Stream* stream, QueryInfo* queryInfo) noexcept {
  int32_t start = 0;
  int32_t status = beginSigRead(stream, queryInfo, &start);
  if (statusError(status)) return status;
  const int32_t hashID = sgetc(stream);
  const int32_t sigID = sgetc(stream);
  if (statusError(hashID)) return hashID;
  if (statusError(sigID)) return sigID;
  // Identifier 3 passes this range check but has no row in kHashAlgoIDRead, so the mapping below
  // decides on it.
  if (hashID < 1 || hashID > 6 || sigID < 1 || sigID > 3) {
    return sSetError(stream, QUIL_ERROR_BADDATA);
  }
  status = mapValue(hashID, &queryInfo->hashAlgo, kHashAlgoIDRead,
                    static_cast<int32_t>(std::size(kHashAlgoIDRead)) - 1);
  if (statusOK(status)) {
    status = mapValue(sigID, &queryInfo->keyAlgo, kSigAlgoIDRead,
                      static_cast<int32_t>(std::size(kSigAlgoIDRead)) - 1);
  }
  if (statusError(status)) return status;
  // Turns the identifier into the hash size in bytes: 4 gives 16 * 2 = 32, 5 gives 48 and 6 gives
  // 64. For MD5 and SHA-1 the field stays 0.
  if (queryInfo->hashAlgo == QUIL_ALGO_SHA2) queryInfo->hashAlgoParam = 16 * (hashID - 2);
  return readLength16Value(stream, queryInfo, start);
}

}  // namespace qv
