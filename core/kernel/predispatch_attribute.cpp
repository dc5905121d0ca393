// The attribute access check run before every attribute message: the access row decides who may
// read, write or delete the attribute in which object state, and what values are acceptable.
#include <cstring>

#include "core/kernel/param_checks.h"
#include "core/services/services.h"

namespace qv {
namespace {

// Decides whether a message may read, write or delete an attribute, and whether its value has the
// right shape. checkAttributeAccess works in a fixed order: message and target, subtype, access
// bits, then the value, which goes to checkIntValue, checkStringValue or checkTimeValue by the
// row's value type. A special row is first swapped for a sub-row, whose own subtypes and access
// bits are tested as well. A bad argument from outside mostly gets an argument error, where an
// internal sender often gets QUIL_ERROR_INTERNAL.
inline constexpr int32_t TIME_VALUE_SIZE = 8;
inline constexpr int32_t MAX_WSTRING_LENGTH = MAX_INTLENGTH_SHORT;

// Access bits per attribute message: {low state, high state}, external form.
struct AccessType {
  int32_t low;
  int32_t high;
};
// The bits are for external senders; checkAttributeAccess shifts them left by 8 for internal ones.
// An internal read in the high state thus needs 0x40 << 8 = 0x4000.
[[nodiscard]] AccessType accessTypeFor(int32_t messageNo) noexcept {
  switch (messageNo) {
    case MSG_GET_ATTRIBUTE:
    case MSG_GET_ATTRIBUTE_STRING:
      return {0x04, 0x40};
    case MSG_SET_ATTRIBUTE:
    case MSG_SET_ATTRIBUTE_STRING:
      return {0x02, 0x20};
    case MSG_DELETE_ATTRIBUTE:
      return {0x01, 0x10};
    default:
      // With no bits asked for, the access test can't succeed, so an unknown message is refused.
      return {0, 0};
  }
}

[[nodiscard]] bool isStringMessage(int32_t messageNo) noexcept {
  return messageNo == MSG_GET_ATTRIBUTE_STRING || messageNo == MSG_SET_ATTRIBUTE_STRING;
}
[[nodiscard]] bool isReadMessage(int32_t messageNo) noexcept {
  return messageNo == MSG_GET_ATTRIBUTE || messageNo == MSG_GET_ATTRIBUTE_STRING;
}

// Numeric bounds; when both are negative the range runs from high up to low (cursor moves), and
// mixed signs never match.
[[nodiscard]] bool isInNumericRange(int32_t value, int32_t low, int32_t high) noexcept {
  // With low -1 and high -5 the values -5 to -1 match.
  if (low < 0 && high < 0) return value >= high && value <= low;
  if (low < 0 || high < 0) return false;
  return value >= low && value <= high;
}

[[nodiscard]] bool isInExtendedRange(int32_t value, const AttributeAcl& acl) noexcept {
  switch (acl.highRange) {
    case RANGE_EXT_ANY:
      return true;
    case RANGE_EXT_ALLOWEDVALUES: {
      const auto* values = static_cast<const int32_t*>(acl.extendedInfo);
      // A -1 ends the list, so -1 can't itself be an allowed value. The entry limit stops the walk
      // if the end mark is absent.
      for (int32_t i = 0; i < RANGE_EXT_MAX_ENTRIES && values[i] != -1; i++) {
        if (values[i] == value) return true;
      }
      return false;
    }
    case RANGE_EXT_SUBRANGES: {
      const auto* ranges = static_cast<const RangeSubrange*>(acl.extendedInfo);
      // Here the end mark is a highRange of -1, so a subrange can't have -1 as its high bound; a
      // cursor range has to carry it in lowRange.
      for (int32_t i = 0; i < RANGE_EXT_MAX_ENTRIES && ranges[i].highRange != -1; i++) {
        if (isInNumericRange(value, ranges[i].lowRange, ranges[i].highRange)) return true;
      }
      return false;
    }
    default:
      return false;
  }
}

[[nodiscard]] bool isValueAllowed(int32_t value, const AttributeAcl& acl) noexcept {
  // The marker in lowRange turns highRange from a bound into the kind of extended test, with its
  // data in extendedInfo.
  return (acl.lowRange == RANGE_EXT_MARKER) ? isInExtendedRange(value, acl)
                                            : isInNumericRange(value, acl.lowRange, acl.highRange);
}

// The bounds of a wide-string row count characters while msgData.length counts bytes, so the
// method first has to guess which encoding it was given. Extended rows are tested on the byte
// length alone.
[[nodiscard]] bool isStringLengthAllowed(const AttributeAcl& acl,
                                         const MessageData& msgData) noexcept {
  const int32_t length = msgData.length;
  if (acl.lowRange == RANGE_EXT_MARKER) return isInExtendedRange(length, acl);
  if (acl.valueType == ACL_VALUE_WSTRING && acl.lowRange >= 1 &&
      acl.highRange <= MAX_WSTRING_LENGTH && length > 4 && (length % 2) == 0 &&
      isReadPtrSize(msgData.data, 4)) {
    // Even-length text whose first two 16-bit units are below 255 is taken as UTF-16.
    uint16_t units[2];
    // Copied out because the caller's bytes need not be aligned for 16-bit reads. Only these four
    // bytes were probed; checkStringValue probes the whole buffer afterwards.
    std::memcpy(units, msgData.data, sizeof(units));
    if (units[0] < 255 && units[1] < 255) {
      // With a 1..64 rule, 100 bytes of wide text pass, since 2 <= 100 <= 128. The same 100 bytes
      // taken as single-byte text fail below, as 100 is over 64.
      return length >= 2 * acl.lowRange && length <= 2 * acl.highRange;
    }
  }
  return length >= acl.lowRange && length <= acl.highRange;
}

// For a read the buffer is where the result goes, so it is probed for writing and the row's length
// range isn't applied. For a write the length is held against the row first and the bytes are
// probed last.
[[nodiscard]] int32_t checkStringValue(int32_t messageNo, bool isInternal, const AttributeAcl& acl,
                                       int32_t attribute, MessageData* msgData) noexcept {
  if (!isStringMessage(messageNo)) return isInternal ? QUIL_ERROR_INTERNAL : QUIL_ARGERROR_VALUE;
  if (isReadMessage(messageNo)) {
    if (msgData->data == nullptr && msgData->length == 0) return QUIL_OK;  // length query
    if (isInternal) {
      return (msgData->length >= 1 && msgData->length <= MAX_INTLENGTH &&
              isWritePtrSize(msgData->data, msgData->length))
                 ? QUIL_OK
                 : QUIL_ERROR_INTERNAL;
    }
    return isWritePtrSize(msgData->data, msgData->length) ? QUIL_OK : QUIL_ARGERROR_STR1;
  }
  // These limits come on top of the row's own range and bind internal senders only.
  // QUIL_IATTR_ENTROPY alone may go past the short length.
  if (isInternal && (msgData->data == nullptr || msgData->length < 1 ||
                     (msgData->length > MAX_INTLENGTH_SHORT && attribute != QUIL_IATTR_ENTROPY))) {
    return QUIL_ERROR_INTERNAL;
  }
  if (!isStringLengthAllowed(acl, *msgData)) return QUIL_ARGERROR_NUM1;
  return isReadPtrSize(msgData->data, msgData->length) ? QUIL_OK : QUIL_ARGERROR_STR1;
}

// The value is a fixed 8-byte time inside a MessageData record. Unlike a string read, a read with
// a null pointer is no length query here and is refused.
[[nodiscard]] int32_t checkTimeValue(int32_t messageNo, bool isInternal,
                                     const MessageData* msgData) noexcept {
  if (!isStringMessage(messageNo)) return isInternal ? QUIL_ERROR_INTERNAL : QUIL_ARGERROR_VALUE;
  if (isInternal && (msgData->data == nullptr || msgData->length != TIME_VALUE_SIZE)) {
    return QUIL_ERROR_INTERNAL;
  }
  if (isReadMessage(messageNo)) {
    return isWritePtrSize(msgData->data, TIME_VALUE_SIZE) ? QUIL_OK : QUIL_ARGERROR_STR1;
  }
  if (msgData->length != TIME_VALUE_SIZE) return QUIL_ARGERROR_NUM1;
  if (!isReadPtrSize(msgData->data, TIME_VALUE_SIZE)) return QUIL_ARGERROR_STR1;
  int64_t timeValue;
  // The copy avoids an unaligned 64-bit read. It has to follow the length and read tests, which
  // make sure all 8 bytes are there.
  std::memcpy(&timeValue, msgData->data, sizeof(timeValue));
  return (timeValue >= MIN_TIME_VALUE && timeValue <= MAX_TIME_VALUE) ? QUIL_OK
                                                                      : QUIL_ARGERROR_STR1;
}

// Boolean, numeric and object values travel as an int32_t.
[[nodiscard]] int32_t checkIntValue(int32_t objectHandle, int32_t messageNo, bool isInternal,
                                    const AttributeAcl& acl, void* messageDataPtr) noexcept {
  // The value sits directly at messageDataPtr with no MessageData around it, so the string form of
  // a message can't carry it.
  if (isStringMessage(messageNo)) return isInternal ? QUIL_ERROR_INTERNAL : QUIL_ARGERROR_VALUE;
  if (isReadMessage(messageNo)) {
    if (isWritePtrSize(messageDataPtr, sizeof(int32_t))) return QUIL_OK;
    // Not even readable is a malformed request rather than a bad output buffer.
    return isReadPtrSize(messageDataPtr, sizeof(int32_t)) ? QUIL_ARGERROR_STR1
                                                          : QUIL_ERROR_INTERNAL;
  }
  // Only writes get here, and for those checkAttributeAccess has already probed the four bytes as
  // readable.
  const int32_t value = *static_cast<const int32_t*>(messageDataPtr);
  // Any number is taken as a boolean; it isn't narrowed to 0 or 1.
  if (acl.valueType == ACL_VALUE_BOOLEAN) return QUIL_OK;
  if (acl.valueType == ACL_VALUE_NUMERIC) {
    return isValueAllowed(value, acl) ? QUIL_OK : QUIL_ARGERROR_NUM1;
  }
  // The user object answers "is anything trusted?" for QUIL_UNUSED in place of a keyset.
  if (isInternal && value == QUIL_UNUSED && acl.attribute == QUIL_IATTR_TRUSTEDCERTS_TOKEYSET) {
    return QUIL_OK;
  }
  // For an object row extendedInfo holds an ObjectAcl, not range data. The cast is right only
  // because the boolean and numeric types have returned above.
  const auto& objectAcl = *static_cast<const ObjectAcl*>(acl.extendedInfo);
  const bool first = isAcceptableObject(objectHandle, value, isInternal, objectAcl);
  // Read the same conditions again: a difference means the table changed under us.
  const bool second = isAcceptableObject(objectHandle, value, isInternal, objectAcl);
  if (first != second) return QUIL_ERROR_INTERNAL;
  return first ? QUIL_OK : QUIL_ARGERROR_NUM1;
}

}  // namespace

int32_t checkAttributeAccess(int32_t objectHandle, int32_t message, void* messageDataPtr,
                             int32_t attribute, const AttributeAcl* attributeAcl) noexcept {
  const int32_t messageNo = message & MSG_MASK;
  const bool isInternal = (message & MSG_FLAG_INTERNAL) != 0;
  // Public and internal attributes are two separate number ranges, and a number in the gap between
  // them is refused.
  const bool attributeOK = (attribute >= 1 && attribute <= QUIL_ATTR_LAST_PUBLIC) ||
                           (attribute >= QUIL_IATTR_FIRST && attribute <= QUIL_IATTR_LAST);
  if (!isValidObject(objectHandle) || attributeAcl == nullptr || !attributeOK ||
      messageNo < MSG_GET_ATTRIBUTE || messageNo > MSG_DELETE_ATTRIBUTE) {
    return QUIL_ERROR_INTERNAL;
  }
  const ObjectInfo& info = getObjectTable()[objectHandle];
  const AttributeAcl* acl = attributeAcl;
  // A special row is resolved once into the sub-row for the target's subtype.
  for (int32_t pass = 0; pass < 2; pass++) {
    if (!sanityCheckObject(&info) ||
        (messageNo != MSG_DELETE_ATTRIBUTE && messageDataPtr == nullptr)) {
      return QUIL_ERROR_INTERNAL;
    }
    // Tested before the access bits, so an attribute the target doesn't have is reported as a bad
    // attribute and not as a permission problem.
    if (!isSubtypeIn(info.subtype, acl->subtypeA, acl->subtypeB, acl->subtypeC)) {
      return QUIL_ARGERROR_VALUE;
    }
    const AccessType accessType = accessTypeFor(messageNo);
    // The state is that of the target at this moment, so one row can allow a write in the low
    // state and refuse it in the high state.
    int32_t needed = isHighState(info) ? accessType.high : accessType.low;
    if (isInternal) needed <<= 8;
    if ((acl->access & needed) == 0) {
      // To an application an attribute it can never reach doesn't exist.
      const bool noExternalAccess = (acl->access & ACCESS_EXTERNAL_MASK) == 0;
      return (!isInternal && noExternalAccess) ? QUIL_ARGERROR_VALUE : QUIL_ERROR_PERMISSION;
    }
    // A delete carries no value and ends here. On a special row it is therefore decided by the
    // outer row's access bits, and no sub-row is looked up.
    if (messageNo == MSG_DELETE_ATTRIBUTE) {
      return (messageDataPtr == nullptr) ? QUIL_OK : QUIL_ERROR_INTERNAL;
    }
    if (acl->valueType != ACL_VALUE_SPECIAL) break;
    // A sub-row may not be special in turn, which keeps the lookup one level deep.
    if (pass > 0) return QUIL_ERROR_INTERNAL;
    const auto* subTable = static_cast<const AttributeAcl*>(acl->extendedInfo);
    const AttributeAcl* subRow = nullptr;
    // The first matching sub-row wins, so the order of the rows matters where their subtypes
    // overlap. The walk ends at an ACL_VALUE_NONE row or at the row limit.
    for (int32_t i = 0;
         subTable != nullptr && i < SUBTABLE_MAX_ROWS && subTable[i].valueType != ACL_VALUE_NONE;
         i++) {
      if (isSubtypeIn(info.subtype, subTable[i].subtypeA, subTable[i].subtypeB,
                      subTable[i].subtypeC)) {
        subRow = &subTable[i];
        break;
      }
    }
    // The outer row accepted this subtype, so finding no sub-row for it means that the tables
    // disagree, not that the caller erred.
    if (subRow == nullptr) return QUIL_ERROR_INTERNAL;
    acl = subRow;
  }

  const bool isLargeRecord = acl->valueType == ACL_VALUE_STRING ||
                             acl->valueType == ACL_VALUE_WSTRING ||
                             acl->valueType == ACL_VALUE_TIME;
  // A number about to be read is probed writable below, which covers readable too; probes cost
  // a system call each.
  const bool probedLater =
      !isLargeRecord && isReadMessage(messageNo) && !isStringMessage(messageNo);
  // The type is that of the resolved row, which is why this probe comes after the loop: it decides
  // between a whole MessageData record and a bare int32_t. For a plain numeric read only the
  // address is tested here, and checkIntValue does the write probe.
  if (!isPresentPtr(messageDataPtr) ||
      (!probedLater &&
       !isReadPtrSize(messageDataPtr, isLargeRecord ? static_cast<int32_t>(sizeof(MessageData))
                                                    : static_cast<int32_t>(sizeof(int32_t))))) {
    return QUIL_ERROR_INTERNAL;
  }
  switch (acl->valueType) {
    case ACL_VALUE_BOOLEAN:
    case ACL_VALUE_NUMERIC:
    case ACL_VALUE_OBJECT:
      return checkIntValue(objectHandle, messageNo, isInternal, *acl, messageDataPtr);
    case ACL_VALUE_STRING:
    case ACL_VALUE_WSTRING:
      return checkStringValue(messageNo, isInternal, *acl, attribute,
                              static_cast<MessageData*>(messageDataPtr));
    case ACL_VALUE_TIME:
      return checkTimeValue(messageNo, isInternal, static_cast<const MessageData*>(messageDataPtr));
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

// Adapts the common handler signature: messageValue carries the attribute and auxInfo its access
// row. A null row is refused in checkAttributeAccess.
int32_t preDispatchCheckAttributeAccess(int32_t objectHandle, int32_t message, void* messageDataPtr,
                                        int32_t messageValue, const void* auxInfo) noexcept {
  return checkAttributeAccess(objectHandle, message, messageDataPtr, messageValue,
                              static_cast<const AttributeAcl*>(auxInfo));
}

}  // namespace qv
