// Signature records: the encodings a signature value travels in, with a writer and a reader per
// type, private to this folder. Writers get the raw value; readers fill a QueryInfo whose
// offsets count from the record's first byte and leave the stream just after the record.
#pragma once

#include <cstdint>

#include "core/common.h"
#include "encodings/query_info.h"
#include "streams/stream.h"

namespace qv {

enum SignatureFormat : int32_t {
  SIGNATURE_NONE = 0,
  SIGNATURE_RAW = 1,        // BIT STRING
  SIGNATURE_X509 = 2,       // AlgorithmIdentifier, BIT STRING: the tail of a signed object
  SIGNATURE_CMS = 3,        // the tail of a SignerInfo; read as the whole SignerInfo
  SIGNATURE_QUILVANE = 4,   // the own record
  SIGNATURE_PGP = 5,        // the MPIs; read as the whole signature packet
  SIGNATURE_SSH = 6,
  SIGNATURE_SSL = 7,
  SIGNATURE_TLS12 = 8,
  SIGNATURE_LAST = 9,
};

inline constexpr int32_t SIG_MIN_VALUE = 40;       // writers of DER-held values
inline constexpr int32_t SIG_MIN_PGP_VALUE = 37;
inline constexpr int32_t SIG_MIN_READ_VALUE = 36;  // readers
inline constexpr int32_t SIG_MAX_SKIP = 16384;

// key: the signing or checking context (X.509, CMS and own records); the algorithms for the
// others. Argument faults are QUIL_ERROR_INTERNAL.
using WriteSigFunction = int32_t (*)(Stream* stream, int32_t key, int32_t hashAlgo,
                                     int32_t hashSize, int32_t sigAlgo, const uint8_t* signature,
                                     int32_t signatureLength) noexcept;
using ReadSigFunction = int32_t (*)(Stream* stream, QueryInfo* queryInfo) noexcept;

// nullptr for a type outside 1..8.
[[nodiscard]] WriteSigFunction getWriteSigFunction(int32_t type) noexcept;
[[nodiscard]] ReadSigFunction getReadSigFunction(int32_t type) noexcept;

[[nodiscard]] int32_t writeRawSignature(Stream*, int32_t, int32_t, int32_t, int32_t,
                                        const uint8_t*, int32_t) noexcept;
[[nodiscard]] int32_t writeX509Signature(Stream*, int32_t, int32_t, int32_t, int32_t,
                                         const uint8_t*, int32_t) noexcept;
[[nodiscard]] int32_t writeCmsSignature(Stream*, int32_t, int32_t, int32_t, int32_t,
                                        const uint8_t*, int32_t) noexcept;
[[nodiscard]] int32_t writeQuilvaneSignature(Stream*, int32_t, int32_t, int32_t, int32_t,
                                             const uint8_t*, int32_t) noexcept;
[[nodiscard]] int32_t writePgpSignature(Stream*, int32_t, int32_t, int32_t, int32_t,
                                        const uint8_t*, int32_t) noexcept;
[[nodiscard]] int32_t writeSshSignature(Stream*, int32_t, int32_t, int32_t, int32_t,
                                        const uint8_t*, int32_t) noexcept;
[[nodiscard]] int32_t writeSslSignature(Stream*, int32_t, int32_t, int32_t, int32_t,
                                        const uint8_t*, int32_t) noexcept;
[[nodiscard]] int32_t writeTls12Signature(Stream*, int32_t, int32_t, int32_t, int32_t,
                                          const uint8_t*, int32_t) noexcept;

[[nodiscard]] int32_t readRawSignature(Stream* stream, QueryInfo* queryInfo) noexcept;
[[nodiscard]] int32_t readX509Signature(Stream* stream, QueryInfo* queryInfo) noexcept;
[[nodiscard]] int32_t readCmsSignature(Stream* stream, QueryInfo* queryInfo) noexcept;
[[nodiscard]] int32_t readQuilvaneSignature(Stream* stream, QueryInfo* queryInfo) noexcept;
[[nodiscard]] int32_t readPgpSignature(Stream* stream, QueryInfo* queryInfo) noexcept;
[[nodiscard]] int32_t readSshSignature(Stream* stream, QueryInfo* queryInfo) noexcept;
[[nodiscard]] int32_t readSslSignature(Stream* stream, QueryInfo* queryInfo) noexcept;
[[nodiscard]] int32_t readTls12Signature(Stream* stream, QueryInfo* queryInfo) noexcept;
// An OpenPGP one-pass signature packet (RFC 4880 5.4), for the object queries.
[[nodiscard]] int32_t readPgpOnepassSigPacket(Stream* stream, QueryInfo* queryInfo) noexcept;

// ---- Shared by the readers and writers ---------------------------------------------------------

// Clears the query record and gives the record's start (at most 0xFFFFFFE).
[[nodiscard]] int32_t beginSigRead(Stream* stream, QueryInfo* queryInfo, int32_t* start) noexcept;
// Notes a signature value of `length` bytes at the position and skips it.
[[nodiscard]] int32_t skipSigValue(Stream* stream, QueryInfo* queryInfo, int32_t start,
                                   int32_t length) noexcept;
[[nodiscard]] bool validSigKey(int32_t key) noexcept;
[[nodiscard]] bool validSigValue(const uint8_t* signature, int32_t length,
                                 int32_t minLength) noexcept;
// The X.509 and own writers: a key, a hash algorithm and a DER-held value.
[[nodiscard]] bool validKeyedSigWrite(int32_t key, int32_t hashAlgo, const uint8_t* signature,
                                      int32_t length) noexcept;
// A digest identifier: SHA-2 is written with its size, the others have one identifier each.
[[nodiscard]] int32_t writeHashAlgoID(Stream* stream, int32_t hashAlgo, int32_t hashSize) noexcept;
[[nodiscard]] int32_t sizeofHashAlgoID(int32_t hashAlgo, int32_t hashSize) noexcept;
// The key identifier an own record names (room for 128 bytes).
[[nodiscard]] int32_t getSigKeyIdentifier(int32_t key, uint8_t* keyID, int32_t* keyIDlength) noexcept;

}  // namespace qv
