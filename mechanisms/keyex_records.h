// The key-exchange records: readers and writers of the KEK record (RFC 3211
// PasswordRecipientInfo) shared by CMS and the library's own format. Private to this folder.
#pragma once

#include <cstdint>

#include "core/common.h"
#include "encodings/query_info.h"
#include "streams/stream.h"

namespace qv {

// Limits a record's fields keep to.
inline constexpr int32_t KEYEX_MIN_SALT = 2;
inline constexpr int32_t KEYEX_MAX_SALT = 64;
inline constexpr int32_t KEYEX_MAX_ITERATIONS = 50000;
inline constexpr int32_t KEYEX_MIN_KEYLENGTH = 8;
inline constexpr int32_t KEYEX_MAX_KEYLENGTH = 32;
inline constexpr int32_t KEYEX_MIN_WRAPPED = 8;
inline constexpr int32_t KEYEX_MAX_SKIP = 16384;

// The packet tag of an OpenPGP CTB: new format the low six bits, old format bits 2 to 5.
[[nodiscard]] constexpr int32_t pgpPacketTag(int32_t ctb) noexcept {
  return (ctb & 0x40) != 0 ? (ctb & 0x3F) : ((ctb >> 2) & 0x0F);
}

// Writes [3] { 0, [0] PBKDF2 parameters when the KEK came from a password, PWRI-KEK with the
// KEK's cipher and IV, OCTET STRING wrapped }. A null stream measures.
[[nodiscard]] int32_t writeQuilvaneKek(Stream* stream, int32_t kekContext, const void* wrapped,
                                       int32_t wrappedLength) noexcept;
// Reads one KEK record into a cleared query record and leaves the stream after it; dataStart
// and dataLength locate the wrapped key from the record's first byte.
[[nodiscard]] int32_t readQuilvaneKek(Stream* stream, QueryInfo* queryInfo) noexcept;

// The closing encryptedKey OCTET STRING of an ASN.1 record that began at `start` and must end
// at `end`: dataStart/dataLength set, the stream left after it.
[[nodiscard]] int32_t readEncryptedKey(Stream* stream, QueryInfo* queryInfo, int32_t start,
                                       int32_t end, int32_t minLength) noexcept;

}  // namespace qv

namespace qv {

// OpenPGP symmetric-key encrypted session key packet (RFC 4880 5.3, tag 3, version 4) with an
// iterated and salted S2K; `wrapped` is absent, or the session key's algorithm byte and key
// CFB-encrypted under the S2K key (17..33 bytes).
[[nodiscard]] int32_t writePgpKek(Stream* stream, int32_t kekContext, const void* wrapped,
                                  int32_t wrappedLength) noexcept;
// dataStart/dataLength locate the encrypted session key when the packet carries one.
[[nodiscard]] int32_t readPgpKek(Stream* stream, QueryInfo* queryInfo) noexcept;

// The S2K count byte that states `iterations` (the count divided by 64) exactly, RFC 4880
// 3.7.1.3: (16 + m) << e is (e << 4) | m. A count no byte states is QUIL_ERROR_INTERNAL.
[[nodiscard]] int32_t pgpCountByte(int32_t iterations, int32_t* countByte) noexcept;

}  // namespace qv

namespace qv {

inline constexpr int32_t KEYEX_MIN_PKC_WRAPPED = 126;

// KeyTransRecipientInfo (RFC 5652 6.2.1): v0 with an issuerAndSerialNumber (CMS), v2 with a
// subject key identifier (own format); the public key's PKCS #1 v1.5 transport identifier.
[[nodiscard]] int32_t writeCmsKeytrans(Stream* stream, int32_t pkcContext, const void* wrapped,
                                       int32_t wrappedLength, const void* iAndS,
                                       int32_t iAndSLength) noexcept;
[[nodiscard]] int32_t readCmsKeytrans(Stream* stream, QueryInfo* queryInfo) noexcept;
[[nodiscard]] int32_t writeQuilvaneKeytrans(Stream* stream, int32_t pkcContext,
                                            const void* wrapped, int32_t wrappedLength,
                                            const void* iAndS, int32_t iAndSLength) noexcept;
[[nodiscard]] int32_t readQuilvaneKeytrans(Stream* stream, QueryInfo* queryInfo) noexcept;

// The context's subjectKeyIdentifier, else its 20-byte key ID.
[[nodiscard]] int32_t getCmsKeyIdentifier(int32_t context, void* buffer, int32_t bufferSize,
                                          int32_t* length) noexcept;

}  // namespace qv

namespace qv {

// OpenPGP public-key encrypted session key packet (RFC 4880 5.1, tag 1, version 3): the key ID,
// the algorithm, and the wrap's value as one MPI (RSA) or the two MPIs the Elgamal wrap wrote.
[[nodiscard]] int32_t writePgpKeytrans(Stream* stream, int32_t pkcContext, const void* wrapped,
                                       int32_t wrappedLength, const void* iAndS,
                                       int32_t iAndSLength) noexcept;
[[nodiscard]] int32_t readPgpKeytrans(Stream* stream, QueryInfo* queryInfo) noexcept;

// The record types and their readers and writers; a type without a row gives nullptr.
enum KeyexFormat : int32_t { KEYEX_NONE = 0, KEYEX_CMS = 1, KEYEX_QUILVANE = 3, KEYEX_PGP = 4 };
using ReadKeyexFunction = int32_t (*)(Stream* stream, QueryInfo* queryInfo) noexcept;
using WriteKekFunction = int32_t (*)(Stream* stream, int32_t kekContext, const void* wrapped,
                                     int32_t wrappedLength) noexcept;
using WriteKeytransFunction = int32_t (*)(Stream* stream, int32_t pkcContext, const void* wrapped,
                                          int32_t wrappedLength, const void* iAndS,
                                          int32_t iAndSLength) noexcept;
[[nodiscard]] ReadKeyexFunction getReadKekFunction(int32_t type) noexcept;
[[nodiscard]] WriteKekFunction getWriteKekFunction(int32_t type) noexcept;
[[nodiscard]] ReadKeyexFunction getReadKeytransFunction(int32_t type) noexcept;
[[nodiscard]] WriteKeytransFunction getWriteKeytransFunction(int32_t type) noexcept;

}  // namespace qv
