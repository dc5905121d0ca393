// Private to the kernel: shorthand for writing attribute access rows.
#pragma once

#include "core/kernel/acl_check.h"

namespace qv::aclrows {

// Attribute tables are written with these helpers, which turn a short argument list into a full
// access record at compile time. A table row picks a subtype set, an access value and a route, and
// passes them to the builder for its value type. The builder adds the limits or a pointer to an
// extra list and hands everything to one common function that fills the record. Lists and
// sub-tables are kept by pointer, so they must outlive the rows that use them. A separate
// compile-time check then confirms that a finished table is numbered without gaps.
struct Subtypes {
  // Context and certificate subtypes.
  int32_t a;
  // Envelope, keyset and device subtypes.
  int32_t b;
  // Session and user subtypes.
  int32_t c;
};
// The target types and the function that resolves them travel as a pair, so a row can't get one
// without the other.
struct Route {
  // Up to three object types packed by mkRouteTarget; 0 when there is no routing.
  int32_t target;
  // Null in NO_ROUTE, otherwise findTargetType for routes made by routeTo.
  RoutingFunction function;
};

// Subtype shorthands of the tables.
inline constexpr int32_t conv = SUBTYPE_CTX_CONV, pkc = SUBTYPE_CTX_PKC, hash = SUBTYPE_CTX_HASH,
                         mac = SUBTYPE_CTX_MAC, generic = SUBTYPE_CTX_GENERIC;
// These are bits for the first mask, together with the context bits above.
inline constexpr int32_t cert = SUBTYPE_CERT_CERT, p10 = SUBTYPE_CERT_PKCS10REQ,
                         crmf = SUBTYPE_CERT_CRMFREQ, revreq = SUBTYPE_CERT_REVREQ,
                         chain = SUBTYPE_CERT_CERTCHAIN, attrcert = SUBTYPE_CERT_ATTRCERT,
                         crl = SUBTYPE_CERT_CRL, cmsattr = SUBTYPE_CERT_CMSATTR,
                         rtcsreq = SUBTYPE_CERT_RTCSREQ, rtcsresp = SUBTYPE_CERT_RTCSRESP,
                         ocspreq = SUBTYPE_CERT_OCSPREQ, ocspresp = SUBTYPE_CERT_OCSPRESP,
                         pkiuser = SUBTYPE_CERT_PKIUSER;
// These belong in the second mask. The masks are all plain int32_t, so putting one of these into A
// or C would compile and name the wrong subtypes.
inline constexpr int32_t env = SUBTYPE_ENV_ENV, envPgp = SUBTYPE_ENV_ENV_PGP,
                         deenv = SUBTYPE_ENV_DEENV, ksFile = SUBTYPE_KEYSET_FILE,
                         ksPgpPub = SUBTYPE_KEYSET_FILE_PGPPUBLIC,
                         ksReadOnly = SUBTYPE_KEYSET_FILE_READONLY, ksDbms = SUBTYPE_KEYSET_DBMS,
                         ksStore = SUBTYPE_KEYSET_DBMS_STORE, ksHttp = SUBTYPE_KEYSET_HTTP,
                         ksLdap = SUBTYPE_KEYSET_LDAP, devSystem = SUBTYPE_DEV_SYSTEM,
                         devPkcs11 = SUBTYPE_DEV_PKCS11, dev3 = SUBTYPE_DEV_RESERVED3,
                         devHw = SUBTYPE_DEV_HARDWARE;
// Session and user bits both go in the third mask and may be combined there.
inline constexpr int32_t ssh = SUBTYPE_SESSION_SSH, sshSrv = SUBTYPE_SESSION_SSH_SERVER,
                         ssl = SUBTYPE_SESSION_SSL, sslSrv = SUBTYPE_SESSION_SSL_SERVER,
                         rtcs = SUBTYPE_SESSION_RTCS, rtcsSrv = SUBTYPE_SESSION_RTCS_SERVER,
                         ocsp = SUBTYPE_SESSION_OCSP, ocspSrv = SUBTYPE_SESSION_OCSP_SERVER,
                         tsp = SUBTYPE_SESSION_TSP, tspSrv = SUBTYPE_SESSION_TSP_SERVER,
                         cmp = SUBTYPE_SESSION_CMP, cmpSrv = SUBTYPE_SESSION_CMP_SERVER,
                         scep = SUBTYPE_SESSION_SCEP, scepSrv = SUBTYPE_SESSION_SCEP_SERVER,
                         certstoreSrv = SUBTYPE_SESSION_CERTSTORE_SERVER,
                         userNormal = SUBTYPE_USER_NORMAL, userSo = SUBTYPE_USER_SO,
                         userCa = SUBTYPE_USER_CA;

// The other two masks stay 0, so a row built this way names no envelope, keyset, device, session
// or user.
[[nodiscard]] constexpr Subtypes A(int32_t mask) noexcept { return {mask, 0, 0}; }
[[nodiscard]] constexpr Subtypes B(int32_t mask) noexcept { return {0, mask, 0}; }
// As an example, C(ssh | ssl) gives {0, 0, ssh | ssl}. A row that spans masks, such as contexts
// plus users, has to spell out all three fields instead.
[[nodiscard]] constexpr Subtypes C(int32_t mask) noexcept { return {0, 0, mask}; }

inline constexpr Subtypes ALL_OBJECTS{ST_ANY_A, ST_ANY_B, ST_ANY_C};
inline constexpr Subtypes ALL_USERS{0, 0, ST_USER_ANY};
inline constexpr Subtypes ALL_CONTEXTS{ST_CTX_ANY, 0, 0};
// For rows whose attribute is to be handled without looking for another object.
inline constexpr Route NO_ROUTE{0, nullptr};
// Unused type slots default to 0. routeTo(OBJTYPE_CONTEXT, OBJTYPE_USER) packs two types and
// leaves the third slot empty.
[[nodiscard]] constexpr Route routeTo(int32_t t1, int32_t t2 = 0, int32_t t3 = 0) noexcept {
  return Route{mkRouteTarget(t1, t2, t3), findTargetType};
}
inline constexpr Route CTX = routeTo(OBJTYPE_CONTEXT);
inline constexpr Route CERT = routeTo(OBJTYPE_CERTIFICATE);
inline constexpr Route DEV = routeTo(OBJTYPE_DEVICE);
inline constexpr Route ENV = routeTo(OBJTYPE_ENVELOPE);
inline constexpr Route KEYSET = routeTo(OBJTYPE_KEYSET);
inline constexpr Route SESS = routeTo(OBJTYPE_SESSION);
inline constexpr Route USER = routeTo(OBJTYPE_USER);
inline constexpr int32_t PROP = ACL_ATTR_PROPERTY;
inline constexpr int32_t TRIG = ACL_ATTR_TRIGGER;

// R, W, D shorthands for the access groups.
inline constexpr int32_t R = ACCESS_R;
// W alone describes a write-only value: it can be set but not read back.
inline constexpr int32_t W = ACCESS_W;
inline constexpr int32_t D = ACCESS_D;
inline constexpr int32_t RW = ACCESS_R | ACCESS_W;
inline constexpr int32_t RWD = ACCESS_R | ACCESS_W | ACCESS_D;
inline constexpr int32_t RD = ACCESS_R | ACCESS_D;
inline constexpr int32_t WD = ACCESS_W | ACCESS_D;
// No rights in that state. The row still exists, so its number keeps its place in a dense table.
inline constexpr int32_t NONE = 0;
// External and internal groups alike (every table here except the internal one).
[[nodiscard]] constexpr int32_t same(int32_t low, int32_t high) noexcept {
  // The external pair comes first, then the internal one: same(RW, R) becomes mkAccess(RW, R, RW,
  // R), which is read and write in low state and read alone in high state for both groups.
  return mkAccess(low, high, low, high);
}
// The external pair is 0, so only internal callers get any rights from such a row.
[[nodiscard]] constexpr int32_t internalOnly(int32_t low, int32_t high) noexcept {
  return mkAccess(0, 0, low, high);
}

// Every row shape below is this one with its value type and bounds filled in.
struct RowHead {
  // Must match the row's position in a dense table; rows of a sub-table use 0.
  int32_t attr;
  Subtypes st;
  // A packed value from same or internalOnly, not a bare R or W.
  int32_t access;
  int32_t flags;
  Route route;
};
// The single place where an access record is put together, so a change to the record's layout is
// made here and in END_ROW.
[[nodiscard]] constexpr AttributeAcl row(RowHead head, int32_t valueType, int32_t low, int32_t high,
                                         AclExtension extendedInfo) noexcept {
  // The fields are filled by position and most are int32_t, so swapping two of them would still
  // compile. The value type goes second, between the attribute number and the subtype masks,
  // although it arrives after the head.
  return {head.attr,  valueType,         head.st.a,           head.st.b, head.st.c, head.access,
          head.flags, head.route.target, head.route.function, low,       high,      extendedInfo};
}
// All four extension pointers are null; used by shapes whose two bounds say everything.
inline constexpr AclExtension NO_INFO{nullptr, nullptr, nullptr, nullptr};

// The bounds are the two boolean words, so callers have no limits to supply.
[[nodiscard]] constexpr AttributeAcl boolRow(int32_t attr, Subtypes st, int32_t access,
                                             int32_t flags, Route route) noexcept {
  return row({attr, st, access, flags, route}, ACL_VALUE_BOOLEAN, FALSE_WORD, TRUE_WORD, NO_INFO);
}
// Both limits are inclusive: 3, 3 admits only the value 3.
[[nodiscard]] constexpr AttributeAcl numRow(int32_t attr, Subtypes st, int32_t access,
                                            int32_t flags, Route route, int32_t low,
                                            int32_t high) noexcept {
  return row({attr, st, access, flags, route}, ACL_VALUE_NUMERIC, low, high, NO_INFO);
}
// RANGE_EXT_MARKER in the low bound means the high bound is a selector, not a limit. Here it
// selects "any value", so no list is needed.
[[nodiscard]] constexpr AttributeAcl numAnyRow(int32_t attr, Subtypes st, int32_t access,
                                               int32_t flags, Route route) noexcept {
  return row({attr, st, access, flags, route}, ACL_VALUE_NUMERIC, RANGE_EXT_MARKER, RANGE_EXT_ANY,
             NO_INFO);
}
// values: a list ended by -1.
[[nodiscard]] constexpr AttributeAcl numValuesRow(int32_t attr, Subtypes st, int32_t access,
                                                  int32_t flags, Route route,
                                                  const int32_t* values) noexcept {
  // The selector and the filled pointer must agree: ALLOWEDVALUES goes with the second extension
  // slot.
  return row({attr, st, access, flags, route}, ACL_VALUE_NUMERIC, RANGE_EXT_MARKER,
             RANGE_EXT_ALLOWEDVALUES, {nullptr, values, nullptr, nullptr});
}
// ranges: a list ended by a pair whose high end is -1.
[[nodiscard]] constexpr AttributeAcl numRangesRow(int32_t attr, Subtypes st, int32_t access,
                                                  int32_t flags, Route route,
                                                  const RangeSubrange* ranges) noexcept {
  // SUBRANGES goes with the third slot. This shape suits sets with holes, such as 2 and 8 without
  // 3 to 7.
  return row({attr, st, access, flags, route}, ACL_VALUE_NUMERIC, RANGE_EXT_MARKER,
             RANGE_EXT_SUBRANGES, {nullptr, nullptr, ranges, nullptr});
}
[[nodiscard]] constexpr AttributeAcl strRow(int32_t attr, Subtypes st, int32_t access,
                                            int32_t flags, Route route, int32_t low,
                                            int32_t high) noexcept {
  // For strings the bounds limit the length, not the content: 20, 20 means exactly 20.
  return row({attr, st, access, flags, route}, ACL_VALUE_STRING, low, high, NO_INFO);
}
// lengths: the allowed lengths, ended by -1.
[[nodiscard]] constexpr AttributeAcl strLengthsRow(int32_t attr, Subtypes st, int32_t access,
                                                   int32_t flags, Route route,
                                                   const int32_t* lengths) noexcept {
  // The same selector and slot as numValuesRow; the string value type makes the listed numbers
  // lengths.
  return row({attr, st, access, flags, route}, ACL_VALUE_STRING, RANGE_EXT_MARKER,
             RANGE_EXT_ALLOWEDVALUES, {nullptr, lengths, nullptr, nullptr});
}
// Text that may come as 8-bit or UTF-16.
[[nodiscard]] constexpr AttributeAcl wstrRow(int32_t attr, Subtypes st, int32_t access,
                                             int32_t flags, Route route, int32_t low,
                                             int32_t high) noexcept {
  return row({attr, st, access, flags, route}, ACL_VALUE_WSTRING, low, high, NO_INFO);
}
[[nodiscard]] constexpr AttributeAcl timeRow(int32_t attr, Subtypes st, int32_t access,
                                             int32_t flags, Route route) noexcept {
  // Times carry no limits in the row, so both bounds are plain 0 rather than the extension marker.
  return row({attr, st, access, flags, route}, ACL_VALUE_TIME, 0, 0, NO_INFO);
}
[[nodiscard]] constexpr AttributeAcl objRow(int32_t attr, Subtypes st, int32_t access,
                                            int32_t flags, Route route,
                                            const ObjectAcl* objectAcl) noexcept {
  // The bounds play no part; which objects are acceptable comes from objectAcl, in the first slot.
  // The record is referenced, not copied.
  return row({attr, st, access, flags, route}, ACL_VALUE_OBJECT, 0, 0,
             {objectAcl, nullptr, nullptr, nullptr});
}
[[nodiscard]] constexpr AttributeAcl specialRow(int32_t attr, Subtypes st, int32_t access,
                                                int32_t flags, Route route,
                                                const AttributeAcl* subTable) noexcept {
  // The value type and limits depend on the object's subtype, so this row only points to a
  // sub-table whose rows supply them. The sub-table must finish with END_ROW because no length is
  // passed along.
  return row({attr, st, access, flags, route}, ACL_VALUE_SPECIAL, RANGE_EXT_MARKER,
             RANGE_EXT_SUBTABLE, {nullptr, nullptr, nullptr, subTable});
}
// Its value type is ACL_VALUE_NONE, which no builder above produces, so it can't be confused with
// a real row.
inline constexpr AttributeAcl END_ROW{0, ACL_VALUE_NONE, 0, 0, 0, 0, 0, 0, nullptr, 0, 0, NO_INFO};

// Every row i of a dense table carries number first + i.
template <size_t N>
[[nodiscard]] consteval bool rowsNumbered(const AttributeAcl (&rows)[N], int32_t first) {
  // With first = 6001, rows[0] must carry 6001 and rows[2] must carry 6003. A row left out in the
  // middle makes the next one fail here.
  for (size_t i = 0; i < N; i++) {
    if (rows[i].attribute != first + static_cast<int32_t>(i)) return false;
  }
  return true;
}

// The subtypes every row of a certificate table may name; a number a table lists without
// access carries them all, so that its refusal comes from the access rule.
inline constexpr Subtypes CERT_TABLE{ST_CERT_ANY, 0, 0};
inline constexpr Subtypes CMS_TABLE{SUBTYPE_CERT_CMSATTR | SUBTYPE_CERT_RTCSREQ, 0, 0};
// The boolean shape is just a filler, since with access 0 no value gets as far as being used. The
// route is fixed to CERT, so this suits only certificate tables.
[[nodiscard]] constexpr AttributeAcl noAccessRow(int32_t attr, Subtypes st) noexcept {
  return boolRow(attr, st, 0, 0, CERT);
}

}  // namespace qv::aclrows
