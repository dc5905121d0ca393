// One-call CMS (and own-format) wrapping, unwrapping, signing and signature checking for the
// library's own protocol code: each makes a short-lived internal envelope, pushes the whole
// input, pops the whole result and destroys the envelope again before it returns.
//
// Arguments outside their ranges are QUIL_ERROR_INTERNAL (only library code calls these);
// input and output may be the same buffer. The envelope's error text goes into errorInfo.
#pragma once

#include <cstdint>

#include "core/errors/error_info.h"

namespace qv {

// Encrypts for a public key (2..1023) or under a password (1..64 bytes), one of the two, or
// with neither gives plain content of the content type.
// format QUIL_FORMAT_CMS or QUIL_FORMAT_QUILVANE; contentType 0 (data) or 1..15; input 17 bytes
// and more, the output at least 512 bytes longer than the input.
[[nodiscard]] int32_t envelopeWrap(const void* inData, int32_t inDataLength, void* outData,
                                   int32_t outDataMaxLength, int32_t* outDataLength,
                                   int32_t format, int32_t contentType, int32_t iPublicKey,
                                   const void* password, int32_t passwordLength,
                                   ErrorInfo* errorInfo) noexcept;

// Decrypts with a private key or a password (or neither: QUIL_ERROR_WRONGKEY when one is needed).
[[nodiscard]] int32_t envelopeUnwrap(const void* inData, int32_t inDataLength, void* outData,
                                     int32_t outDataMaxLength, int32_t* outDataLength,
                                     int32_t iPrivateKey, const void* password,
                                     int32_t passwordLength, ErrorInfo* errorInfo) noexcept;

// Signed data over the input, with extra signed attributes (a CMS-attributes object, or
// QUIL_UNUSED); no input (nullptr, 0, contentType 0) signs the attributes only, which then
// must be given, into an output of 512 bytes or more.
[[nodiscard]] int32_t envelopeSign(const void* inData, int32_t inDataLength, void* outData,
                                   int32_t outDataMaxLength, int32_t* outDataLength,
                                   int32_t contentType, int32_t iSigningKey,
                                   int32_t iCmsAttributes, ErrorInfo* errorInfo) noexcept;

// Opens signed data and checks its signature with the key (or, with QUIL_UNUSED, the
// certificates the message carries). A bad signature is no failure: *sigResult holds it. The
// signer's certificate and the signed attributes, when asked for, are new references for the
// caller (-1 when there are none, and always with a bad signature).
[[nodiscard]] int32_t envelopeSigCheck(const void* inData, int32_t inDataLength, void* outData,
                                       int32_t outDataMaxLength, int32_t* outDataLength,
                                       int32_t iSigCheckKey, int32_t* sigResult,
                                       int32_t* iSigningCert, int32_t* iCmsAttributes,
                                       ErrorInfo* errorInfo) noexcept;

}  // namespace qv
