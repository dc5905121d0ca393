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

// Refuses all work on distinguished names: the functions with a status result return
// QUIL_ERROR_NOTAVAIL, the yes/no ones return false and the table search returns null. No argument
// is read and no output parameter is written, so callers must test the result before they use a
// variable they passed in. No state is kept between calls.
bool sanityCheckDNComponent(const DnComponent* component) noexcept { return false; }
int32_t insertDNComponent(DnList* dnList, int32_t type, const void* value, int32_t valueLength, int32_t* errorType) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t insertDNstring(DnList* dnList, int32_t type, const void* value, int32_t valueLength, int32_t stringType, int32_t flags, int32_t* errorType) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t deleteDNComponent(DnList* dnList, int32_t type, const void* value, int32_t valueLength) noexcept { return QUIL_ERROR_NOTAVAIL; }
// Has no status to return, so a caller can't tell that nothing was done: the list head keeps its
// value and its components stay allocated.
void deleteDN(DnList* dnList) noexcept {  }
// Null is the whole answer for any OID, so the result must be tested before it is dereferenced.
const DnComponentInfo* findDNInfoByOID(const uint8_t* oid, int32_t oidLength) noexcept { return nullptr; }
int32_t getDNComponentInfo(const DnList* dnList, int32_t* type, bool* dnContinues) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t getDNComponentValue(const DnList* dnList, int32_t type, int32_t count, void* value, int32_t valueMaxLength, int32_t* valueLength) noexcept { return QUIL_ERROR_NOTAVAIL; }
// False reads as "the names differ", even for two pointers to the same list, and *mismatchPointPtr
// is not set. sameIssuer() in the revocation checks relies on this answer when either certificate
// lacks an encoded issuer name.
bool compareDN(const DnList* dn1, const DnList* dn2, bool dn1substring, DnComponent** mismatchPointPtr) noexcept { return false; }
int32_t copyDN(DnList* destDnList, const DnList* srcDnList) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t checkDN(const DnList* dnList, int32_t checkFlags, int32_t* errorLocus, int32_t* errorType) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t convertEmail(CertificateInfo* certInfo, DnList* dnList, int32_t altNameType) noexcept { return QUIL_ERROR_NOTAVAIL; }
bool isValidCountryCode(const char* code) noexcept { return false; }
int32_t readDN(Stream* stream, DnList* dnList) noexcept { return QUIL_ERROR_NOTAVAIL; }
// Size and error share the one return value, so test it with statusError() before adding it to a
// length.
int32_t sizeofDN(const DnList* dnList) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t writeDN(Stream* stream, const DnList* dnList, int32_t tag) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t getAsn1StringInfo(const void* string, int32_t stringLength, int32_t* stringType, int32_t* asn1StringType, int32_t* asn1StringLength, bool isNativeString) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t copyFromAsn1String(void* dest, int32_t destMaxLength, int32_t* destLength, int32_t* destStringType, const void* source, int32_t sourceLength, int32_t stringTag) noexcept { return QUIL_ERROR_NOTAVAIL; }
int32_t copyToAsn1String(void* dest, int32_t destMaxLength, int32_t* destLength, const void* source, int32_t sourceLength, int32_t stringType) noexcept { return QUIL_ERROR_NOTAVAIL; }
bool checkTextStringData(const char* string, int32_t stringLength, bool isPrintableString) noexcept { return false; }

}  // namespace qv
