// Object properties answered by the kernel: thread binding, forward and usage counts, the
// property lock, and the internal type, status, visibility, permissions and exclusive use.
#include "core/kernel/acl.h"

namespace qv {
namespace {

// Reads and changes the properties that the kernel keeps in an object's table entry. Both entry
// points test the handle, the attribute range, the data pointer and the entry itself before they
// switch on the attribute, and setters then change the entry in place. Several changes go one way:
// no path here clears the property lock, makes an external object internal again or widens a
// permission field. Exclusive use is a nested count, and for certificates a change to it is also
// passed on to the object's own message function.
inline constexpr int32_t MAX_BUSY_COUNT = 0x7FEFFFFE;

[[nodiscard]] bool isLocked(const ObjectInfo& info) noexcept {
  return hasFlag(info, OBJECT_FLAG_ATTRLOCKED);
}

// Each two-bit field becomes the smaller of its current and its new value.
[[nodiscard]] int32_t tightenPermissions(int32_t current, int32_t requested) noexcept {
  // The minimum is taken field by field because comparing whole words could widen a field. With
  // two-bit fields, current 1110 and requested 1011 give 1010, while the smaller whole word, 1011,
  // would raise the low field from 2 to 3.
  int32_t result = 0;
  for (int32_t field = 0; field < ACTION_PERM_COUNT; field++) {
    const int32_t shift = field * ACTION_PERM_BITS;
    const int32_t oldValue = (current >> shift) & ACTION_PERM_MASK;
    const int32_t newValue = (requested >> shift) & ACTION_PERM_MASK;
    result |= ((oldValue < newValue) ? oldValue : newValue) << shift;
  }
  return result;
}

// Lowering a count: allowed while properties are unlocked and the count doesn't grow.
[[nodiscard]] int32_t lowerCount(const ObjectInfo& info, int32_t* count, int32_t value) noexcept {
  // QUIL_UNUSED marks a count without a limit, so it skips the comparison and takes a first limit
  // of any size. After that a limit of 10 accepts 1 but refuses 20.
  if (isLocked(info) || (*count != QUIL_UNUSED && *count < value)) return QUIL_ERROR_PERMISSION;
  *count = value;
  return QUIL_OK;
}

// FALSE_WORD gives back one hold and any other value takes one, so each taker needs its own
// release before the object is idle again.
[[nodiscard]] int32_t setExclusiveUse(int32_t objectHandle, ObjectInfo& info,
                                      int32_t value) noexcept {
  if (value == FALSE_WORD) {
    if (info.busyCount <= 0) return QUIL_ERROR_INTERNAL;
    info.busyCount--;
    // Runs only when the last hold goes; with nested holds the earlier releases just lower the
    // count.
    if (info.busyCount == 0) noteEntryIdle(objectHandle);
  } else {
    // Testing before the increment lets the count reach MAX_BUSY_COUNT but not pass it, which also
    // keeps the addition from overflowing.
    if (info.busyCount < 0 || info.busyCount >= MAX_BUSY_COUNT) return QUIL_ERROR_INTERNAL;
    info.busyCount++;
    info.busyThread = krnlThreadId();
  }
  if (info.type != OBJTYPE_CERTIFICATE) return QUIL_OK;
  // Certificates keep their own state for this.
  if (!info.messageFunction.isValid() || info.messageFunction.get() == nullptr) {
    return QUIL_ERROR_INTERNAL;
  }
  int32_t lockValue = value;
  // The certificate's answer becomes the result of the whole request. It gets a pointer to a local
  // copy, so the caller's value can't be changed through it.
  return info.messageFunction.get()(objectDataOf(info), MSG_CHANGE_NOTIFY, &lockValue,
                                    MSG_CHANGENOTIFY_LOCKED);
}

}  // namespace

int32_t getPropertyAttribute(int32_t objectHandle, int32_t attribute,
                             void* messageDataPtr) noexcept {
  const bool attributeOK =
      (attribute >= QUIL_ATTR_PROP_OWNERTHREAD && attribute <= QUIL_ATTR_PROP_USAGECOUNT) ||
      (attribute >= QUIL_IATTR_TYPE && attribute <= QUIL_IATTR_ACTIONPERMS);
  // isValidObject comes first because the last test in this condition indexes the table with the
  // handle.
  if (!isValidObject(objectHandle) || !attributeOK || messageDataPtr == nullptr ||
      !sanityCheckObject(&getObjectTable()[objectHandle])) {
    return QUIL_ERROR_INTERNAL;
  }
  const ObjectInfo& info = getObjectTable()[objectHandle];
  auto* result = static_cast<int32_t*>(messageDataPtr);
  switch (attribute) {
    case QUIL_IATTR_TYPE:
      *result = info.type;
      return QUIL_OK;
    case QUIL_IATTR_SUBTYPE:
      *result = info.subtype;
      return QUIL_OK;
    // Only these two state bits are handed out; the other flags in the entry stay private to the
    // kernel.
    case QUIL_IATTR_STATUS:
      *result = flagsOf(info) & (OBJECT_FLAG_NOTINITED | OBJECT_FLAG_SIGNALLED);
      return QUIL_OK;
    case QUIL_IATTR_INTERNAL:
      *result = isInternalObject(info) ? TRUE_WORD : FALSE_WORD;
      return QUIL_OK;
    case QUIL_IATTR_ACTIONPERMS:
      *result = info.actionPermissions;
      return QUIL_OK;
    case QUIL_ATTR_PROP_LOCKED:
      *result = isLocked(info) ? TRUE_WORD : FALSE_WORD;
      return QUIL_OK;
    case QUIL_ATTR_PROP_USAGECOUNT:
      *result = info.usageCount;
      return QUIL_OK;
    case QUIL_ATTR_PROP_FORWARDCOUNT:
      // Once properties are locked the forward count can't be read, although the lock state and
      // the usage count still can.
      if (isLocked(info)) return QUIL_ERROR_PERMISSION;
      *result = info.forwardCount;
      return QUIL_OK;
    case QUIL_ATTR_PROP_OWNERTHREAD:
      // boundThread has meaning only while the bound flag is set, so an unbound object reports
      // that it has no owner yet.
      if (!hasFlag(info, OBJECT_FLAG_BOUND)) return QUIL_ERROR_NOTINITED;
      *result = info.boundThread;
      return QUIL_OK;
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

int32_t setPropertyAttribute(int32_t objectHandle, int32_t attribute,
                             void* messageDataPtr) noexcept {
  const bool attributeOK =
      (attribute >= QUIL_ATTR_PROP_THREADPRIVATE && attribute <= QUIL_ATTR_PROP_USAGECOUNT) ||
      (attribute >= QUIL_IATTR_STATUS && attribute <= QUIL_IATTR_LOCKED);
  if (!isValidObject(objectHandle) || !attributeOK || messageDataPtr == nullptr ||
      !sanityCheckObject(&getObjectTable()[objectHandle])) {
    return QUIL_ERROR_INTERNAL;
  }
  const bool isSystemObject =
      objectHandle == SYSTEM_DEVICE_HANDLE || objectHandle == DEFAULT_USER_HANDLE;
  // The two built-in objects accept a status change and nothing else, so they can't be bound,
  // locked or limited.
  if (isSystemObject && attribute != QUIL_IATTR_STATUS) return QUIL_ERROR_INTERNAL;
  ObjectInfo& info = getObjectTable()[objectHandle];
  const int32_t value = *static_cast<const int32_t*>(messageDataPtr);
  switch (attribute) {
    case QUIL_ATTR_PROP_THREADPRIVATE:
      if (isLocked(info)) return QUIL_ERROR_PERMISSION;
      // Binds and locks in one step. With the forward count then set to 0, a later
      // QUIL_ATTR_PROP_OWNERTHREAD request is refused, so the calling thread keeps the object.
      setFlag(info, OBJECT_FLAG_BOUND | OBJECT_FLAG_ATTRLOCKED);
      info.boundThread = krnlThreadId();
      info.forwardCount = 0;
      return QUIL_OK;
    case QUIL_ATTR_PROP_OWNERTHREAD:
      // Ownership is governed by the forward count and not by the property lock. A count of 1
      // allows one more change and drops to 0, after which changes are refused; unbinding uses up
      // a forward too.
      if (info.forwardCount != QUIL_UNUSED) {
        if (info.forwardCount <= 0) return QUIL_ERROR_PERMISSION;
        info.forwardCount--;
      }
      if (value == QUIL_UNUSED) {
        clearFlag(info, OBJECT_FLAG_BOUND);
      } else {
        info.boundThread = value;
        setFlag(info, OBJECT_FLAG_BOUND);
      }
      return QUIL_OK;
    case QUIL_ATTR_PROP_FORWARDCOUNT:
      return lowerCount(info, &info.forwardCount, value);
    case QUIL_ATTR_PROP_LOCKED:
      if (value == 0) return QUIL_ERROR_INTERNAL;
      setFlag(info, OBJECT_FLAG_ATTRLOCKED);
      return QUIL_OK;
    case QUIL_ATTR_PROP_USAGECOUNT:
      return lowerCount(info, &info.usageCount, value);
    case QUIL_IATTR_STATUS:
      // The only status that can be set is QUIL_OK, which marks the object as fully built.
      if (value != QUIL_OK) return QUIL_ERROR_INTERNAL;
      if (hasFlag(info, OBJECT_FLAG_SIGNALLED)) {
        // Told to go while it was being built: the kernel destroys it now.
        return isSystemObject ? QUIL_ERROR_SIGNALLED : QUIL_STATUS_SPECIAL;
      }
      clearFlag(info, OBJECT_FLAG_NOTINITED);
      return QUIL_OK;
    case QUIL_IATTR_ACTIONPERMS:
      // Both the stored and the new permissions must lie in 1 to ACTION_PERM_LAST, so a request of
      // 0 is an error and not a way to forbid everything.
      if (info.actionPermissions < 1 || info.actionPermissions > ACTION_PERM_LAST || value < 1 ||
          value > ACTION_PERM_LAST) {
        return QUIL_ERROR_INTERNAL;
      }
      info.actionPermissions = tightenPermissions(info.actionPermissions, value);
      return QUIL_OK;
    case QUIL_IATTR_LOCKED:
      return setExclusiveUse(objectHandle, info, value);
    case QUIL_IATTR_INTERNAL:
      if (value != FALSE_WORD) return QUIL_ERROR_INTERNAL;
      // Asking again for an object that is already external succeeds without converting its
      // reference a second time.
      if (!isInternalObject(info)) return QUIL_OK;
      clearFlag(info, OBJECT_FLAG_INTERNAL);
      return convertIntToExtRef(objectHandle);
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

}  // namespace qv
