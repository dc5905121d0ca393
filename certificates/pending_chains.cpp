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

// Refuses the building, reading, writing and copying of certificate chains and the upkeep of the
// trust list. Status functions return QUIL_ERROR_NOTAVAIL with chain arrays, lengths and handles
// unwritten, while the lookups answer false or nullptr. As nothing is added to a chain or trust
// list, callers have no partial result to release on error.
int32_t buildChainInfo(ChainInfo chainInfo[], const int32_t iCertChain[], int32_t certChainSize) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t sortCertChain(int32_t iCertChain[], int32_t* chainLength, ChainInfo chainInfo[], int32_t certChainSize, const ChainingInfo* startChainingInfo, int32_t startIndex) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t buildCertChain(int32_t* iCertificate, int32_t iCertChain[], int32_t certChainSize, int32_t keyIDtype, const void* keyID, int32_t keyIDlength, int32_t options) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t readCertChain(Stream* stream, int32_t* iCryptCert, int32_t iCryptOwner, int32_t type, int32_t keyIDtype, const void* keyID, int32_t keyIDlength, int32_t options) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t assembleCertChain(int32_t* iCertificate, int32_t iCertSource, int32_t keyIDtype, const void* keyID, int32_t keyIDlength, int32_t options) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t copyCertChain(CertificateInfo* certInfo, int32_t certChain, bool isCertCollection) noexcept { return QUIL_ERROR_NOTAVAIL; }
// The size is the return value, so the error arrives in its place; check it before adding it to a
// length or allocating from it.
int32_t sizeofCertCollection(const CertificateInfo* certInfo, int32_t certFormatType) noexcept { return QUIL_ERROR_NOTAVAIL; }
// Nothing goes into the stream and its error state is not set, so the failure travels in the
// return value alone.
int32_t writeCertCollection(Stream* stream, const CertificateInfo* certInfo, int32_t certFormatType) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t writeCertChain(Stream* stream, const CertificateInfo* certInfo) noexcept { return QUIL_ERROR_NOTAVAIL; }
// The handles in the array keep their values and no reference to them is released.
void freeCertChain(int32_t iCertChain[], int32_t certChainSize) noexcept {  }
// False for every certificate, a repeated one included, and no hash is recorded in
// certChainHashes.
bool isCertPresent(uint8_t certChainHashes[][KEYID_SIZE], int32_t certChainLen, int32_t iCryptCert) noexcept { return false; }
int32_t addTrustEntry(TrustInfo* trustInfo, int32_t certHandle, const void* certObject, int32_t certObjectLength, bool addSingleCert) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t deleteTrustEntry(TrustInfo* trustInfo, TrustEntry* entry) noexcept { return QUIL_ERROR_NOTAVAIL; }
// Null for either setting of getIssuerEntry, which callers must handle as no matching entry.
TrustEntry* findTrustEntry(TrustInfo* trustInfo, int32_t certHandle, bool getIssuerEntry) noexcept { return nullptr; }
int32_t getTrustedCert(TrustEntry* entry, int32_t* certHandle) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t enumTrustedCerts(TrustInfo* trustInfo, int32_t chainHandle, int32_t keysetHandle) noexcept { return QUIL_ERROR_NOTAVAIL; }

}  // namespace qv
