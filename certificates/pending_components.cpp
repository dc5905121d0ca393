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

// Each function here returns QUIL_ERROR_NOTAVAIL at once, reading none of its arguments and
// changing no certificate object. A caller that tests the status therefore stops with its objects
// exactly as they were. The functions share no state, so they can be called in any order and with
// any arguments, null pointers and negative lengths included.
int32_t deleteCertComponent(CertificateInfo* certInfo, int32_t certInfoType) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t setSerialNumber(CertificateInfo* certInfo, const void* serialNumber, int32_t serialNumberLength) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t copyPkiUserToCertReq(CertificateInfo* certInfo, CertificateInfo* pkiUserInfo) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t copyCertObject(CertificateInfo* certInfo, int32_t addedCert, int32_t certInfoType, int32_t certInfo2) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t copyPublicKeyInfo(CertificateInfo* certInfo, int32_t cryptHandle, const CertificateInfo* srcCertInfo) noexcept { return QUIL_ERROR_NOTAVAIL; }

}  // namespace qv
