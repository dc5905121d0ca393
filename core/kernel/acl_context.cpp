// Access rows of the context attributes (1001..1017).
#include <iterator>

#include "core/kernel/acl_generic.h"
#include "core/kernel/acl_objects.h"

namespace qv {
namespace {

using namespace aclrows;

// Defines which context subtypes have which attributes, with what access and limits. Where
// subtypes differ within one attribute, the main row is a special row pointing to a sub-table such
// as this one, whose rows carry number 0. Together the sub-rows must give the parent's masks and
// access: here R/R, R/RW and RW/R add up to the parent's RW/RW. The finished array is checked at
// compile time and reached through its descriptor.
constexpr AttributeAcl subACL_CtxinfoBlocksize[] = {
    numRow(0, A(conv | pkc), same(R, R), 0, CTX, 1, 64),
    numRow(0, A(hash), same(R, RW), 0, CTX, 16, 64), numRow(0, A(mac), same(RW, R), 0, CTX, 16, 64),
    END_ROW};

// Public-key contexts get R/R and the others RWD/R, which unite to the RWD/R of the parent row.
// Changing one side alone breaks the build.
constexpr AttributeAcl subACL_CtxinfoPersistent[] = {
    boolRow(0, A(pkc), same(R, R), 0, CTX), boolRow(0, A(conv | mac), same(RWD, R), 0, CTX),
    END_ROW};

// The rows that take key material carry W and no R.
constexpr AttributeAcl contextACL[] = {
    numRow(QUIL_ATTR_CTX_ALGO, A(ST_CTX_ANY), same(R, R), 0, CTX, 1, 1000),
    numRow(QUIL_ATTR_CTX_MODE, A(conv), same(RW, R), 0, CTX, 1, 4),
    strRow(QUIL_ATTR_CTX_ALGONAME, A(ST_CTX_ANY), same(R, R), 0, CTX, 3, 64),
    strRow(QUIL_ATTR_CTX_MODENAME, A(conv), same(R, R), 0, CTX, 3, 64),
    numRow(QUIL_ATTR_CTX_KEYSIZE, A(conv | pkc | mac | generic), same(RW, R), 0, CTX, 8, 512),
    specialRow(QUIL_ATTR_CTX_BLOCKSIZE, A(conv | pkc | hash | mac), same(RW, RW), 0, CTX,
               subACL_CtxinfoBlocksize),
    numRow(QUIL_ATTR_CTX_IVSIZE, A(conv), same(R, R), 0, CTX, 8, 32),
    numValuesRow(QUIL_ATTR_CTX_KEYING_ALGO, A(conv | mac), same(RWD, R), 0, CTX,
                 allowedKeyingAlgos),
    numRow(QUIL_ATTR_CTX_KEYING_ITERATIONS, A(conv | mac), same(RWD, R), 0, CTX, 1, 50000),
    strRow(QUIL_ATTR_CTX_KEYING_SALT, A(conv | mac), same(RWD, R), 0, CTX, 8, 64),
    strRow(QUIL_ATTR_CTX_KEYING_VALUE, A(conv | mac), same(W, NONE), TRIG, CTX, 1, 1024),
    strRow(QUIL_ATTR_CTX_KEY, A(conv | mac | generic), same(W, NONE), TRIG, CTX, 8, 256),
    strLengthsRow(QUIL_ATTR_CTX_KEY_COMPONENTS, A(pkc), same(W, NONE), TRIG, CTX,
                  allowedPKCKeysizes),
    strRow(QUIL_ATTR_CTX_IV, A(conv), same(RW, RW), 0, CTX, 8, 32),
    strRow(QUIL_ATTR_CTX_HASHVALUE, A(hash | mac), same(RD, RD), 0, CTX, 16, 64),
    strRow(QUIL_ATTR_CTX_LABEL, A(conv | pkc | mac), same(RWD, R), 0, CTX, 1, 64),
    specialRow(QUIL_ATTR_CTX_PERSISTENT, A(conv | pkc | mac), same(RWD, R), 0, CTX,
               subACL_CtxinfoPersistent),
};
// 1017 - 1001 + 1 gives 17 rows.
static_assert(std::size(contextACL) == QUIL_ATTR_CTX_PERSISTENT - QUIL_ATTR_CTX_ALGO + 1);
static_assert(rowsNumbered(contextACL, QUIL_ATTR_CTX_ALGO));

constexpr AttributeTable contextACLTable{
    QUIL_ATTR_CTX_ALGO, QUIL_ATTR_CTX_PERSISTENT, contextACL, ST_CTX_ANY, 0, 0, TABLE_RULE_NONE};
// This check also follows both special rows into their sub-tables.
static_assert(tableConsistent(contextACLTable));

}  // namespace

const AttributeTable* getContextACL() noexcept { return &contextACLTable; }

}  // namespace qv
