// Helpers shared by the chain builder and the trust table: where the fields that link a
// certificate to its issuer sit inside its DER encoding, and a certificate's encoding taken from
// its object. Private to the chain and trust code.
#pragma once

#include <cstdint>

#include "certificates/cert.h"
#include "certificates/chain.h"
#include "certificates/name_hash.h"

namespace qv {

// An empty handle slot of a certificate set, and a trust entry without an object yet.
inline constexpr int32_t CHAIN_HANDLE_NONE = -1;

// Key identifiers above this length are cut off for matching; real ones are 20 bytes.
inline constexpr int32_t MAX_CHAIN_KEYID_SIZE = 64;
// Only longer DNs and key identifiers take part in matching.
inline constexpr int32_t MIN_MATCH_DN_SIZE = 12;
inline constexpr int32_t MIN_MATCH_KEYID_SIZE = 5;
// A certificate in a collection, and a trusted certificate kept as an encoding.
inline constexpr int32_t MIN_CHAIN_CERT_SIZE = 256;
inline constexpr int32_t MAX_CHAIN_CERT_SIZE = 16383;

// Pointers into one certificate encoding; absent parts are nullptr with length 0.
struct CertFieldRefs {
  const uint8_t* serialNumber;  // INTEGER content
  int32_t serialNumberLength;
  const uint8_t* issuerDN;  // whole Name, tag included
  int32_t issuerDNlength;
  const uint8_t* subjectDN;
  int32_t subjectDNlength;
  const uint8_t* publicKeyInfo;  // whole SubjectPublicKeyInfo
  int32_t publicKeyInfoLength;
  const uint8_t* subjectKeyID;  // subjectKeyIdentifier value
  int32_t subjectKeyIDlength;
  const uint8_t* authorityKeyID;  // authorityKeyIdentifier keyIdentifier [0]
  int32_t authorityKeyIDlength;
  int32_t keyUsage;  // the keyUsage bits (bit 0 digitalSignature), -1 without the extension
};

// Finds the fields of an X.509 certificate (SEQUENCE { tbsCertificate, ... }). The names and the
// key are required; a malformed extensions block only leaves the key identifiers absent.
// QUIL_ERROR_BADDATA for anything that isn't a certificate.
[[nodiscard]] int32_t scanCertFields(const uint8_t* encoding, int32_t encodingLength,
                                     CertFieldRefs* refs) noexcept;

// issuerAndSerialNumber ::= SEQUENCE { issuer Name, serialNumber INTEGER }: the whole Name and
// the INTEGER content. QUIL_ERROR_BADDATA when it isn't one.
[[nodiscard]] int32_t splitIssuerAndSerial(const uint8_t* data, int32_t length,
                                           const uint8_t** issuerDN, int32_t* issuerDNlength,
                                           const uint8_t** serialNumber,
                                           int32_t* serialNumberLength) noexcept;
// Serial numbers compared as numbers: leading zero octets don't count.
[[nodiscard]] bool serialNumbersEqual(const uint8_t* serial1, int32_t serial1Length,
                                      const uint8_t* serial2, int32_t serial2Length) noexcept;

// buildChainInfo that also gives each certificate's keyUsage bits (-1 without the extension),
// for picking the leaf by its usage.
[[nodiscard]] int32_t buildChainInfoUsage(ChainInfo chainInfo[], int32_t keyUsage[],
                                          const int32_t iCertChain[],
                                          int32_t certChainSize) noexcept;

// The size of a certificate's DER encoding (the one the cursor of a chain selects), or a status.
[[nodiscard]] int32_t sizeofChainCert(int32_t certHandle) noexcept;
// Exports a certificate's DER encoding into a new heap buffer (free() it).
[[nodiscard]] int32_t exportCertAlloc(int32_t certHandle, uint8_t** buffer,
                                      int32_t* length) noexcept;

}  // namespace qv
