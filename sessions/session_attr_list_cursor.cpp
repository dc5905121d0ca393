// The session list's cursor: its accessor for the generic cursor services, with composite items
// that move within themselves before the cursor leaves them, and the cursor attributes.
#include "core/services/services.h"
#include "sessions/session.h"

namespace qv {
namespace {

// Walks the session's attribute list with one stored cursor. The generic move service steps
// through getSessionAttrFunction, the setter stores the item that was reached in attributeCursor,
// and the getter reports it. A composite item has its own access function and is offered each step
// first; the walk goes to the neighbouring item only when the composite says it didn't move. One
// list item can therefore stand for several cursor positions, while a plain item, for which
// accessFunctionOf gives null, is a single one.
[[nodiscard]] SessionAccessFunction accessFunctionOf(const SessionAttributeItem* item) noexcept {
  if (!item->flags.isValid() || (item->flags.value & ATTR_FLAG_COMPOSITE) == 0) return nullptr;
  return checkedWordGet<SessionAccessFunction>(item->accessFunction);
}

// The attribute id at the item's position: a composite's inner one, else its own.
[[nodiscard]] int32_t currentAttributeId(SessionAttributeItem* item) noexcept {
  const SessionAccessFunction access = accessFunctionOf(item);
  if (access == nullptr) return item->attributeID;
  int32_t value = 0, instance = 0;
  // A failed inner read gives 0, which the getter below turns into not found.
  if (statusError(access(item, ATTR_MOVE_ID, &value, &instance))) return 0;
  return value;
}

}  // namespace

// Outputs start at 0, so a null return leaves no stale ids behind. The instance id is never filled
// in here and stays 0.
const void* getSessionAttrFunction(const void* attributePtr, int32_t* groupID, int32_t* attributeID,
                                   int32_t* instanceID, int32_t moveCode) {
  int32_t* outputs[] = {groupID, attributeID, instanceID};
  for (int32_t* output : outputs) {
    if (output != nullptr) *output = 0;
  }
  if (attributePtr == nullptr || moveCode < ATTR_CURRENT || moveCode > ATTR_NEXT) return nullptr;
  // The list is the session's own; the generic services hand it back as they got it.
  auto* item =
      const_cast<SessionAttributeItem*>(static_cast<const SessionAttributeItem*>(attributePtr));
  if (!sanityCheckSessionItem(item)) return nullptr;
  if (moveCode != ATTR_CURRENT) {
    bool movedWithin = false;
    if (const SessionAccessFunction access = accessFunctionOf(item)) {
      int32_t moved = FALSE_WORD, instance = 0;
      // A failing access function ends the whole move. If it succeeds with moved still FALSE_WORD,
      // the composite has no further inner position that way and the list step below follows.
      if (statusError(access(item, moveCode == ATTR_PREV ? ATTR_MOVE_PREV : ATTR_MOVE_NEXT, &moved,
                             &instance))) {
        return nullptr;
      }
      movedWithin = moved == TRUE_WORD;
    }
    if (!movedWithin) {
      item = (moveCode == ATTR_PREV) ? item->prev.get() : item->next.get();
      if (item == nullptr || !sanityCheckSessionItem(item)) return nullptr;
    }
  }
  if (groupID != nullptr) *groupID = item->groupID;
  if (attributeID != nullptr) *attributeID = currentAttributeId(item);
  return item;
}

int32_t getSessionAttributeCursor(SessionInfo* sessionInfo, int32_t sessionInfoType,
                                  int32_t* valuePtr) noexcept {
  if (!sanityCheckSession(sessionInfo) || valuePtr == nullptr ||
      (sessionInfoType != QUIL_ATTR_GEN_CURRENT_GROUP &&
       sessionInfoType != QUIL_ATTR_GEN_CURRENT)) {
    return QUIL_ERROR_INTERNAL;
  }
  *valuePtr = 0;
  SessionAttributeItem* item = sessionInfo->attributeCursor.get();
  // Reading is enough to start the cursor: when none is set it goes to the list head and stays
  // there for later relative moves.
  if (item == nullptr) {
    item = sessionInfo->attributeList.get();
    if (item == nullptr) return QUIL_ERROR_NOTFOUND;
    sessionInfo->attributeCursor.set(item);
  }
  if (!sanityCheckSessionItem(item)) return QUIL_ERROR_INTERNAL;
  // A plain item answers both queries with its groupID; only QUIL_ATTR_GEN_CURRENT on a composite
  // goes on to the inner id.
  if (sessionInfoType == QUIL_ATTR_GEN_CURRENT_GROUP || accessFunctionOf(item) == nullptr) {
    *valuePtr = item->groupID;
    return QUIL_OK;
  }
  const int32_t inner = currentAttributeId(item);
  if (inner <= 0) return QUIL_ERROR_NOTFOUND;
  *valuePtr = inner;
  return QUIL_OK;
}

int32_t setSessionAttributeCursor(SessionInfo* sessionInfo, int32_t sessionInfoType,
                                  int32_t position) noexcept {
  // The position codes run downward, with FIRST the highest and LAST the lowest, so the range test
  // reads the other way round from usual.
  if (!sanityCheckSession(sessionInfo) ||
      (sessionInfoType != QUIL_ATTR_GEN_CURRENT_GROUP &&
       sessionInfoType != QUIL_ATTR_GEN_CURRENT) ||
      position > QUIL_CURSOR_FIRST || position < QUIL_CURSOR_LAST) {
    return QUIL_ERROR_INTERNAL;
  }
  SessionAttributeItem* cursor = sessionInfo->attributeCursor.get();
  const void* start = cursor;
  if (position == QUIL_CURSOR_FIRST || position == QUIL_CURSOR_LAST) {
    SessionAttributeItem* head = sessionInfo->attributeList.get();
    if (head == nullptr) return QUIL_ERROR_NOTFOUND;
    // A group jump starts from the list head. A jump by QUIL_ATTR_GEN_CURRENT starts from the
    // present item if there is one, so that it's relative to where the cursor stands.
    if (sessionInfoType == QUIL_ATTR_GEN_CURRENT_GROUP || cursor == nullptr) start = head;
  } else if (cursor == nullptr) {
    return QUIL_ERROR_NOTINITED;
  }
  const void* reached =
      attributeMoveCursor(start, getSessionAttrFunction, sessionInfoType, position);
  // A move that reaches nothing returns before the store, so attributeCursor keeps its earlier
  // item.
  if (reached == nullptr) return QUIL_ERROR_NOTFOUND;
  sessionInfo->attributeCursor.set(
      const_cast<SessionAttributeItem*>(static_cast<const SessionAttributeItem*>(reached)));
  return QUIL_OK;
}

}  // namespace qv
