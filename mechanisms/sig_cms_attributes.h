// Filling a CMS-attributes object before it is signed, private to the CMS signature files.
#pragma once

#include <cstdint>

#include "core/common.h"
#include "mechanisms/sig_cms.h"

namespace qv {

// The exported signed attributes: inline when they fit, else on the heap.
struct CmsAttributeData {
  uint8_t local[CMS_ATTR_BUFFER];
  uint8_t* data;
  int32_t length;
};

// Adds what the object lacks of content type, signing time (the signing key's reliable time;
// QUIL_ERROR_NOTINITED without one) and nonce, and for QUIL_FORMAT_SMIME the signing certificate
// and the capabilities. certificate: the signer's certificate (or chain).
[[nodiscard]] int32_t addDefaultCmsAttributes(int32_t attributes, int32_t signContext,
                                              int32_t certificate, int32_t formatType) noexcept;
// Replaces the message digest with the completed hash's value; lengthOnly writes hashSize zeros,
// which size the encoding the same way.
[[nodiscard]] int32_t setCmsMessageDigest(int32_t attributes, int32_t hashContext,
                                          int32_t hashSize, bool lengthOnly) noexcept;

// Empty, or 2.. bytes inline (at most CMS_ATTR_BUFFER) or on the heap.
[[nodiscard]] bool sanityCheckCmsAttributeData(const CmsAttributeData& attributeData) noexcept;
// The object's DER encoding ([0] IMPLICIT SET OF Attribute) into attributeData.
[[nodiscard]] int32_t exportCmsAttributes(int32_t attributes,
                                          CmsAttributeData* attributeData) noexcept;
void freeCmsAttributeData(CmsAttributeData* attributeData) noexcept;

}  // namespace qv
