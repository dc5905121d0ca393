// Checks around destruction, object hand-over to the application and state changes.
#include "core/kernel/acl.h"
#include "core/kernel/predispatch_create.h"

namespace qv {
namespace {

// Attributes whose object value may already be external: the caller just gains a reference.
[[nodiscard]] bool mayReturnExternalObject(int32_t attribute) noexcept {
  // Consulted only once the object is found to be external already; for other attributes that
  // state is an internal error.
  return attribute == QUIL_ATTR_ENV_SIGNATURE || attribute == QUIL_ATTR_ENV_SIGNATURE_EXTRADATA ||
         attribute == QUIL_ATTR_SESS_RESPONSE || attribute == QUIL_ATTR_SESS_CACERTIFICATE;
}

// Goes through an internal set-attribute message, even though the request being served came from
// outside. The flag is read again afterwards, so a message that reports success but leaves the
// object internal still fails.
[[nodiscard]] int32_t makeExternal(int32_t objectHandle) noexcept {
  const int32_t status =
      krnlSendMessage(objectHandle, internalMessage(MSG_SET_ATTRIBUTE),
                      const_cast<int32_t*>(&messageValueFalse), QUIL_IATTR_INTERNAL);
  if (statusError(status)) return status;
  return isInternalObject(getObjectTable()[objectHandle]) ? QUIL_ERROR_INTERNAL : QUIL_OK;
}

// An object handed back by a get-attribute.
[[nodiscard]] int32_t makeAttributeObjectExternal(int32_t attribute, const void* messageDataPtr,
                                                  const AttributeAcl* acl) noexcept {
  // Without a row, or outside the public attribute range, there is nothing to hand over, and that
  // is success.
  if (acl == nullptr || attribute < 1 || attribute > QUIL_ATTR_LAST_PUBLIC) return QUIL_OK;
  int32_t valueType = acl->valueType;
  // A special row keeps its real type in a sub-table, and the first sub-row speaks for all of
  // them. Sub-rows that mix object and plain values would therefore be misjudged here.
  if (valueType == ACL_VALUE_SPECIAL) {
    const auto* subTable = static_cast<const AttributeAcl*>(acl->extendedInfo);
    valueType = (subTable != nullptr) ? subTable[0].valueType : ACL_VALUE_NONE;
  }
  if (valueType != ACL_VALUE_OBJECT) return QUIL_OK;
  // The get-attribute has left the object's handle in the caller's buffer, which
  // postDispatchMakeObjectExternal has already tested for null.
  const int32_t returned = *static_cast<const int32_t*>(messageDataPtr);
  if (!isValidObject(returned)) return QUIL_ERROR_INTERNAL;
  // An internal object becomes external. One that is external already gets its new reference
  // converted instead, and only for the attributes listed above.
  if (isInternalObject(getObjectTable()[returned])) return makeExternal(returned);
  if (!mayReturnExternalObject(attribute)) return QUIL_ERROR_INTERNAL;
  return convertIntToExtRef(returned);
}

// A newly returned object that must still be internal (and, for keys, ready for use).
[[nodiscard]] int32_t makeNewObjectExternal(int32_t objectHandle, bool needHighState) noexcept {
  // Stricter than the attribute case: a new object that is external already is an error, not an
  // extra reference.
  if (!isValidObject(objectHandle)) return QUIL_ERROR_INTERNAL;
  const ObjectInfo& info = getObjectTable()[objectHandle];
  if (!isInternalObject(info) || (needHighState && !isHighState(info))) return QUIL_ERROR_INTERNAL;
  return makeExternal(objectHandle);
}

// Leaves out handles 0 and 1, which destroyObjects takes down directly instead of by destroy
// messages.
[[nodiscard]] bool isDestroyable(int32_t objectHandle) noexcept {
  return objectHandle > DEFAULT_USER_HANDLE && isValidObject(objectHandle) &&
         sanityCheckObject(&getObjectTable()[objectHandle]);
}

}  // namespace

// An internal sender may reach internal objects, but being bound to another thread shuts out both
// kinds of sender.
bool isTargetAccessible(int32_t objectHandle, int32_t message) noexcept {
  if (!isValidObject(objectHandle)) return false;
  const ObjectInfo& info = getObjectTable()[objectHandle];
  if (!(message & MSG_FLAG_INTERNAL) && isInternalObject(info)) return false;
  return !isBoundToOtherThread(info);
}

// Lets go of the object in one of the dependency slots of a dying object.
[[nodiscard]] static int32_t releaseDependency(int32_t objectHandle,
                                               int32_t ObjectInfo::*slot) noexcept {
  // The slot is a member pointer, so the same steps serve dependentObject and dependentDevice.
  if (!isDestroyable(objectHandle)) return QUIL_ERROR_INTERNAL;
  ObjectInfo& info = getObjectTable()[objectHandle];
  const int32_t dependent = info.*slot;
  // An empty slot is normal and counts as success.
  if (isValidObject(dependent)) {
    // Cleared before the reference is given up, so the dying object never names a dependent it no
    // longer holds.
    info.*slot = -1;
    (void)decRefCount(dependent, 0, nullptr, true);
  }
  return QUIL_OK;
}

// Releases only the dependent object. The device link stays in place until
// postDispatchSignalDependentDevices, so it is still there between the two steps.
int32_t preDispatchSignalDependentObjects(int32_t objectHandle, int32_t message,
                                          void* messageDataPtr, int32_t messageValue,
                                          const void* auxInfo) noexcept {
  (void)message, (void)messageDataPtr, (void)messageValue, (void)auxInfo;
  const int32_t status = releaseDependency(objectHandle, &ObjectInfo::dependentObject);
  if (statusError(status)) return status;
  // Set only after the release has succeeded; a refused destroy leaves the object unmarked.
  setFlag(getObjectTable()[objectHandle], OBJECT_FLAG_SIGNALLED);
  return QUIL_OK;
}

int32_t postDispatchSignalDependentDevices(int32_t objectHandle, int32_t message,
                                           void* messageDataPtr, int32_t messageValue,
                                           const void* auxInfo) noexcept {
  (void)message, (void)messageDataPtr, (void)messageValue, (void)auxInfo;
  return releaseDependency(objectHandle, &ObjectInfo::dependentDevice);
}

// Runs on results meant for an application and finds the returned handle according to the message:
// in the attribute buffer, the creation record or the key-management record. A failure here
// becomes the status of this step even though the handler has already run.
int32_t postDispatchMakeObjectExternal(int32_t objectHandle, int32_t message, void* messageDataPtr,
                                       int32_t messageValue, const void* auxInfo) noexcept {
  (void)objectHandle;
  // Comes before the test for internal senders, so a null pointer is an error for them too.
  if (messageDataPtr == nullptr) return QUIL_ERROR_INTERNAL;
  // Internal senders keep what they get internal.
  if (message & MSG_FLAG_INTERNAL) return QUIL_OK;
  switch (message & MSG_MASK) {
    case MSG_GET_ATTRIBUTE:
      return makeAttributeObjectExternal(messageValue, messageDataPtr,
                                         static_cast<const AttributeAcl*>(auxInfo));
    case MSG_DEV_CREATE_OBJECT:
    case MSG_DEV_CREATE_OBJECT_INDIRECT:
      // A newly created object need not be in the high state, hence false; keys and issued
      // certificates below must be.
      return makeNewObjectExternal(
          static_cast<const CreateObjectInfo*>(messageDataPtr)->objectHandle, false);
    case MSG_KEY_GET_KEY:
    case MSG_KEY_GET_NEXT_CERT:
      // The returned object is the first field of the key-management record.
      return makeNewObjectExternal(*static_cast<const int32_t*>(messageDataPtr), true);
    case MSG_KEY_CERT_MGMT: {
      // Only issuing hands a certificate or CRL back.
      const int32_t certificate = static_cast<const CertMgmtInfo*>(messageDataPtr)->certHandle;
      const bool issues = messageValue == QUIL_CERTACTION_ISSUE_PENDING ||
                          messageValue == QUIL_CERTACTION_ISSUE_CERT ||
                          messageValue == QUIL_CERTACTION_ISSUE_CRL;
      // QUIL_UNUSED in certHandle means there is no certificate to hand over, even for an issuing
      // action.
      if (!issues || certificate == QUIL_UNUSED) return QUIL_OK;
      return makeNewObjectExternal(certificate, true);
    }
    // Reached when a message not handled above is given this post step, so adding the step to
    // another message needs a case here as well.
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

// For messages that must cause the change: an object already in the high state is an error,
// whereas postDispatchChangeStateOpt may accept it.
int32_t postDispatchChangeState(int32_t objectHandle, int32_t message, void* messageDataPtr,
                                int32_t messageValue, const void* auxInfo) noexcept {
  (void)message, (void)messageDataPtr, (void)messageValue, (void)auxInfo;
  if (!isValidObject(objectHandle) || isHighState(getObjectTable()[objectHandle])) {
    return QUIL_ERROR_INTERNAL;
  }
  setFlag(getObjectTable()[objectHandle], OBJECT_FLAG_HIGH);
  return QUIL_OK;
}

// Moves the target to the high state only if the attribute's row carries ACL_ATTR_TRIGGER; other
// attributes leave the state alone.
int32_t postDispatchChangeStateOpt(int32_t objectHandle, int32_t message, void* messageDataPtr,
                                   int32_t messageValue, const void* auxInfo) noexcept {
  (void)message, (void)messageDataPtr;
  const auto* acl = static_cast<const AttributeAcl*>(auxInfo);
  // Entropy still reaches the system device while objects are being destroyed.
  const bool lateEntropy = getKrnlData()->shutdownLevel.load() >= SHUTDOWN_LEVEL_THREADS &&
                           messageValue == QUIL_IATTR_ENTROPY &&
                           objectHandle == SYSTEM_DEVICE_HANDLE;
  // Late entropy skips the handle and sanity tests, but still needs a row.
  if (!lateEntropy &&
      (!isValidObject(objectHandle) || !sanityCheckObject(&getObjectTable()[objectHandle]))) {
    return QUIL_ERROR_INTERNAL;
  }
  if (acl == nullptr) return QUIL_ERROR_INTERNAL;
  if (!(acl->flags & ACL_ATTR_TRIGGER)) return QUIL_OK;
  ObjectInfo& info = getObjectTable()[objectHandle];
  if (isHighState(info)) {
    // Setting a trigger attribute again in the high state is fine only if the row grants both
    // write bits built here. With just one of them the result is an internal error.
    const int32_t writableBoth = mkAccess(0, 0, ACCESS_W, ACCESS_W);
    return ((acl->access & writableBoth) == writableBoth) ? QUIL_OK : QUIL_ERROR_INTERNAL;
  }
  setFlag(info, OBJECT_FLAG_HIGH);
  return QUIL_OK;
}

// Runs the table checks in turn and stops at the first failure; the caller gets the same code
// whichever one failed.
int32_t initMessageACL() noexcept {
  if (statusError(checkCompareTable()) || statusError(checkCheckTable()) ||
      statusError(checkExportTables()) || statusError(checkCreateTables())) {
    return QUIL_ERROR_INTERNAL;
  }
  return QUIL_OK;
}

void endMessageACL() noexcept {}

}  // namespace qv
