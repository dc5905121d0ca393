// Algorithm identifiers, DigestInfo, CMS content headers and the OpenPGP algorithm services: what
// the rest of the library may call. Readers latch data faults in the stream; an unknown algorithm
// (QUIL_ERROR_NOTAVAIL) is returned unlatched with the stream after the OID, so that a caller can
// skip it. Argument faults are QUIL_ERROR_INTERNAL.
#pragma once

#include <cstdint>

#include "core/common.h"
#include "encodings/asn1.h"
#include "encodings/query_info.h"
#include "streams/stream.h"

namespace qv {

// ---- The identifier table ----------------------------------------------------------------------

enum AlgoIdKind : int32_t {
  ALGOID_KIND_NONE = 0,
  ALGOID_KIND_CIPHER = 1,
  ALGOID_KIND_HASH = 2,     // hashes and MACs
  ALGOID_KIND_AUTHENC = 3,  // authenticated encryption (generic secret)
  ALGOID_KIND_PKC = 4,      // public-key algorithms
  ALGOID_KIND_SIGNATURE = 5,
};

// Markers in the parameter of public-key rows.
inline constexpr int32_t ALGOID_ENCODING_PKCS1 = 501;  // RSA, Elgamal: key transport
inline constexpr int32_t ALGOID_ENCODING_DLP = 503;    // DSA, DH
inline constexpr int32_t ALGOID_MARKER_MIN = 501;
inline constexpr int32_t ALGOID_MARKER_MAX = 503;

struct AlgoIdInfo {
  int32_t algorithm;     // QUIL_ALGO_*
  int32_t subAlgorithm;  // a mode (ciphers), the hash (signatures), else 0
  int32_t parameter;     // key or hash size in bytes, a marker, or 0
  int32_t kind;          // AlgoIdKind
  const uint8_t* oid;    // encoded OID, tag and length included
};

inline constexpr int32_t ALGOID_TABLE_ROWS = 48;
// ALGOID_TABLE_ROWS rows and an all-zero end row.
extern const AlgoIdInfo algoIDinfoTbl[ALGOID_TABLE_ROWS + 1];

// TRUE_WORD when the table has an identifier for (algorithm, mode 0..4), else FALSE_WORD.
[[nodiscard]] int32_t checkAlgoID(int32_t algorithm, int32_t mode) noexcept;

// ---- Writers (argument faults latched as QUIL_ERROR_INTERNAL) ----------------------------------

// sub: 0, a hash algorithm (signatures, with hashSize 0 or the hash's size: SHA-2 32/48/64 pick
// the RSA rows, DSA takes 0 or 32), a size 16..64 (SHA-2, HMAC-SHA2), or a marker 501..503.
// parameterLength 0 writes a NULL; otherwise the SEQUENCE covers that many bytes written next.
[[nodiscard]] int32_t writeAlgoIDex(Stream* stream, int32_t algorithm, int32_t sub,
                                    int32_t hashSize, int32_t parameterLength) noexcept;
[[nodiscard]] int32_t writeAlgoID(Stream* stream, int32_t algorithm) noexcept;
[[nodiscard]] int32_t writeAlgoIDparam(Stream* stream, int32_t algorithm,
                                       int32_t parameterLength) noexcept;
// The algorithm comes from the context (2..1023); hash and MAC contexts of the SHA-2 family give
// their output size as the parameter.
[[nodiscard]] int32_t writeContextAlgoIDex(Stream* stream, int32_t context, int32_t sub,
                                           int32_t hashSize) noexcept;
[[nodiscard]] int32_t writeContextAlgoID(Stream* stream, int32_t context) noexcept;
// The identifier of an encryption context with its IV parameters.
[[nodiscard]] int32_t writeQuilContextAlgoID(Stream* stream, int32_t context) noexcept;
// SEQUENCE { OID } for an encoded OID of 5..32 bytes.
[[nodiscard]] int32_t writeGenericAlgoID(Stream* stream, const uint8_t* oid,
                                         int32_t oidLength) noexcept;

// ---- Sizes (the encoded size, or a negative status) --------------------------------------------

[[nodiscard]] int32_t sizeofAlgoID(int32_t algorithm) noexcept;
// sub: a mode 1..4, a size 16..64 or a marker 501..503.
[[nodiscard]] int32_t sizeofAlgoIDex(int32_t algorithm, int32_t sub) noexcept;
[[nodiscard]] int32_t sizeofAlgoIDparam(int32_t algorithm, int32_t parameterLength) noexcept;
[[nodiscard]] int32_t sizeofContextAlgoID(int32_t context, int32_t sub, int32_t hashSize) noexcept;
[[nodiscard]] int32_t sizeofQuilContextAlgoID(int32_t context) noexcept;

// ---- Readers (default tag) ---------------------------------------------------------------------

// kind ALGOID_KIND_HASH, _PKC or _SIGNATURE.
[[nodiscard]] int32_t readAlgoID(Stream* stream, int32_t* algorithm, int32_t kind) noexcept;
// Without sub: the row's parameter as it stands. Signature kind with sub: the hash in *sub and the
// row's parameter when below 500, else 0.
[[nodiscard]] int32_t readAlgoIDex(Stream* stream, int32_t* algorithm, int32_t* sub,
                                   int32_t* parameter, int32_t kind) noexcept;
// Leaves the parameters in the stream and gives their length (a NULL is consumed, giving 0).
[[nodiscard]] int32_t readAlgoIDparam(Stream* stream, int32_t* algorithm,
                                      int32_t* parameterLength, int32_t kind) noexcept;
[[nodiscard]] int32_t readGenericAlgoID(Stream* stream, const uint8_t* oid,
                                        int32_t oidLength) noexcept;
// kind 1..3, tag TAG_DEFAULT or 0..30. Fills the query record; with a context pointer creates the
// matching context (-1 until then), which no failure leaves behind.
[[nodiscard]] int32_t readContextAlgoID(Stream* stream, int32_t* context, QueryInfo* queryInfo,
                                        int32_t tag, int32_t kind) noexcept;

// ---- DigestInfo --------------------------------------------------------------------------------

[[nodiscard]] int32_t sizeofMessageDigest(int32_t hashAlgorithm, int32_t hashLength) noexcept;
[[nodiscard]] int32_t writeMessageDigest(Stream* stream, int32_t hashAlgorithm, const void* hash,
                                         int32_t hashLength) noexcept;
[[nodiscard]] int32_t readMessageDigest(Stream* stream, int32_t* hashAlgorithm, void* hash,
                                        int32_t hashMaxLength, int32_t* hashLength) noexcept;

// ---- CMS content headers -----------------------------------------------------------------------

enum CmsHeaderFlag : int32_t {
  CMS_HEADER_NONE = 0x00,
  CMS_HEADER_LENIENT = 0x01,         // id-data without content; other content as OCTET STRING
  CMS_HEADER_AUTHENC = 0x02,         // EncryptedContentInfo: authenticated-encryption identifier
  CMS_HEADER_HEADER_ONLY = 0x04,     // ContentInfo: stop after the [0] wrapper
  CMS_HEADER_DEFINITE = 0x08,        // the content length must be definite
  CMS_HEADER_RESOLVE_LENGTH = 0x10,  // as DEFINITE, but an unresolved length stays indefinite
  CMS_HEADER_FLAG_LIMIT = 0x20,
};

// The extraInfo of a content-type row whose content begins with an INTEGER version.
struct CmsVersionRange {
  int32_t minVersion;
  int32_t maxVersion;
};

// contentLength: 0 (no content), 1..MAX_INTLENGTH, or QUIL_UNUSED (indefinite); isOctetString
// TRUE_WORD or FALSE_WORD.
[[nodiscard]] int32_t writeCMSheader(Stream* stream, const uint8_t* contentType,
                                     int32_t contentTypeLength, int32_t contentLength,
                                     int32_t isOctetString) noexcept;
// The row's selection and the inner content length (QUIL_UNUSED indefinite, 0 none).
[[nodiscard]] int32_t readCMSheader(Stream* stream, const OidInfo* table, int32_t tableSize,
                                    int32_t* selection, int32_t* contentLength,
                                    int32_t flags) noexcept;
// Everything but the encrypted bytes; contentLength 1..MAX_INTLENGTH or QUIL_UNUSED.
[[nodiscard]] int32_t sizeofCMSencrHeader(const uint8_t* contentType, int32_t contentTypeLength,
                                          int32_t contentLength, int32_t context) noexcept;
[[nodiscard]] int32_t writeCMSencrHeader(Stream* stream, const uint8_t* contentType,
                                         int32_t contentTypeLength, int32_t contentLength,
                                         int32_t context) noexcept;
// flags: CMS_HEADER_AUTHENC, CMS_HEADER_DEFINITE. The query record gets QUIL_FORMAT_CMS and, in
// objectSize, the encrypted-content length (QUIL_UNUSED when indefinite).
[[nodiscard]] int32_t readCMSencrHeader(Stream* stream, const OidInfo* table, int32_t tableSize,
                                        int32_t* selection, int32_t* context,
                                        QueryInfo* queryInfo, int32_t flags) noexcept;

// ---- OpenPGP -----------------------------------------------------------------------------------

enum PgpAlgoClass : int32_t {
  PGP_CLASS_NONE = 0,
  PGP_CLASS_CIPHER = 1,        // encrypted data and session keys
  PGP_CLASS_KEYED_CIPHER = 2,  // the ID fixes the key size
  PGP_CLASS_ENCRYPTION = 3,    // public-key encryption
  PGP_CLASS_SIGNATURE = 4,
  PGP_CLASS_HASH = 5,
  PGP_CLASS_LAST = 6,
};

struct PgpAlgoMapInfo {
  int32_t pgpAlgo;
  int32_t pgpAlgoClass;
  int32_t algorithm;
  int32_t parameter;  // key or hash size in bytes, or 0
};

inline constexpr int32_t PGP_ALGOMAP_ROWS = 23;
extern const PgpAlgoMapInfo pgpAlgoMap[PGP_ALGOMAP_ROWS + 1];

// The OpenPGP CFB starting IV.
extern const uint8_t zeroIV[32];

// S2K specifier types (RFC 4880 3.7.1).
inline constexpr int32_t PGP_S2K_SIMPLE = 0;
inline constexpr int32_t PGP_S2K_SALTED = 1;
inline constexpr int32_t PGP_S2K_ITERATED = 3;
inline constexpr int32_t PGP_SALTSIZE = 8;

[[nodiscard]] int32_t pgpToQuilvaneAlgo(int32_t pgpAlgo, int32_t pgpAlgoClass, int32_t* algorithm,
                                        int32_t* parameter) noexcept;
// size: the key size (AES 16/24/32) or hash size (SHA-2 32/48/64); 0 for single-ID algorithms.
[[nodiscard]] int32_t quilvaneToPgpAlgo(int32_t algorithm, int32_t size, int32_t* pgpAlgo) noexcept;
[[nodiscard]] int32_t readPgpAlgo(Stream* stream, int32_t* algorithm, int32_t* parameter,
                                  int32_t pgpAlgoClass) noexcept;
// iterations: the count divided by 64; 0 for types 0 and 1.
[[nodiscard]] int32_t readPgpS2K(Stream* stream, int32_t* hashAlgorithm, int32_t* hashParameter,
                                 uint8_t* salt, int32_t saltMaxLength, int32_t* saltLength,
                                 int32_t* iterations) noexcept;
// Loads the S2K key of a password into a conventional context. keySize 8..256 or QUIL_UNUSED;
// hashParameter the hash size (0 = the hash's default); salt null for the simple type.
[[nodiscard]] int32_t pgpPasswordToKey(int32_t context, int32_t keySize, const void* password,
                                       int32_t passwordLength, int32_t hashAlgorithm,
                                       int32_t hashParameter, const uint8_t* salt,
                                       int32_t saltLength, int32_t iterations) noexcept;
// The OpenPGP CFB start: prefix of blockSize + 2 bytes, hashContext or QUIL_UNUSED, isEncrypt
// TRUE_WORD or FALSE_WORD, or PGP_IV_DECRYPT_UNCHECKED to decrypt without judging the two
// check bytes.
inline constexpr int32_t PGP_IV_DECRYPT_UNCHECKED = 2;
[[nodiscard]] int32_t pgpProcessIV(int32_t context, uint8_t* prefix, int32_t prefixLength,
                                   int32_t blockSize, int32_t hashContext,
                                   int32_t isEncrypt) noexcept;

}  // namespace qv
