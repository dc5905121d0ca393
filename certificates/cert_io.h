// Import and export of certificate objects, and the per-type readers and writers of their
// encodings. Private to certificates/.
#pragma once

#include <cstdint>

#include "certificates/cert.h"

namespace qv {

// A forward declaration is enough, as this header passes streams by pointer only.
struct Stream;

// Import options.
inline constexpr int32_t IMPORT_OPTION_DATAONLY = 0x08;
// Makes importCert create a single object with the chain type instead of its own. It has no effect
// on that path when the data is itself a chain, because the option then goes to readCertChain.
inline constexpr int32_t IMPORT_OPTION_CERTSET = 0x10;
// Excludes IMPORT_OPTION_USAGE_SIGN: importCert refuses a call with both bits set.
inline constexpr int32_t IMPORT_OPTION_USAGE_ENCRYPT = 0x20;
inline constexpr int32_t IMPORT_OPTION_USAGE_SIGN = 0x40;
// An upper bound, not a mask of defined options. Any combination of the low nine bits passes the
// range check, so 0x08 | 0x40 = 0x48 is accepted and 0x200 is not.
inline constexpr int32_t IMPORT_OPTION_MAX = 0x1FF;

// Reader: (stream after the outer SEQUENCE header, object).
using ReadCertFunction = int32_t (*)(Stream* stream, CertificateInfo* certInfo) noexcept;
// Writer: (stream, object, issuer object or none, signing key or QUIL_UNUSED).
using WriteCertFunction = int32_t (*)(Stream* stream, CertificateInfo* subjectCertInfo,
                                      const CertificateInfo* issuerCertInfo,
                                      int32_t iIssuerCryptContext) noexcept;

// ---- Import and export ------------------------------------------------------------------------

[[nodiscard]] int32_t importCert(const void* certObject, int32_t certObjectLength,
                                 int32_t* certificate, int32_t iCryptOwner, int32_t keyIDtype,
                                 const void* keyID, int32_t keyIDlength, int32_t options,
                                 int32_t formatHint) noexcept;
// The offset and length are relative to the stream's data. importCert accepts a CRL that is
// reported with QUIL_ERROR_OVERFLOW, so all three outputs must be set even when that status is
// returned.
[[nodiscard]] int32_t getCertObjectInfo(Stream* stream, int32_t* objectOffset,
                                        int32_t* objectLength, int32_t* objectType,
                                        int32_t formatHint) noexcept;
[[nodiscard]] int32_t processCertWrapper(Stream* stream, int32_t* objectOffset,
                                         int32_t* objectLength, int32_t startOffset) noexcept;
// buffer nullptr with length 0 asks for the length only.
[[nodiscard]] int32_t exportCert(void* certObject, int32_t certObjectMaxLength,
                                 int32_t* certObjectLength, int32_t certFormatType,
                                 const CertificateInfo* certInfo) noexcept;

// ---- Readers ------------------------------------------------------------------------------------

[[nodiscard]] ReadCertFunction getCertReadFunction(int32_t type) noexcept;
// The shared field readers take the stream and the object being filled, like a ReadCertFunction.
// They consume the stream in sequence, so a reader has to call them in the order of the fields in
// its encoding.
[[nodiscard]] int32_t readVersion(Stream* stream, CertificateInfo* certInfo, int32_t tag,
                                  int32_t maxVersion) noexcept;
[[nodiscard]] int32_t readSerialNumber(Stream* stream, CertificateInfo* certInfo,
                                       int32_t tag) noexcept;
[[nodiscard]] int32_t readIssuerDN(Stream* stream, CertificateInfo* certInfo) noexcept;
[[nodiscard]] int32_t readSubjectDN(Stream* stream, CertificateInfo* certInfo) noexcept;
[[nodiscard]] int32_t readValidity(Stream* stream, CertificateInfo* certInfo) noexcept;
[[nodiscard]] int32_t readPublicKeyInfo(Stream* stream, CertificateInfo* certInfo) noexcept;

// ---- Writers ------------------------------------------------------------------------------------

// preEncodeCertificate actions.
inline constexpr int32_t PRE_SET_STANDARDATTR = 0x01;
// Each action is a bit of its own and they are combined with OR: an issuer name plus a validity
// period is 0x04 | 0x08 = 0x0C. A new action needs an unused bit.
inline constexpr int32_t PRE_SET_ISSUERATTR = 0x02;
inline constexpr int32_t PRE_SET_ISSUERDN = 0x04;
inline constexpr int32_t PRE_SET_VALIDITYPERIOD = 0x08;
inline constexpr int32_t PRE_SET_VALINFO = 0x10;
inline constexpr int32_t PRE_SET_REVINFO = 0x20;

// preCheckCertificate checks.
inline constexpr int32_t PRE_CHECK_SPKI = 0x01;
// These bits overlap the PRE_SET values, and both sets travel as plain int32_t: 0x02 is
// PRE_SET_ISSUERATTR for preEncodeCertificate but PRE_CHECK_DN for preCheckCertificate. The
// compiler will not notice if the two are mixed up.
inline constexpr int32_t PRE_CHECK_DN = 0x02;
// A separate bit, not a modifier that includes PRE_CHECK_DN, so testing for one does not match the
// other.
inline constexpr int32_t PRE_CHECK_DN_PARTIAL = 0x04;
inline constexpr int32_t PRE_CHECK_ISSUERDN = 0x08;
inline constexpr int32_t PRE_CHECK_ISSUERCERTDN = 0x10;
inline constexpr int32_t PRE_CHECK_NONSELFSIGNED_DN = 0x20;
inline constexpr int32_t PRE_CHECK_SERIALNO = 0x40;
inline constexpr int32_t PRE_CHECK_VALENTRIES = 0x80;
inline constexpr int32_t PRE_CHECK_REVENTRIES = 0x100;

[[nodiscard]] WriteCertFunction getCertWriteFunction(int32_t type) noexcept;
// The object is passed as non-const because encoding may add to it, whereas the issuer is only
// read.
[[nodiscard]] int32_t preEncodeCertificate(CertificateInfo* subjectCertInfo,
                                           const CertificateInfo* issuerCertInfo,
                                           int32_t actions) noexcept;
[[nodiscard]] int32_t preCheckCertificate(CertificateInfo* subjectCertInfo,
                                          const CertificateInfo* issuerCertInfo,
                                          int32_t actions, int32_t flags) noexcept;
// Nonce attribute 2570 (RTCS) or 2226 (OCSP).
[[nodiscard]] int32_t setNonce(AttrList* attributeList, int32_t attributeType) noexcept;

}  // namespace qv
