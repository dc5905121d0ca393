// Access rows of the CMS signed attributes (2500..2584), readable and nothing more once
// signed, like the extensions.
#include <iterator>

#include "core/kernel/acl_generic.h"
#include "core/kernel/acl_objects.h"

namespace qv {
namespace {

using namespace aclrows;

// Most usable rows allow read, write and delete in the low state and reading alone in the high
// state. The signing time differs by caller: mkAccess(R, R, RWD, R) gives 0x4744, where the low
// byte lets outside callers only read in either state and the high byte lets internal ones set it
// before the high state. SMIMECAPABILITIES and the two SIGNINGCERTIFICATE rows have RD, so they
// can be read or deleted but not written; the rows that follow them with longer names take the
// values. Where both bounds of a numeric row are equal, one value is accepted.
constexpr AttributeAcl certSmimeACL[] = {
    numRangesRow(QUIL_ATTR_CMS_CONTENTTYPE, A(cmsattr), same(RWD, R), 0, CERT,
                 allowedContentTypeSubranges),
    strRow(QUIL_ATTR_CMS_MESSAGEDIGEST, A(cmsattr), same(RWD, R), 0, CERT, 16, 64),
    timeRow(QUIL_ATTR_CMS_SIGNINGTIME, A(cmsattr), mkAccess(R, R, RWD, R), 0, CERT),
    noAccessRow(QUIL_ATTR_CMS_RESERVED2503, CMS_TABLE),
    noAccessRow(QUIL_ATTR_CMS_RESERVED2504, CMS_TABLE),
    boolRow(QUIL_ATTR_CMS_SMIMECAPABILITIES, A(cmsattr), same(RD, R), 0, CERT),
    numRow(QUIL_ATTR_CMS_SMIMECAPABILITIES_DESEDE3CBC, A(cmsattr), same(RWD, R), 0, CERT, -101,
           -101),
    numRow(QUIL_ATTR_CMS_SMIMECAPABILITIES_AES128CBC, A(cmsattr), same(RWD, R), 0, CERT, -101,
           -101),
    numRow(QUIL_ATTR_CMS_SMIMECAPABILITIES_CAST5CBC, A(cmsattr), same(RWD, R), 0, CERT, QUIL_UNUSED, QUIL_UNUSED),
    numRow(QUIL_ATTR_CMS_SMIMECAPABILITIES_PLACEHOLDER2509, A(cmsattr), same(RWD, R), 0, CERT, -101,
           -101),
    numRow(QUIL_ATTR_CMS_SMIMECAPABILITIES_SHA256, A(cmsattr), same(RWD, R), 0, CERT, QUIL_UNUSED, QUIL_UNUSED),
    numRow(QUIL_ATTR_CMS_SMIMECAPABILITIES_SHA1, A(cmsattr), same(RWD, R), 0, CERT, QUIL_UNUSED, QUIL_UNUSED),
    numRow(QUIL_ATTR_CMS_SMIMECAPABILITIES_PLACEHOLDER2512, A(cmsattr), same(RWD, R), 0, CERT, -101,
           -101),
    numRow(QUIL_ATTR_CMS_SMIMECAPABILITIES_HMACSHA256, A(cmsattr), same(RWD, R), 0, CERT, -101,
           -101),
    numRow(QUIL_ATTR_CMS_SMIMECAPABILITIES_HMACSHA1, A(cmsattr), same(RWD, R), 0, CERT, QUIL_UNUSED, QUIL_UNUSED),
    numRow(QUIL_ATTR_CMS_SMIMECAPABILITIES_AUTHENC256, A(cmsattr), same(RWD, R), 0, CERT, -101,
           -101),
    numRow(QUIL_ATTR_CMS_SMIMECAPABILITIES_AUTHENC128, A(cmsattr), same(RWD, R), 0, CERT, -101,
           -101),
    numRow(QUIL_ATTR_CMS_SMIMECAPABILITIES_PLACEHOLDER2517, A(cmsattr), same(RWD, R), 0, CERT, -101,
           -101),
    numRow(QUIL_ATTR_CMS_SMIMECAPABILITIES_SHA256WITHRSA, A(cmsattr), same(RWD, R), 0, CERT, -101,
           -101),
    numRow(QUIL_ATTR_CMS_SMIMECAPABILITIES_SHA1WITHRSA, A(cmsattr), same(RWD, R), 0, CERT, -101,
           -101),
    numRow(QUIL_ATTR_CMS_SMIMECAPABILITIES_DSAWITHSHA1, A(cmsattr), same(RWD, R), 0, CERT, -101,
           -101),
    numRow(QUIL_ATTR_CMS_SMIMECAPABILITIES_PLACEHOLDER2521, A(cmsattr), same(RWD, R), 0, CERT, -101,
           -101),
    numRow(QUIL_ATTR_CMS_SMIMECAPABILITIES_ECDSAWITHSHA256, A(cmsattr), same(RWD, R), 0, CERT, -101,
           -101),
    numRow(QUIL_ATTR_CMS_SMIMECAPABILITIES_ECDSAWITHSHA1, A(cmsattr), same(RWD, R), 0, CERT, -101,
           -101),
    numRow(QUIL_ATTR_CMS_SMIMECAPABILITIES_PREFERSIGNEDDATA, A(cmsattr), same(RWD, R), 0, CERT,
           QUIL_UNUSED, QUIL_UNUSED),
    numRow(QUIL_ATTR_CMS_SMIMECAPABILITIES_CANNOTDECRYPTANY, A(cmsattr), same(RWD, R), 0, CERT,
           QUIL_UNUSED, QUIL_UNUSED),
    numRow(QUIL_ATTR_CMS_SMIMECAPABILITIES_PREFERBINARYINSIDE, A(cmsattr), same(RWD, R), 0, CERT,
           QUIL_UNUSED, QUIL_UNUSED),
    noAccessRow(QUIL_ATTR_CMS_RESERVED2527, CMS_TABLE),
    noAccessRow(QUIL_ATTR_CMS_RESERVED2528, CMS_TABLE),
    noAccessRow(QUIL_ATTR_CMS_RESERVED2529, CMS_TABLE),
    noAccessRow(QUIL_ATTR_CMS_RESERVED2530, CMS_TABLE),
    noAccessRow(QUIL_ATTR_CMS_RESERVED2531, CMS_TABLE),
    noAccessRow(QUIL_ATTR_CMS_RESERVED2532, CMS_TABLE),
    noAccessRow(QUIL_ATTR_CMS_RESERVED2533, CMS_TABLE),
    noAccessRow(QUIL_ATTR_CMS_RESERVED2534, CMS_TABLE),
    noAccessRow(QUIL_ATTR_CMS_RESERVED2535, CMS_TABLE),
    noAccessRow(QUIL_ATTR_CMS_RESERVED2536, CMS_TABLE),
    noAccessRow(QUIL_ATTR_CMS_RESERVED2537, CMS_TABLE),
    noAccessRow(QUIL_ATTR_CMS_RESERVED2538, CMS_TABLE),
    noAccessRow(QUIL_ATTR_CMS_RESERVED2539, CMS_TABLE),
    noAccessRow(QUIL_ATTR_CMS_RESERVED2540, CMS_TABLE),
    noAccessRow(QUIL_ATTR_CMS_RESERVED2541, CMS_TABLE),
    noAccessRow(QUIL_ATTR_CMS_RESERVED2542, CMS_TABLE),
    noAccessRow(QUIL_ATTR_CMS_RESERVED2543, CMS_TABLE),
    noAccessRow(QUIL_ATTR_CMS_RESERVED2544, CMS_TABLE),
    noAccessRow(QUIL_ATTR_CMS_RESERVED2545, CMS_TABLE),
    noAccessRow(QUIL_ATTR_CMS_RESERVED2546, CMS_TABLE),
    noAccessRow(QUIL_ATTR_CMS_RESERVED2547, CMS_TABLE),
    noAccessRow(QUIL_ATTR_CMS_RESERVED2548, CMS_TABLE),
    noAccessRow(QUIL_ATTR_CMS_RESERVED2549, CMS_TABLE),
    noAccessRow(QUIL_ATTR_CMS_RESERVED2550, CMS_TABLE),
    noAccessRow(QUIL_ATTR_CMS_RESERVED2551, CMS_TABLE),
    boolRow(QUIL_ATTR_CMS_SIGNINGCERTIFICATE, A(cmsattr), same(RD, R), 0, CERT),
    strRow(QUIL_ATTR_CMS_SIGNINGCERTIFICATE_ESSCERTID, A(cmsattr), same(RWD, R), 0, CERT, 32, 1024),
    strRow(QUIL_ATTR_CMS_SIGNINGCERTIFICATE_POLICIES, A(cmsattr), same(RWD, R), 0, CERT, 3, 32),
    boolRow(QUIL_ATTR_CMS_SIGNINGCERTIFICATEV2, A(cmsattr), same(RD, R), 0, CERT),
    strRow(QUIL_ATTR_CMS_SIGNINGCERTIFICATEV2_ESSCERTIDV2, A(cmsattr), same(RWD, R), 0, CERT, 32,
           1024),
    strRow(QUIL_ATTR_CMS_SIGNINGCERTIFICATEV2_POLICIES, A(cmsattr), same(RWD, R), 0, CERT, 3, 32),
    noAccessRow(QUIL_ATTR_CMS_RESERVED2558, CMS_TABLE),
    noAccessRow(QUIL_ATTR_CMS_RESERVED2559, CMS_TABLE),
    noAccessRow(QUIL_ATTR_CMS_RESERVED2560, CMS_TABLE),
    noAccessRow(QUIL_ATTR_CMS_RESERVED2561, CMS_TABLE),
    noAccessRow(QUIL_ATTR_CMS_RESERVED2562, CMS_TABLE),
    noAccessRow(QUIL_ATTR_CMS_RESERVED2563, CMS_TABLE),
    noAccessRow(QUIL_ATTR_CMS_RESERVED2564, CMS_TABLE),
    noAccessRow(QUIL_ATTR_CMS_RESERVED2565, CMS_TABLE),
    noAccessRow(QUIL_ATTR_CMS_RESERVED2566, CMS_TABLE),
    noAccessRow(QUIL_ATTR_CMS_RESERVED2567, CMS_TABLE),
    noAccessRow(QUIL_ATTR_CMS_RESERVED2568, CMS_TABLE),
    noAccessRow(QUIL_ATTR_CMS_RESERVED2569, CMS_TABLE),
    strRow(QUIL_ATTR_CMS_RANDOMNONCE, A(cmsattr | rtcsreq), same(RWD, R), 0, CERT, 4, 64),
    strRow(QUIL_ATTR_CMS_SCEP_MESSAGETYPE, A(cmsattr), same(RWD, R), 0, CERT, 1, 2),
    strRow(QUIL_ATTR_CMS_SCEP_PKISTATUS, A(cmsattr), same(RWD, R), 0, CERT, 1, 1),
    strRow(QUIL_ATTR_CMS_SCEP_FAILINFO, A(cmsattr), same(RWD, R), 0, CERT, 1, 1),
    strRow(QUIL_ATTR_CMS_SCEP_SENDERNONCE, A(cmsattr), same(RWD, R), 0, CERT, 8, 64),
    strRow(QUIL_ATTR_CMS_SCEP_RECIPIENTNONCE, A(cmsattr), same(RWD, R), 0, CERT, 8, 64),
    strRow(QUIL_ATTR_CMS_SCEP_TRANSACTIONID, A(cmsattr), same(RWD, R), 0, CERT, 2, 64),
    noAccessRow(QUIL_ATTR_CMS_RESERVED2577, CMS_TABLE),
    noAccessRow(QUIL_ATTR_CMS_RESERVED2578, CMS_TABLE),
    noAccessRow(QUIL_ATTR_CMS_RESERVED2579, CMS_TABLE),
    noAccessRow(QUIL_ATTR_CMS_RESERVED2580, CMS_TABLE),
    noAccessRow(QUIL_ATTR_CMS_RESERVED2581, CMS_TABLE),
    noAccessRow(QUIL_ATTR_CMS_RESERVED2582, CMS_TABLE),
    noAccessRow(QUIL_ATTR_CMS_RESERVED2583, CMS_TABLE),
    noAccessRow(QUIL_ATTR_CMS_RESERVED2584, CMS_TABLE),
};
// The span is 2584 - 2500 + 1 = 85 rows, long runs of reserved numbers included. Those rows cannot
// be dropped to shorten the table: the attribute range is described by its first and last number
// alone, so each number in between needs its row, even if that row grants nothing.
static_assert(std::size(certSmimeACL) ==
              QUIL_ATTR_CMS_RESERVED2584 - QUIL_ATTR_CMS_CONTENTTYPE + 1);
// Checks each row's own number against its place, which the count cannot do. SIGNINGCERTIFICATE,
// for example, is 2552 and so must sit at index 52. To put a reserved number to use, replace its
// row where it stands; inserting a row would shift all those after it.
static_assert(rowsNumbered(certSmimeACL, QUIL_ATTR_CMS_CONTENTTYPE));

// The subtype mask holds rtcsreq beside cmsattr because of a single row, RANDOMNONCE, which serves
// both types; without it that row would lie outside the mask. The other two masks are zero, so no
// row may name a subtype from those groups. The signed-read rule lets a row grant nothing or
// reading alone in the high state, so an attribute that must stay writable after that point cannot
// be added here without changing the rule for the whole table.
constexpr AttributeTable certSmimeACLTable{
    QUIL_ATTR_CMS_CONTENTTYPE, QUIL_ATTR_CMS_RESERVED2584, certSmimeACL, cmsattr | rtcsreq, 0, 0,
    TABLE_RULE_SIGNED_READ};
// This runs on constants while compiling, so a row that breaks the table's masks or its rule is
// found at build time and not at start-up. It needs the rows and the descriptor to stay constexpr.
static_assert(tableConsistent(certSmimeACLTable));

}  // namespace

// Hands out the descriptor and not the bare rows, so that the number range, the masks and the rule
// travel with them. The result points to constant data that lasts for the whole run; it is never
// null and must not be freed.
const AttributeTable* getCertSmimeACL() noexcept { return &certSmimeACLTable; }

}  // namespace qv
