// Helpers shared by the revocation and validity entry files: entry allocation, serial numbers as
// INTEGER content, and the lookup that answers a response's entries.
#pragma once

#include <cstdint>

#include "certificates/entries.h"
#include "core/services/services.h"
#include "encodings/asn1.h"

namespace qv {


// The reason the getter reports when the invalidityDate stands for the revocation time.
inline constexpr int32_t CRLREASON_INVALIDITY_IS_REVOCATION = 20;
// Above this a reason is kept as the extended reason code.
inline constexpr int32_t CRLREASON_LAST_STANDARD = 10;

// Entry read bounds.
inline constexpr int32_t MAX_CRL_ENTRIES = 10000;
inline constexpr int32_t CRL_SORTED_ENTRIES = 1025;
inline constexpr int32_t MAX_OCSP_ENTRIES = 100;
inline constexpr int32_t MAX_RTCS_ENTRIES = 100;
// Extensions are looked for only when more than this much of an entry remains.
inline constexpr int32_t MIN_ENTRY_EXTENSIONS_SIZE = 10;
// The standard OCSP CertID, whole.
inline constexpr int32_t MIN_OCSP_CERTID_SIZE = 8;
inline constexpr int32_t MAX_OCSP_CERTID_SIZE = 128;
inline constexpr int32_t MAX_SERIAL_CONTENT = 128;

[[nodiscard]] RevocationInfo* allocRevocationEntry(int32_t idType, const void* id,
                                                   int32_t idLength) noexcept;
void freeRevocationEntry(RevocationInfo* entry) noexcept;
// Orders entry IDs by length, then bytes (<0, 0, >0), as the sorted insert and the index do.
[[nodiscard]] int32_t compareRevocationIds(const RevocationInfo* entry, const void* id,
                                           int32_t idLength) noexcept;

// Links a new entry in after last, the end of a sorted list, whose ID is below value's: the
// sorted insert without its walk, for lists that come in order.
[[nodiscard]] int32_t appendRevocationEntry(RevocationList* listHead, RevocationInfo* last,
                                            RevocationInfo** newEntry, int32_t valueType,
                                            const void* value, int32_t valueLength) noexcept;

// Opens an encoded entry list's SEQUENCE OF, which must fit in length where that is given;
// *endPos is where the list ends.
[[nodiscard]] inline int32_t readEntryList(Stream* stream, int32_t length,
                                           int32_t* endPos) noexcept {
  int32_t listLength = 0;
  const int32_t status = readSequenceExt(stream, &listLength, LENGTH_ZERO_ALLOWED);
  if (statusError(status)) return status;
  if (listLength == LENGTH_INDEFINITE) return sSetError(stream, QUIL_ERROR_BADDATA);
  if (length > 0 && listLength > length) return sSetError(stream, QUIL_ERROR_UNDERFLOW);
  *endPos = stell(stream) + listLength;
  return QUIL_OK;
}

// ---- Serial numbers ---------------------------------------------------------------------------
// A serial is kept as its INTEGER content, sign included. BER may pad it with redundant leading
// 00 or FF bytes; these are dropped, so equal integers have equal bytes.

// The offset of the minimal two's-complement form inside content of 1..length bytes.
[[nodiscard]] int32_t serialMinimalOffset(const uint8_t* content, int32_t length) noexcept;
// TRUE when the two contents name the same integer.
[[nodiscard]] bool serialsEqual(const uint8_t* serial1, int32_t length1, const uint8_t* serial2,
                                int32_t length2) noexcept;
// Reads an INTEGER's content (1..maxLength bytes after normalising) into buffer.
[[nodiscard]] int32_t readSerialContent(Stream* stream, uint8_t* buffer, int32_t bufferMaxLength,
                                        int32_t* length, int32_t tag) noexcept;
// Writes content as an INTEGER unchanged; sizeofSerial gives its encoded size.
[[nodiscard]] int32_t writeSerialContent(Stream* stream, const uint8_t* content,
                                         int32_t length) noexcept;
[[nodiscard]] int32_t sizeofSerial(int32_t length) noexcept;

// ---- Answering a response's entries ---------------------------------------------------------
// What a certificate store tells about one ID. checkOCSPResponse and checkRTCSResponse use a
// keyset through keysetEntryLookup; tests give their own.
inline constexpr int32_t ENTRY_LOOKUP_ABSENT = 0;
inline constexpr int32_t ENTRY_LOOKUP_PRESENT = 1;  // a certificate is held: not revoked
inline constexpr int32_t ENTRY_LOOKUP_REVOKED = 2;  // revocation information is held

struct EntryLookupResult {
  int32_t state;              // ENTRY_LOOKUP_*
  int64_t revocationTime;
  AttrList attributes;        // the revocation entry's attributes, owned by the caller after
};
using EntryLookupFunction = int32_t (*)(void* context, int32_t keyIdType, const uint8_t* keyId,
                                        int32_t keyIdLength, EntryLookupResult* result) noexcept;

// checkCRL on an acquired CRL or OCSP response.
[[nodiscard]] int32_t checkRevocationAgainst(CertificateInfo* certInfo,
                                             CertificateInfo* crlInfo) noexcept;

[[nodiscard]] int32_t answerOcspEntries(RevocationList listHead, EntryLookupFunction lookup,
                                        void* context) noexcept;
[[nodiscard]] int32_t answerRtcsEntries(ValidityList listHead, EntryLookupFunction lookup,
                                        void* context) noexcept;
[[nodiscard]] int32_t keysetEntryLookup(void* context, int32_t keyIdType, const uint8_t* keyId,
                                        int32_t keyIdLength, EntryLookupResult* result) noexcept;

}  // namespace qv
