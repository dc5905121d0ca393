// Helpers shared by the body writers: the counting pass, the issuer key check, and the object's
// own attributes, sized and written at the end of a body.
#pragma once

#include <cstdint>

#include "certificates/attributes.h"
#include "certificates/cert.h"
#include "encodings/asn1.h"

namespace qv {

// The first pass writes to a null stream to learn the sizes.
[[nodiscard]] inline bool isCountingPass(const Stream* stream) noexcept {
  return sIsNullStream(stream) == TRUE_WORD;
}

[[nodiscard]] inline bool isSigningKey(int32_t key) noexcept {
  return key >= 2 && key < MAX_NO_OBJECTS;
}

// The size of the object's attribute records for the type, 0 where it has none.
[[nodiscard]] inline int32_t sizeofCertAttributes(const CertificateInfo* certInfo,
                                                  int32_t type) noexcept {
  return certInfo->attributes.get() != nullptr ? sizeofAttributes(certInfo->attributes, type) : 0;
}

// The object's attributes in the type's wrapper, written only when there are any.
[[nodiscard]] inline int32_t writeCertAttributes(Stream* stream, const CertificateInfo* certInfo,
                                                 int32_t type, int32_t size) noexcept {
  return size > 0 ? writeAttributes(stream, certInfo->attributes, type, size) : QUIL_OK;
}

// The same under an implicit [tag] around the wrapper.
[[nodiscard]] inline int32_t writeTaggedCertAttributes(Stream* stream,
                                                       const CertificateInfo* certInfo,
                                                       int32_t type, int32_t size,
                                                       int32_t tag) noexcept {
  if (size <= 0) return QUIL_OK;
  const int32_t status = writeConstructed(stream, size, tag);
  return statusOK(status) ? writeAttributes(stream, certInfo->attributes, type, size) : status;
}

}  // namespace qv
