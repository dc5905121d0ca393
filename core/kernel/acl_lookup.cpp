// Finding an attribute's access row, and the start-up check that every row is well formed.
#include <iterator>

#include "core/kernel/acl_check.h"
#include "core/kernel/acl_generic.h"
#include "core/services/test_hooks.h"

namespace qv {
namespace {

// Dense tables in attribute-number order.
using TableGetter = const AttributeTable* (*)() noexcept;
// An attribute number is turned into its access row through one list of tables, each covering a
// contiguous number range. The lookup scans the ranges and then indexes straight into the matching
// table. The start-up check walks the same list and insists that the ranges ascend without
// overlap, so a new table must be inserted at its place in number order. Nothing here holds
// mutable state; the rows belong to the tables.
constexpr TableGetter attributeTableGetters[] = {
    getPropertyACL, getGenericACL,       getOptionACL,    getContextACL,  getCertificateACL,
    getCertNameACL, getCertExtensionACL, getCertSmimeACL, getKeysetACL,   getDeviceACL,
    getEnvelopeACL, getSessionACL,       getUserACL,      getInternalACL,
};
constexpr int32_t ATTRIBUTE_TABLE_COUNT = static_cast<int32_t>(std::size(attributeTableGetters));

}  // namespace

const AttributeTable* getAttributeTable(int32_t index) noexcept {
  return (index >= 0 && index < ATTRIBUTE_TABLE_COUNT) ? attributeTableGetters[index]() : nullptr;
}

const AttributeAcl* findAttributeACL(int32_t attribute, bool isInternal) noexcept {
  // This comes before the hook, so an external caller gets nullptr for an internal number even
  // when a hook would supply a row.
  if (attribute > QUIL_ATTR_LAST_PUBLIC && !isInternal) return nullptr;
  if (testhooks::changedAccessRowHook != nullptr) {
    const AttributeAcl* changed = testhooks::changedAccessRowHook(attribute);
    // A hook that returns nullptr leaves the number to the normal tables.
    if (changed != nullptr) return changed;
  }
  for (const TableGetter getter : attributeTableGetters) {
    const AttributeTable& table = *getter();
    if (attribute >= table.firstAttribute && attribute <= table.lastAttribute) {
      // Rows are indexed by offset: 6003 in a table starting at 6001 is rows[2]. The range test
      // above keeps the offset in bounds.
      const AttributeAcl* row = &table.rows[attribute - table.firstAttribute];
      return (row->attribute == attribute) ? row : nullptr;
    }
  }
  return nullptr;
}

// getAttributeAccessInfo hands out valueType untranslated as an ATTRKIND value, which is right
// only while both sets of constants agree.
static_assert(ATTRKIND_BOOLEAN == ACL_VALUE_BOOLEAN && ATTRKIND_NUMERIC == ACL_VALUE_NUMERIC &&
              ATTRKIND_STRING == ACL_VALUE_STRING && ATTRKIND_WSTRING == ACL_VALUE_WSTRING &&
              ATTRKIND_OBJECT == ACL_VALUE_OBJECT && ATTRKIND_TIME == ACL_VALUE_TIME &&
              ATTRKIND_SPECIAL == ACL_VALUE_SPECIAL);

int32_t getAttributeAccessInfo(int32_t attribute, int32_t* access, int32_t* valueKind) noexcept {
  if (access == nullptr || valueKind == nullptr) return QUIL_ERROR_INTERNAL;
  *access = 0;
  *valueKind = ATTRKIND_NONE;
  // Passing true means internal attributes are reported too. On a miss the outputs keep the 0 and
  // ATTRKIND_NONE set above.
  const AttributeAcl* row = findAttributeACL(attribute, true);
  if (row == nullptr) return QUIL_ERROR_NOTFOUND;
  *access = row->access;
  *valueKind = row->valueType;
  return QUIL_OK;
}

int32_t initAttributeACL() noexcept {
  // Starting from 0 also forces the first table to begin at 1 or higher.
  int32_t previousLast = 0;
  for (const TableGetter getter : attributeTableGetters) {
    const AttributeTable& table = *getter();
    // Ordered and disjoint, so that a number finds at most one row.
    if (table.firstAttribute <= previousLast || !tableConsistent(table)) return QUIL_ERROR_INTERNAL;
    previousLast = table.lastAttribute;
  }
  return QUIL_OK;
}

void endAttributeACL() noexcept {}

}  // namespace qv
