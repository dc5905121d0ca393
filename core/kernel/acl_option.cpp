// Access rows of the configuration options (101..143). The options live in the default user;
// a few are also attributes of envelopes, contexts, keysets and sessions, which take their
// defaults from their owner.
#include <iterator>

#include "core/kernel/acl_generic.h"
#include "core/kernel/acl_objects.h"

namespace qv {
namespace {

using namespace aclrows;

// The configuration options get their rights, value limits and routing here, one row per number.
// Most rows apply to users alone, but some also name envelopes, contexts, LDAP keysets or
// sessions, and those pair a combined subtype set with a two-type route. The rows are built at
// compile time, checked for density and numbering, then wrapped in a table that the lookup reaches
// through the getter. Adding an option means extending the array, the table's last number and, for
// a new kind of object, the table's subtype masks together.
constexpr Route ENV_OR_USER = routeTo(OBJTYPE_ENVELOPE, OBJTYPE_USER);
constexpr Route CTX_OR_USER = routeTo(OBJTYPE_CONTEXT, OBJTYPE_USER);
constexpr Route KEYSET_OR_USER = routeTo(OBJTYPE_KEYSET, OBJTYPE_USER);
constexpr Route SESS_OR_USER = routeTo(OBJTYPE_SESSION, OBJTYPE_USER);
// Users sit in the third mask and envelopes in the second, so one set can name both. Rows using it
// need ENV_OR_USER, because a plain USER route names no envelope target.
constexpr Subtypes ENV_USERS{0, SUBTYPE_ENV_ENV | SUBTYPE_ENV_ENV_PGP, ST_USER_ANY};
constexpr Subtypes LDAP_USERS{0, SUBTYPE_KEYSET_LDAP, ST_USER_ANY};
// Sessions and users share the third mask, hence the OR inside one field instead of two fields.
constexpr Subtypes SESS_USERS{0, 0, ST_SESS_ANY | ST_USER_ANY};
constexpr Subtypes CONV_USERS{SUBTYPE_CTX_CONV, 0, ST_USER_ANY};

// Each pair is an inclusive range, so these two single-value pairs allow 2 and 8 but not the
// numbers between them, which a plain 2 to 8 row would admit.
constexpr RangeSubrange allowedEncrAlgoSubranges[] = {{2, 2}, {8, 8}, {-1, -1}};
// The list allows 0, 1 and 7; -1 ends it and so can't itself be an allowed value.
constexpr int32_t allowedLDAPObjectTypes[] = {0, 1, 7, -1};

// Position matters, since the lookup indexes by number minus 101: option 113 is read from index
// 12. That is why 111 and 112 keep rows with no rights at all; removing them would shift all later
// options. The LDAP options also have NONE in both states. Where the two arguments of same differ,
// as with RW, R for the connect timeout, the value can be written in low state and only read in
// high state. Only rows with RWD permit deletion.
constexpr AttributeAcl optionACL[] = {
    strRow(QUIL_ATTR_OPT_DESCRIPTION, ALL_USERS, same(R, R), 0, USER, 16, 64),
    strRow(QUIL_ATTR_OPT_COPYRIGHT, ALL_USERS, same(R, R), 0, USER, 16, 64),
    numRow(QUIL_ATTR_OPT_VERSION_MAJOR, ALL_USERS, same(R, R), 0, USER, 3, 3),
    numRow(QUIL_ATTR_OPT_VERSION_MINOR, ALL_USERS, same(R, R), 0, USER, 0, 5),
    numRow(QUIL_ATTR_OPT_VERSION_STEPPING, ALL_USERS, same(R, R), 0, USER, 1, 50),
    numRangesRow(QUIL_ATTR_OPT_ENCR_ALGO, ENV_USERS, same(RW, RW), 0, ENV_OR_USER,
                 allowedEncrAlgoSubranges),
    numRow(QUIL_ATTR_OPT_HASH_ALGO, ENV_USERS, same(RW, RW), 0, ENV_OR_USER, 203, 299),
    numRow(QUIL_ATTR_OPT_MAC_ALGO, {0, SUBTYPE_ENV_ENV, ST_USER_ANY}, same(RW, RW), 0, ENV_OR_USER,
           300, 399),
    numRow(QUIL_ATTR_OPT_PKC_ALGO, ALL_USERS, same(RW, RW), 0, USER, 100, 199),
    numRow(QUIL_ATTR_OPT_PKC_KEYSIZE, ALL_USERS, same(RW, RW), 0, USER, 64, 512),
    numRow(QUIL_ATTR_OPT_NUMERIC_111, ALL_USERS, same(NONE, NONE), 0, USER, 0, 0),
    numRow(QUIL_ATTR_OPT_NUMERIC_112, ALL_USERS, same(NONE, NONE), 0, USER, 0, 0),
    numRow(QUIL_ATTR_OPT_KEYING_ALGO, CONV_USERS, same(RW, RW), 0, CTX_OR_USER, 301, 304),
    numRow(QUIL_ATTR_OPT_KEYING_ITERATIONS, CONV_USERS, same(RW, RW), 0, CTX_OR_USER, 1, 50000),
    boolRow(QUIL_ATTR_OPT_CERT_ENCODEBLOBS, ALL_USERS, same(RW, RW), 0, USER),
    numRow(QUIL_ATTR_OPT_CERT_VALIDITY, ALL_USERS, same(RW, RW), 0, USER, 1, 7300),
    numRow(QUIL_ATTR_OPT_CERT_UPDATEINTERVAL, ALL_USERS, same(RW, RW), 0, USER, 1, 365),
    numRow(QUIL_ATTR_OPT_CERT_COMPLIANCELEVEL, ALL_USERS, same(RW, RW), 0, USER, 0, 3),
    boolRow(QUIL_ATTR_OPT_BOOLEAN_119, ALL_USERS, same(RW, RW), 0, USER),
    boolRow(QUIL_ATTR_OPT_CMS_DEFAULTATTRIBUTES, ALL_USERS, same(RW, RW), 0, USER),
    strRow(QUIL_ATTR_OPT_LDAP_OBJECTCLASS, LDAP_USERS, same(NONE, NONE), 0, KEYSET_OR_USER, 2, 64),
    numValuesRow(QUIL_ATTR_OPT_LDAP_OBJECTTYPE, LDAP_USERS, same(NONE, NONE), 0, KEYSET_OR_USER,
                 allowedLDAPObjectTypes),
    strRow(QUIL_ATTR_OPT_LDAP_FILTER, LDAP_USERS, same(NONE, NONE), 0, KEYSET_OR_USER, 2, 64),
    strRow(QUIL_ATTR_OPT_LDAP_CACERTNAME, LDAP_USERS, same(NONE, NONE), 0, KEYSET_OR_USER, 2, 64),
    strRow(QUIL_ATTR_OPT_LDAP_CERTNAME, LDAP_USERS, same(NONE, NONE), 0, KEYSET_OR_USER, 2, 64),
    strRow(QUIL_ATTR_OPT_LDAP_CRLNAME, LDAP_USERS, same(NONE, NONE), 0, KEYSET_OR_USER, 2, 64),
    strRow(QUIL_ATTR_OPT_LDAP_EMAILNAME, LDAP_USERS, same(NONE, NONE), 0, KEYSET_OR_USER, 2, 64),
    strRow(QUIL_ATTR_OPT_PKCS11_DRIVER1, ALL_USERS, same(RWD, RWD), 0, USER, 2, 260),
    strRow(QUIL_ATTR_OPT_PKCS11_DRIVER2, ALL_USERS, same(RWD, RWD), 0, USER, 2, 260),
    strRow(QUIL_ATTR_OPT_PKCS11_DRIVER3, ALL_USERS, same(RWD, RWD), 0, USER, 2, 260),
    strRow(QUIL_ATTR_OPT_PKCS11_DRIVER4, ALL_USERS, same(RWD, RWD), 0, USER, 2, 260),
    strRow(QUIL_ATTR_OPT_PKCS11_DRIVER5, ALL_USERS, same(RWD, RWD), 0, USER, 2, 260),
    boolRow(QUIL_ATTR_OPT_PKCS11_HARDWAREONLY, ALL_USERS, same(RW, RW), 0, USER),
    strRow(QUIL_ATTR_OPT_NET_PROXYSERVER, SESS_USERS, same(RWD, RWD), 0, SESS_OR_USER, 4, 255),
    strRow(QUIL_ATTR_OPT_STRING_135, SESS_USERS, same(RWD, RWD), 0, SESS_OR_USER, 2, 64),
    strRow(QUIL_ATTR_OPT_NET_HTTPPROXY, SESS_USERS, same(RWD, RWD), 0, SESS_OR_USER, 4, 255),
    numRow(QUIL_ATTR_OPT_NET_CONNECTTIMEOUT, SESS_USERS, same(RW, R), 0, SESS_OR_USER, 5, 300),
    numRow(QUIL_ATTR_OPT_NET_READTIMEOUT, SESS_USERS, same(RW, RW), 0, SESS_OR_USER, 0, 300),
    numRow(QUIL_ATTR_OPT_NET_WRITETIMEOUT, SESS_USERS, same(RW, RW), 0, SESS_OR_USER, 0, 300),
    boolRow(QUIL_ATTR_OPT_ASYNCINIT, {0, 0, SUBTYPE_USER_NORMAL}, same(RW, RW), 0, USER),
    numRow(QUIL_ATTR_OPT_SIDECHANNELPROTECTION, {SUBTYPE_CTX_PKC, 0, SUBTYPE_USER_NORMAL},
           same(RW, RW), 0, CTX_OR_USER, 0, 2),
    boolRow(QUIL_ATTR_OPT_CONFIGCHANGED, ALL_USERS, same(RW, RW), 0, USER),
    boolRow(QUIL_ATTR_OPT_SELFTEST, ALL_USERS, same(RW, RW), 0, USER),
};
// The range 101 to 143 needs 143 - 101 + 1 = 43 rows, so a dropped or extra row stops the build.
static_assert(std::size(optionACL) == QUIL_ATTR_OPT_SELFTEST - QUIL_ATTR_OPT_DESCRIPTION + 1);
// The size check alone would miss two swapped rows; this one compares each row's own number with
// its position.
static_assert(rowsNumbered(optionACL, QUIL_ATTR_OPT_DESCRIPTION));
// A few options are also attributes of conventional and public-key contexts, envelopes, LDAP
// keysets and sessions.
constexpr AttributeTable optionACLTable{QUIL_ATTR_OPT_DESCRIPTION,
                                        QUIL_ATTR_OPT_SELFTEST,
                                        optionACL,
                                        conv | pkc,
                                        env | envPgp | ksLdap,
                                        ST_ANY_C,
                                        TABLE_RULE_NONE};
// The table's masks have to cover what its rows name: conv and pkc come from the keying and
// side-channel rows, the envelope and ksLdap bits from ENV_USERS and LDAP_USERS.
static_assert(tableConsistent(optionACLTable));

}  // namespace

// The table is a constant with static lifetime, so the pointer stays valid and the caller has
// nothing to release.
const AttributeTable* getOptionACL() noexcept { return &optionACLTable; }

}  // namespace qv
