// Access rows of the certificate fields (2001..2033).
#include <iterator>

#include "core/kernel/acl_generic.h"
#include "core/kernel/acl_objects.h"

namespace qv {
namespace {

using namespace aclrows;

// Splits the SHA-1 fingerprint by caller, which a single row cannot do because it has one set of
// types for both. Outside callers may read it from cert and chain objects only; internal ones may
// also read it from the other four types. Both rows demand the high state and a length of exactly
// 20 bytes, the size of a SHA-1 digest. The closing row ends the list and must stay last.
constexpr AttributeAcl subACL_CertinfoFingerprintSHA[] = {
    strRow(0, A(cert | chain), same(NONE, R), 0, CERT, 20, 20),
    strRow(0, A(cert | p10 | crmf | revreq | chain | pkiuser), internalOnly(NONE, R), 0, CERT, 20,
           20),
    END_ROW};

// Each row pairs the access in the low state with that in the high state. With RWD then R, a
// validity date can be set or removed at first and only read later, while the trusted usage stays
// writable in both. Object rows with W then NONE take an object in but never hand it back.
// Reserved numbers keep a row without access so that the numbering has no gaps.
constexpr AttributeAcl certificateACL[] = {
    boolRow(QUIL_ATTR_CERT_SELFSIGNED, A(cert | p10 | crmf | chain), same(RWD, R), 0, CERT),
    boolRow(QUIL_ATTR_CERT_IMMUTABLE, A(ST_CERT_ANY), same(R, R), 0, CERT),
    boolRow(QUIL_ATTR_CERT_PLACEHOLDER, A(cert | chain), same(RW, R), 0, CERT),
    numRow(QUIL_ATTR_CERT_CERTTYPE, A(ST_CERT_ANY), same(R, R), 0, CERT, 1, 16),
    specialRow(QUIL_ATTR_CERT_FINGERPRINT_SHA1, A(cert | p10 | crmf | revreq | chain | pkiuser),
               same(NONE, R), 0, CERT, subACL_CertinfoFingerprintSHA),
    strRow(QUIL_ATTR_CERT_FINGERPRINT_SHA2, A(cert | chain), same(NONE, R), 0, CERT, 32, 32),
    strRow(QUIL_ATTR_CERT_FINGERPRINT_SHANG, A(cert | chain), same(NONE, R), 0, CERT, 32, 32),
    numRow(QUIL_ATTR_CERT_CERTCURSOR,
           A(cert | chain | crl | rtcsreq | rtcsresp | ocspreq | ocspresp), same(W, W), 0, CERT,
           -200, -203),
    numRow(QUIL_ATTR_CERT_TRUSTED_USAGE, A(cert | chain), same(RWD, RWD), 0, CERT, 0, 511),
    boolRow(QUIL_ATTR_CERT_TRUSTED_IMPLICIT, A(cert | chain), same(NONE, RWD), 0, CERT),
    numRow(QUIL_ATTR_CERT_OCSP_SIGNERCERTS, A(ocspreq), same(RW, RW), 0, CERT, 0, 2),
    numRow(QUIL_ATTR_CERT_VERSION,
           A(cert | chain | attrcert | crl | rtcsreq | rtcsresp | ocspreq | ocspresp), same(R, R),
           0, CERT, 1, 3),
    strRow(QUIL_ATTR_CERT_SERIALNUMBER, A(cert | revreq | chain | attrcert | crl), same(R, R), 0,
           CERT, 1, 32),
    objRow(QUIL_ATTR_CERT_SUBJECTPUBLICKEYINFO, A(cert | p10 | crmf | chain), same(W, NONE), 0,
           CERT, &objectCtxPKC),
    objRow(QUIL_ATTR_CERT_CERTIFICATE, A(crmf | revreq | chain | crl | rtcsreq | ocspreq),
           same(W, NONE), 0, CERT, &objectCertificate),
    objRow(QUIL_ATTR_CERT_CACERTIFICATE, A(ocspreq), same(W, NONE), 0, CERT, &objectCertificate),
    boolRow(QUIL_ATTR_CERT_ISSUERNAME, A(cert | chain | attrcert | crl | ocspresp), same(R, R), 0,
            CERT),
    timeRow(QUIL_ATTR_CERT_VALIDFROM, A(cert | crmf | chain | attrcert), same(RWD, R), 0, CERT),
    timeRow(QUIL_ATTR_CERT_VALIDTO, A(cert | crmf | chain | attrcert), same(RWD, R), 0, CERT),
    boolRow(QUIL_ATTR_CERT_SUBJECTNAME, A(cert | p10 | crmf | chain | attrcert | pkiuser),
            same(RD, R), 0, CERT),
    noAccessRow(QUIL_ATTR_CERT_RESERVED2021, CERT_TABLE),
    noAccessRow(QUIL_ATTR_CERT_RESERVED2022, CERT_TABLE),
    objRow(QUIL_ATTR_CERT_CERTREQUEST, A(cert | chain | attrcert), same(W, NONE), 0, CERT,
           &objectCertRequest),
    timeRow(QUIL_ATTR_CERT_THISUPDATE, A(crl | ocspresp), same(RW, R), 0, CERT),
    timeRow(QUIL_ATTR_CERT_NEXTUPDATE, A(crl | ocspresp), same(RW, R), 0, CERT),
    timeRow(QUIL_ATTR_CERT_REVOCATIONDATE, A(crl | rtcsresp | ocspresp), same(RWD, R), 0, CERT),
    numRow(QUIL_ATTR_CERT_REVOCATIONSTATUS, A(ocspresp), same(NONE, R), 0, CERT, 0, 2),
    numRow(QUIL_ATTR_CERT_CERTSTATUS, A(rtcsresp), same(NONE, R), 0, CERT, 1, 4),
    noAccessRow(QUIL_ATTR_CERT_RESERVED2029, CERT_TABLE),
    strRow(QUIL_ATTR_CERT_PKIUSER_ID, A(pkiuser), same(NONE, R), 0, CERT, 17, 17),
    strRow(QUIL_ATTR_CERT_PKIUSER_ISSUEPASSWORD, A(pkiuser), same(NONE, R), 0, CERT, 23, 23),
    strRow(QUIL_ATTR_CERT_PKIUSER_REVPASSWORD, A(pkiuser), same(NONE, R), 0, CERT, 23, 23),
    boolRow(QUIL_ATTR_CERT_PKIUSER_RA, A(pkiuser), same(RWD, R), 0, CERT),
};
// The span is 2033 - 2001 + 1 = 33 rows; a forgotten or extra row stops the build.
static_assert(std::size(certificateACL) ==
              QUIL_ATTR_CERT_PKIUSER_RA - QUIL_ATTR_CERT_SELFSIGNED + 1);
// The count alone would miss two swapped rows, so the number held in each row is checked against
// its position too: index 25 must hold 2026.
static_assert(rowsNumbered(certificateACL, QUIL_ATTR_CERT_SELFSIGNED));

// Rows may name certificate subtypes only, hence the two zero masks. The signed-read rule would
// not fit this table, since the cursor and trust rows allow writes in the high state.
constexpr AttributeTable certificateACLTable{QUIL_ATTR_CERT_SELFSIGNED,
                                             QUIL_ATTR_CERT_PKIUSER_RA,
                                             certificateACL,
                                             ST_CERT_ANY,
                                             0,
                                             0,
                                             TABLE_RULE_NONE};
static_assert(tableConsistent(certificateACLTable));

}  // namespace

// The table is constant and lives for the whole run, so the caller gets a pointer that is never
// null and that it does not own.
const AttributeTable* getCertificateACL() noexcept { return &certificateACLTable; }

}  // namespace qv
