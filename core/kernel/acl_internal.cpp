// Access rows of the internal attributes (8001..8073): never visible to external senders.
#include <iterator>

#include "core/kernel/acl_generic.h"
#include "core/kernel/acl_objects.h"

namespace qv {
namespace {

using namespace aclrows;

// Defines the attributes reserved for internal senders, for contexts, certificates, devices,
// envelopes, keysets, sessions and users alike. Each main row builds its access with internalOnly,
// and the descriptor carries a rule that makes the compile-time check refuse external access bits.
// Most rows are plain; the subject attribute needs a sub-table because its access differs by
// certificate subtype. The list here gives the two status values that can be set, and its closing
// -1 is the end mark specialRangeConsistent looks for, not a third status.
constexpr int32_t allowedObjectStatusValues[] = {QUIL_OK, QUIL_ERROR_TIMEOUT, -1};

// The crmf and revreq row has R/R while the others have NONE/R, which unite to the parent's R/R.
// The masks unite in the same way: two subtypes here and four below give the six of the parent. A
// subtype added to the parent must therefore be added to exactly the row whose access fits it, or
// the check fails. Both rows keep the same length limits, 16..8192.
constexpr AttributeAcl subACL_IAttributeSubject[] = {
    strRow(0, A(crmf | revreq), internalOnly(R, R), 0, CERT, 16, 8192),
    strRow(0, A(cert | p10 | chain | pkiuser), internalOnly(NONE, R), 0, CERT, 16, 8192), END_ROW};

// Rows follow the attribute numbers, not the object types, so a new row belongs at the place its
// number gives. The rows with NONE for both access arguments, such as 8021, 8056 and 8059, grant
// nothing but keep the numbering dense and must not be removed. Equal limits demand an exact
// length: a key ID with 20, 20 is 20 bytes and nothing else. QUIL_UNUSED at both ends leaves that
// as the only value. The entropy row uses MAX_BUFFER_SIZE, the one string limit above 16384 that
// aclConsistent accepts.
constexpr AttributeAcl internalACL[] = {
    numRow(QUIL_IATTR_TYPE, ALL_OBJECTS, internalOnly(R, R), PROP, NO_ROUTE, 1, 7),
    numRow(QUIL_IATTR_SUBTYPE, ALL_OBJECTS, internalOnly(R, R), PROP, NO_ROUTE, 1, 7),
    numValuesRow(QUIL_IATTR_STATUS, ALL_OBJECTS, internalOnly(RW, RW), PROP, NO_ROUTE,
                 allowedObjectStatusValues),
    boolRow(QUIL_IATTR_INTERNAL, ALL_OBJECTS, internalOnly(RW, RW), PROP, NO_ROUTE),
    numRow(QUIL_IATTR_ACTIONPERMS, ALL_CONTEXTS, internalOnly(RW, RW), PROP, CTX, 0, 8192),
    boolRow(QUIL_IATTR_LOCKED, A(conv | pkc | cert | p10 | crmf | chain | crl), internalOnly(W, W),
            PROP, NO_ROUTE),
    numRow(QUIL_IATTR_INITIALISED, ALL_OBJECTS, internalOnly(W, NONE), TRIG, NO_ROUTE, QUIL_UNUSED,
           QUIL_UNUSED),
    numRow(QUIL_IATTR_KEYSIZE, A(conv | pkc | mac | generic), internalOnly(W, NONE), 0, CTX, 8,
           512),
    numRow(QUIL_IATTR_KEY_FLAGS, A(pkc), internalOnly(NONE, R), 0, CTX, 0, 16),
    strRow(QUIL_IATTR_KEYID, A(pkc), internalOnly(R, R), 0, CTX, 20, 20),
    strRow(QUIL_IATTR_KEYID_PGP2, A(pkc), internalOnly(R, R), 0, CTX, 8, 8),
    strRow(QUIL_IATTR_KEYID_OPENPGP, A(pkc), internalOnly(RW, RW), 0, CTX, 8, 8),
    strRow(QUIL_IATTR_KEY_SPKI, A(pkc), internalOnly(W, R), TRIG, CTX, 134, 2048),
    strRow(QUIL_IATTR_KEY_PGP, A(pkc), internalOnly(W, R), TRIG, CTX, 136, 2048),
    strRow(QUIL_IATTR_KEY_SSH, A(pkc), internalOnly(W, R), TRIG, CTX, 142, 2068),
    strRow(QUIL_IATTR_KEY_SSL, A(pkc), internalOnly(W, R), TRIG, CTX, 130, 2068),
    strRow(QUIL_IATTR_KEY_SSL_EXT, A(pkc), internalOnly(W, R), TRIG, CTX, 130, 2068),
    strRow(QUIL_IATTR_KEY_SPKI_DATAONLY, A(pkc), internalOnly(RW, R), 0, CTX, 134, 2048),
    strRow(QUIL_IATTR_KEY_PGP_DATAONLY, A(pkc), internalOnly(W, NONE), 0, CTX, 136, 1536),
    numRow(QUIL_IATTR_DH_FIXEDPARAMS, A(pkc), internalOnly(W, NONE), TRIG, CTX, 126, 512),
    numRow(QUIL_IATTR_PKC_NUMERIC_8021, A(pkc), internalOnly(NONE, NONE), TRIG, CTX, 1, 6),
    timeRow(QUIL_IATTR_PGP_CREATIONTIME, A(pkc), internalOnly(RW, RW), 0, CTX),
    numAnyRow(QUIL_IATTR_DEVICEOBJECT, ALL_CONTEXTS, internalOnly(RW, R), 0, CTX),
    strRow(QUIL_IATTR_DEVICESTORAGEID, A(conv | pkc | mac | generic), internalOnly(RW, R), 0, CTX,
           1, 20),
    strRow(QUIL_IATTR_EXISTINGLABEL, A(conv | pkc | mac), internalOnly(W, NONE), 0, CTX, 1, 64),
    numRow(QUIL_IATTR_KEYING_ALGOPARAM, A(conv | mac), internalOnly(W, NONE), 0, CTX, 20, 64),
    strRow(QUIL_IATTR_KDFPARAMS, A(generic), internalOnly(W, RW), 0, CTX, 1, 64),
    strRow(QUIL_IATTR_ENCPARAMS, A(generic), internalOnly(W, RW), 0, CTX, 1, 64),
    strRow(QUIL_IATTR_MACPARAMS, A(generic), internalOnly(W, RW), 0, CTX, 1, 64),
    strRow(QUIL_IATTR_AAD, A(conv), internalOnly(NONE, W), 0, CTX, 1, 1024),
    strRow(QUIL_IATTR_ICV, A(conv), internalOnly(NONE, R), 0, CTX, 12, 64),
    specialRow(QUIL_IATTR_SUBJECT, A(cert | p10 | crmf | revreq | chain | pkiuser),
               internalOnly(R, R), 0, CERT, subACL_IAttributeSubject),
    strRow(QUIL_IATTR_ISSUER, A(cert | crmf | chain | crl), internalOnly(NONE, R), 0, CERT, 16,
           8192),
    strRow(QUIL_IATTR_ISSUERANDSERIALNUMBER, A(cert | revreq | chain | crl), internalOnly(NONE, R),
           0, CERT, 16, 8192),
    strRow(QUIL_IATTR_HOLDERNAME, A(cert | p10 | crmf | revreq | chain | pkiuser),
           internalOnly(NONE, R), 0, CERT, 1, 64),
    strRow(QUIL_IATTR_HOLDERALTNAME, A(cert | p10 | crmf | revreq | chain | pkiuser),
           internalOnly(NONE, R), 0, CERT, 12, 255),
    strRow(QUIL_IATTR_SPKI, A(cert | p10 | crmf | chain), internalOnly(NONE, R), 0, CERT, 64, 1536),
    numRow(QUIL_IATTR_CERT_KEYALGO, A(cert | chain), internalOnly(NONE, R), 0, CERT, 100, 199),
    numRow(QUIL_IATTR_CERT_HASHALGO, A(cert | chain), internalOnly(NONE, R), 0, CERT, 200, 299),
    objRow(QUIL_IATTR_CHAIN_ADDCERT, A(chain), internalOnly(W, W), TRIG, CERT, &objectCertificate),
    strRow(QUIL_IATTR_CRLENTRY, A(crl), internalOnly(W, R), 0, CERT, 8, 1024),
    strRow(QUIL_IATTR_RESPONDERURL, A(rtcsreq | ocspreq), internalOnly(R, R), 0, CERT, 12, 255),
    objRow(QUIL_IATTR_RTCSREQUEST, A(rtcsresp), internalOnly(W, NONE), 0, CERT,
           &objectCertRTCSRequest),
    objRow(QUIL_IATTR_OCSPREQUEST, A(ocspresp), internalOnly(W, NONE), 0, CERT,
           &objectCertOCSPRequest),
    objRow(QUIL_IATTR_REVREQUEST, A(crl), internalOnly(W, NONE), TRIG, CERT, &objectCertRevRequest),
    objRow(QUIL_IATTR_PKIUSERINFO, A(p10 | crmf), internalOnly(NONE, W), 0, CERT,
           &objectCertPKIUser),
    objRow(QUIL_IATTR_CERTTEMPLATE, A(cert), internalOnly(W, NONE), 0, CERT,
           &objectCertificateTemplate),
    boolRow(QUIL_IATTR_REQFROMRA, A(crmf), internalOnly(NONE, RW), 0, CERT),
    strRow(QUIL_IATTR_AUTHCERTID, A(crmf | revreq), internalOnly(NONE, RW), 0, CERT, 20, 20),
    strRow(QUIL_IATTR_ESSCERTID, A(cert | chain), internalOnly(R, R), 0, CERT, 32, 8192),
    objRow(QUIL_IATTR_CERTCOPY, A(cert | chain), internalOnly(NONE, R), 0, CERT,
           &objectCertificate),
    objRow(QUIL_IATTR_CERTCOPY_DATAONLY, A(cert | chain), internalOnly(NONE, R), 0, CERT,
           &objectCertificate),
    strRow(QUIL_IATTR_ENTROPY, B(SUBTYPE_DEV_SYSTEM), internalOnly(W, W), 0, DEV, 1,
           MAX_BUFFER_SIZE),
    numRow(QUIL_IATTR_ENTROPY_QUALITY, B(SUBTYPE_DEV_SYSTEM), internalOnly(W, W), 0, DEV, 1, 100),
    boolRow(QUIL_IATTR_RANDOM_POLL, B(SUBTYPE_DEV_SYSTEM), internalOnly(W, W), 0, DEV),
    numRow(QUIL_IATTR_DEVICE_NUMERIC_8056, B(ST_DEV_ANY), internalOnly(NONE, NONE), 0, DEV, 0, 0),
    strRow(QUIL_IATTR_RANDOM, B(ST_DEV_ANY), internalOnly(R, R), 0, DEV, 8, 512),
    strRow(QUIL_IATTR_RANDOM_NONZERO, B(ST_DEV_ANY), internalOnly(R, R), 0, DEV, 8, 512),
    numRow(QUIL_IATTR_DEVICE_NUMERIC_8059, B(ST_DEV_ANY), internalOnly(NONE, NONE), 0, DEV, 0, 0),
    strRow(QUIL_IATTR_RANDOM_NONCE, B(SUBTYPE_DEV_SYSTEM), internalOnly(R, R), 0, DEV, 1, 16384),
    timeRow(QUIL_IATTR_TIME, B(ST_DEV_ANY), internalOnly(NONE, R), 0, DEV),
    boolRow(QUIL_IATTR_INCLUDESIGNCERT, B(SUBTYPE_ENV_ENV), internalOnly(W, NONE), 0, ENV),
    boolRow(QUIL_IATTR_ATTRONLY, B(SUBTYPE_ENV_ENV | SUBTYPE_ENV_DEENV), internalOnly(W, W), 0,
            ENV),
    strRow(QUIL_IATTR_CONFIGDATA, B(SUBTYPE_KEYSET_FILE), internalOnly(RW, RW), 0, KEYSET, 8,
           16384),
    strRow(QUIL_IATTR_USERINDEX, B(SUBTYPE_KEYSET_FILE), internalOnly(RW, RW), 0, KEYSET, 16,
           16384),
    strRow(QUIL_IATTR_USERID, B(SUBTYPE_KEYSET_FILE), internalOnly(RW, RW), 0, KEYSET, 20, 20),
    strRow(QUIL_IATTR_USERINFO, B(SUBTYPE_KEYSET_FILE), internalOnly(RW, RW), 0, KEYSET, 64, 16384),
    strRow(QUIL_IATTR_TRUSTEDCERT_FIRST, B(SUBTYPE_KEYSET_FILE), internalOnly(R, R), 0, KEYSET, 64,
           MAX_INTLENGTH_SHORT),
    strRow(QUIL_IATTR_TRUSTEDCERT_NEXT, B(SUBTYPE_KEYSET_FILE), internalOnly(R, R), 0, KEYSET, 64,
           MAX_INTLENGTH_SHORT),
    objRow(QUIL_IATTR_HWDEVICE, B(SUBTYPE_KEYSET_FILE), internalOnly(W, W), 0, KEYSET,
           &objectHardwareDevice),
    strRow(QUIL_IATTR_ENCODED_TIMESTAMP, C(SUBTYPE_SESSION_TSP), internalOnly(NONE, R), 0, SESS,
           128, 8192),
    objRow(QUIL_IATTR_TRUSTEDCERTS_TOKEYSET, C(ST_USER_ANY), internalOnly(NONE, W), 0, USER,
           &objectKeysetConfigdata),
    objRow(QUIL_IATTR_TRUSTEDCERT, C(ST_USER_ANY), internalOnly(NONE, RW), 0, USER,
           &objectCertificate),
};
// 8073 - 8001 + 1 gives 73 rows. The bounds come from QUIL_IATTR_FIRST and QUIL_IATTR_LAST, so a
// new attribute at the end needs both a row here and a moved QUIL_IATTR_LAST; doing only one of
// the two stops the build.
static_assert(std::size(internalACL) == QUIL_IATTR_LAST - QUIL_IATTR_FIRST + 1);
// Catches a misplaced row even when the count is right, such as two neighbours in swapped order.
static_assert(rowsNumbered(internalACL, QUIL_IATTR_FIRST));
// All three subtype classes are allowed because the table serves every object type.
// TABLE_RULE_INTERNAL is what sets this descriptor apart: with TABLE_RULE_NONE, a row that granted
// external access by mistake would compile without complaint.
constexpr AttributeTable internalACLTable{QUIL_IATTR_FIRST,   QUIL_IATTR_LAST, internalACL,
                                          ST_ANY_A,           ST_ANY_B,        ST_ANY_C,
                                          TABLE_RULE_INTERNAL};
// Applies the internal rule to each main row. The sub-rows are not passed to rowRuleHolds, but
// their combined access must equal that of the parent, so an external bit in a sub-row fails as
// well.
static_assert(tableConsistent(internalACLTable));

}  // namespace

// The descriptor is a constant with static lifetime, so the pointer stays valid and the caller has
// nothing to release.
const AttributeTable* getInternalACL() noexcept { return &internalACLTable; }

}  // namespace qv
