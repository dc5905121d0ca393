// Certificate exports and trust management borrow the attribute access check: each export
// format, and the certificate a trust request names, has an attribute-style access row.
#include <iterator>

#include "core/kernel/acl_objects.h"
#include "core/kernel/param_checks.h"

namespace qv {
namespace {

using namespace aclrows;

// Decides whether an export or a trust request may go ahead by recasting it as an attribute read
// and handing it to checkAttributeAccess. An export looks up a row by its format number in a
// constant table, while a trust request uses one fixed row and then has the object it names
// checked as well. The tables are tested by the same predicates at build time, through
// static_assert, and at run time, through checkExportTables.
inline constexpr int32_t FORMAT_LAST = 11;  // QUIL_ICERTFORMAT_DATA is 10; 11 has no row
inline constexpr int32_t FORMAT_ROWS_MAX = 10;
inline constexpr int32_t FORMAT_INTERNAL_DATA = 10;
inline constexpr int32_t EXPORT_MIN = 16;
inline constexpr int32_t EXPORT_MAX = 8192;

constexpr int32_t SIGNED_OBJECTS = cert | p10 | crmf | chain | attrcert | crl;
constexpr int32_t DATA_OBJECTS =
    revreq | cmsattr | rtcsreq | rtcsresp | ocspreq | ocspresp | pkiuser;

constexpr AttributeAcl exportRow(int32_t format, int32_t subtypes, int32_t access) noexcept {
  return strRow(format, A(subtypes), access, 0, CERT, EXPORT_MIN, EXPORT_MAX);
}

// Row i is format i + 1, searched by format number; a format-0 row ends the table.
constexpr AttributeAcl formatPseudoACL[] = {
    exportRow(QUIL_CERTFORMAT_CERTIFICATE, SIGNED_OBJECTS | ocspresp, same(NONE, R)),
    exportRow(QUIL_CERTFORMAT_CERTCHAIN, cert | chain, same(NONE, R)),
    exportRow(QUIL_CERTFORMAT_TEXT_CERTIFICATE, SIGNED_OBJECTS, same(NONE, R)),
    exportRow(QUIL_CERTFORMAT_TEXT_CERTCHAIN, cert | chain, same(NONE, R)),
    exportRow(QUIL_CERTFORMAT_TEXT_CERTIFICATE_ALT, SIGNED_OBJECTS, same(NONE, R)),
    exportRow(QUIL_CERTFORMAT_TEXT_CERTCHAIN_ALT, cert | chain, same(NONE, R)),
    exportRow(7, cert | chain, internalOnly(NONE, R)),
    exportRow(8, cert | chain, internalOnly(NONE, R)),
    exportRow(9, cert | chain, internalOnly(NONE, R)),
    exportRow(FORMAT_INTERNAL_DATA, DATA_OBJECTS, internalOnly(R, R)),
    END_ROW,
};

// Accepts a table only if row i holds attribute i + 1 and an end row turns up before count runs
// out, since the lookup below relies on both.
constexpr bool formatTableConsistent(const AttributeAcl* rows, int32_t count) noexcept {
  int32_t i = 0;
  for (; i < count && rows[i].attribute != 0; i++) {
    const AttributeAcl& row = rows[i];
    // Picks out two of the four access fields. Only format 10 may have bits there: its row passes
    // R as the first argument of internalOnly, where the other rows pass NONE.
    const int32_t lowStateAccess = row.access & mkAccess(RWD, NONE, RWD, NONE);
    if (i >= FORMAT_ROWS_MAX || row.attribute != i + 1 || row.attribute > FORMAT_LAST ||
        row.valueType != ACL_VALUE_STRING || row.subtypeB != 0 || row.subtypeC != 0 ||
        !aclConsistent(row, ST_CERT_ANY, 0, 0) || (row.access & ~mkAccess(R, R, R, R)) != 0 ||
        (row.attribute != FORMAT_INTERNAL_DATA && lowStateAccess != 0) ||
        row.lowRange < EXPORT_MIN || row.lowRange >= row.highRange || row.highRange > EXPORT_MAX) {
      return false;
    }
  }
  // With ten rows and the end row, count is 11 and the loop stops at i = 10, which passes. Without
  // an end row i would reach count and the table would fail.
  return i < count;
}
static_assert(formatTableConsistent(formatPseudoACL, std::size(formatPseudoACL)));

// Trust requests name a signed certificate or chain; only the library's own code makes them.
constexpr ObjectAcl objectTrustedCertificate{cert | chain, 0, 0,
                                             ACL_FLAG_HIGH_STATE | ACL_FLAG_ROUTE_TO_CERT};
// One row serves the whole range of trust messages, because what is checked is the object they
// pass and not the operation.
constexpr AttributeAcl trustMgmtPseudoACL =
    objRow(QUIL_ATTR_CERT_TRUSTED_IMPLICIT, ALL_USERS, internalOnly(NONE, R), 0, USER,
           &objectTrustedCertificate);
static_assert(aclConsistent(trustMgmtPseudoACL, 0, 0, ST_USER_ANY));

}  // namespace

int32_t checkExportTables() noexcept {
  return (formatTableConsistent(formatPseudoACL, std::size(formatPseudoACL)) &&
          aclConsistent(trustMgmtPseudoACL, 0, 0, ST_USER_ANY))
             ? QUIL_OK
             : QUIL_ERROR_INTERNAL;
}

int32_t preDispatchCheckExportAccess(int32_t objectHandle, int32_t message, void* messageDataPtr,
                                     int32_t messageValue, const void* auxInfo) noexcept {
  (void)auxInfo;
  // Format 11 gets through this range test but matches no row, so it is refused after the search
  // with the same error.
  if (messageDataPtr == nullptr || messageValue < 1 || messageValue > FORMAT_LAST) {
    return QUIL_ERROR_INTERNAL;
  }
  const AttributeAcl* row = nullptr;
  // The scan runs on after a match. Format numbers are unique in a consistent table, so at most
  // one row can be picked.
  for (int32_t i = 0; i < FORMAT_ROWS_MAX && formatPseudoACL[i].attribute != 0; i++) {
    if (formatPseudoACL[i].attribute == messageValue) row = &formatPseudoACL[i];
  }
  if (row == nullptr) return QUIL_ERROR_INTERNAL;
  // Only the internal flag survives from the original message. It has to, because the rows for
  // formats 7 to 10 are internal-only and depend on it.
  return checkAttributeAccess(objectHandle,
                              (message & MSG_FLAG_INTERNAL) | MSG_GET_ATTRIBUTE_STRING,
                              messageDataPtr, messageValue, row);
}

int32_t preDispatchCheckTrustMgmtAccess(int32_t objectHandle, int32_t message, void* messageDataPtr,
                                        int32_t messageValue, const void* auxInfo) noexcept {
  (void)auxInfo;
  // The handle must pass isTargetAccessible before it is used as an index into the object table,
  // so the order of these tests matters.
  if (!isTargetAccessible(objectHandle, message) ||
      getObjectTable()[objectHandle].type != OBJTYPE_USER || messageValue < MSG_TRUSTMGMT_ADD ||
      messageValue > MSG_TRUSTMGMT_GETISSUER) {
    return QUIL_ERROR_INTERNAL;
  }
  const bool isInternal = (message & MSG_FLAG_INTERNAL) != 0;
  const int32_t status =
      checkAttributeAccess(objectHandle, (message & MSG_FLAG_INTERNAL) | MSG_GET_ATTRIBUTE,
                           messageDataPtr, QUIL_ATTR_CERT_TRUSTED_IMPLICIT, &trustMgmtPseudoACL);
  // Leaves before messageDataPtr is read below, so the handle is taken only from a buffer that
  // passed the access check.
  if (statusError(status)) return status;
  // A read only probes the buffer; the certificate it names must be a signed one.
  const int32_t certificate = *static_cast<const int32_t*>(messageDataPtr);
  // The handle found in the buffer is judged on its own here, and a wrong object is reported as a
  // bad first numeric argument.
  return isAcceptableObject(objectHandle, certificate, isInternal, objectTrustedCertificate)
             ? QUIL_OK
             : QUIL_ARGERROR_NUM1;
}

}  // namespace qv
