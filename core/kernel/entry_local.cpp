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
  // The access check reads other entries only for an object value.
  return function == preDispatchCheckAttributeAccess && isAttributeMessageNo(messageNo) &&
         acl != nullptr && acl->valueType != ACL_VALUE_OBJECT &&
         acl->valueType != ACL_VALUE_SPECIAL && acl->valueType != ACL_VALUE_NONE;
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

bool isEntryLocalProperty(const MessageHandlingInfo& handlingInfo, const AttributeAcl* acl,
                          int32_t messageNo, int32_t attribute) noexcept {
  if (acl == nullptr || (acl->flags & ACL_ATTR_PROPERTY) == 0 ||
      handlingInfo.internalHandlerFunction != nullptr ||
      (messageNo != MSG_GET_ATTRIBUTE && messageNo != MSG_SET_ATTRIBUTE) ||
      !isLocalPreDispatch(handlingInfo.preDispatchFunction, acl, messageNo)) {
    return false;
  }
  // The post steps of the two rows, for a number or flag, read only the target.
  const PostDispatchFunction post = handlingInfo.postDispatchFunction;
  const bool plainPost =
      post == nullptr || post == postDispatchChangeStateOpt || post == postDispatchMakeObjectExternal;
  if (!plainPost || acl->valueType == ACL_VALUE_OBJECT || acl->valueType == ACL_VALUE_SPECIAL) {
    return false;
  }
  // Exclusive use tells a certificate through its message function. Making an object external
  // moves its references and may destroy it: the sender checks the entry's counts for that
  // (intToExtRefStaysInEntry) before it runs holding the entry alone.
  return messageNo == MSG_GET_ATTRIBUTE || attribute != QUIL_IATTR_LOCKED;
}

bool routesToItself(const MessageHandlingInfo& handlingInfo, const AttributeAcl* acl,
                    int32_t messageValue, int32_t objectType) noexcept {
  RoutingFunction routingFunction = nullptr;
  int32_t routingTarget = 0;
  if (!resolveRouting(handlingInfo, acl, messageValue, &routingFunction, &routingTarget)) {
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
