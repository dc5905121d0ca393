// Signing, signature and validity checking, compliance checks and key usage. Private to
// certificates/.
#pragma once

#include <cstdint>

#include "certificates/cert.h"

namespace qv {

// Key-usage bits (the keyUsage BIT STRING as an integer).
inline constexpr int32_t KEYUSAGE_SIGN = 0x01;
// Bit n of the X.509 keyUsage string has the value 1 << n here: nonRepudiation is bit 1, hence
// 0x02. DER numbers the string's bits from the most significant end, so its raw bytes can't be
// compared with these masks directly.
inline constexpr int32_t KEYUSAGE_NONREPUDIATION = 0x02;
inline constexpr int32_t KEYUSAGE_KEYENCIPHERMENT = 0x04;
inline constexpr int32_t KEYUSAGE_DATAENCIPHERMENT = 0x08;
inline constexpr int32_t KEYUSAGE_KEYAGREEMENT = 0x10;
// The usage a CA needs to sign certificates. Together with CRL signing the value is 0x20 | 0x40 =
// 0x60.
inline constexpr int32_t KEYUSAGE_KEYCERTSIGN = 0x20;
inline constexpr int32_t KEYUSAGE_CRLSIGN = 0x40;
// In X.509 this bit and the next one have a meaning only alongside key agreement, whose use they
// narrow to one direction.
inline constexpr int32_t KEYUSAGE_ENCIPHERONLY = 0x80;
// Bit 8, the ninth, so a usage value doesn't fit in a single byte.
inline constexpr int32_t KEYUSAGE_DECIPHERONLY = 0x100;

// checkKeyUsage flags.
inline constexpr int32_t CHECKKEY_FLAG_CA = 0x01;
// Separate bits, so the flags can be combined in one argument: CA and private key together are
// 0x03.
inline constexpr int32_t CHECKKEY_FLAG_PRIVATEKEY = 0x02;
inline constexpr int32_t CHECKKEY_FLAG_GENCHECK = 0x04;

// Signature record forms handed to the X.509 signature checker.
inline constexpr int32_t SIGFORMAT_X509 = 0;
// checkCertChain passes SIGFORMAT_X509 for the anchor and for the links below it.
inline constexpr int32_t SIGFORMAT_CRMF = 1;
inline constexpr int32_t SIGFORMAT_OCSP = 2;

// Compliance levels.
inline constexpr int32_t COMPLIANCELEVEL_OBLIVIOUS = 0;
// The levels rise in strictness and are compared by order, so their numeric sequence matters.
// Reading a TLS list, for one, checks the encoding of its certificates for a level above 0.
inline constexpr int32_t COMPLIANCELEVEL_REDUCED = 1;
inline constexpr int32_t COMPLIANCELEVEL_STANDARD = 2;
inline constexpr int32_t COMPLIANCELEVEL_PKIX_PARTIAL = 3;
inline constexpr int32_t COMPLIANCELEVEL_PKIX_FULL = 4;

// ---- Signing -----------------------------------------------------------------------------------

[[nodiscard]] int32_t signCert(CertificateInfo* certInfo, int32_t signContext) noexcept;
[[nodiscard]] int32_t createSignedObject(CertificateInfo* certInfo,
                                         const CertificateInfo* signerCertInfo,
                                         int32_t signContext, int32_t signerDataKind,
                                         int32_t signerDataLength, int32_t hashAlgo,
                                         bool isUnsigned) noexcept;
[[nodiscard]] int32_t recoverCertData(CertificateInfo* certInfo, int32_t certType,
                                      const void* encodedCertData,
                                      int32_t encodedCertDataLength) noexcept;

// ---- Signature and validity checking ----------------------------------------------------------

[[nodiscard]] int32_t checkCertValidity(CertificateInfo* certInfo, int32_t iSigCheckObject) noexcept;
// The chain check calls this in two ways: with the anchor as both subject and issuer and
// trustAnchorCheck set, then once for each link with the certificate above as issuer.
// iIssuerPubKey may be QUIL_UNUSED when the issuer has no key object. The locus and type tell
// which attribute failed and why.
[[nodiscard]] int32_t checkCertDetails(CertificateInfo* subjectCertInfo,
                                       CertificateInfo* issuerCertInfo, int32_t iIssuerPubKey,
                                       int32_t formatInfo, bool trustAnchorCheck,
                                       bool trustedIssuer, bool shortCircuitCheck,
                                       int32_t* errorLocus, int32_t* errorType) noexcept;
[[nodiscard]] int32_t checkSelfSignedCert(CertificateInfo* certInfo, int32_t formatInfo) noexcept;

// ---- Compliance and key usage -----------------------------------------------------------------

[[nodiscard]] int32_t checkCertBasic(CertificateInfo* subjectCertInfo) noexcept;
[[nodiscard]] int32_t checkCert(CertificateInfo* subjectCertInfo,
                                const CertificateInfo* issuerCertInfo, bool shortCircuitCheck,
                                int32_t* errorLocus, int32_t* errorType) noexcept;
[[nodiscard]] int32_t checkPathConstraints(const CertificateInfo* subjectCertInfo,
                                           int32_t pathLength, int32_t* errorLocus,
                                           int32_t* errorType) noexcept;
[[nodiscard]] int32_t checkKeyUsage(const CertificateInfo* certInfo, int32_t flags,
                                    int32_t specificUsage, int32_t complianceLevel,
                                    int32_t* errorLocus, int32_t* errorType) noexcept;
[[nodiscard]] int32_t getKeyUsageFromExtKeyUsage(const CertificateInfo* certInfo,
                                                 int32_t* keyUsage, int32_t* errorLocus,
                                                 int32_t* errorType) noexcept;
// Accepts a certificate chain object only and gives QUIL_ERROR_INTERNAL for other types and for a
// chain without a leaf. When a certificate in the path fails, the chain's current position is left
// on it.
[[nodiscard]] int32_t checkCertChain(CertificateInfo* certInfo) noexcept;

}  // namespace qv
