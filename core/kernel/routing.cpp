// Routing: which object along the dependency links must receive a message.
#include "core/kernel/acl.h"

namespace qv {
namespace {

// Finds the object that should receive a message. resolveRouting settles which routing function
// and target type apply, and the other functions turn a handle and a packed set of target types
// into the handle of a matching object. checkTargetType accepts only the object itself, while
// findTargetType follows links from it and also serves routeCompareMessageTarget. Each of these
// three sets the target handle to -1 first, so it stays -1 on failure.
inline constexpr int32_t MAX_ROUTING_STEPS = 3;

// Targets hold up to three types, one per byte: 0x0503 matches types 3 and 5. OBJTYPE_NONE is
// ruled out first so that it can't match an unused byte.
[[nodiscard]] bool isTargetType(int32_t type, int32_t targets) noexcept {
  return type != OBJTYPE_NONE && (type == (targets & 0xFF) || type == ((targets >> 8) & 0xFF) ||
                                  type == ((targets >> 16) & 0xFF));
}

}  // namespace

bool resolveRouting(const MessageHandlingInfo& handlingInfo, const AttributeAcl* acl,
                    int32_t messageValue, RoutingFunction* routingFunction,
                    int32_t* routingTarget) noexcept {
  *routingFunction = handlingInfo.routingFunction;
  *routingTarget = handlingInfo.routingTarget;
  // An attribute row replaces both the function and the target, so a missing row is a failure.
  // Routing by value replaces only the target.
  if (*routingTarget == ROUTE_FROM_ATTRIBUTE) {
    if (acl == nullptr) return false;
    *routingFunction = acl->routingFunction;
    *routingTarget = acl->routingTarget;
  } else if (*routingTarget == ROUTE_BY_VALUE) {
    *routingTarget = messageValue;
  }
  return true;
}

int32_t checkTargetType(int32_t objectHandle, int32_t* targetHandle, int32_t targetType) noexcept {
  *targetHandle = -1;
  if (!isValidObject(objectHandle)) return QUIL_ERROR_INTERNAL;
  const int32_t type = getObjectTable()[objectHandle].type;
  // Looks at two packed types, not three as findTargetType does, and reports a mismatch as plain
  // -1.
  if (type != (targetType & 0xFF) && type != ((targetType >> 8) & 0xFF)) return -1;
  *targetHandle = objectHandle;
  return QUIL_OK;
}

int32_t findTargetType(int32_t objectHandle, int32_t* targetHandle, int32_t targetType) noexcept {
  const int32_t type1 = targetType & 0xFF;
  *targetHandle = -1;
  if (!isValidType(type1) || ((targetType >> 8) & 0xFF) > OBJTYPE_USER ||
      ((targetType >> 16) & 0xFF) > OBJTYPE_USER || (targetType >> 24) != 0 ||
      !isValidHandle(objectHandle)) {
    return QUIL_ERROR_INTERNAL;
  }
  const ObjectInfo* objectTable = getObjectTable();
  int32_t current = objectHandle;
  // The starting object is tested before any link is followed, so it can be its own target. At
  // most three links are followed.
  for (int32_t step = 0; step < MAX_ROUTING_STEPS; step++) {
    const ObjectInfo& info = objectTable[current];
    if (!isInUse(info) || isTargetType(info.type, targetType)) break;
    const bool lastStep = step == MAX_ROUTING_STEPS - 1;
    int32_t next;
    // The first packed type alone chooses which link to follow. A device search falls back to the
    // dependent object when there is no device link.
    if (type1 == OBJTYPE_DEVICE) {
      next = (info.dependentDevice != -1) ? info.dependentDevice : info.dependentObject;
    } else if (type1 == OBJTYPE_USER) {
      if (current == SYSTEM_DEVICE_HANDLE)
        return lastStep ? QUIL_ERROR_INTERNAL : QUIL_ARGERROR_OBJECT;
      next = info.ownerHandle;
    } else {
      next = info.dependentObject;
    }
    if (!isValidHandle(next)) return lastStep ? QUIL_ERROR_INTERNAL : QUIL_ARGERROR_OBJECT;
    // Every hop must stay with the starting object's owner, or a message could be routed into
    // another owner's objects.
    if (!isSameOwningObject(objectHandle, next)) return QUIL_ERROR_INTERNAL;
    current = next;
  }
  // The loop ends on a match, on an unused entry or after the third hop, so the object reached is
  // tested again here.
  const ObjectInfo& found = objectTable[current];
  if (!isInUse(found)) return QUIL_ARGERROR_OBJECT;
  if (!isSameOwningObject(objectHandle, current) || !isTargetType(found.type, targetType)) {
    return QUIL_ERROR_INTERNAL;
  }
  *targetHandle = current;
  return QUIL_OK;
}

int32_t routeCompareMessageTarget(int32_t objectHandle, int32_t* targetHandle,
                                  int32_t compareType) noexcept {
  *targetHandle = -1;
  int32_t target;
  if ((compareType >= MSG_COMPARE_HASH && compareType <= MSG_COMPARE_KEYID_OPENPGP) ||
      compareType == MSG_COMPARE_TLS_MAC) {
    target = OBJTYPE_CONTEXT;
  } else if (compareType >= MSG_COMPARE_SUBJECT && compareType <= MSG_COMPARE_CERTOBJ) {
    target = OBJTYPE_CERTIFICATE;
  } else {
    return QUIL_ERROR_INTERNAL;
  }
  return findTargetType(objectHandle, targetHandle, target);
}

}  // namespace qv
