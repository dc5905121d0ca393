// krnlSendMessage: the one way to act on an object. Checks the message against the message table
// and the attribute rows, routes it, then either handles it in the kernel or delivers it to the
// object's message function with the object-table lock released.
#include <cstring>

#include "core/kernel/acl.h"
#include "core/kernel/message_queue.h"
#include "core/services/services.h"
#include "platform/platform.h"

namespace qv {

const int32_t messageValueTrue = TRUE_WORD;
const int32_t messageValueFalse = FALSE_WORD;

namespace {

inline constexpr int32_t MAX_NESTING_DEPTH = 8;
inline constexpr int32_t MAX_QUEUE_DELIVERIES = FAILSAFE_ITERATIONS_MED;
inline constexpr int32_t WAIT_ATTEMPTS = FAILSAFE_ITERATIONS_MED;
inline constexpr int32_t WAIT_EXTRA_SLEEP_AFTER = 100;
inline constexpr int32_t MAX_EARLY_WAKES = FAILSAFE_ITERATIONS_LARGE;

// Statuses a caller may see; anything else an object returns is a fault.
[[nodiscard]] int32_t mapObjectStatus(int32_t status) noexcept {
  if (status == QUIL_OK || (status <= -1 && status >= -50) ||
      (status <= QUIL_ARGERROR_OBJECT && status >= QUIL_ARGERROR_NUM2) ||
      status == QUIL_STATUS_SPECIAL) {
    return status;
  }
  return QUIL_ERROR_INTERNAL;
}

[[nodiscard]] bool isAttributeMessage(int32_t messageNo) noexcept {
  return messageNo >= MSG_GET_ATTRIBUTE && messageNo <= MSG_DELETE_ATTRIBUTE;
}

[[nodiscard]] bool isZeroise(int32_t messageNo, int32_t value) noexcept {
  return messageNo == MSG_USER_USER_MGMT && value == MSG_USERMGMT_ZEROISE;
}

[[nodiscard]] bool isCreation(int32_t messageNo) noexcept {
  return messageNo == MSG_DEV_CREATE_OBJECT || messageNo == MSG_DEV_CREATE_OBJECT_INDIRECT;
}

// Runs the object's message function with the table released around it (held on entry and exit,
// as *hold says).
[[nodiscard]] int32_t dispatchMessage(int32_t objectHandle, const MessageQueueEntry& entry,
                                      const void* auxInfo, TableHold* hold) noexcept {
  ObjectInfo* info = &getObjectTable()[objectHandle];
  const auto* handlingInfo = static_cast<const MessageHandlingInfo*>(entry.handlingInfo.get());
  const int32_t messageNo = entry.message & MSG_MASK;
  if (handlingInfo == nullptr || !entry.handlingInfo.isValid() || !entry.messageData.isValid() ||
      !info->messageFunction.isValid() || info->messageFunction.get() == nullptr ||
      objectDataOf(*info) == nullptr || !sanityCheckObject(info) || isBusyInOtherThread(*info)) {
    return QUIL_ERROR_INTERNAL;
  }
  void* messageDataPtr = entry.messageData.get();
  if (handlingInfo->preDispatchFunction != nullptr) {
    const int32_t status = handlingInfo->preDispatchFunction(
        objectHandle, entry.message, messageDataPtr, entry.messageValue, auxInfo);
    if (statusError(status)) return status;
  }
  const MessageFunction messageFunction = info->messageFunction.get();
  ObjectLockInfo lockInfo{objectDataOf(*info), FALSE_WORD};
  const bool useLockInfo =
      info->type == OBJTYPE_DEVICE || (handlingInfo->flags & HANDLING_FLAG_LOCKINFO) != 0;
  const int32_t previousBusyCount = info->busyCount;
  const int32_t uniqueId = info->uniqueId;
  info->busyCount++;
  info->busyThread = krnlThreadId();

  const bool creation = isCreation(messageNo);
  if (creation) creationBegin();
  releaseTableHold(*hold);
  int32_t status =
      messageFunction(useLockInfo ? static_cast<void*>(&lockInfo) : lockInfo.objectInfoPtr,
                      messageNo, messageDataPtr, entry.messageValue);
  retakeTableHold(hold);
  if (creation) creationEnd();

  // The object may have gone meanwhile, and its slot may even hold a new object. A shutdown
  // takes objects away that have let other threads in (the system device during a creation):
  // the sender learns that the library is stopping.
  info = &getObjectTable()[objectHandle];
  if (!isValidType(info->type) || info->uniqueId != uniqueId) {
    return getKrnlData()->shutdownLevel.load() >= SHUTDOWN_LEVEL_MESSAGES ? QUIL_ERROR_PERMISSION
                                                                         : QUIL_ERROR_INTERNAL;
  }
  if (!(useLockInfo && lockInfo.isReleased == TRUE_WORD)) {
    info->busyCount--;
    if (info->busyCount == 0) noteEntryIdle(objectHandle);
  }
  if (info->busyCount < 0 ||
      (objectHandle != SYSTEM_DEVICE_HANDLE && info->busyCount != previousBusyCount)) {
    return QUIL_ERROR_INTERNAL;
  }
  const PostDispatchFunction postDispatch = handlingInfo->postDispatchFunction;
  if (status == QUIL_OK) {
    return (postDispatch != nullptr) ? postDispatch(objectHandle, entry.message, messageDataPtr,
                                                    entry.messageValue, auxInfo)
                                     : QUIL_OK;
  }
  if (messageNo == MSG_DESTROY && postDispatch != nullptr) {
    const int32_t postStatus =
        postDispatch(objectHandle, entry.message, messageDataPtr, entry.messageValue, auxInfo);
    // The object is gone either way; its own failure (unfinished work, a keyset whose write-back
    // failed, an envelope whose integrity check never ran) is what the caller learns unless the
    // kernel's own step failed too.
    status = (status == QUIL_ERROR_INCOMPLETE || statusOK(postStatus)) ? status : postStatus;
  }
  return status;
}

// Delivers the object's queued messages in order, lock held. *zeroised tells the caller to shut
// the library down once the lock is released.
[[nodiscard]] int32_t processMessageQueue(int32_t objectHandle, const void* auxInfo,
                                          bool* zeroised) noexcept {
  TableHold hold{-1};
  int32_t lastStatus = QUIL_OK;
  for (int32_t i = 0; i < MAX_QUEUE_DELIVERIES; i++) {
    MessageQueueEntry entry;
    if (!getNextMessage(objectHandle, &entry)) return mapObjectStatus(lastStatus);
    ObjectInfo* info = &getObjectTable()[objectHandle];
    const int32_t messageNo = entry.message & MSG_MASK;
    if (messageNo == MSG_DESTROY) {
      if (entry.messageValue == TRUE_WORD) {
        // Queued by the kernel itself: the object must go.
        entry.messageValue = 0;
        lastStatus = dispatchMessage(objectHandle, entry, nullptr, &hold);
        if (statusError(destroyObjectData(objectHandle))) return QUIL_ERROR_INTERNAL;
        dropQueuedMessages(objectHandle);
      } else if (hasFlag(*info, OBJECT_FLAG_NOTINITED)) {
        // Its constructor is still running and learns of this when it marks the object ready.
        setFlag(*info, OBJECT_FLAG_SIGNALLED);
        lastStatus = QUIL_OK;
      } else if (hasFlag(*info, OBJECT_FLAG_SIGNALLED)) {
        dropQueuedMessages(objectHandle);
        lastStatus = QUIL_ERROR_SIGNALLED;
      } else {
        lastStatus = dispatchMessage(objectHandle, entry, nullptr, &hold);
        if (statusError(destroyObjectData(objectHandle))) return QUIL_ERROR_INTERNAL;
        dropQueuedMessages(objectHandle);
      }
      continue;
    }
    if (hasFlag(*info, OBJECT_FLAG_NOTINITED) || hasFlag(*info, OBJECT_FLAG_SIGNALLED)) {
      lastStatus =
          hasFlag(*info, OBJECT_FLAG_NOTINITED) ? QUIL_ERROR_NOTINITED : QUIL_ERROR_SIGNALLED;
      dropQueuedMessages(objectHandle);
      continue;
    }
    lastStatus = dispatchMessage(objectHandle, entry, auxInfo, &hold);
    if (statusError(lastStatus)) {
      dropQueuedMessages(objectHandle);
    } else if (isZeroise(messageNo, entry.messageValue)) {
      *zeroised = true;
      dropQueuedMessages(objectHandle);
    }
  }
  return QUIL_ERROR_INTERNAL;
}

// Queues the message and, unless earlier ones for the object are waiting, delivers the queue.
[[nodiscard]] int32_t queueAndProcess(int32_t objectHandle, const MessageHandlingInfo* handlingInfo,
                                      int32_t message, void* messageDataPtr, int32_t messageValue,
                                      const void* auxInfo, bool* zeroised) noexcept {
  const int32_t status =
      enqueueMessage(objectHandle, handlingInfo, message, messageDataPtr, messageValue);
  if (status == QUIL_STATUS_SPECIAL) return QUIL_OK;
  if (statusError(status)) return status;
  return processMessageQueue(objectHandle, auxInfo, zeroised);
}

[[nodiscard]] MessageQueueEntry directEntry(int32_t objectHandle,
                                            const MessageHandlingInfo& handlingInfo,
                                            int32_t message, void* messageDataPtr,
                                            int32_t messageValue) noexcept {
  MessageQueueEntry entry;
  entry.objectHandle = objectHandle;
  entry.handlingInfo.set(&handlingInfo);
  entry.message = message;
  entry.messageData.set(messageDataPtr);
  entry.messageValue = messageValue;
  return entry;
}

// Early gate by message kind (no lock needed). Sets the auxiliary row.
[[nodiscard]] int32_t checkMessageGate(int32_t messageNo, bool isInternal, void** messageDataPtr,
                                       int32_t messageValue, const void** auxInfo) noexcept {
  const int32_t shutdownLevel = getKrnlData()->shutdownLevel.load();
  if (isAttributeMessage(messageNo)) {
    const AttributeAcl* attributeAcl = findAttributeACL(messageValue, isInternal);
    if (attributeAcl == nullptr) return QUIL_ARGERROR_VALUE;
    if (messageNo == MSG_SET_ATTRIBUTE && attributeAcl->valueType == ACL_VALUE_BOOLEAN) {
      // The value is read here, before the parameter checks, so it is probed here too.
      if (*messageDataPtr == nullptr ||
          !platform::isReadPtrValid(*messageDataPtr, sizeof(int32_t))) {
        return QUIL_ERROR_INTERNAL;
      }
      // Any non-zero integer becomes the one TRUE word before anything else sees it.
      if (*static_cast<const int32_t*>(*messageDataPtr) != 0) {
        *messageDataPtr = const_cast<int32_t*>(&messageValueTrue);
      }
    }
    if (shutdownLevel > SHUTDOWN_LEVEL_THREADS &&
        !(messageNo == MSG_GET_ATTRIBUTE && messageValue == QUIL_IATTR_STATUS)) {
      return QUIL_ERROR_PERMISSION;
    }
    *auxInfo = attributeAcl;
    return QUIL_OK;
  }
  if (messageNo == MSG_CERT_SIGN || messageNo == MSG_CERT_SIG_CHECK) {
    if (shutdownLevel > SHUTDOWN_LEVEL_THREADS) return QUIL_ERROR_PERMISSION;
    *auxInfo = getMessageParamAcl(messageNo);
    return QUIL_OK;
  }
  if (shutdownLevel > SHUTDOWN_LEVEL_THREADS && messageNo != MSG_DESTROY &&
      messageNo != MSG_DEC_REFCOUNT) {
    return QUIL_ERROR_PERMISSION;
  }
  return QUIL_OK;
}

// Follows the message's routing to the object that must handle it.
[[nodiscard]] int32_t routeMessage(const MessageHandlingInfo& handlingInfo,
                                   const AttributeAcl* attributeAcl, int32_t messageValue,
                                   int32_t* objectHandle) noexcept {
  RoutingFunction routingFunction = nullptr;
  int32_t routingTarget = 0;
  if (!resolveRouting(handlingInfo, attributeAcl, messageValue, &routingFunction,
                      &routingTarget)) {
    return QUIL_ERROR_INTERNAL;
  }
  if (routingFunction == nullptr) return QUIL_OK;
  int32_t targetHandle = -1;
  if (statusError(routingFunction(*objectHandle, &targetHandle, routingTarget))) {
    return QUIL_ARGERROR_OBJECT;
  }
  if (!isValidObject(targetHandle) || !sanityCheckObject(&getObjectTable()[targetHandle])) {
    return QUIL_ERROR_INTERNAL;
  }
  *objectHandle = targetHandle;
  return QUIL_OK;
}

// Messages the kernel answers itself (lock held). QUIL_STATUS_SPECIAL from a handler asks for the
// target's destruction.
[[nodiscard]] int32_t handleKernelMessage(int32_t objectHandle,
                                          const MessageHandlingInfo& handlingInfo,
                                          const AttributeAcl* attributeAcl, int32_t message,
                                          void* messageDataPtr, int32_t messageValue,
                                          const void* auxInfo) noexcept {
  const int32_t messageNo = message & MSG_MASK;
  const bool isInternal = (message & MSG_FLAG_INTERNAL) != 0;
  int32_t status = QUIL_OK;
  if (handlingInfo.preDispatchFunction != nullptr) {
    status = handlingInfo.preDispatchFunction(objectHandle, message, messageDataPtr, messageValue,
                                              auxInfo);
    if (statusError(status)) return status;
  }
  if (handlingInfo.internalHandlerFunction != nullptr) {
    status = handlingInfo.internalHandlerFunction(objectHandle, messageValue, messageDataPtr,
                                                  isInternal);
  } else if (attributeAcl != nullptr && messageDataPtr != nullptr &&
             messageNo == MSG_GET_ATTRIBUTE) {
    status = getPropertyAttribute(objectHandle, messageValue, messageDataPtr);
  } else if (attributeAcl != nullptr && messageDataPtr != nullptr &&
             messageNo == MSG_SET_ATTRIBUTE) {
    status = setPropertyAttribute(objectHandle, messageValue, messageDataPtr);
  } else {
    return QUIL_ERROR_INTERNAL;
  }
  if (statusError(status)) return status;
  if (handlingInfo.postDispatchFunction != nullptr) {
    status = handlingInfo.postDispatchFunction(objectHandle, message, messageDataPtr, messageValue,
                                               auxInfo);
    if (statusError(status)) return status;
  }
  return QUIL_OK;
}

// Everything after the gate, with the object-table lock held.
[[nodiscard]] int32_t sendMessageLocked(int32_t objectHandle, int32_t message, void* messageDataPtr,
                                        int32_t messageValue, const void* auxInfo,
                                        bool* zeroised) noexcept {
  const int32_t messageNo = message & MSG_MASK;
  const bool isInternal = (message & MSG_FLAG_INTERNAL) != 0;
  const MessageHandlingInfo& handlingInfo = *getMessageHandlingInfo(messageNo);
  const AttributeAcl* attributeAcl =
      isAttributeMessage(messageNo) ? static_cast<const AttributeAcl*>(auxInfo) : nullptr;

  if (!isValidObject(objectHandle)) return QUIL_ARGERROR_OBJECT;
  // The system objects live until shutdown, whoever asks.
  if ((messageNo == MSG_DESTROY || messageNo == MSG_INC_REFCOUNT ||
       messageNo == MSG_DEC_REFCOUNT) &&
      (objectHandle == SYSTEM_DEVICE_HANDLE || objectHandle == DEFAULT_USER_HANDLE)) {
    return QUIL_ERROR_INTERNAL;
  }
  ObjectInfo* info = &getObjectTable()[objectHandle];
  ObjectInfo firstRead;
  std::memcpy(static_cast<void*>(&firstRead), info, sizeof(ObjectInfo));
  if (!isInternal && (isInternalObject(firstRead) || isBoundToOtherThread(firstRead))) {
    return QUIL_ARGERROR_OBJECT;
  }
  if (isInternal && isBoundToOtherThread(firstRead)) return QUIL_ERROR_INTERNAL;
  if (std::memcmp(&firstRead, info, sizeof(ObjectInfo)) != 0) return QUIL_ERROR_INTERNAL;

  int32_t status = routeMessage(handlingInfo, attributeAcl, messageValue, &objectHandle);
  if (statusError(status)) return status;
  info = &getObjectTable()[objectHandle];
  if (!isSubtypeIn(info->subtype, handlingInfo.subtypeA, handlingInfo.subtypeB,
                   handlingInfo.subtypeC)) {
    return QUIL_ARGERROR_OBJECT;
  }

  const bool isProperty = attributeAcl != nullptr && (attributeAcl->flags & ACL_ATTR_PROPERTY) != 0;
  if (handlingInfo.internalHandlerFunction != nullptr || isProperty) {
    status = handleKernelMessage(objectHandle, handlingInfo, attributeAcl, message, messageDataPtr,
                                 messageValue, auxInfo);
    if (status != QUIL_STATUS_SPECIAL) return statusError(status) ? status : QUIL_OK;
    // The handler asks for the target to be destroyed. A sender that wanted something else
    // (a constructor marking its object ready) learns that the object is gone.
    status = queueAndProcess(objectHandle, getMessageHandlingInfo(MSG_DESTROY),
                             internalMessage(MSG_DESTROY), nullptr, TRUE_WORD, nullptr, zeroised);
    return (statusOK(status) && messageNo != MSG_DESTROY) ? QUIL_ERROR_SIGNALLED : status;
  }

  if (info->busyCount > 0) {
    if (info->busyCount > MAX_NESTING_DEPTH) return QUIL_ERROR_TIMEOUT;
    if (isBusyInOtherThread(*info)) {
      status = waitForObject(objectHandle, &info);
      if (status != QUIL_OK) return status;
    }
    return queueAndProcess(objectHandle, &handlingInfo, message, messageDataPtr, messageValue,
                           auxInfo, zeroised);
  }
  if (messageNo == MSG_DESTROY) {
    return queueAndProcess(objectHandle, &handlingInfo, message, messageDataPtr, messageValue,
                           auxInfo, zeroised);
  }
  if (hasFlag(*info, OBJECT_FLAG_NOTINITED)) return QUIL_ERROR_NOTINITED;
  if (hasFlag(*info, OBJECT_FLAG_SIGNALLED)) return QUIL_ERROR_SIGNALLED;
  if (getKrnlData()->shutdownLevel.load() > SHUTDOWN_LEVEL_THREADS) return QUIL_ERROR_PERMISSION;
  const MessageQueueEntry entry =
      directEntry(objectHandle, handlingInfo, message, messageDataPtr, messageValue);
  TableHold hold{-1};
  status = mapObjectStatus(dispatchMessage(objectHandle, entry, auxInfo, &hold));
  if (status == QUIL_OK && isZeroise(messageNo, messageValue)) *zeroised = true;
  return status;
}

// The same message, for a target whose entry is all it needs, run holding only that entry (for
// a message to the object's function, while it is idle and ready). False, with nothing done,
// whenever anything else would have to be read: the caller then takes the whole table and the
// checks run again from the start, so refusals and their statuses come from the same place.
[[nodiscard]] bool sendToOwnEntry(int32_t objectHandle, int32_t message, void* messageDataPtr,
                                  int32_t messageValue, const void* auxInfo,
                                  int32_t* status) noexcept {
  const int32_t messageNo = message & MSG_MASK;
  const bool isInternal = (message & MSG_FLAG_INTERNAL) != 0;
  const MessageHandlingInfo& handlingInfo = *getMessageHandlingInfo(messageNo);
  const AttributeAcl* attributeAcl =
      isAttributeMessage(messageNo) ? static_cast<const AttributeAcl*>(auxInfo) : nullptr;
  const bool isProperty = attributeAcl != nullptr && (attributeAcl->flags & ACL_ATTR_PROPERTY) != 0;
  const bool local =
      isProperty ? isEntryLocalProperty(handlingInfo, attributeAcl, messageNo, messageValue)
                 : isEntryLocalMessage(handlingInfo, attributeAcl, messageNo);
  if (!isValidHandle(objectHandle) || !local || !objectSlotEnter(objectHandle)) return false;
  TableHold hold{objectHandle};
  const ObjectInfo& info = getObjectTable()[objectHandle];
  bool usable = isInUse(info) && (isInternal || !isInternalObject(info)) &&
                !isBoundToOtherThread(info) &&
                routesToItself(handlingInfo, attributeAcl, messageValue, info.type) &&
                isSubtypeIn(info.subtype, handlingInfo.subtypeA, handlingInfo.subtypeB,
                            handlingInfo.subtypeC);
  // Properties ignore the busy and initialised states, as under the lock.
  if (usable && !isProperty) {
    usable = info.type != OBJTYPE_DEVICE && info.busyCount == 0 &&
             !hasFlag(info, OBJECT_FLAG_NOTINITED) && !hasFlag(info, OBJECT_FLAG_SIGNALLED) &&
             getKrnlData()->shutdownLevel.load() <= SHUTDOWN_LEVEL_THREADS;
  }
  if (usable && isProperty && messageNo == MSG_SET_ATTRIBUTE &&
      messageValue == QUIL_IATTR_INTERNAL && isInternalObject(info)) {
    usable = intToExtRefStaysInEntry(info);
  }
  if (usable) {
    int32_t target = objectHandle;
    usable = statusOK(routeMessage(handlingInfo, attributeAcl, messageValue, &target)) &&
             target == objectHandle;
  }
  if (!usable) {
    objectSlotExit(objectHandle);
    return false;
  }
  if (isProperty) {
    const int32_t result = handleKernelMessage(objectHandle, handlingInfo, attributeAcl, message,
                                               messageDataPtr, messageValue, auxInfo);
    objectSlotExit(objectHandle);
    // A ready-mark for an object told to go meanwhile changed nothing and asks for its
    // destruction, which needs the whole table: it runs again there.
    if (result == QUIL_STATUS_SPECIAL) return false;
    *status = statusError(result) ? result : QUIL_OK;
    return true;
  }
  const MessageQueueEntry entry =
      directEntry(objectHandle, handlingInfo, message, messageDataPtr, messageValue);
  *status = mapObjectStatus(dispatchMessage(objectHandle, entry, auxInfo, &hold));
  releaseTableHold(hold);
  return true;
}

}  // namespace

int32_t waitForObject(int32_t objectHandle, ObjectInfo** objectInfoPtr) noexcept {
  ObjectInfo* objectTable = getObjectTable();
  if (!isValidObject(objectHandle)) return QUIL_ERROR_INTERNAL;
  const int32_t uniqueId = objectTable[objectHandle].uniqueId;
  if (!isBusyInOtherThread(objectTable[objectHandle])) return QUIL_ERROR_INTERNAL;
  // An attempt is one time slice slept out. A sender woken early, because the object fell idle
  // and another thread took it first, has used no attempt; those wake-ups are bounded apart.
  int32_t attempt = 1;
  for (int32_t pass = 0; pass < WAIT_ATTEMPTS + MAX_EARLY_WAKES && attempt <= WAIT_ATTEMPTS;
       pass++) {
    const uint32_t seen = prepareEntryWait(objectHandle);
    objectTableLockExit();
    const bool early = waitEntryIdle(objectHandle, seen, threadYieldMilliseconds());
    if (!early && attempt > WAIT_EXTRA_SLEEP_AFTER) platform::sleepMilliseconds(1);
    objectTableLockEnter();
    const ObjectInfo& info = objectTable[objectHandle];
    const bool shuttingDown = getKrnlData()->shutdownLevel.load() >= SHUTDOWN_LEVEL_MESSAGES;
    if (!isInUse(info)) {
      return shuttingDown                 ? QUIL_ERROR_PERMISSION
             : (attempt == WAIT_ATTEMPTS) ? QUIL_ERROR_TIMEOUT
                                          : QUIL_ERROR_SIGNALLED;
    }
    // The slot was reused by a new object: the one we waited for is gone.
    if (info.uniqueId != uniqueId) return QUIL_ERROR_SIGNALLED;
    if (info.busyCount <= 0) {
      *objectInfoPtr = &objectTable[objectHandle];
      return QUIL_OK;
    }
    if (shuttingDown) return QUIL_ERROR_PERMISSION;
    if (!early) attempt++;
  }
  return QUIL_ERROR_TIMEOUT;
}

int32_t sendDestroyHoldingTable(int32_t objectHandle) noexcept {
  // The checks krnlSendMessage makes before the table for an internal destroy all pass (no
  // data, and the gate lets a destroy through at every level) but the handle's range.
  if (!isValidHandle(objectHandle)) return QUIL_ERROR_INTERNAL;
  bool zeroised = false;  // only a user-management message sets it
  return sendMessageLocked(objectHandle, internalMessage(MSG_DESTROY), nullptr, 0, nullptr,
                           &zeroised);
}

int32_t krnlSendMessage(int32_t objectHandle, int32_t message, void* messageDataPtr,
                        int32_t messageValue) noexcept {
  // Not started (before the first quilInit, after quilEnd): answer without touching any lock.
  const KernelData* krnlData = getKrnlData();
  if (krnlData->initLevel.load() <= INIT_LEVEL_NONE || !objectTableLockExists()) {
    return QUIL_ERROR_NOTINITED;
  }
  const int32_t messageNo = message & MSG_MASK;
  const bool isInternal = (message & MSG_FLAG_INTERNAL) != 0;
  if ((message & ~(MSG_MASK | MSG_FLAG_INTERNAL)) != 0 || messageNo <= MSG_NONE ||
      messageNo >= MSG_LAST) {
    return QUIL_ERROR_INTERNAL;
  }
  if (isInternal && !isValidHandle(objectHandle)) return QUIL_ERROR_INTERNAL;
  const MessageHandlingInfo* handlingInfo = getMessageHandlingInfo(messageNo);
  if (!checkMessageParams(handlingInfo->paramCheck, messageDataPtr, messageValue)) {
    return QUIL_ERROR_INTERNAL;
  }
  const void* auxInfo = nullptr;
  int32_t status = checkMessageGate(messageNo, isInternal, &messageDataPtr, messageValue, &auxInfo);
  if (statusError(status)) return status;

  if (sendToOwnEntry(objectHandle, message, messageDataPtr, messageValue, auxInfo, &status)) {
    return status;
  }
  bool zeroised = false;
  {
    ObjectTableLock lock;
    status =
        sendMessageLocked(objectHandle, message, messageDataPtr, messageValue, auxInfo, &zeroised);
  }
  if (zeroised && status == QUIL_OK) (void)endQuilvane();
  return status;
}

}  // namespace qv
