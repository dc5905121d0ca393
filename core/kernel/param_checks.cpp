// The argument tests the record checks share.
#include "core/kernel/param_checks.h"

namespace qv {

// Tests one argument of a request against the rule a kernel table gives for it. fieldMatchesRule
// picks the test by the rule's value type and hands handles to isAcceptableObject and buffers to
// isAcceptableBuffer. The answer is a plain yes or no and nothing is changed, so the choice of
// error code stays with the caller.
bool isAcceptableObject(int32_t targetHandle, int32_t handle, bool isInternal,
                        const ObjectAcl& objectAcl) noexcept {
  if (!isValidObject(handle)) return false;
  const ObjectInfo& info = getObjectTable()[handle];
  if ((!isInternal && isInternalObject(info)) || isBoundToOtherThread(info) ||
      !isSameOwningObject(targetHandle, handle)) {
    return false;
  }
  // Ownership and thread binding were tested on the object named; subtype and state are tested on
  // checkHandle, which the routing below may move to the object it carries.
  int32_t checkHandle = handle;
  if (objectAcl.flags & (ACL_FLAG_ROUTE_TO_CTX | ACL_FLAG_ROUTE_TO_CERT)) {
    const int32_t type =
        (objectAcl.flags & ACL_FLAG_ROUTE_TO_CTX) ? OBJTYPE_CONTEXT : OBJTYPE_CERTIFICATE;
    if (statusError(findTargetType(handle, &checkHandle, type))) return false;
  }
  const ObjectInfo& checkInfo = getObjectTable()[checkHandle];
  if (!isSubtypeIn(checkInfo.subtype, objectAcl.subtypeA, objectAcl.subtypeB, objectAcl.subtypeC)) {
    return false;
  }
  switch (objectAcl.flags & ACL_FLAG_ANY_STATE) {
    case ACL_FLAG_LOW_STATE:
      return !isHighState(checkInfo);
    case ACL_FLAG_HIGH_STATE:
      return isHighState(checkInfo);
    default:
      return true;
  }
}

bool isAcceptableBuffer(const void* data, int32_t length, int32_t low, int32_t high) noexcept {
  // The minimum of 1 holds even when low is 0: under a 0..64 rule an empty buffer is refused here,
  // and an optional one left out is let through earlier, in fieldMatchesRule.
  return length >= low && length <= high && length >= 1 && isPresentPtr(data) &&
         isReadPtrSize(data, length);
}

bool fieldMatchesRule(int32_t targetHandle, const ParamAcl& rule, const RecordField& field,
                      bool isInternal) noexcept {
  switch (rule.valueType) {
    case PARAM_TYPE_NUMERIC:
      return field.value >= rule.lowRange && field.value <= rule.highRange;
    case PARAM_TYPE_OBJECT:
      return isAcceptableObject(targetHandle, field.value, isInternal,
                                ObjectAcl{rule.subtypeA, rule.subtypeB, rule.subtypeC, rule.flags});
    case PARAM_TYPE_ABSENT:
      return field.data == nullptr && field.length == 0;
    case PARAM_TYPE_DATA_OPTIONAL:
      // An absent output buffer asks for the length.
      if (field.data == nullptr && field.length == 0) return true;
      return isAcceptableBuffer(field.data, field.length, rule.lowRange, rule.highRange);
    case PARAM_TYPE_DATA:
      return isAcceptableBuffer(field.data, field.length, rule.lowRange, rule.highRange);
    default:
      return false;
  }
}

}  // namespace qv
