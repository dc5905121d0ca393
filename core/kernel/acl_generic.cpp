// Access rows of the kernel-held object properties (2..7) and of the attributes several object
// types share (10..16).
#include "core/kernel/acl_generic.h"

#include <iterator>

#include "core/kernel/acl_rows.h"

namespace qv {
namespace {

using namespace aclrows;

// Describes the object properties and the attributes that several object types share, as two
// separate tables with a getter each. Most rows apply to all objects, but the cursor attributes
// apply only to certificates, de-envelopes and SSH sessions. Those rows share this mask set and
// route, and lead to sub-tables that give each object type its own list of attribute numbers a
// cursor may take. Both tables are checked while compiling.
constexpr Subtypes CURSOR_OBJECTS{ST_CERT_ANY, SUBTYPE_ENV_DEENV,
                                  SUBTYPE_SESSION_SSH | SUBTYPE_SESSION_SSH_SERVER};
// Names one object type for each of the three masks above; a change to one needs the matching
// change to the other.
constexpr Route CURSOR_ROUTE = routeTo(OBJTYPE_CERTIFICATE, OBJTYPE_ENVELOPE, OBJTYPE_SESSION);

// In each of these lists the first entry admits the cursor moves, which are negative and run
// downwards, and the rest admit attribute numbers. The {-1, -1} entry ends the list and must
// remain last.
constexpr RangeSubrange allowedCertCursorSubranges[] = {
    {QUIL_CURSOR_FIRST, QUIL_CURSOR_LAST}, {2200, 2385}, {2017, 2017}, {2020, 2020}, {-1, -1}};
// Used for the instance cursor. The two name ranges together cover 2100..2115, which the list
// above does not admit.
constexpr RangeSubrange allowedCertCursorSubrangesEx[] = {
    {QUIL_CURSOR_FIRST, QUIL_CURSOR_LAST}, {2200, 2385}, {2106, 2115}, {2100, 2105}, {-1, -1}};
constexpr RangeSubrange allowedEnvCursorSubranges[] = {
    {QUIL_CURSOR_FIRST, QUIL_CURSOR_LAST}, {5000, 5022}, {-1, -1}};
constexpr RangeSubrange allowedSessionCursorSubranges[] = {
    {QUIL_CURSOR_FIRST, QUIL_CURSOR_LAST}, {6000, 6032}, {-1, -1}};

// The cursor rows of groups and attributes are the same per object type.
constexpr AttributeAcl subACL_AttributeCurrentGroup[] = {
    numRangesRow(0, {ST_CERT_ANY, 0, 0}, same(RW, RW), 0, routeTo(OBJTYPE_CERTIFICATE),
                 allowedCertCursorSubranges),
    numRangesRow(0, {0, SUBTYPE_ENV_DEENV, 0}, same(RW, RW), 0, routeTo(OBJTYPE_ENVELOPE),
                 allowedEnvCursorSubranges),
    numRangesRow(0, {0, 0, SUBTYPE_SESSION_SSH | SUBTYPE_SESSION_SSH_SERVER}, same(RW, RW), 0,
                 routeTo(OBJTYPE_SESSION), allowedSessionCursorSubranges),
    END_ROW};
// An alias, not a copy: an edit to the group rows changes the rows of QUIL_ATTR_GEN_CURRENT too.
constexpr const AttributeAcl* subACL_AttributeCurrent = subACL_AttributeCurrentGroup;
// Only certificates have this cursor, so the one sub-row must carry the full masks and access of
// its parent.
constexpr AttributeAcl subACL_AttributeCurrentInstance[] = {
    numRangesRow(0, {ST_CERT_ANY, 0, 0}, same(RW, RW), 0, routeTo(OBJTYPE_CERTIFICATE),
                 allowedCertCursorSubrangesEx),
    END_ROW};

// These rows carry ACL_ATTR_PROPERTY, unlike the shared attributes further down. The last row
// grants no access and keeps number 7 filled.
constexpr AttributeAcl propertyACL[] = {
    boolRow(QUIL_ATTR_PROP_THREADPRIVATE, ALL_OBJECTS, same(W, W), ACL_ATTR_PROPERTY, NO_ROUTE),
    numAnyRow(QUIL_ATTR_PROP_OWNERTHREAD, ALL_OBJECTS, same(RW, RW), ACL_ATTR_PROPERTY, NO_ROUTE),
    numRow(QUIL_ATTR_PROP_FORWARDCOUNT, ALL_OBJECTS, same(RW, RW), ACL_ATTR_PROPERTY, NO_ROUTE, 1,
           1000),
    boolRow(QUIL_ATTR_PROP_LOCKED, ALL_OBJECTS, same(RW, RW), ACL_ATTR_PROPERTY, NO_ROUTE),
    numRow(QUIL_ATTR_PROP_USAGECOUNT, ALL_OBJECTS, same(RW, RW), ACL_ATTR_PROPERTY, NO_ROUTE, 1,
           1000),
    boolRow(QUIL_ATTR_PROP_BOOLEAN_7, ALL_CONTEXTS, same(NONE, NONE), ACL_ATTR_PROPERTY,
            routeTo(OBJTYPE_CONTEXT)),
};
// 7 - 2 + 1 gives 6 rows.
static_assert(std::size(propertyACL) ==
              QUIL_ATTR_PROP_BOOLEAN_7 - QUIL_ATTR_PROP_THREADPRIVATE + 1);
static_assert(rowsNumbered(propertyACL, QUIL_ATTR_PROP_THREADPRIVATE));
// All three classes are allowed, since most properties belong to every object type.
constexpr AttributeTable propertyACLTable{QUIL_ATTR_PROP_THREADPRIVATE,
                                          QUIL_ATTR_PROP_BOOLEAN_7,
                                          propertyACL,
                                          ST_ANY_A,
                                          ST_ANY_B,
                                          ST_ANY_C,
                                          TABLE_RULE_NONE};
static_assert(tableConsistent(propertyACLTable));

// The error message row names its class B device subtypes one by one and has no class A mask, so
// contexts and certificates have no such attribute.
constexpr AttributeAcl genericACL[] = {
    numRow(QUIL_ATTR_GEN_ERRORTYPE, ALL_OBJECTS, same(R, R), 0, NO_ROUTE, 0, 6),
    numRow(QUIL_ATTR_GEN_ERRORLOCUS, ALL_OBJECTS, same(R, R), 0, NO_ROUTE, 0, 7006),
    strRow(QUIL_ATTR_GEN_ERRORMESSAGE,
           {0,
            ST_ENV_ANY | ST_KEYSET_ANY | SUBTYPE_DEV_PKCS11 | SUBTYPE_DEV_RESERVED3 |
                SUBTYPE_DEV_HARDWARE,
            ST_SESS_ANY},
           same(R, R), 0, NO_ROUTE, 0, 512),
    specialRow(QUIL_ATTR_GEN_CURRENT_GROUP, CURSOR_OBJECTS, same(RW, RW), 0, CURSOR_ROUTE,
               subACL_AttributeCurrentGroup),
    specialRow(QUIL_ATTR_GEN_CURRENT, CURSOR_OBJECTS, same(RW, RW), 0, CURSOR_ROUTE,
               subACL_AttributeCurrent),
    specialRow(QUIL_ATTR_GEN_CURRENT_INSTANCE, {ST_CERT_ANY, 0, 0}, same(RW, RW), 0,
               routeTo(OBJTYPE_CERTIFICATE), subACL_AttributeCurrentInstance),
    numRow(QUIL_ATTR_GEN_BUFFERSIZE, {0, ST_ENV_ANY, ST_SESS_ANY}, same(RW, R), 0,
           routeTo(OBJTYPE_ENVELOPE, OBJTYPE_SESSION), 8192, 0xFFFFFFF),
};
// 16 - 10 + 1 gives 7 rows.
static_assert(std::size(genericACL) == QUIL_ATTR_GEN_BUFFERSIZE - QUIL_ATTR_GEN_ERRORTYPE + 1);
static_assert(rowsNumbered(genericACL, QUIL_ATTR_GEN_ERRORTYPE));
constexpr AttributeTable genericACLTable{
    QUIL_ATTR_GEN_ERRORTYPE, QUIL_ATTR_GEN_BUFFERSIZE, genericACL, ST_ANY_A, ST_ANY_B, ST_ANY_C,
    TABLE_RULE_NONE};
// Follows the three cursor rows into their sub-tables, so a subrange list without its end entry
// stops the build here.
static_assert(tableConsistent(genericACLTable));

}  // namespace

const AttributeTable* getPropertyACL() noexcept { return &propertyACLTable; }
const AttributeTable* getGenericACL() noexcept { return &genericACLTable; }

}  // namespace qv
