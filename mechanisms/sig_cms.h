// CMS SignerInfos (RFC 5652 5.3) with their signed attributes, private to this folder: built
// and checked for the CMS and S/MIME data formats of iQuilCreateSignature/iQuilCheckSignature.
#pragma once

#include <cstdint>

#include "core/common.h"

namespace qv {

inline constexpr int32_t CMS_SIG_BUFFER = 640;       // the signature record, built locally
inline constexpr int32_t CMS_ATTR_BUFFER = 512;      // default attributes fit here
inline constexpr int32_t CMS_TIMESTAMP_RESERVE = 8192;
// 2024-09-16 00:00:00 UTC: a signing time before it means the clock can't be trusted.
inline constexpr int64_t CMS_MIN_SIGNING_TIME = 1726444800;

// useDefaultAuthAttr TRUE_WORD or FALSE_WORD; authAttr a CMS-attributes object (only without the
// default flag) or QUIL_UNUSED; tspSession QUIL_UNUSED or a TSP session; formatType
// QUIL_FORMAT_CMS or QUIL_FORMAT_SMIME. signature nullptr (maximum 0) asks for the length.
[[nodiscard]] int32_t createSignatureCMS(void* signature, int32_t sigMaxLength,
                                         int32_t* signatureLength, int32_t signContext,
                                         int32_t hashContext, int32_t useDefaultAuthAttr,
                                         int32_t authAttr, int32_t tspSession,
                                         int32_t formatType) noexcept;
// sigCheckKey is the certificate the caller passed, sigCheckContext its context. On success with
// iExtraData given, the signed attributes come back there as an internal object (-1 otherwise).
[[nodiscard]] int32_t checkSignatureCMS(const void* signature, int32_t signatureLength,
                                        int32_t sigCheckContext, int32_t hashContext,
                                        int32_t* iExtraData, int32_t sigCheckKey) noexcept;

// ---- Shared by the create and check sides ------------------------------------------------------

// The hash algorithms named with their size (SHA-2 and the HMAC forms).
[[nodiscard]] bool cmsHashHasSize(int32_t hashAlgo) noexcept;
// A new completed hash of 0x31 then attributes[1..]: DER-encoded signed attributes are hashed
// with the SET tag in place of their [0] (RFC 5652 5.4). hashSize 0 for the algorithm's own.
[[nodiscard]] int32_t hashCmsAttributes(int32_t hashAlgo, int32_t hashSize,
                                        const uint8_t* attributes, int32_t attributeLength,
                                        int32_t* hashContext) noexcept;
// The SHA-256 fingerprint of the certificate's first certificate, read with it locked.
[[nodiscard]] int32_t getCmsSignerFingerprint(int32_t certificate, uint8_t* fingerprint) noexcept;
void releaseCmsObject(int32_t object) noexcept;

}  // namespace qv
