// The certificate object's own helpers, shared between its message handler's files only.
#pragma once

#include <cstdint>

#include "certificates/cert.h"

namespace qv {

// Highest value any certificate message may carry.
inline constexpr int32_t MAX_CERT_MESSAGE_VALUE = 0x7FEFFFFE;

// Attribute numbers a certificate answers: the public range and the internal one.
inline constexpr int32_t CERT_ATTRIBUTE_MAX = 7005;
inline constexpr int32_t CERT_IATTRIBUTE_MAX = 8073;

// The extension and CMS-attribute numbers an object owns (its "own range").
inline constexpr int32_t CERT_EXT_FIRST = 2200;
inline constexpr int32_t CERT_EXT_LAST = 2385;
inline constexpr int32_t CERT_CMSATTR_FIRST = 2500;
inline constexpr int32_t CERT_CMSATTR_LAST = 2584;

[[nodiscard]] constexpr bool isCertAttributeNumber(int32_t attribute) noexcept {
  return (attribute >= 1 && attribute <= CERT_ATTRIBUTE_MAX) ||
         (attribute >= QUIL_IATTR_FIRST && attribute <= CERT_IATTRIBUTE_MAX);
}

// MSG_GET_ATTRIBUTE .. MSG_DELETE_ATTRIBUTE on the record itself (after chain routing).
[[nodiscard]] int32_t processCertAttribute(CertificateInfo* certInfo, int32_t message,
                                           void* messageDataPtr, int32_t attribute) noexcept;

// The rule for numeric sets: once encoded only selections, cursors and trust settings change,
// and values are non-negative, QUIL_UNUSED or cursor moves except where a field takes any.
[[nodiscard]] int32_t checkCertSetRule(const CertificateInfo* certInfo, int32_t attribute,
                                       int32_t value) noexcept;

// MSG_COMPARE: 0 when equal, -1 when not. handle is the other object for MSG_COMPARE_CERTOBJ,
// else QUIL_UNUSED with data and length.
[[nodiscard]] int32_t compareCertInfo(const CertificateInfo* certInfo, int32_t compareType,
                                      const void* data, int32_t dataLength,
                                      int32_t handle) noexcept;

// MSG_CHECK: the key-usage table.
[[nodiscard]] int32_t checkCertUsage(CertificateInfo* certInfo, int32_t checkType) noexcept;

// MSG_CHANGE_NOTIFY with the kernel's lock value.
[[nodiscard]] int32_t notifyCertLock(CertificateInfo* certInfo, int32_t lockValue) noexcept;

// MSG_CERT_SIGN, MSG_CERT_SIG_CHECK, MSG_CERT_EXPORT.
[[nodiscard]] int32_t processCertSign(CertificateInfo* certInfo, int32_t signContext) noexcept;
[[nodiscard]] int32_t processCertSigCheck(CertificateInfo* certInfo, int32_t checkObject) noexcept;
[[nodiscard]] int32_t processCertExport(CertificateInfo* certInfo, void* messageDataPtr,
                                        int32_t format) noexcept;

// MSG_DESTROY: frees everything the record owns, in the order the kernel's teardown needs.
[[nodiscard]] int32_t destroyCertInfo(CertificateInfo* certInfo) noexcept;

// An OID the extension exports converted from its text.
inline constexpr int32_t OID_BUFFER_SIZE = 32;
struct EncodedOid {
  uint8_t data[OID_BUFFER_SIZE];
  int32_t length;
};

// The blob steps of the extension exports on a held record. The value goes out as
// attributeCopyParams copies it; critical is 1 or 0.
[[nodiscard]] int32_t getCertExtensionValue(CertificateInfo* certInfo, const EncodedOid& oid,
                                            int* critical, void* buffer, int bufferLength,
                                            int* length) noexcept;
[[nodiscard]] int32_t addCertExtensionValue(CertificateInfo* certInfo, const EncodedOid& oid,
                                            int critical, const void* data, int length) noexcept;
[[nodiscard]] int32_t deleteCertExtensionValue(CertificateInfo* certInfo,
                                               const EncodedOid& oid) noexcept;

// Carries out fn on the chain member under the certificate cursor, acquired for the call and
// released on every path; on the record itself when the cursor is on the leaf.
template <typename Fn>
[[nodiscard]] int32_t withSelectedCert(CertificateInfo* certInfo, Fn fn) noexcept {
  const CertCertInfo* certCert = certCertInfo(certInfo);
  if (certInfo->type != QUIL_CERTTYPE_CERTCHAIN || certCert == nullptr || certCert->chainPos < 0) {
    return fn(certInfo);
  }
  if (certCert->chainPos >= certCert->chainEnd || certCert->chainPos >= MAX_CHAIN_ENTRIES) {
    return QUIL_ERROR_INTERNAL;
  }
  const int32_t member = certCert->chain[certCert->chainPos];
  void* memberPtr = nullptr;
  int32_t status = krnlAcquireObject(member, OBJTYPE_CERTIFICATE, &memberPtr, QUIL_ARGERROR_OBJECT);
  if (statusError(status)) return status;
  status = fn(static_cast<CertificateInfo*>(memberPtr));
  const int32_t releaseStatus = krnlReleaseObject(member);
  return statusError(status) ? status : (statusError(releaseStatus) ? releaseStatus : status);
}

}  // namespace qv
