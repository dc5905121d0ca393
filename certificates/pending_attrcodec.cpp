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

int32_t readAttributes(Stream* stream, AttrList* attributeList, int32_t type, int32_t attributeLength, int32_t* errorLocus, int32_t* errorType) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t readAttribute(Stream* stream, AttrList* attributeList, const AttributeInfo* attributeInfo, int32_t dataLength, bool critical, int32_t* errorLocus, int32_t* errorType) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t sizeofAttributes(AttrList attributeList, int32_t type) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t writeAttributes(Stream* stream, AttrList attributeList, int32_t type, int32_t attributeSize) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t sizeofAttributeField(const AttributeListItem* item) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t checkAttributes(int32_t attributeTable, AttrList attributeList, int32_t* errorLocus, int32_t* errorType) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t getCertComponent(CertificateInfo* certInfo, int32_t certInfoType, int32_t* value) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t getCertComponentString(CertificateInfo* certInfo, int32_t certInfoType, void* certInfo2, int32_t certInfoMaxLength, int32_t* certInfoLength) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t findAttributeComponent(AttrList* attributePtr, const CertificateInfo* certInfo, int32_t certInfoType) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t getCertHash(CertificateInfo* certInfo, int32_t certInfoType, void* buffer, int32_t bufferMaxLength, int32_t* bufferLength) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t getCertAttributeComponent(const CertificateInfo* certInfo, int32_t certInfoType, void* buffer, int32_t bufferMaxLength, int32_t* bufferLength) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t getCertCopy(const CertificateInfo* certInfo, int32_t* certCopy, bool isDataOnlyCert) noexcept { return QUIL_ERROR_NOTAVAIL; }
int64_t* getValidityTimePtr(const CertificateInfo* certInfo) noexcept { return nullptr; }
int64_t* getRevocationTimePtr(const CertificateInfo* certInfo) noexcept { return nullptr; }
bool isGeneralNameSelectionComponent(int32_t certInfoType) noexcept { return false; }
bool isGeneralNameSelected(const CertificateInfo* certInfo) noexcept { return false; }
bool sanityCheckSelectionInfo(const CertificateInfo* certInfo) noexcept { return false; }
int32_t setCertificateCursor(CertificateInfo* certInfo, int32_t cursorMove) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t setAttributeCursor(CertificateInfo* certInfo, int32_t certInfoType, int32_t value) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t selectGeneralName(CertificateInfo* certInfo, int32_t certInfoType, int32_t option) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t selectGeneralNameComponent(CertificateInfo* certInfo, int32_t certInfoType) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t selectDN(CertificateInfo* certInfo, int32_t certInfoType, int32_t option) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t syncSelection(CertificateInfo* certInfo) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t moveCursorToField(CertificateInfo* certInfo, int32_t certInfoType) noexcept { return QUIL_ERROR_NOTAVAIL; }

}  // namespace qv
