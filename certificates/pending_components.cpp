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

int32_t addCertComponent(CertificateInfo* certInfo, int32_t certInfoType, int32_t certInfo2) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t addCertComponentString(CertificateInfo* certInfo, int32_t certInfoType, const void* certInfo2, int32_t certInfoLength) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t deleteCertComponent(CertificateInfo* certInfo, int32_t certInfoType) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t setSerialNumber(CertificateInfo* certInfo, const void* serialNumber, int32_t serialNumberLength) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t copyPkiUserToCertReq(CertificateInfo* certInfo, CertificateInfo* pkiUserInfo) noexcept { return QUIL_ERROR_NOTAVAIL; }
AttrList* getEntryAttributeListHead(CertificateInfo* certInfo) noexcept { return nullptr; }
int32_t copyCertObject(CertificateInfo* certInfo, int32_t addedCert, int32_t certInfoType, int32_t certInfo2) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t copyPublicKeyInfo(CertificateInfo* certInfo, int32_t cryptHandle, const CertificateInfo* srcCertInfo) noexcept { return QUIL_ERROR_NOTAVAIL; }
bool sanityCheckRevInfo(const RevocationInfo* revInfo) noexcept { return false; }
int32_t addRevocationEntry(RevocationList* listHead, RevocationInfo** newEntry, int32_t valueType, const void* value, int32_t valueLength, bool noCheck) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t findRevocationEntry(RevocationList listHead, RevocationInfo** revEntry, const void* value, int32_t valueLength, bool sortEntries) noexcept { return QUIL_ERROR_NOTAVAIL; }
void deleteRevocationEntries(RevocationList* listHead) noexcept {  }
int32_t copyRevocationEntries(RevocationList* destListHead, RevocationList srcList) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t prepareRevocationEntries(RevocationList listHead, int64_t defaultTime, RevocationInfo** errorEntry, bool isSingleEntry, int32_t* errorLocus, int32_t* errorType) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t readCRLentry(Stream* stream, RevocationList* listHead, int32_t entryNo, int32_t* errorLocus, int32_t* errorType) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t readCRLentries(Stream* stream, RevocationList* listHead, int32_t length, int32_t* errorLocus, int32_t* errorType) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t sizeofCRLentries(RevocationList listHead, int32_t* entriesSize) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t writeCRLentry(Stream* stream, const RevocationInfo* crlEntry) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t writeCRLentries(Stream* stream, RevocationList listHead) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t readOcspRequestEntries(Stream* stream, RevocationList* listHead, int32_t length, int32_t* errorLocus, int32_t* errorType) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t sizeofOcspRequestEntries(RevocationList listHead) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t writeOcspRequestEntries(Stream* stream, RevocationList listHead) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t readOcspResponseEntries(Stream* stream, RevocationList* listHead, int32_t length, int32_t* errorLocus, int32_t* errorType) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t sizeofOcspResponseEntries(RevocationList listHead) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t writeOcspResponseEntries(Stream* stream, RevocationList listHead, int64_t entryTime) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t checkCRL(CertificateInfo* certInfo, int32_t iCryptCRL) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t checkOCSPResponse(CertificateInfo* certInfo, int32_t iCryptKeyset) noexcept { return QUIL_ERROR_NOTAVAIL; }
bool sanityCheckValInfo(const ValidityInfo* valInfo) noexcept { return false; }
int32_t addValidityEntry(ValidityList* listHead, ValidityInfo** newEntry, const void* value, int32_t valueLength) noexcept { return QUIL_ERROR_NOTAVAIL; }
void deleteValidityEntries(ValidityList* listHead) noexcept {  }
int32_t copyValidityEntries(ValidityList* destListHead, ValidityList srcList) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t prepareValidityEntries(ValidityList listHead, ValidityInfo** errorEntry, int32_t* errorLocus, int32_t* errorType) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t readRTCSRequestEntries(Stream* stream, ValidityList* listHead, int32_t length, int32_t* errorLocus, int32_t* errorType) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t sizeofRtcsRequestEntries(ValidityList listHead) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t writeRtcsRequestEntries(Stream* stream, ValidityList listHead) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t readRTCSResponseEntries(Stream* stream, ValidityList* listHead, int32_t length, int32_t* errorLocus, int32_t* errorType) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t sizeofRtcsResponseEntries(ValidityList listHead, bool isExtendedResponse) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t writeRtcsResponseEntries(Stream* stream, ValidityList listHead, bool isExtendedResponse) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t checkRTCSResponse(CertificateInfo* certInfo, int32_t iCryptKeyset) noexcept { return QUIL_ERROR_NOTAVAIL; }

}  // namespace qv
