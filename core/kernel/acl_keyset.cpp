// Access rows of the keyset attributes (3001..3002).
#include <iterator>

#include "core/kernel/acl_generic.h"
#include "core/kernel/acl_objects.h"

namespace qv {
namespace {

using namespace aclrows;

// Two rows give the keyset attributes their rights: the query is a string of 6 to 64, writable in
// low and high state but not readable, on ksDbms or ksStore keysets, while the requests variant is
// for ksStore alone.
constexpr AttributeAcl keysetACL[] = {
    strRow(QUIL_ATTR_KEYSET_QUERY, B(ksDbms | ksStore), same(W, W), 0, KEYSET, 6, 64),
    strRow(QUIL_ATTR_KEYSET_QUERY_REQUESTS, B(ksStore), same(W, W), 0, KEYSET, 6, 64),
};
// With the numbering check below, this keeps the array dense, so number 3002 is found at index
// 3002 - 3001 = 1.
static_assert(std::size(keysetACL) == QUIL_ATTR_KEYSET_QUERY_REQUESTS - QUIL_ATTR_KEYSET_QUERY + 1);
static_assert(rowsNumbered(keysetACL, QUIL_ATTR_KEYSET_QUERY));

constexpr AttributeTable keysetACLTable{
    QUIL_ATTR_KEYSET_QUERY, QUIL_ATTR_KEYSET_QUERY_REQUESTS, keysetACL, 0, ST_KEYSET_ANY, 0,
    TABLE_RULE_NONE};
static_assert(tableConsistent(keysetACLTable));

}  // namespace

const AttributeTable* getKeysetACL() noexcept { return &keysetACLTable; }

}  // namespace qv
