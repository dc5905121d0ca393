// Helpers of the component reads: OID text, built encodings and the buffer rules they share.
#pragma once

#include <cstdint>
#include <cstring>

#include "certificates/attr_codec_internal.h"
#include "certificates/cert.h"

namespace qv {

// An encoded OID (5..32 bytes) as decimal arcs separated by blanks, in a buffer of at least 128.
[[nodiscard]] int32_t oidToText(const uint8_t* oid, int32_t oidLength, char* text,
                                int32_t textMaxLength, int32_t* textLength) noexcept;

// Services of other subsystems whose headers can't sit beside the certificate record's.
[[nodiscard]] int32_t copyAttributeValue(void* dest, int32_t destMaxLength, int32_t* destLength,
                                         const void* source, int32_t sourceLength) noexcept;
[[nodiscard]] int32_t getHashSize(int32_t algorithm, int32_t* hashSize) noexcept;
[[nodiscard]] int32_t hashData(int32_t algorithm, uint8_t* output, int32_t outputSize,
                               const void* data, int32_t dataLength) noexcept;

// The buffer rules of every string read: nullptr with length 0 asks for the size; otherwise a
// buffer of 1..16383 bytes, its start cleared and the length zeroed first.
[[nodiscard]] int32_t checkStringBuffer(void* buffer, int32_t bufferMaxLength,
                                        int32_t* bufferLength) noexcept;

// DER SEQUENCE { issuer Name, INTEGER serial } and the RFC 2634 ESSCertID, built for the object.
[[nodiscard]] int32_t getIssuerAndSerialNumber(CertificateInfo* certInfo, void* buffer,
                                               int32_t bufferMaxLength,
                                               int32_t* bufferLength) noexcept;
[[nodiscard]] int32_t getEssCertId(CertificateInfo* certInfo, void* buffer,
                                   int32_t bufferMaxLength, int32_t* bufferLength) noexcept;

}  // namespace qv
