// Searches over attribute lists of any record type, through the accessor each list supplies.
// Every walk is bounded, so a list corrupted into a loop ends with none.
#include "core/services/attribute_walk.h"

namespace qv {

using namespace attribute_walk;

namespace attribute_walk {

// An accessor may have written some identifiers before it refused, so a refusal returns fresh
// zeros and not what was left in ids.
AttributeIds readIds(const void* entry, GetAttrFunction getAttrFunction) noexcept {
  AttributeIds ids{0, 0, 0};
  if (getAttrFunction(entry, &ids.group, &ids.attribute, &ids.instance, ATTR_CURRENT) == nullptr) {
    return AttributeIds{0, 0, 0};
  }
  return ids;
}

// Clearing before the call covers identifiers the accessor leaves unset, and clearing after a
// refusal covers those it wrote anyway. A caller that looks at ids after a null result therefore
// sees group 0.
const void* step(const void* entry, GetAttrFunction getAttrFunction, int32_t moveCode,
                 AttributeIds* ids) noexcept {
  *ids = AttributeIds{0, 0, 0};
  const void* reached =
      getAttrFunction(entry, &ids->group, &ids->attribute, &ids->instance, moveCode);
  if (reached == nullptr) {
    *ids = AttributeIds{0, 0, 0};
  }
  return reached;
}

const void* findGroupEdge(const void* entry, GetAttrFunction getAttrFunction,
                          int32_t moveCode) noexcept {
  if (entry == nullptr || getAttrFunction == nullptr) {
    return nullptr;
  }
  // The group is read once from the starting entry and each neighbour is compared with it, so the
  // walk stays within one unbroken run of that group.
  const int32_t group = readIds(entry, getAttrFunction).group;
  if (group == 0) {
    return nullptr;
  }
  const void* current = entry;
  for (int32_t i = 0; i < MAX_WALK_STEPS; i++) {
    AttributeIds ids;
    const void* neighbour = step(current, getAttrFunction, moveCode, &ids);
    // The end of the list and a change of group both make current the edge. An entry alone in its
    // group is its own edge in both directions.
    if (neighbour == nullptr || ids.group != group) {
      return current;
    }
    current = neighbour;
  }
  return nullptr;
}

}  // namespace attribute_walk

const void* attributeFindStart(const void* attributePtr, GetAttrFunction getAttrFunction) noexcept {
  return findGroupEdge(attributePtr, getAttrFunction, ATTR_PREV);
}

const void* attributeFindEnd(const void* attributePtr, GetAttrFunction getAttrFunction) noexcept {
  return findGroupEdge(attributePtr, getAttrFunction, ATTR_NEXT);
}

namespace {

// From `entry` forwards, the first entry whose identifiers satisfy `matches`; `keepGoing` ends
// the walk early when it turns false.
template <typename Matches, typename KeepGoing>
const void* walkForward(const void* entry, GetAttrFunction getAttrFunction, AttributeIds ids,
                        Matches matches, KeepGoing keepGoing) noexcept {
  // The caller passes the identifiers of entry in ids, so the starting entry is tested too and can
  // be the result.
  const void* current = entry;
  for (int32_t i = 0; i < MAX_WALK_STEPS && current != nullptr; i++) {
    // This test comes before matches, so an entry beyond the boundary is never returned, even if
    // it would match.
    if (!keepGoing(ids)) {
      return nullptr;
    }
    if (matches(ids)) {
      return current;
    }
    // The step refreshes ids along with current, which keeps the two in agreement for the next
    // round. At the end of the list current turns null and the loop stops.
    current = step(current, getAttrFunction, ATTR_NEXT, &ids);
  }
  return nullptr;
}

auto always() noexcept {
  return [](const AttributeIds&) { return true; };
}

}  // namespace

// The search starts at attributePtr itself and only goes forwards, across group boundaries, so
// entries before it aren't found. To cover a whole list the caller has to pass its first entry.
const void* attributeFind(const void* attributePtr, GetAttrFunction getAttrFunction,
                          int32_t attributeID) noexcept {
  if (attributePtr == nullptr || getAttrFunction == nullptr ||
      !isValidAttributeNumber(attributeID)) {
    return nullptr;
  }
  const AttributeIds first = readIds(attributePtr, getAttrFunction);
  if (first.attribute == 0) {
    return nullptr;
  }
  return walkForward(
      attributePtr, getAttrFunction, first,
      [attributeID](const AttributeIds& ids) { return ids.attribute == attributeID; }, always());
}

// Two forms are accepted: a group alone, as in (g, 0, 0), or an attribute with an instance, as in
// (0, a, i). Other combinations give none, including an attribute with no instance, which is
// attributeFind's job.
const void* attributeFindEx(const void* attributePtr, GetAttrFunction getAttrFunction,
                            int32_t groupID, int32_t attributeID, int32_t instanceID) noexcept {
  if (attributePtr == nullptr || getAttrFunction == nullptr || !isValidIdentifier(groupID) ||
      !isValidIdentifier(attributeID) || !isValidIdentifier(instanceID)) {
    return nullptr;
  }
  const AttributeIds first = readIds(attributePtr, getAttrFunction);
  if (groupID != 0 && attributeID == 0 && instanceID == 0) {
    return walkForward(
        attributePtr, getAttrFunction, first,
        [groupID](const AttributeIds& ids) { return ids.group == groupID; }, always());
  }
  if (groupID != 0 || attributeID == 0 || instanceID == 0) {
    return nullptr;
  }
  // This finds the first entry of the attribute, and the second walk then looks for the instance
  // among the entries that follow it without a break. For attribute 10 with instances 1 and 2
  // followed by attribute 11, asking for (0, 10, 2) stops at 10/1 and then reaches 10/2; asking
  // for instance 3 ends with none at attribute 11.
  const void* found = walkForward(
      attributePtr, getAttrFunction, first,
      [attributeID](const AttributeIds& ids) { return ids.attribute == attributeID; }, always());
  if (found == nullptr) {
    return nullptr;
  }
  // The identifiers are read again because walkForward works on its own copy and returns only the
  // entry.
  return walkForward(
      found, getAttrFunction, readIds(found, getAttrFunction),
      [instanceID](const AttributeIds& ids) { return ids.instance == instanceID; },
      [attributeID](const AttributeIds& ids) { return ids.attribute == attributeID; });
}

const void* attributeFindNextInstance(const void* attributePtr,
                                      GetAttrFunction getAttrFunction) noexcept {
  if (attributePtr == nullptr || getAttrFunction == nullptr) {
    return nullptr;
  }
  const AttributeIds start = readIds(attributePtr, getAttrFunction);
  if (start.group == 0 || start.attribute == 0) {
    return nullptr;
  }
  AttributeIds ids;
  // One step is taken first, or the walk would match the starting entry itself. If there is no
  // next entry, walkForward gets null and returns none.
  const void* next = step(attributePtr, getAttrFunction, ATTR_NEXT, &ids);
  // Other attributes in the same group are passed over, and the walk ends where the group changes.
  // The instance number isn't compared.
  return walkForward(
      next, getAttrFunction, ids,
      [&start](const AttributeIds& found) { return found.attribute == start.attribute; },
      [&start](const AttributeIds& found) { return found.group == start.group; });
}

}  // namespace qv
