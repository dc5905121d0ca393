// Checks around context actions, certificate signing, data transfer and user management.
#include "core/kernel/acl.h"

namespace qv {
namespace {

// The action permission the sender needs: 3 for applications, 2 inside the library.
[[nodiscard]] int32_t checkActionPermission(const ObjectInfo& info, int32_t action,
                                            bool isInternal) noexcept {
  // An absent permission is told apart from one that is too low: the first gives
  // QUIL_ERROR_NOTAVAIL, the second QUIL_ERROR_PERMISSION.
  const int32_t permission = getActionPerm(info.actionPermissions, action);
  if (permission == ACTION_PERM_ABSENT) return QUIL_ERROR_NOTAVAIL;
  // Levels are ordered, so one comparison decides. With permission 2, an internal sender passes (2
  // < 2 is false) and an application is refused (2 < 3).
  const int32_t needed = isInternal ? ACTION_PERM_INTERNAL : ACTION_PERM_ALL;
  return (permission < needed) ? QUIL_ERROR_PERMISSION : QUIL_OK;
}

// Validity comes first because the later tests index the table with the handle.
[[nodiscard]] bool isUsableContext(int32_t objectHandle) noexcept {
  return isValidObject(objectHandle) && sanityCheckObject(&getObjectTable()[objectHandle]) &&
         getObjectTable()[objectHandle].type == OBJTYPE_CONTEXT;
}

// The key or checking object named by a certificate-signing message.
[[nodiscard]] int32_t checkParamHandle(int32_t objectHandle, int32_t message, int32_t paramHandle,
                                       const void* auxInfo, int32_t expectedMessage) noexcept {
  // auxInfo must be the parameter row for the expected message. A row for another message would
  // apply the wrong subtypes, so it counts as an internal error and not as a bad argument.
  const auto* paramAcl = static_cast<const MessageParamAcl*>(auxInfo);
  if (paramAcl == nullptr || paramAcl->message != expectedMessage) return QUIL_ERROR_INTERNAL;
  if (!isValidObject(paramHandle)) return QUIL_ARGERROR_VALUE;
  const ObjectInfo& paramInfo = getObjectTable()[paramHandle];
  // An internal object named by an outside sender, one bound to another thread, one with a
  // different owner and one of the wrong subtype all get the same answer as a handle that doesn't
  // exist.
  if ((!(message & MSG_FLAG_INTERNAL) && isInternalObject(paramInfo)) ||
      isBoundToOtherThread(paramInfo) || !isSameOwningObject(objectHandle, paramHandle) ||
      !isSubtypeIn(paramInfo.subtype, paramAcl->subtypeA, paramAcl->subtypeB, paramAcl->subtypeC)) {
    return QUIL_ARGERROR_VALUE;
  }
  return QUIL_OK;
}

// Used both before and after dispatch, so the two steps accept the same targets. Zeroise is the
// only action let through.
[[nodiscard]] bool isUserMgmtTarget(int32_t objectHandle, int32_t message, int32_t value) noexcept {
  return isTargetAccessible(objectHandle, message) &&
         getObjectTable()[objectHandle].type == OBJTYPE_USER && value == MSG_USERMGMT_ZEROISE;
}

}  // namespace

// The context must be in the high state and have uses left before its permission for this
// particular action is looked up.
int32_t preDispatchCheckActionAccess(int32_t objectHandle, int32_t message, void* messageDataPtr,
                                     int32_t messageValue, const void* auxInfo) noexcept {
  (void)messageDataPtr, (void)messageValue, (void)auxInfo;
  if (!isUsableContext(objectHandle)) return QUIL_ERROR_INTERNAL;
  const ObjectInfo& info = getObjectTable()[objectHandle];
  if (!isHighState(info)) return QUIL_ERROR_NOTINITED;
  // QUIL_UNUSED means no limit is set; otherwise at least one use must remain, so a count of 0 is
  // refused.
  if (info.usageCount != QUIL_UNUSED && info.usageCount < 1) return QUIL_ERROR_PERMISSION;
  return checkActionPermission(info, message & MSG_MASK, (message & MSG_FLAG_INTERNAL) != 0);
}

// The reverse of preDispatchCheckActionAccess: a context already in the high state is refused. The
// permission consulted is the one for MSG_CTX_GEN_KEY, whatever message arrived.
int32_t preDispatchCheckState(int32_t objectHandle, int32_t message, void* messageDataPtr,
                              int32_t messageValue, const void* auxInfo) noexcept {
  (void)messageDataPtr, (void)messageValue, (void)auxInfo;
  if (!isUsableContext(objectHandle)) return QUIL_ERROR_INTERNAL;
  const ObjectInfo& info = getObjectTable()[objectHandle];
  if (isHighState(info)) return QUIL_ERROR_PERMISSION;
  return checkActionPermission(info, MSG_CTX_GEN_KEY, (message & MSG_FLAG_INTERNAL) != 0);
}

// Charges one use after the action. A count of 1 passes the pre-dispatch check, drops to 0 here,
// and the next action is refused.
int32_t postDispatchUpdateUsageCount(int32_t objectHandle, int32_t message, void* messageDataPtr,
                                     int32_t messageValue, const void* auxInfo) noexcept {
  (void)message, (void)messageDataPtr, (void)messageValue, (void)auxInfo;
  if (!isUsableContext(objectHandle)) return QUIL_ERROR_INTERNAL;
  ObjectInfo& info = getObjectTable()[objectHandle];
  // An exhausted count should have been stopped before dispatch, so finding one here is an
  // internal error.
  if (info.usageCount != QUIL_UNUSED && info.usageCount < 1) return QUIL_ERROR_INTERNAL;
  if (info.usageCount > 0) info.usageCount--;
  return QUIL_OK;
}

// messageValue carries the handle of the signing object. The target itself must not have reached
// the high state yet.
int32_t preDispatchCheckStateParamHandle(int32_t objectHandle, int32_t message,
                                         void* messageDataPtr, int32_t messageValue,
                                         const void* auxInfo) noexcept {
  (void)messageDataPtr;
  if (!isTargetAccessible(objectHandle, message)) return QUIL_ERROR_INTERNAL;
  if (isHighState(getObjectTable()[objectHandle])) return QUIL_ERROR_PERMISSION;
  return checkParamHandle(objectHandle, message, messageValue, auxInfo, MSG_CERT_SIGN);
}

// QUIL_UNUSED says that no checking object is supplied, and is accepted before the parameter row
// is looked at. Unlike signing, this puts no condition on the target's state.
int32_t preDispatchCheckParamHandleOpt(int32_t objectHandle, int32_t message, void* messageDataPtr,
                                       int32_t messageValue, const void* auxInfo) noexcept {
  (void)messageDataPtr;
  if (!isTargetAccessible(objectHandle, message)) return QUIL_ERROR_INTERNAL;
  if (messageValue == QUIL_UNUSED) return QUIL_OK;
  return checkParamHandle(objectHandle, message, messageValue, auxInfo, MSG_CERT_SIG_CHECK);
}

// Results by case: a push of null with length 0 passes, null with length 5 gives
// QUIL_ARGERROR_NUM1, a real buffer with length 0 gives QUIL_ARGERROR_NUM1, and a pop with a null
// buffer gives QUIL_ARGERROR_STR1 whatever the length.
int32_t preDispatchCheckData(int32_t objectHandle, int32_t message, void* messageDataPtr,
                             int32_t messageValue, const void* auxInfo) noexcept {
  (void)objectHandle, (void)messageValue, (void)auxInfo;
  if (!isReadPtrSize(messageDataPtr, sizeof(MessageData))) return QUIL_ERROR_INTERNAL;
  const auto* msgData = static_cast<const MessageData*>(messageDataPtr);
  const bool isPush = (message & MSG_MASK) == MSG_ENV_PUSH_DATA;
  if (msgData->data == nullptr) {
    // Only a push of nothing (a flush) goes without a buffer.
    if (!isPush) return QUIL_ARGERROR_STR1;
    return (msgData->length == 0) ? QUIL_OK : QUIL_ARGERROR_NUM1;
  }
  // Must precede the pointer tests, which take this length as the size of the buffer.
  if (msgData->length <= 0) return QUIL_ARGERROR_NUM1;
  // A pop writes into the buffer, so it must be writable, not merely readable.
  const bool usable = isPush ? isReadPtrSize(msgData->data, msgData->length)
                             : isWritePtrSize(msgData->data, msgData->length);
  return usable ? QUIL_OK : QUIL_ARGERROR_STR1;
}

int32_t preDispatchCheckUserMgmtAccess(int32_t objectHandle, int32_t message, void* messageDataPtr,
                                       int32_t messageValue, const void* auxInfo) noexcept {
  (void)messageDataPtr, (void)auxInfo;
  return isUserMgmtTarget(objectHandle, message, messageValue) ? QUIL_OK : QUIL_ERROR_INTERNAL;
}

// Only raises the shutdown level. destroyObjects still accepts SHUTDOWN_LEVEL_THREADS, as it
// refuses only levels above it.
int32_t postDispatchHandleZeroise(int32_t objectHandle, int32_t message, void* messageDataPtr,
                                  int32_t messageValue, const void* auxInfo) noexcept {
  (void)messageDataPtr, (void)auxInfo;
  if (!isUserMgmtTarget(objectHandle, message, messageValue)) return QUIL_ERROR_INTERNAL;
  // krnlSendMessage shuts the library down once it has released the lock.
  getKrnlData()->shutdownLevel.store(SHUTDOWN_LEVEL_THREADS);
  return QUIL_OK;
}

}  // namespace qv
