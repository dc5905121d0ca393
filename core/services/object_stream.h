// Moving an object's attribute, an exported certificate or random bytes straight into the stream
// being written, and turning encoded certificates and public keys in a stream into objects. Only
// kernel messages reach the objects; the stream is a memory stream or a counting null stream.
#pragma once

#include <cstdint>

#include "streams/stream.h"

namespace qv {

// A string attribute (1..7005 or 8001..8073) of the object (2..1023) at the stream's position.
[[nodiscard]] int32_t exportAttributeToStream(Stream* stream, int32_t cryptHandle,
                                              int32_t attributeType) noexcept;
// Exactly attributeDataLength (8..1024) nonce bytes of the system device.
[[nodiscard]] int32_t exportVarsizeAttributeToStream(Stream* stream, int32_t cryptHandle,
                                                     int32_t attributeType,
                                                     int32_t attributeDataLength) noexcept;
// The certificate (2..1023) exported in format 1..11.
[[nodiscard]] int32_t exportCertToStream(Stream* stream, int32_t cryptCertificate,
                                         int32_t certFormatType) noexcept;

// Import option that travels with importCertFromStream: the certificate keeps its key as data.
inline constexpr int32_t CERTSTREAM_OPTION_DATAONLY = 0x08;

// The next certDataLength (64..16383) bytes become a certificate of type 1..16; they are consumed
// before the object is made, so a refused certificate is still skipped.
[[nodiscard]] int32_t importCertFromStream(Stream* stream, int32_t* cryptCertificate,
                                           int32_t iCryptOwner, int32_t certType,
                                           int32_t certDataLength, int32_t options) noexcept;
// A public-key context (on device 0 or 2..1023) for the SubjectPublicKeyInfo at the stream's
// position; deferred TRUE_WORD loads it as data only. The stream ends up after the key.
[[nodiscard]] int32_t iQuilReadSubjectPublicKey(Stream* stream, int32_t* iCryptContext,
                                                int32_t iCryptDevice, int32_t deferredLoad) noexcept;

// Start-up self-test of the internal services: QUIL_OK, or QUIL_ERROR_FAILED.
[[nodiscard]] int32_t testIntAPI() noexcept;

}  // namespace qv
