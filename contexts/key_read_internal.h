// Shared by the key-ID, key-reader, key-writer and key-loading files of contexts/: context and
// tag checks, the DLP domain values, and DER big integers.
#pragma once

#include <cstdint>

#include "contexts/key_formats.h"
#include "contexts/pkc_numbers.h"
#include "encodings/asn1.h"

namespace qv {

// A usable public-key context with its capability; the algorithm or 0.
[[nodiscard]] int32_t pkcContextAlgo(const ContextInfo* context) noexcept;
[[nodiscard]] constexpr bool isDlpAlgo(int32_t algo) noexcept {
  return algo == QUIL_ALGO_DH || algo == QUIL_ALGO_DSA || algo == QUIL_ALGO_ELGAMAL;
}

// The tag and its length must be exactly the fixed one.
[[nodiscard]] bool isAccessTag(const char* tag, int32_t tagLength, const char* expected,
                               int32_t expectedLength) noexcept;

// p, g and q of a DLP key: the built-in group's when the key uses one.
[[nodiscard]] const Bignum* dlpDomainP(const PkcInfo* pkc) noexcept;
[[nodiscard]] const Bignum* dlpDomainG(const PkcInfo* pkc) noexcept;
[[nodiscard]] const Bignum* dlpDomainQ(const PkcInfo* pkc) noexcept;

// A DER INTEGER (context tag or TAG_DEFAULT) of minBytes..maxBytes (at most 512), above 1, below
// bound when one is given, with the short-key check of checkKind. Data faults are latched;
// QUIL_ERROR_NOSECURE is returned unlatched. (A key value is never 0, which readBignumTag lets
// through.)
[[nodiscard]] int32_t readKeyInteger(Stream* stream, Bignum* number, int32_t minBytes,
                                     int32_t maxBytes, const Bignum* bound, int32_t checkKind,
                                     int32_t tag) noexcept;
// Tag, length and content of a big number as an INTEGER.
[[nodiscard]] int32_t sizeofBignumTag(const Bignum* number) noexcept;

// Forgets whatever a failed read or load left in the key slots.
void discardKeyComponents(ContextInfo* context) noexcept;

}  // namespace qv

namespace qv {

// Records the OpenPGP key ID of the key-packet body read from start up to the stream position:
// SHA-1 over 0x99, the 16-bit length and the body for version 4, the low 64 bits of n before.
[[nodiscard]] int32_t setOpenPgpKeyIDFromPacket(Stream* stream, PkcInfo* pkc, int32_t start,
                                                int32_t version) noexcept;
// The OpenPGP key ID of a version 4 key-packet body: the last 8 bytes of SHA-1 over 0x99, the
// 16-bit length and the body.
[[nodiscard]] int32_t setOpenPgpKeyIDOfBody(PkcInfo* pkc, const void* body,
                                            int32_t length) noexcept;
// The last 8 bytes of a number's big-endian form (more than 8 bytes long).
[[nodiscard]] int32_t lowKeyIDBytes(const Bignum* number, uint8_t* keyID) noexcept;
// Sets PKCINFO_FLAG_... bits.
void addPkcFlags(PkcInfo* pkc, int32_t flags) noexcept;

}  // namespace qv

namespace qv {

// The start of an SSH key blob: the total length (not needed) and exactly the expected name. A
// different name is QUIL_ERROR_BADDATA, not latched.
[[nodiscard]] int32_t readSshKeyName(Stream* stream, const char* name,
                                     int32_t nameLength) noexcept;

}  // namespace qv

namespace qv {

// The SubjectPublicKeyInfo that identifies a DLP key without q: SEQUENCE { p, INTEGER 0, g } as
// the parameters, from the built-in group when the key uses one.
[[nodiscard]] int32_t writeDlpKeyIDInfo(Stream* stream, const ContextInfo* context) noexcept;

}  // namespace qv

namespace qv {

// A key that ends early is bad data, whatever stream ran out under it.
[[nodiscard]] constexpr int32_t keyReadStatus(int32_t status) noexcept {
  return status == QUIL_ERROR_UNDERFLOW ? QUIL_ERROR_BADDATA : status;
}

}  // namespace qv

namespace qv {

// The start of a SubjectPublicKeyInfo: its header (any tag, at least minContent bytes) and an
// AlgorithmIdentifier that must name algo. *end is where the structure ends, *parameterLength
// the length of the identifier's parameters, left in the stream (0 for none or NULL). Another
// algorithm is QUIL_ERROR_BADDATA, not latched.
[[nodiscard]] int32_t readSpkiStart(Stream* stream, int32_t minContent, int32_t algo,
                                    int32_t* end, int32_t* parameterLength) noexcept;
// The subjectPublicKey BIT STRING around the DER-encoded key (at least minLength bytes): a key
// is whole octets, so an unused-bits count other than 0 is QUIL_ERROR_BADDATA.
[[nodiscard]] int32_t readSpkiKeyHole(Stream* stream, int32_t minLength) noexcept;

}  // namespace qv
