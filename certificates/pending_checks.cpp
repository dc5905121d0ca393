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

// Refuses signing, recovery of certificate data and each certificate check with
// QUIL_ERROR_NOTAVAIL. No path returns QUIL_OK, so a caller that goes on only after success stops
// here. The arguments are not examined, which means the status says nothing about the certificate
// itself, neither that it is valid nor that it is bad.
int32_t signCert(CertificateInfo* certInfo, int32_t signContext) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t createSignedObject(CertificateInfo* certInfo, const CertificateInfo* signerCertInfo, int32_t signContext, int32_t signerDataKind, int32_t signerDataLength, int32_t hashAlgo, bool isUnsigned) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t recoverCertData(CertificateInfo* certInfo, int32_t certType, const void* encodedCertData, int32_t encodedCertDataLength) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t checkCertValidity(CertificateInfo* certInfo, int32_t iSigCheckObject) noexcept { return QUIL_ERROR_NOTAVAIL; }
// errorLocus and errorType are not written, here or in the checks below that take them. Set them
// beforehand if they are to be reported after a failure, or they show older contents.
int32_t checkCertDetails(CertificateInfo* subjectCertInfo, CertificateInfo* issuerCertInfo, int32_t iIssuerPubKey, int32_t formatInfo, bool trustAnchorCheck, bool trustedIssuer, bool shortCircuitCheck, int32_t* errorLocus, int32_t* errorType) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t checkSelfSignedCert(CertificateInfo* certInfo, int32_t formatInfo) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t checkCertBasic(CertificateInfo* subjectCertInfo) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t checkCert(CertificateInfo* subjectCertInfo, const CertificateInfo* issuerCertInfo, bool shortCircuitCheck, int32_t* errorLocus, int32_t* errorType) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t checkPathConstraints(const CertificateInfo* subjectCertInfo, int32_t pathLength, int32_t* errorLocus, int32_t* errorType) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t checkKeyUsage(const CertificateInfo* certInfo, int32_t flags, int32_t specificUsage, int32_t complianceLevel, int32_t* errorLocus, int32_t* errorType) noexcept { return QUIL_ERROR_NOTAVAIL; }
// *keyUsage is left as it was, so an error must not be taken for an empty usage set.
int32_t getKeyUsageFromExtKeyUsage(const CertificateInfo* certInfo, int32_t* keyUsage, int32_t* errorLocus, int32_t* errorType) noexcept { return QUIL_ERROR_NOTAVAIL; }
// No chain member is visited and the chain position in certInfo does not move, so there is no
// cursor to restore after the error.
int32_t checkCertChain(CertificateInfo* certInfo) noexcept { return QUIL_ERROR_NOTAVAIL; }

}  // namespace qv
