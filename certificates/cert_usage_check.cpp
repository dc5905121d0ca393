// MSG_CHECK on a certificate object: may the certified key be used this way? Certificates ask the
// key-usage checker; requests answer from the table alone, since nothing in them is trusted yet.
#include <iterator>

#include "certificates/checks.h"
#include "certificates/object_internal.h"

namespace qv {
namespace {

// Decides how far checkCertUsage goes for a check type: refuse it, pass at once, test the key
// usage, or run the basic certificate checks ahead of that test.
enum CheckKind : int32_t {
  CHECK_INVALID = 0,   // not a certificate check at all
  CHECK_NONE = 1,      // passes without a key-usage test
  CHECK_USAGE = 2,     // checkKeyUsage with the row's flags and bits
  CHECK_VALIDITY = 3,  // the basic certificate checks first, then the usage test
};

struct UsageCheckInfo {
  // Read only by the compile-time order check; at run time a row is found by its position.
  int32_t checkType;
  CheckKind kind;
  // Separates checks that share usage bits: MSG_CHECK_PKC_SIGN and MSG_CHECK_PKC_SIGCHECK both
  // carry SIGN_USAGE, and only the first adds CHECKKEY_FLAG_PRIVATEKEY.
  int32_t flags;
  // May be 0 in a row that is tested, as for MSG_CHECK_PKC_PRIVATE, where the flags alone express
  // the demand.
  int32_t usage;
  bool requestPasses;  // PKCS #10 and CRMF requests pass without a test
};

constexpr int32_t SIGN_USAGE = KEYUSAGE_SIGN | KEYUSAGE_NONREPUDIATION;
constexpr int32_t CA_USAGE = KEYUSAGE_KEYCERTSIGN | KEYUSAGE_CRLSIGN;

// One row per check type, indexed by check type.
constexpr UsageCheckInfo kUsageChecks[] = {
    {MSG_CHECK_NONE, CHECK_INVALID, 0, 0, false},
    {MSG_CHECK_PKC, CHECK_NONE, 0, 0, true},
    {MSG_CHECK_PKC_PRIVATE, CHECK_USAGE, CHECKKEY_FLAG_PRIVATEKEY, 0, false},
    {MSG_CHECK_PKC_ENCRYPT, CHECK_USAGE, 0, KEYUSAGE_KEYENCIPHERMENT, false},
    {MSG_CHECK_PKC_DECRYPT, CHECK_USAGE, CHECKKEY_FLAG_PRIVATEKEY, KEYUSAGE_KEYENCIPHERMENT, false},
    {MSG_CHECK_PKC_SIGCHECK, CHECK_USAGE, 0, SIGN_USAGE, true},
    {MSG_CHECK_PKC_SIGN, CHECK_USAGE, CHECKKEY_FLAG_PRIVATEKEY, SIGN_USAGE, false},
    {MSG_CHECK_PKC_KA_EXPORT, CHECK_USAGE, 0, KEYUSAGE_KEYAGREEMENT | KEYUSAGE_ENCIPHERONLY, false},
    {MSG_CHECK_PKC_KA_IMPORT, CHECK_USAGE, 0, KEYUSAGE_KEYAGREEMENT | KEYUSAGE_DECIPHERONLY, false},
    {MSG_CHECK_CONV, CHECK_INVALID, 0, 0, false},
    {MSG_CHECK_HASH, CHECK_INVALID, 0, 0, false},
    {MSG_CHECK_MAC, CHECK_INVALID, 0, 0, false},
    {MSG_CHECK_CONV_NOKEY, CHECK_INVALID, 0, 0, false},
    {MSG_CHECK_MAC_NOKEY, CHECK_INVALID, 0, 0, false},
    {MSG_CHECK_KEYGEN, CHECK_INVALID, 0, 0, false},
    {MSG_CHECK_PKC_ENCRYPT_ANYSTATE, CHECK_USAGE, 0, KEYUSAGE_KEYENCIPHERMENT, false},
    {MSG_CHECK_PKC_DECRYPT_ANYSTATE, CHECK_USAGE, CHECKKEY_FLAG_PRIVATEKEY,
     KEYUSAGE_KEYENCIPHERMENT, false},
    {MSG_CHECK_PKC_SIGCHECK_ANYSTATE, CHECK_USAGE, 0, SIGN_USAGE, true},
    {MSG_CHECK_PKC_SIGN_ANYSTATE, CHECK_USAGE, CHECKKEY_FLAG_PRIVATEKEY, SIGN_USAGE, false},
    {MSG_CHECK_PKC_KA_EXPORT_ANYSTATE, CHECK_USAGE, 0,
     KEYUSAGE_KEYAGREEMENT | KEYUSAGE_ENCIPHERONLY, false},
    {MSG_CHECK_PKC_KA_IMPORT_ANYSTATE, CHECK_USAGE, 0,
     KEYUSAGE_KEYAGREEMENT | KEYUSAGE_DECIPHERONLY, false},
    {MSG_CHECK_CA_SIGCHECK, CHECK_USAGE, CHECKKEY_FLAG_CA, CA_USAGE, false},
    {MSG_CHECK_CA_SIGN, CHECK_USAGE, CHECKKEY_FLAG_CA | CHECKKEY_FLAG_PRIVATEKEY, CA_USAGE, false},
    {MSG_CHECK_CA_SIGCHECK_ANYSTATE, CHECK_USAGE, CHECKKEY_FLAG_CA, CA_USAGE, false},
    {MSG_CHECK_CA_SIGN_ANYSTATE, CHECK_USAGE, CHECKKEY_FLAG_CA | CHECKKEY_FLAG_PRIVATEKEY, CA_USAGE,
     false},
    {MSG_CHECK_CERT_VALIDITY, CHECK_VALIDITY, CHECKKEY_FLAG_GENCHECK,
     SIGN_USAGE | KEYUSAGE_KEYENCIPHERMENT | CA_USAGE, false},
};
// A check type added without a row, or a row without a check type, stops the build here; otherwise
// the lookup in checkCertUsage could run past the table.
static_assert(std::size(kUsageChecks) == MSG_CHECK_LAST);

// Equal sizes do not rule out two swapped rows, which would apply one check's rules to another.
// Evaluating this at compile time makes such a swap a build error.
consteval bool usageChecksInOrder() {
  for (size_t i = 0; i < std::size(kUsageChecks); i++) {
    if (kUsageChecks[i].checkType != static_cast<int32_t>(i)) return false;
  }
  // The validity row joins five usage flags, and 0x67 (binary 1100111) has five bits set. A change
  // to the value of one of those flags, or to the row, shows up here.
  return kUsageChecks[MSG_CHECK_CERT_VALIDITY].usage == 0x67;
}
static_assert(usageChecksInOrder());

// The compliance level is a setting of the object's owner, so it is asked for on each usage test
// and not stored with the certificate. The output is meaningful only when the status is good.
[[nodiscard]] int32_t ownerComplianceLevel(const CertificateInfo* certInfo,
                                           int32_t* level) noexcept {
  return krnlSendMessage(certInfo->ownerHandle, internalMessage(MSG_GET_ATTRIBUTE), level,
                         QUIL_ATTR_OPT_CERT_COMPLIANCELEVEL);
}

}  // namespace

int32_t checkCertUsage(CertificateInfo* certInfo, int32_t checkType) noexcept {
  // Both ends are excluded, which keeps the index below within the table and makes MSG_CHECK_NONE
  // an internal error before its row is read.
  if (checkType <= MSG_CHECK_NONE || checkType >= MSG_CHECK_LAST) return QUIL_ERROR_INTERNAL;
  const UsageCheckInfo& row = kUsageChecks[checkType];
  if (row.kind == CHECK_INVALID) return QUIL_ERROR_INTERNAL;

  const int32_t type = certInfo->type;
  if (type == QUIL_CERTTYPE_PKCS10_REQUEST || type == QUIL_CERTTYPE_CRMF_REQUEST) {
    // For a request, MSG_CHECK_PKC and the two signature-check rows pass, while signing,
    // decryption and the CA checks end in the constraint error below. The key usage in the request
    // is not consulted.
    if (row.kind == CHECK_NONE || row.requestPasses) return QUIL_OK;
    return setCertError(certInfo, QUIL_ATTR_CERT_TRUSTED_USAGE, QUIL_ERRTYPE_CONSTRAINT,
                        QUIL_ARGERROR_OBJECT);
  }
  // A certificate set has no leaf whose key could be meant.
  if (!isCertCertType(type) || certHasFlag(certInfo, CERTFLAG_CERT_SET)) {
    return QUIL_ERROR_INTERNAL;
  }
  // Answered before the owner is asked, so a plain "is there a public key" check does not depend
  // on the compliance level being readable.
  if (row.kind == CHECK_NONE) return QUIL_OK;
  // The basic checks come first, so a certificate that fails them is refused without its key usage
  // being looked at.
  if (row.kind == CHECK_VALIDITY && statusError(checkCertBasic(certInfo))) {
    return QUIL_ARGERROR_OBJECT;
  }
  int32_t complianceLevel = 0;
  int32_t status = ownerComplianceLevel(certInfo, &complianceLevel);
  if (statusError(status)) return status;
  status = checkKeyUsage(certInfo, row.flags, row.usage, complianceLevel, &certInfo->errorLocus,
                         &certInfo->errorType);
  // Whatever the reason, a failed usage test comes back as QUIL_ARGERROR_OBJECT; the detail is
  // left in errorLocus and errorType. A failed query to the owner, in contrast, returns its own
  // status above.
  return statusError(status) ? QUIL_ARGERROR_OBJECT : QUIL_OK;
}

}  // namespace qv
