// What the CMS enveloping files share: the content-type OIDs, the set-up that runs before the
// header, and the small writers the header and trailer use.
#pragma once

#include "envelopes/env_res.h"

namespace qv {

struct Stream;
struct SigParams;

// The encoded OID of a content type 1..15, nullptr for any other.
[[nodiscard]] const uint8_t* cmsContentOid(int32_t contentType) noexcept;
[[nodiscard]] int32_t cmsContentOidLength(int32_t contentType) noexcept;

// Set-up just before the header (cms_env_setup.cpp, cms_env_sign_setup.cpp).
[[nodiscard]] int32_t createActionContext(EnvelopeInfo* env, int32_t actionType,
                                          int32_t algorithm, int32_t iMasterContext) noexcept;
[[nodiscard]] int32_t cmsPreEnvelopeEncrypt(EnvelopeInfo* env) noexcept;
[[nodiscard]] int32_t cmsPreEnvelopeSign(EnvelopeInfo* env) noexcept;
[[nodiscard]] int32_t cmsInitSigParams(const ActionList* action, int32_t format, int32_t owner,
                                       SigParams* sigParams) noexcept;
// Public-key algorithms whose record size isn't known until the record is made.
[[nodiscard]] bool isUnknownSizeAlgo(int32_t algorithm) noexcept;

// Writers (cms_env_write.cpp).
// The size of that header for a known payload, the payload included (withContent false: the
// content type alone, as a detached signature has it).
[[nodiscard]] int32_t sizeofContentHeader(int32_t contentType, int32_t payloadSize,
                                          bool withContent) noexcept;
// ContentInfo-style header of the content with a known (0 included) or unknown payload size.
[[nodiscard]] int32_t writeContentHeader(Stream* stream, int32_t contentType,
                                         int32_t payloadSize) noexcept;
[[nodiscard]] int32_t writeSignedDataHeader(Stream* stream, const EnvelopeInfo* env) noexcept;
[[nodiscard]] int32_t writeEOCs(EnvelopeInfo* env, int32_t count) noexcept;
[[nodiscard]] int32_t copyFromAuxBuffer(EnvelopeInfo* env) noexcept;
// The free space after bufPos, at most limit.
[[nodiscard]] int32_t envFreeSpace(const EnvelopeInfo* env, int32_t limit) noexcept;

// The two slots (cms_env_header.cpp, cms_env_trailer.cpp).
[[nodiscard]] int32_t cmsEmitPreamble(EnvelopeInfo* env) noexcept;
[[nodiscard]] int32_t cmsEmitPostamble(EnvelopeInfo* env, int32_t isFlush) noexcept;

}  // namespace qv
