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

// Refuses to create, import or look up certificate objects and to convert or compare their
// identifiers. Apart from the sanity check, which returns false, the functions return
// QUIL_ERROR_NOTAVAIL without reading their arguments. Pointers and handles meant for results keep
// the values the caller gave them, so these mean nothing after a call.
int32_t createCertificateInfo(CertificateInfo** certInfoPtr, int32_t ownerHandle, int32_t certType) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t createCertificate(CreateObjectInfo* createInfo, const void* auxData, int32_t auxValue) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t createCertificateIndirect(CreateObjectInfo* createInfo, const void* auxData, int32_t auxValue) noexcept { return QUIL_ERROR_NOTAVAIL; }
// The message number is not looked at, so all messages get the same refusal.
int32_t certificateMessageFunction(void* objectInfoPtr, int32_t message, void* messageDataPtr, int32_t messageValue) noexcept { return QUIL_ERROR_NOTAVAIL; }
// False for any pointer, so a caller that guards its work with this check takes its failure
// branch.
bool sanityCheckCert(const CertificateInfo* certInfo) noexcept { return false; }
int32_t iQuilVerifyID(int32_t objectHandle, int32_t keyIdType, const void* keyId, int32_t keyIdLength) noexcept { return QUIL_ERROR_NOTAVAIL; }
// *certHandle is left unset, so there is no object for the caller to release after this error.
int32_t iQuilImportCertIndirect(int32_t* certHandle, int32_t keysetHandle, int32_t keyIdType, const void* keyId, int32_t keyIdLength, int32_t options) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t textToOID(const char* text, int32_t textLength, uint8_t* buffer, int32_t bufferMaxLength, int32_t* bufferLength) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t compareSerialNumber(const void* canonSerialNumber, int32_t canonSerialNumberLength, const void* serialNumber, int32_t serialNumberLength) noexcept { return QUIL_ERROR_NOTAVAIL; }

}  // namespace qv
