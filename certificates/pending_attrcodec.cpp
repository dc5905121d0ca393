// Stand-ins that refuse until the code behind them lands; each goes when its real
// definition arrives.
#pragma GCC diagnostic ignored "-Wunused-parameter"

#include "certificates/attributes.h"
#include "certificates/cert.h"
#include "certificates/cert_io.h"
#include "certificates/certificates.h"
#include "certificates/chain.h"
#include "certificates/checks.h"
#include "certificates/components.h"
#include "certificates/dn.h"
#include "certificates/entries.h"

namespace qv {

// Answers requests for certificate components, hashes and copies with a fixed refusal. The
// functions that return a status give QUIL_ERROR_NOTAVAIL before looking at an argument, so output
// values and lengths keep what the caller had in them. The two that hand out a pointer return
// nullptr. No state is kept between calls, so their order does not matter.
int32_t getCertComponent(CertificateInfo* certInfo, int32_t certInfoType, int32_t* value) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t getCertComponentString(CertificateInfo* certInfo, int32_t certInfoType, void* certInfo2, int32_t certInfoMaxLength, int32_t* certInfoLength) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t findAttributeComponent(AttrList* attributePtr, const CertificateInfo* certInfo, int32_t certInfoType) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t getCertHash(CertificateInfo* certInfo, int32_t certInfoType, void* buffer, int32_t bufferMaxLength, int32_t* bufferLength) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t getCertAttributeComponent(const CertificateInfo* certInfo, int32_t certInfoType, void* buffer, int32_t bufferMaxLength, int32_t* bufferLength) noexcept { return QUIL_ERROR_NOTAVAIL; }
// *certCopy is not written on this path, so a caller must not use or release it as a new handle
// after the error.
int32_t getCertCopy(const CertificateInfo* certInfo, int32_t* certCopy, bool isDataOnlyCert) noexcept { return QUIL_ERROR_NOTAVAIL; }
// No status comes with the pointer, so a caller has to test for nullptr before it reads or writes
// a time through it.
int64_t* getValidityTimePtr(const CertificateInfo* certInfo) noexcept { return nullptr; }
int64_t* getRevocationTimePtr(const CertificateInfo* certInfo) noexcept { return nullptr; }

}  // namespace qv
