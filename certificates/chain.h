// Certificate chains: building, sorting, reading and writing them. Private to certificates/.
#pragma once

#include <cstdint>

#include "certificates/cert.h"

namespace qv {

// Turns sets of certificate handles into ordered chains and moves chains to and from streams. A
// build gathers the linking fields into ChainInfo entries that run parallel to the handle array,
// then sortCertChain follows them upwards from a ChainingInfo taken from the leaf.
// assembleCertChain fetches its set from a keyset and ends in buildCertChain.
struct Stream;

// Entry i describes the certificate at index i of the handle array. The pointers are borrowed, so
// nobody frees them through this struct.
struct ChainInfo {
  const uint8_t* issuerDN;
  const uint8_t* subjectDN;
  int32_t issuerDNsize;
  int32_t subjectDNsize;
  const uint8_t* serialNumber;
  int32_t serialNumberSize;
  const uint8_t* subjectKeyIdentifier;
  int32_t subjectKeyIDsize;
  const uint8_t* authorityKeyIdentifier;
  int32_t authorityKeyIDsize;
};

// What a certificate says about its issuer, which is all the sort needs to look for the next link.
struct ChainingInfo {
  const uint8_t* issuerDN;
  int32_t issuerDNsize;
  const uint8_t* authorityKeyIdentifier;
  int32_t authorityKeyIDsize;
};

[[nodiscard]] int32_t buildChainInfo(ChainInfo chainInfo[], const int32_t iCertChain[],
                                     int32_t certChainSize) noexcept;
// startIndex is the leaf's place in the array. Afterwards the array holds just the ordered issuers
// and chainLength counts them without the leaf, so 0 means a leaf alone.
[[nodiscard]] int32_t sortCertChain(int32_t iCertChain[], int32_t* chainLength,
                                    ChainInfo chainInfo[], int32_t certChainSize,
                                    const ChainingInfo* startChainingInfo,
                                    int32_t startIndex) noexcept;
// On success the handles belong to the result and the caller must not release them.
[[nodiscard]] int32_t buildCertChain(int32_t* iCertificate, int32_t iCertChain[],
                                     int32_t certChainSize, int32_t keyIDtype, const void* keyID,
                                     int32_t keyIDlength, int32_t options) noexcept;
[[nodiscard]] int32_t readCertChain(Stream* stream, int32_t* iCryptCert, int32_t iCryptOwner,
                                    int32_t type, int32_t keyIDtype, const void* keyID,
                                    int32_t keyIDlength, int32_t options) noexcept;
[[nodiscard]] int32_t assembleCertChain(int32_t* iCertificate, int32_t iCertSource,
                                        int32_t keyIDtype, const void* keyID,
                                        int32_t keyIDlength, int32_t options) noexcept;
[[nodiscard]] int32_t copyCertChain(CertificateInfo* certInfo, int32_t certChain,
                                    bool isCertCollection) noexcept;
[[nodiscard]] int32_t sizeofCertCollection(const CertificateInfo* certInfo,
                                           int32_t certFormatType) noexcept;
[[nodiscard]] int32_t writeCertCollection(Stream* stream, const CertificateInfo* certInfo,
                                          int32_t certFormatType) noexcept;
[[nodiscard]] int32_t writeCertChain(Stream* stream, const CertificateInfo* certInfo) noexcept;
void freeCertChain(int32_t iCertChain[], int32_t certChainSize) noexcept;
[[nodiscard]] bool isCertPresent(uint8_t certChainHashes[][KEYID_SIZE], int32_t certChainLen,
                                 int32_t iCryptCert) noexcept;

}  // namespace qv
