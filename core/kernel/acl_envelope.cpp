// Access rows of the envelope attributes (5001..5021).
#include <iterator>

#include "core/kernel/acl_generic.h"
#include "core/kernel/acl_objects.h"

namespace qv {
namespace {

using namespace aclrows;

// Sets out the envelope attributes: which envelope subtypes have them, with what access, and which
// values or objects they take. Several attributes are written on the enveloping side and read on
// the de-enveloping side, so their main rows are special and split into one sub-row per side.
// Compile-time checks tie the sub-rows to the main rows and the main rows to the descriptor that
// the getter returns.
constexpr AttributeAcl subACL_EnvinfoContentType[] = {
    numRangesRow(0, B(env | envPgp), same(RW, R), 0, ENV, allowedContentTypeSubranges),
    numRangesRow(0, B(deenv), same(NONE, R), 0, ENV, allowedContentTypeSubranges), END_ROW};

// W/NONE and NONE/R unite to the parent's W/R, though neither side has both.
constexpr AttributeAcl subACL_EnvinfoIntegrity[] = {
    numRow(0, B(env | envPgp), same(W, NONE), 0, ENV, 0, 2),
    numRow(0, B(deenv), same(NONE, R), 0, ENV, 0, 2), END_ROW};

// The de-enveloping side has W as well as R here, so the parent must carry W/RW.
constexpr AttributeAcl subACL_EnvinfoSignature[] = {
    objRow(0, B(env | envPgp), same(W, NONE), 0, ENV, &objectCtxPKC),
    objRow(0, B(deenv), same(NONE, RW), 0, ENV, &objectCtxPKC), END_ROW};

// Leaves out envPgp, and so must the parent row, since the masks have to match.
constexpr AttributeAcl subACL_EnvinfoSignatureExtraData[] = {
    objRow(0, B(env), same(W, NONE), 0, ENV, &objectCMSAttr),
    objRow(0, B(deenv), same(NONE, R), 0, ENV, &objectCMSAttr), END_ROW};

// The two sides accept different object types: a TSP session going in, the type described by
// objectDeenvelope coming out. A single row could not express that, as it holds one objectAcl.
constexpr AttributeAcl subACL_EnvinfoTimestamp[] = {
    objRow(0, B(env), same(W, NONE), 0, ENV, &objectSessionTSP),
    objRow(0, B(deenv), same(NONE, R), 0, ENV, &objectDeenvelope), END_ROW};

// The 5015 row has no access but must stay, because each row's place gives its number. The
// compression row has QUIL_UNUSED at both ends, so that is its only value.
constexpr AttributeAcl envelopeACL[] = {
    numRow(QUIL_ATTR_ENV_DATASIZE, B(env | envPgp), same(W, NONE), 0, ENV, 0, 0x7FDFFFFF),
    numRow(QUIL_ATTR_ENV_COMPRESSION, B(env | envPgp), same(RW, R), 0, ENV, QUIL_UNUSED, QUIL_UNUSED),
    specialRow(QUIL_ATTR_ENV_CONTENTTYPE, B(ST_ENV_ANY), same(RW, R), 0, ENV,
               subACL_EnvinfoContentType),
    boolRow(QUIL_ATTR_ENV_DETACHEDSIGNATURE, B(ST_ENV_ANY), same(RW, R), 0, ENV),
    numRangesRow(QUIL_ATTR_ENV_SIGNATURE_RESULT, B(deenv), same(NONE, R), 0, ENV,
                 allowedSigResultSubranges),
    specialRow(QUIL_ATTR_ENV_INTEGRITY, B(ST_ENV_ANY), same(W, R), 0, ENV, subACL_EnvinfoIntegrity),
    strRow(QUIL_ATTR_ENV_PASSWORD, B(ST_ENV_ANY), same(W, NONE), 0, ENV, 1, 64),
    objRow(QUIL_ATTR_ENV_KEY, B(env | deenv), same(W, NONE), 0, ENV, &objectCtxConv),
    specialRow(QUIL_ATTR_ENV_SIGNATURE, B(ST_ENV_ANY), same(W, RW), 0, ENV,
               subACL_EnvinfoSignature),
    specialRow(QUIL_ATTR_ENV_SIGNATURE_EXTRADATA, B(env | deenv), same(W, R), 0, ENV,
               subACL_EnvinfoSignatureExtraData),
    strRow(QUIL_ATTR_ENV_RECIPIENT, B(env | envPgp), same(W, NONE), 0, ENV, 1, 64),
    objRow(QUIL_ATTR_ENV_PUBLICKEY, B(env | envPgp), same(W, NONE), 0, ENV, &objectCtxPKC),
    objRow(QUIL_ATTR_ENV_PRIVATEKEY, B(deenv), same(W, NONE), 0, ENV, &objectCtxPKC),
    strRow(QUIL_ATTR_ENV_PRIVATEKEY_LABEL, B(deenv), same(R, NONE), 0, ENV, 1, 64),
    objRow(QUIL_ATTR_ENV_OBJECT_5015, B(env), same(NONE, NONE), 0, ENV, &objectCtxPKC),
    objRow(QUIL_ATTR_ENV_SESSIONKEY, B(env | deenv), same(W, NONE), 0, ENV, &objectCtxConv),
    objRow(QUIL_ATTR_ENV_HASH, B(ST_ENV_ANY), same(W, NONE), 0, ENV, &objectCtxHash),
    specialRow(QUIL_ATTR_ENV_TIMESTAMP, B(env | deenv), same(W, R), 0, ENV,
               subACL_EnvinfoTimestamp),
    objRow(QUIL_ATTR_ENV_KEYSET_SIGCHECK, B(deenv), same(W, W), 0, ENV, &objectKeyset),
    objRow(QUIL_ATTR_ENV_KEYSET_ENCRYPT, B(env | envPgp), same(W, W), 0, ENV, &objectKeyset),
    objRow(QUIL_ATTR_ENV_KEYSET_DECRYPT, B(deenv), same(W, W), 0, ENV, &objectKeyset),
};
// 5021 - 5001 + 1 gives 21 rows.
static_assert(std::size(envelopeACL) == QUIL_ATTR_ENV_KEYSET_DECRYPT - QUIL_ATTR_ENV_DATASIZE + 1);
static_assert(rowsNumbered(envelopeACL, QUIL_ATTR_ENV_DATASIZE));

constexpr AttributeTable envelopeACLTable{
    QUIL_ATTR_ENV_DATASIZE, QUIL_ATTR_ENV_KEYSET_DECRYPT, envelopeACL, 0, ST_ENV_ANY, 0,
    TABLE_RULE_NONE};
// Sub-tables are covered as well, through the special rows.
static_assert(tableConsistent(envelopeACLTable));

}  // namespace

const AttributeTable* getEnvelopeACL() noexcept { return &envelopeACLTable; }

}  // namespace qv
