// Which messages need no entry but their target's: those a thread may run holding only that
// entry (objectSlotEnter), with the rest of the table left to other threads. Every check and step
// named here was read for what it touches; anything that reads another entry (a dependent
// object, an owner, an object-valued attribute's object), the message queue or the handle
// generator is not among them and runs under the object-table lock.
#include "core/kernel/acl.h"

namespace qv {
namespace {

// An attribute whose value is a plain number, flag, string or time: its checks read only the
// target's entry and the row. Object values (and rows resolved per subtype) look further.
[[nodiscard]] bool hasPlainValue(const AttributeAcl* acl) noexcept {
  return acl != nullptr && (acl->flags & ACL_ATTR_PROPERTY) == 0 &&
         acl->valueType != ACL_VALUE_OBJECT && acl->valueType != ACL_VALUE_SPECIAL &&
         acl->valueType != ACL_VALUE_NONE;
}

[[nodiscard]] bool isAttributeMessageNo(int32_t messageNo) noexcept {
  return messageNo >= MSG_GET_ATTRIBUTE && messageNo <= MSG_DELETE_ATTRIBUTE;
}

[[nodiscard]] bool isLocalPreDispatch(PreDispatchFunction function, const AttributeAcl* acl,
                                      int32_t messageNo) noexcept {
  if (function == nullptr || function == preDispatchCheckActionAccess ||
      function == preDispatchCheckState || function == preDispatchCheckData) {
    return true;
  }
  return function == preDispatchCheckAttributeAccess && isAttributeMessageNo(messageNo) &&
         hasPlainValue(acl);
}

[[nodiscard]] bool isLocalPostDispatch(PostDispatchFunction function, const AttributeAcl* acl,
                                       int32_t messageNo) noexcept {
  if (function == nullptr || function == postDispatchUpdateUsageCount ||
      function == postDispatchChangeState) {
    return true;
  }
  if (function == postDispatchChangeStateOpt) {
    return isAttributeMessageNo(messageNo) && hasPlainValue(acl);
  }
  // Hands back objects only for object-valued attributes, creations and key reads.
  return function == postDispatchMakeObjectExternal && messageNo == MSG_GET_ATTRIBUTE &&
         hasPlainValue(acl);
}

}  // namespace

bool isEntryLocalMessage(const MessageHandlingInfo& handlingInfo, const AttributeAcl* acl,
                         int32_t messageNo) noexcept {
  if (handlingInfo.internalHandlerFunction != nullptr ||
      (handlingInfo.flags & (HANDLING_FLAG_LOCKINFO | HANDLING_FLAG_INTERNAL)) != 0 ||
      messageNo == MSG_DESTROY || messageNo == MSG_DEV_CREATE_OBJECT ||
      messageNo == MSG_DEV_CREATE_OBJECT_INDIRECT || messageNo == MSG_USER_USER_MGMT) {
    return false;
  }
  if (isAttributeMessageNo(messageNo) && !hasPlainValue(acl)) return false;
  return isLocalPreDispatch(handlingInfo.preDispatchFunction, acl, messageNo) &&
         isLocalPostDispatch(handlingInfo.postDispatchFunction, acl, messageNo);
}

bool routesToItself(const MessageHandlingInfo& handlingInfo, const AttributeAcl* acl,
                    int32_t objectType) noexcept {
  RoutingFunction routingFunction = handlingInfo.routingFunction;
  int32_t routingTarget = handlingInfo.routingTarget;
  if (routingTarget == ROUTE_FROM_ATTRIBUTE) {
    if (acl == nullptr) return false;
    routingFunction = acl->routingFunction;
    routingTarget = acl->routingTarget;
  } else if (routingTarget == ROUTE_BY_VALUE && routingFunction != nullptr) {
    return false;
  }
  if (routingFunction == nullptr) return true;
  // Both routing functions stop at once, reading nothing else, at an object of the first or
  // second target type.
  if (routingFunction != checkTargetType && routingFunction != findTargetType) return false;
  return objectType != OBJTYPE_NONE &&
         (objectType == (routingTarget & 0xFF) || objectType == ((routingTarget >> 8) & 0xFF));
}

}  // namespace qv
