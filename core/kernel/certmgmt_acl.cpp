// CA-management requests to a certificate store: which actions an application may ask for, and
// which CA key and request each one needs.
#include <iterator>

#include "core/kernel/acl_check.h"
#include "core/kernel/param_checks.h"

namespace qv {
namespace {

// Limits both the number of rows and the action numbers: the consistency check applies it to each,
// and the lookup loop stops at it.
inline constexpr int32_t CERTMGMT_ROWS_MAX = 20;
inline constexpr int32_t ACCESS_NONE = 1;  // log entries only, never requested
inline constexpr int32_t ACCESS_INTERNAL = 2;
inline constexpr int32_t ACCESS_ALL = 3;

// One row per action. caKey and request are rules for fields of the caller's record, while caCert
// has no field there: it is tested against the dependent object of the CA key.
struct CertMgmtAcl {
  int32_t action;
  int32_t access;
  ParamAcl caKey;   // the CA's signing key
  ParamAcl caCert;  // the certificate that key carries
  ParamAcl request;
};

// Fills places the access check never evaluates: log-only rows are refused before their rules are
// read, and caCert is looked at only when caKey is an object rule.
constexpr ParamAcl NO_RULE{PARAM_TYPE_NONE, 0, 0, 0, 0, 0, 0};
// A range whose two ends are both QUIL_UNUSED, so the caller must pass exactly that value. The
// consistency check recognises "no CA key" by these two bounds.
constexpr ParamAcl UNUSED{PARAM_TYPE_NUMERIC, QUIL_UNUSED, QUIL_UNUSED, 0, 0, 0, 0};
constexpr ParamAcl object(int32_t subtypes, int32_t flags) noexcept {
  return {PARAM_TYPE_OBJECT, 0, 0, subtypes, 0, 0, flags};
}
constexpr ParamAcl CA_KEY = object(SUBTYPE_CTX_PKC, ACL_FLAG_HIGH_STATE);
constexpr ParamAcl CA_CERT =
    object(SUBTYPE_CERT_CERT | SUBTYPE_CERT_CERTCHAIN, ACL_FLAG_HIGH_STATE);
constexpr ParamAcl SIGNED_REQUEST =
    object(SUBTYPE_CERT_PKCS10REQ | SUBTYPE_CERT_CRMFREQ, ACL_FLAG_HIGH_STATE);

// Refused to internal senders as well, so the object rules can stay empty.
constexpr CertMgmtAcl logOnly(int32_t action) noexcept {
  return {action, ACCESS_NONE, NO_RULE, NO_RULE, NO_RULE};
}
constexpr CertMgmtAcl noObjects(int32_t action) noexcept {
  return {action, ACCESS_ALL, UNUSED, NO_RULE, UNUSED};
}
// Open to internal senders only: no CA key is named, and the request field must hold a certificate
// already in the high state.
constexpr CertMgmtAcl completion(int32_t action) noexcept {
  return {action, ACCESS_INTERNAL, UNUSED, NO_RULE, object(SUBTYPE_CERT_CERT, ACL_FLAG_HIGH_STATE)};
}

// Actions must rise from row to row, and the zero row must stay last, since both the consistency
// check and the lookup stop at action 0.
constexpr CertMgmtAcl certMgmtACLTbl[] = {
    logOnly(QUIL_CERTACTION_CREATE),
    logOnly(QUIL_CERTACTION_OPEN),
    logOnly(QUIL_CERTACTION_CLOSE),
    logOnly(QUIL_CERTACTION_ERROR),
    logOnly(QUIL_CERTACTION_ADD_USER),
    logOnly(QUIL_CERTACTION_ADD_REQUEST),
    logOnly(QUIL_CERTACTION_ADD_RENEWAL_REQUEST),
    logOnly(QUIL_CERTACTION_ADD_REVOCATION_REQUEST),
    {QUIL_CERTACTION_ISSUE_PENDING, ACCESS_INTERNAL, CA_KEY, CA_CERT, SIGNED_REQUEST},
    completion(QUIL_CERTACTION_ISSUE_COMPLETE),
    completion(QUIL_CERTACTION_ISSUE_DROP),
    completion(QUIL_CERTACTION_ISSUE_REVERSE),
    logOnly(QUIL_CERTACTION_CLEANUP_REQUEST),
    logOnly(QUIL_CERTACTION_CLEANUP_REVOKE),
    {QUIL_CERTACTION_ISSUE_CERT, ACCESS_ALL, CA_KEY, CA_CERT, SIGNED_REQUEST},
    {QUIL_CERTACTION_ISSUE_CRL, ACCESS_ALL, CA_KEY, CA_CERT, UNUSED},
    {QUIL_CERTACTION_REVOKE_CERT, ACCESS_ALL, UNUSED, NO_RULE,
     object(SUBTYPE_CERT_REVREQ, ACL_FLAG_ANY_STATE)},
    noObjects(QUIL_CERTACTION_EXPIRE_CERT),
    noObjects(QUIL_CERTACTION_CLEANUP),
    {0, 0, NO_RULE, NO_RULE, NO_RULE},
};
static_assert(std::size(certMgmtACLTbl) == 20);  // 19 actions (6 has none) and the end row

// Succeeds only on reaching the end row; running through all of size without one gives false.
// Starting previous at 0 and demanding a larger action each time rules out negative, duplicate and
// misplaced numbers.
constexpr bool certMgmtTableConsistent(const CertMgmtAcl* table, int32_t size) noexcept {
  int32_t previous = 0;
  for (int32_t i = 0; i < size; i++) {
    const CertMgmtAcl& row = table[i];
    if (row.action == 0) return true;
    if (i >= CERTMGMT_ROWS_MAX || row.action <= previous || row.action > CERTMGMT_ROWS_MAX ||
        row.access < ACCESS_NONE || row.access > ACCESS_ALL || !paramAclConsistent(row.caKey) ||
        !paramAclConsistent(row.caCert) || !paramAclConsistent(row.request)) {
      return false;
    }
    previous = row.action;
    // Log-only rows carry NO_RULE, which is neither of the two CA key forms accepted below.
    if (row.access == ACCESS_NONE) continue;
    // Of the state bits, exactly the high state must be set: a key rule allowing any state fails
    // here. The certificate rule may not name subtypes beyond a certificate or a chain.
    const bool caKeyRule =
        row.caKey.valueType == PARAM_TYPE_OBJECT && row.caKey.subtypeA == SUBTYPE_CTX_PKC &&
        (row.caKey.flags & ACL_FLAG_ANY_STATE) == ACL_FLAG_HIGH_STATE &&
        row.caCert.valueType == PARAM_TYPE_OBJECT &&
        (row.caCert.subtypeA & ~(SUBTYPE_CERT_CERT | SUBTYPE_CERT_CERTCHAIN | SUBTYPE_CLASS_A)) ==
            0;
    const bool noCaKey = row.caKey.valueType == PARAM_TYPE_NUMERIC &&
                         row.caKey.lowRange == QUIL_UNUSED && row.caKey.highRange == QUIL_UNUSED;
    if (!caKeyRule && !noCaKey) return false;
  }
  return false;
}
static_assert(certMgmtTableConsistent(certMgmtACLTbl, std::size(certMgmtACLTbl)));

}  // namespace

// Repeats at run time the test the static_assert makes at build time.
int32_t initCertMgmtACL() noexcept {
  return certMgmtTableConsistent(certMgmtACLTbl, std::size(certMgmtACLTbl)) ? QUIL_OK
                                                                            : QUIL_ERROR_INTERNAL;
}
void endCertMgmtACL() noexcept {}

// The error tells which part was refused: QUIL_ARGERROR_VALUE the action, QUIL_ARGERROR_NUM1 the
// CA key or its certificate, QUIL_ARGERROR_NUM2 the request. The action is settled first, because
// its row supplies the rules for the rest.
int32_t preDispatchCheckCertMgmtAccess(int32_t objectHandle, int32_t message, void* messageDataPtr,
                                       int32_t messageValue, const void* auxInfo) noexcept {
  (void)auxInfo;
  // Must come before the cast of messageDataPtr below, which relies on a whole CertMgmtInfo being
  // readable.
  if ((message & MSG_MASK) != MSG_KEY_CERT_MGMT || messageValue < QUIL_CERTACTION_CREATE ||
      messageValue > QUIL_CERTACTION_CLEANUP || !isValidObject(objectHandle) ||
      !isReadPtrSize(messageDataPtr, sizeof(CertMgmtInfo))) {
    return QUIL_ERROR_INTERNAL;
  }
  const bool isInternal = (message & MSG_FLAG_INTERNAL) != 0;
  const CertMgmtAcl* row = nullptr;
  for (int32_t i = 0; i < CERTMGMT_ROWS_MAX && certMgmtACLTbl[i].action != 0; i++) {
    if (certMgmtACLTbl[i].action == messageValue) row = &certMgmtACLTbl[i];
  }
  // An internal-only action sent without MSG_FLAG_INTERNAL gets the same answer as a log-only one.
  // A number within the range but without a row passes this test and ends as QUIL_ERROR_INTERNAL
  // on the next.
  if (messageValue == QUIL_CERTACTION_CREATE ||
      (row != nullptr &&
       (row->access == ACCESS_NONE || (row->access == ACCESS_INTERNAL && !isInternal)))) {
    return QUIL_ARGERROR_VALUE;
  }
  if (row == nullptr) return QUIL_ERROR_INTERNAL;
  const auto& info = *static_cast<const CertMgmtInfo*>(messageDataPtr);
  if (!fieldMatchesRule(objectHandle, row->caKey, RecordField{info.caKey, nullptr, 0},
                        isInternal)) {
    return QUIL_ARGERROR_NUM1;
  }
  if (row->caKey.valueType == PARAM_TYPE_OBJECT) {
    // The key's certificate: present, of the right kind and signed.
    const int32_t caCert = getObjectTable()[info.caKey].dependentObject;
    // A key without a certificate has no valid handle here, so validity is tested before the
    // handle indexes the table.
    if (!isValidObject(caCert) ||
        !isSubtypeIn(getObjectTable()[caCert].subtype, row->caCert.subtypeA, 0, 0) ||
        ((row->caCert.flags & ACL_FLAG_HIGH_STATE) && !isHighState(getObjectTable()[caCert]))) {
      return QUIL_ARGERROR_NUM1;
    }
  }
  // Where the rule is UNUSED, as for issuing a CRL, passing a real request handle is an error too.
  if (!fieldMatchesRule(objectHandle, row->request, RecordField{info.request, nullptr, 0},
                        isInternal)) {
    return QUIL_ARGERROR_NUM2;
  }
  return QUIL_OK;
}

}  // namespace qv
