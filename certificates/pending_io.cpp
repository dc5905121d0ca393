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

int32_t exportCert(void* certObject, int32_t certObjectMaxLength, int32_t* certObjectLength, int32_t certFormatType, const CertificateInfo* certInfo) noexcept { return QUIL_ERROR_NOTAVAIL; }
ReadCertFunction getCertReadFunction(int32_t type) noexcept { return {}; }
int32_t readVersion(Stream* stream, CertificateInfo* certInfo, int32_t tag, int32_t maxVersion) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t readSerialNumber(Stream* stream, CertificateInfo* certInfo, int32_t tag) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t readIssuerDN(Stream* stream, CertificateInfo* certInfo) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t readSubjectDN(Stream* stream, CertificateInfo* certInfo) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t readValidity(Stream* stream, CertificateInfo* certInfo) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t readPublicKeyInfo(Stream* stream, CertificateInfo* certInfo) noexcept { return QUIL_ERROR_NOTAVAIL; }
WriteCertFunction getCertWriteFunction(int32_t type) noexcept { return {}; }
int32_t preEncodeCertificate(CertificateInfo* subjectCertInfo, const CertificateInfo* issuerCertInfo, int32_t actions) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t preCheckCertificate(CertificateInfo* subjectCertInfo, const CertificateInfo* issuerCertInfo, int32_t actions, int32_t flags) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t setNonce(AttrList* attributeList, int32_t attributeType) noexcept { return QUIL_ERROR_NOTAVAIL; }

}  // namespace qv
