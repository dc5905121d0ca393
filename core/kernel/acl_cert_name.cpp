// Access rows of the distinguished-name and GeneralName components (2100..2115).
#include <iterator>

#include "core/kernel/acl_generic.h"
#include "core/kernel/acl_objects.h"

namespace qv {
namespace {

using namespace aclrows;

// Holds the access rows for the name components of certificate objects and proves them well formed
// while compiling. Each row ties one attribute number to the certificate subtypes that have it,
// its access and its length or value limits. The rows sit in number order in one array, a
// descriptor adds the number range and the allowed masks, and the getter hands out that
// descriptor. The first six rows also admit ocspresp, which the later ones leave out.
constexpr AttributeAcl certNameACL[] = {
    strRow(QUIL_ATTR_DN_COUNTRYNAME,
           A(cert | p10 | crmf | chain | attrcert | crl | ocspresp | pkiuser), same(RWD, R), 0,
           CERT, 2, 2),
    wstrRow(QUIL_ATTR_DN_STATEORPROVINCENAME,
            A(cert | p10 | crmf | chain | attrcert | crl | ocspresp | pkiuser), same(RWD, R), 0,
            CERT, 1, 128),
    wstrRow(QUIL_ATTR_DN_LOCALITYNAME,
            A(cert | p10 | crmf | chain | attrcert | crl | ocspresp | pkiuser), same(RWD, R), 0,
            CERT, 1, 128),
    wstrRow(QUIL_ATTR_DN_ORGANIZATIONNAME,
            A(cert | p10 | crmf | chain | attrcert | crl | ocspresp | pkiuser), same(RWD, R), 0,
            CERT, 1, 64),
    wstrRow(QUIL_ATTR_DN_ORGANIZATIONALUNITNAME,
            A(cert | p10 | crmf | chain | attrcert | crl | ocspresp | pkiuser), same(RWD, R), 0,
            CERT, 1, 64),
    wstrRow(QUIL_ATTR_DN_COMMONNAME,
            A(cert | p10 | crmf | chain | attrcert | crl | ocspresp | pkiuser), same(RWD, R), 0,
            CERT, 1, 64),
    strRow(QUIL_ATTR_DN_OTHERNAME_TYPEID, A(cert | p10 | crmf | chain | attrcert | crl | pkiuser),
           same(RWD, R), 0, CERT, 1, 64),
    strRow(QUIL_ATTR_DN_OTHERNAME_VALUE, A(cert | p10 | crmf | chain | attrcert | crl | pkiuser),
           same(RWD, R), 0, CERT, 1, 64),
    strRow(QUIL_ATTR_DN_RFC822NAME, A(cert | p10 | crmf | chain | attrcert | crl | pkiuser),
           same(RWD, R), 0, CERT, 7, 255),
    strRow(QUIL_ATTR_DN_DNSNAME, A(cert | p10 | crmf | chain | attrcert | crl | pkiuser),
           same(RWD, R), 0, CERT, 4, 255),
    numRow(QUIL_ATTR_DN_DIRECTORYNAME, A(cert | p10 | crmf | chain | attrcert | crl | pkiuser),
           same(RD, R), 0, CERT, 0, TRUE_WORD),
    strRow(QUIL_ATTR_DN_EDIPARTYNAME_NAMEASSIGNER,
           A(cert | p10 | crmf | chain | attrcert | crl | pkiuser), same(RWD, R), 0, CERT, 1, 64),
    strRow(QUIL_ATTR_DN_EDIPARTYNAME_PARTYNAME,
           A(cert | p10 | crmf | chain | attrcert | crl | pkiuser), same(RWD, R), 0, CERT, 1, 64),
    strRow(QUIL_ATTR_DN_UNIFORMRESOURCEIDENTIFIER,
           A(cert | p10 | crmf | chain | attrcert | crl | pkiuser), same(RWD, R), 0, CERT, 12, 255),
    strLengthsRow(QUIL_ATTR_DN_IPADDRESS, A(cert | p10 | crmf | chain | attrcert | crl | pkiuser),
                  same(RWD, R), 0, CERT, allowedIPAddressSizes),
    strRow(QUIL_ATTR_DN_REGISTEREDID, A(cert | p10 | crmf | chain | attrcert | crl | pkiuser),
           same(RWD, R), 0, CERT, 1, 64),
};
// 2115 - 2100 + 1 gives 16 rows. tableConsistent sees only a pointer and the two end numbers, so a
// surplus row at the end would escape it.
static_assert(std::size(certNameACL) == QUIL_ATTR_DN_REGISTEREDID - QUIL_ATTR_DN_COUNTRYNAME + 1);
// Inserting or swapping a row shifts the numbers behind it and stops the build here.
static_assert(rowsNumbered(certNameACL, QUIL_ATTR_DN_COUNTRYNAME));

// The zero masks for classes B and C make a row that names a subtype of either class fail
// aclConsistent.
constexpr AttributeTable certNameACLTable{
    QUIL_ATTR_DN_COUNTRYNAME, QUIL_ATTR_DN_REGISTEREDID, certNameACL, ST_CERT_ANY, 0, 0,
    TABLE_RULE_NONE};
// Also checks the limits by value type, for example that a wide string row starts at 1 or more.
static_assert(tableConsistent(certNameACLTable));

}  // namespace

const AttributeTable* getCertNameACL() noexcept { return &certNameACLTable; }

}  // namespace qv
