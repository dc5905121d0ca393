// Binds the attribute list's accessor to the generic attribute-list walkers.
#include "certificates/attr_list_walk.h"

#include "core/services/services.h"

namespace qv {

// Defined with the list items; declared here to keep the certificate record out of this file.
[[nodiscard]] const void* getAttrFunction(const void* attributePtr, int32_t* groupID,
                                          int32_t* attributeID, int32_t* instanceID,
                                          int32_t attrGetType) noexcept;

static_assert(ATTRWALK_CURRENT == ATTR_CURRENT && ATTRWALK_PREV == ATTR_PREV &&
              ATTRWALK_NEXT == ATTR_NEXT);

const void* attrWalkFindStart(const void* item) noexcept {
  return attributeFindStart(item, getAttrFunction);
}

const void* attrWalkFindGroup(const void* list, int32_t group) noexcept {
  return attributeFindEx(list, getAttrFunction, group, 0, 0);
}

const void* attrWalkFindField(const void* list, int32_t field) noexcept {
  return attributeFind(list, getAttrFunction, field);
}

const void* attrWalkFindSubField(const void* list, int32_t field, int32_t subField) noexcept {
  return attributeFindEx(list, getAttrFunction, 0, field, subField);
}

const void* attrWalkFindNextInstance(const void* item) noexcept {
  return attributeFindNextInstance(item, getAttrFunction);
}

const void* attrWalkMoveCursor(const void* cursor, int32_t level, int32_t move) noexcept {
  return attributeMoveCursor(cursor, getAttrFunction, level, move);
}

}  // namespace qv
