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

WriteCertFunction getCertWriteFunction(int32_t type) noexcept { return {}; }
int32_t preEncodeCertificate(CertificateInfo* subjectCertInfo, const CertificateInfo* issuerCertInfo, int32_t actions) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t preCheckCertificate(CertificateInfo* subjectCertInfo, const CertificateInfo* issuerCertInfo, int32_t actions, int32_t flags) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t setNonce(AttrList* attributeList, int32_t attributeType) noexcept { return QUIL_ERROR_NOTAVAIL; }

}  // namespace qv
