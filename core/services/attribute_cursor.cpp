// Moving the group, attribute and instance cursors of an attribute list, and the checked-pointer
// forms of the searches.
#include "core/services/attribute_walk.h"

namespace qv {

using namespace attribute_walk;

namespace {

enum MoveCode : int32_t {
  MOVE_NONE = 0,
  MOVE_FIRST = 1,
  MOVE_PREVIOUS = 2,
  MOVE_NEXT = 3,
  MOVE_LAST = 4
};

struct MoveCodeMap {
  int32_t cursorMove;
  int32_t moveCode;
};
constexpr MoveCodeMap moveCodeMap[] = {{QUIL_CURSOR_FIRST, MOVE_FIRST},
                                       {QUIL_CURSOR_PREVIOUS, MOVE_PREVIOUS},
                                       {QUIL_CURSOR_NEXT, MOVE_NEXT},
                                       {QUIL_CURSOR_LAST, MOVE_LAST},
                                       {0, MOVE_NONE}};

// A value outside the table gives MOVE_NONE, which attributeMoveCursor refuses before it calls the
// accessor.
int32_t mapCursorMove(int32_t cursorMove) noexcept {
  for (const MoveCodeMap& row : moveCodeMap) {
    if (row.cursorMove == cursorMove) {
      return row.moveCode;
    }
  }
  return MOVE_NONE;
}

// MOVE_FIRST walks the same way as MOVE_PREVIOUS, and MOVE_LAST the same way as MOVE_NEXT;
// isAbsolute decides whether the step is taken once or repeated until it fails.
bool isBackwards(int32_t moveCode) noexcept {
  return moveCode == MOVE_FIRST || moveCode == MOVE_PREVIOUS;
}
bool isAbsolute(int32_t moveCode) noexcept {
  return moveCode == MOVE_FIRST || moveCode == MOVE_LAST;
}

// One group step: back to the first entry of the previous group, or on to the first entry of the
// next one. None when there is no such group.
const void* stepGroup(const void* entry, GetAttrFunction getAttrFunction, bool backwards) noexcept {
  AttributeIds ids;
  if (backwards) {
    // Stepping back from the first entry of a group lands on the last entry of the group before,
    // so a second edge search is needed to reach that group's start. With entries A1 A2 B1 B2 and
    // the cursor on B2, this goes to B1, then A2, then A1.
    const void* start = findGroupEdge(entry, getAttrFunction, ATTR_PREV);
    const void* previous =
        (start != nullptr) ? step(start, getAttrFunction, ATTR_PREV, &ids) : nullptr;
    return (previous != nullptr) ? findGroupEdge(previous, getAttrFunction, ATTR_PREV) : nullptr;
  }
  // Forwards one edge search is enough: the entry after a group's last one is already the first of
  // the next group. From A1 in A1 A2 B1 B2 this goes to A2, then B1.
  const void* end = findGroupEdge(entry, getAttrFunction, ATTR_NEXT);
  return (end != nullptr) ? step(end, getAttrFunction, ATTR_NEXT, &ids) : nullptr;
}

const void* moveGroupCursor(const void* current, GetAttrFunction getAttrFunction,
                            int32_t moveCode) noexcept {
  const bool backwards = isBackwards(moveCode);
  // A relative move is one step, and gives none when there is no group on that side.
  if (!isAbsolute(moveCode)) {
    return stepGroup(current, getAttrFunction, backwards);
  }
  // First and last repeat the group step until it fails, and reached holds the last group that was
  // found.
  const void* reached = current;
  for (int32_t i = 0; i < MAX_WALK_STEPS; i++) {
    const void* next = stepGroup(reached, getAttrFunction, backwards);
    if (next == nullptr) {
      // The search goes to ATTR_PREV even for MOVE_LAST, because a group cursor rests on a group's
      // first entry. It also matters when no step succeeded and reached is still current, which
      // may lie in the middle of its group. An entry with group 0 gives none here.
      return findGroupEdge(reached, getAttrFunction, ATTR_PREV);
    }
    reached = next;
  }
  // The step limit ran out, so none is returned instead of whichever group the walk had got to.
  return nullptr;
}

// Attribute and instance levels: moves across neighbours that share the identifiers the level
// compares (the group; or group, attribute and instance).
const void* moveWithin(const void* current, GetAttrFunction getAttrFunction, int32_t moveCode,
                       bool compareAll) noexcept {
  const AttributeIds own = readIds(current, getAttrFunction);
  // Zero identifiers also come back when the accessor refuses the entry. Without this test,
  // neighbours that have zeros too would compare as the same level.
  if (own.group == 0 || (compareAll && own.attribute == 0)) {
    return nullptr;
  }
  const int32_t direction = isBackwards(moveCode) ? ATTR_PREV : ATTR_NEXT;
  // With compareAll false only the group has to match, so the attribute cursor moves freely over
  // the attributes and instances of its group but never leaves it.
  const auto sameLevel = [&own, compareAll](const AttributeIds& ids) {
    return ids.group == own.group &&
           (!compareAll || (ids.attribute == own.attribute && ids.instance == own.instance));
  };
  if (!isAbsolute(moveCode)) {
    AttributeIds ids;
    const void* neighbour = step(current, getAttrFunction, direction, &ids);
    // A relative move that would leave the level gives none, unlike the absolute moves below,
    // which stop on the last entry that still matches.
    return (neighbour != nullptr && sameLevel(ids)) ? neighbour : nullptr;
  }
  const void* reached = current;
  for (int32_t i = 0; i < MAX_WALK_STEPS; i++) {
    AttributeIds ids;
    const void* neighbour = step(reached, getAttrFunction, direction, &ids);
    if (neighbour == nullptr || !sameLevel(ids)) {
      // When the cursor is already at the edge this is current itself, so moving to the first or
      // last entry succeeds there.
      return reached;
    }
    reached = neighbour;
  }
  return nullptr;
}

}  // namespace

// The move type picks the level that bounds the move, and an unknown one gives none. The cursor
// passed in isn't changed: the caller gets the new position, or null when there is none.
const void* attributeMoveCursor(const void* currentCursor, GetAttrFunction getAttrFunction,
                                int32_t attributeMoveType, int32_t cursorMoveType) noexcept {
  const int32_t moveCode = mapCursorMove(cursorMoveType);
  if (currentCursor == nullptr || getAttrFunction == nullptr || moveCode == MOVE_NONE) {
    return nullptr;
  }
  switch (attributeMoveType) {
    case QUIL_ATTR_GEN_CURRENT_GROUP:
      return moveGroupCursor(currentCursor, getAttrFunction, moveCode);
    case QUIL_ATTR_GEN_CURRENT:
      return moveWithin(currentCursor, getAttrFunction, moveCode, false);
    case QUIL_ATTR_GEN_CURRENT_INSTANCE:
      return moveWithin(currentCursor, getAttrFunction, moveCode, true);
    default:
      return nullptr;
  }
}

namespace {

// A broken pair or a null position gives the null checked pointer without calling the accessor.
template <typename Operation>
DataPtr onCheckedPointer(DataPtr position, Operation operation) noexcept {
  const void* entry = dataptrGet(position);
  if (entry == nullptr) {
    return DATAPTR_NULL;
  }
  const void* result = operation(entry);
  // A failed search becomes the null checked pointer, so the result can be passed to these
  // functions again and gives null again.
  return (result != nullptr) ? makeDataPtr(result) : DATAPTR_NULL;
}

}  // namespace

// A null accessor isn't tested here, since attributeFind refuses it.
DataPtr dataptrAttributeFind(DataPtr attributePtr, GetAttrFunction getAttrFunction,
                             int32_t attributeID) noexcept {
  return onCheckedPointer(attributePtr, [=](const void* entry) {
    return attributeFind(entry, getAttrFunction, attributeID);
  });
}

DataPtr dataptrAttributeFindEx(DataPtr attributePtr, GetAttrFunction getAttrFunction,
                               int32_t groupID, int32_t attributeID, int32_t instanceID) noexcept {
  return onCheckedPointer(attributePtr, [=](const void* entry) {
    return attributeFindEx(entry, getAttrFunction, groupID, attributeID, instanceID);
  });
}

DataPtr dataptrAttributeFindNextInstance(DataPtr attributePtr,
                                         GetAttrFunction getAttrFunction) noexcept {
  return onCheckedPointer(attributePtr, [=](const void* entry) {
    return attributeFindNextInstance(entry, getAttrFunction);
  });
}

// A move that fails gives the null checked pointer and not the old cursor, so a caller that wants
// to keep its place must hold on to the old value.
DataPtr dataptrAttributeMoveCursor(DataPtr currentCursor, GetAttrFunction getAttrFunction,
                                   int32_t attributeMoveType, int32_t cursorMoveType) noexcept {
  return onCheckedPointer(currentCursor, [=](const void* entry) {
    return attributeMoveCursor(entry, getAttrFunction, attributeMoveType, cursorMoveType);
  });
}

}  // namespace qv
