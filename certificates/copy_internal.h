// Helpers of the copies between certificate objects.
#pragma once

#include <cstdint>

#include "certificates/cert.h"

namespace qv {

struct Stream;

// A value read from another object: ESSCertIDs are at most 1024 bytes.
inline constexpr int32_t ESSCERTID_MAX_SIZE = 1024;
struct DynBufHolder {
  uint8_t data[ESSCERTID_MAX_SIZE];
  int32_t length = 0;
};
[[nodiscard]] int32_t readEssCertId(int32_t certHandle, DynBufHolder* value) noexcept;

// The serial of a certificate or request as minimal INTEGER content.
[[nodiscard]] int32_t getSerialOf(const CertificateInfo* certInfo, const uint8_t** serial,
                                  int32_t* length) noexcept;
[[nodiscard]] int32_t copyIssuerDnData(CertificateInfo* certInfo,
                                       const CertificateInfo* srcCertInfo) noexcept;
[[nodiscard]] int32_t copyRevocationInfo(CertificateInfo* certInfo,
                                         const CertificateInfo* srcCertInfo) noexcept;
[[nodiscard]] int32_t writeOCSPID(Stream* stream, const CertificateInfo* certInfo,
                                  const uint8_t* issuerKeyHash) noexcept;
[[nodiscard]] int32_t copyCertToOCSPRequest(CertificateInfo* certInfo,
                                            const CertificateInfo* srcCertInfo) noexcept;
// The issuer key hash of an OCSP request, from its CA certificate's key.
[[nodiscard]] int32_t setOcspIssuerKeyHash(CertificateInfo* certInfo,
                                           const CertificateInfo* caCertInfo) noexcept;
// The source's OCSP or RTCS responder URI, when it has one, becomes the request's.
void copyResponderURL(CertificateInfo* certInfo, CertificateInfo* srcCertInfo) noexcept;
[[nodiscard]] int32_t checkCertWellFormed(CertificateInfo* certInfo) noexcept;
// The copy itself, on an acquired source.
[[nodiscard]] int32_t copyFromSource(CertificateInfo* certInfo, CertificateInfo* srcCertInfo,
                                     int32_t certInfoType, int32_t certInfo2) noexcept;

}  // namespace qv
