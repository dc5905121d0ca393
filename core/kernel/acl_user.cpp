// Access rows of the user attributes (7001..7005). No user row varies by subtype, so users
// need no sub-table.
#include <iterator>

#include "core/kernel/acl_generic.h"
#include "core/kernel/acl_objects.h"

namespace qv {
namespace {

using namespace aclrows;

// Rows stand in unbroken attribute order, because the table below describes them by first and last
// attribute alone. A new attribute needs its row in numeric position.
constexpr AttributeAcl userACL[] = {
    strRow(QUIL_ATTR_USER_PASSWORD, C(ST_USER_ANY), same(W, NONE), TRIG, USER, 1, 64),
    objRow(QUIL_ATTR_USER_CAKEY_CERTSIGN, C(userCa), same(W, NONE), 0, USER, &objectCertificate),
    objRow(QUIL_ATTR_USER_CAKEY_CRLSIGN, C(userCa), same(W, NONE), 0, USER, &objectCertificate),
    objRow(QUIL_ATTR_USER_OBJECT_7004, C(userCa), same(W, NONE), 0, USER, &objectCertificate),
    objRow(QUIL_ATTR_USER_CAKEY_SIGN, C(userCa), same(W, NONE), 0, USER, &objectCertificate),
};
// Ties the row count to the attribute range: 7001 to 7005 needs 7005 - 7001 + 1 = 5 rows, so a
// forgotten row stops the build.
static_assert(std::size(userACL) == QUIL_ATTR_USER_CAKEY_SIGN - QUIL_ATTR_USER_PASSWORD + 1);
static_assert(rowsNumbered(userACL, QUIL_ATTR_USER_PASSWORD));

constexpr AttributeTable userACLTable{
    QUIL_ATTR_USER_PASSWORD, QUIL_ATTR_USER_CAKEY_SIGN, userACL, 0, 0, ST_USER_ANY,
    TABLE_RULE_NONE};
static_assert(tableConsistent(userACLTable));

}  // namespace

// Points at constant static data, so callers must not free it.
const AttributeTable* getUserACL() noexcept { return &userACLTable; }

}  // namespace qv
