// Revocation entries (CRLs, OCSP requests and responses) and validity entries (RTCS). Private to
// certificates/.
#pragma once

#include <cstdint>

#include "certificates/cert.h"

namespace qv {

struct Stream;

inline constexpr int32_t ALTID_SIZE = 20;

struct RevocationInfo {
  int32_t idType;           // 0, QUIL_IKEYID_CERTID, _ISSUERID, _ISSUERANDSERIALNUMBER
  uint8_t* id;              // normally into value
  int32_t idLength;         // 1..16383
  int32_t idCheck;          // checksumData of id
  int32_t altIdType;        // QUIL_IKEYID_CERTID or 0
  uint8_t altId[ALTID_SIZE];
  int32_t status;           // QUIL_OCSPSTATUS_*
  int64_t revocationTime;
  AttrList attributes;
  int32_t attributeSize;
  RevocationList prev;
  RevocationList next;
  int32_t idStorageSize;
  uint8_t value[1];         // allocated with the entry
};

struct ValidityInfo {
  uint8_t data[KEYID_SIZE];
  int32_t dCheck;
  int32_t status;           // TRUE_WORD: valid
  int32_t extStatus;        // QUIL_CERTSTATUS_*
  int64_t invalidityTime;
  AttrList attributes;
  int32_t attributeSize;
  ValidityList prev;
  ValidityList next;
};

// ---- Revocation entries -----------------------------------------------------------------------

[[nodiscard]] bool sanityCheckRevInfo(const RevocationInfo* revInfo) noexcept;
[[nodiscard]] int32_t addRevocationEntry(RevocationList* listHead, RevocationInfo** newEntry,
                                         int32_t valueType, const void* value,
                                         int32_t valueLength, bool noCheck) noexcept;
[[nodiscard]] int32_t findRevocationEntry(RevocationList listHead, RevocationInfo** revEntry,
                                          const void* value, int32_t valueLength,
                                          bool sortEntries) noexcept;
void deleteRevocationEntries(RevocationList* listHead) noexcept;
[[nodiscard]] int32_t copyRevocationEntries(RevocationList* destListHead,
                                            RevocationList srcList) noexcept;
[[nodiscard]] int32_t prepareRevocationEntries(RevocationList listHead, int64_t defaultTime,
                                               RevocationInfo** errorEntry, bool isSingleEntry,
                                               int32_t* errorLocus, int32_t* errorType) noexcept;
// The sorted index of a list, which keeps its own order for writing: built once the list no
// longer changes; a lookup finds the entry a walk of the list would find first.
[[nodiscard]] bool sanityCheckRevocationIndex(const RevocationIndex* index) noexcept;
[[nodiscard]] int32_t buildRevocationIndex(RevocationList listHead, RevocationIndex* index) noexcept;
[[nodiscard]] int32_t findIndexedRevocationEntry(const RevocationIndex* index,
                                                 RevocationInfo** revEntry, const void* value,
                                                 int32_t valueLength) noexcept;
void deleteRevocationIndex(RevocationIndex* index) noexcept;
// The list readers read their SEQUENCE OF header; the sizing functions give the whole list's
// encoded size (header included) and the writers write exactly that. An empty CRL list has size
// 0 and writes nothing, since a CRL leaves revokedCertificates out then.
// Serial numbers are kept as INTEGER content with their sign, without redundant leading bytes.
[[nodiscard]] int32_t readCRLentry(Stream* stream, RevocationList* listHead, int32_t entryNo,
                                   int32_t* errorLocus, int32_t* errorType) noexcept;
[[nodiscard]] int32_t readCRLentries(Stream* stream, RevocationList* listHead, int32_t length,
                                     int32_t* errorLocus, int32_t* errorType) noexcept;
// *entriesSize := the list's size; TRUE_WORD when some entry has extensions (the CRL is then
// version 2), FALSE_WORD when none has, or an error.
[[nodiscard]] int32_t sizeofCRLentries(RevocationList listHead, int32_t* entriesSize) noexcept;
[[nodiscard]] int32_t writeCRLentry(Stream* stream, const RevocationInfo* crlEntry) noexcept;
[[nodiscard]] int32_t writeCRLentries(Stream* stream, RevocationList listHead) noexcept;
[[nodiscard]] int32_t readOcspRequestEntries(Stream* stream, RevocationList* listHead,
                                             int32_t length, int32_t* errorLocus,
                                             int32_t* errorType) noexcept;
[[nodiscard]] int32_t sizeofOcspRequestEntries(RevocationList listHead) noexcept;
[[nodiscard]] int32_t writeOcspRequestEntries(Stream* stream, RevocationList listHead) noexcept;
[[nodiscard]] int32_t readOcspResponseEntries(Stream* stream, RevocationList* listHead,
                                              int32_t length, int32_t* errorLocus,
                                              int32_t* errorType) noexcept;
[[nodiscard]] int32_t sizeofOcspResponseEntries(RevocationList listHead) noexcept;
[[nodiscard]] int32_t writeOcspResponseEntries(Stream* stream, RevocationList listHead,
                                               int64_t entryTime) noexcept;
// 0 when not revoked, QUIL_ERROR_INVALID when revoked.
[[nodiscard]] int32_t checkCRL(CertificateInfo* certInfo, int32_t iCryptCRL) noexcept;
[[nodiscard]] int32_t checkOCSPResponse(CertificateInfo* certInfo, int32_t iCryptKeyset) noexcept;

// ---- Validity entries ---------------------------------------------------------------------------

[[nodiscard]] bool sanityCheckValInfo(const ValidityInfo* valInfo) noexcept;
[[nodiscard]] int32_t addValidityEntry(ValidityList* listHead, ValidityInfo** newEntry,
                                       const void* value, int32_t valueLength) noexcept;
void deleteValidityEntries(ValidityList* listHead) noexcept;
[[nodiscard]] int32_t copyValidityEntries(ValidityList* destListHead, ValidityList srcList) noexcept;
[[nodiscard]] int32_t prepareValidityEntries(ValidityList listHead, ValidityInfo** errorEntry,
                                             int32_t* errorLocus, int32_t* errorType) noexcept;
[[nodiscard]] int32_t readRTCSRequestEntries(Stream* stream, ValidityList* listHead,
                                             int32_t length, int32_t* errorLocus,
                                             int32_t* errorType) noexcept;
[[nodiscard]] int32_t sizeofRtcsRequestEntries(ValidityList listHead) noexcept;
[[nodiscard]] int32_t writeRtcsRequestEntries(Stream* stream, ValidityList listHead) noexcept;
[[nodiscard]] int32_t readRTCSResponseEntries(Stream* stream, ValidityList* listHead,
                                              int32_t length, int32_t* errorLocus,
                                              int32_t* errorType) noexcept;
[[nodiscard]] int32_t sizeofRtcsResponseEntries(ValidityList listHead, bool isExtendedResponse) noexcept;
[[nodiscard]] int32_t writeRtcsResponseEntries(Stream* stream, ValidityList listHead,
                                               bool isExtendedResponse) noexcept;
[[nodiscard]] int32_t checkRTCSResponse(CertificateInfo* certInfo, int32_t iCryptKeyset) noexcept;

}  // namespace qv
