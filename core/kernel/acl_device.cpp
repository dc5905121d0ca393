// Access rows of the device attributes (4001..4008): token devices only, the system
// device has none.
#include <iterator>

#include "core/kernel/acl_generic.h"
#include "core/kernel/acl_objects.h"

namespace qv {
namespace {

using namespace aclrows;

// Lists the attributes of token devices with their access and limits, and offers them through one
// constant descriptor. Each row names the same three class B subtypes, and the two PIN-setting
// rows differ from their neighbours by having no access in the first of their two access
// arguments.
constexpr AttributeAcl deviceACL[] = {
    strRow(QUIL_ATTR_DEV_INITIALISE, B(devPkcs11 | dev3 | devHw), same(W, W), TRIG, DEV, 1, 64),
    strRow(QUIL_ATTR_DEV_AUTHENT_USER, B(devPkcs11 | dev3 | devHw), same(W, W), TRIG, DEV, 1, 64),
    strRow(QUIL_ATTR_DEV_AUTHENT_SUPERVISOR, B(devPkcs11 | dev3 | devHw), same(W, NONE), TRIG, DEV,
           1, 64),
    strRow(QUIL_ATTR_DEV_SET_USERPIN, B(devPkcs11 | dev3 | devHw), same(NONE, W), 0, DEV, 1, 64),
    strRow(QUIL_ATTR_DEV_SET_SUPERVISORPIN, B(devPkcs11 | dev3 | devHw), same(NONE, W), 0, DEV, 1,
           64),
    strRow(QUIL_ATTR_DEV_ZEROISE, B(devPkcs11 | dev3 | devHw), same(W, W), 0, DEV, 1, 64),
    boolRow(QUIL_ATTR_DEV_LOGGEDIN, B(devPkcs11 | dev3 | devHw), same(R, R), 0, DEV),
    strRow(QUIL_ATTR_DEV_LABEL, B(devPkcs11 | dev3 | devHw), same(R, R), 0, DEV, 1, 64),
};
// 4008 - 4001 + 1 gives 8 rows.
static_assert(std::size(deviceACL) == QUIL_ATTR_DEV_LABEL - QUIL_ATTR_DEV_INITIALISE + 1);
static_assert(rowsNumbered(deviceACL, QUIL_ATTR_DEV_INITIALISE));

// Allowing just these three subtypes, instead of ST_DEV_ANY, makes a row for the system device
// fail the check below.
constexpr AttributeTable deviceACLTable{
    QUIL_ATTR_DEV_INITIALISE, QUIL_ATTR_DEV_LABEL, deviceACL, 0, devPkcs11 | dev3 | devHw, 0,
    TABLE_RULE_NONE};
static_assert(tableConsistent(deviceACLTable));

}  // namespace

const AttributeTable* getDeviceACL() noexcept { return &deviceACLTable; }

}  // namespace qv
