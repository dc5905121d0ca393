// Contexts as actions: the envelope's own contexts, copies of the caller's, and the duplicate
// and format checks every addition passes. A failed addition leaves the lists as they were.
#include "envelopes/env_res.h"

namespace qv {
namespace {

int32_t readAlgorithm(int32_t iContext, int32_t* algorithm) noexcept {
  *algorithm = 0;
  return krnlSendMessage(iContext, internalMessage(MSG_GET_ATTRIBUTE), algorithm,
                         QUIL_ATTR_CTX_ALGO);
}

// Puts a copy of the caller's hash into the existing action instead of adding a second one, so the
// action keeps its place in the list.
int32_t takeOverAutoHash(ActionList* autoHash, int32_t iContext,
                         int32_t algorithm) noexcept {
  int32_t clone = -1;
  int32_t status = cloneActionContext(&clone, iContext, algorithm);
  if (statusError(status)) return status;
  status = replaceAction(autoHash, clone);
  if (statusError(status)) {
    // Until replaceAction succeeds the clone belongs to this function and must be released here.
    releaseObject(clone);
    return status;
  }
  // With the automatic mark gone, findHashAction no longer offers this action for takeover, so
  // another hash from the caller goes through the normal duplicate check.
  changeCheckedBits(&autoHash->flags, ACTION_FLAG_HASH_COMPLETE, ACTION_FLAG_AUTO_ADDED);
  return QUIL_OK;
}

}  // namespace

// Walks on from the first hash action and gives up at the first action of another type, so it
// relies on hash actions standing next to each other in the list. The iteration limit stops a
// damaged list from looping forever.
ActionList* findHashAction(const EnvelopeInfo* env, bool autoAdded) noexcept {
  ActionList* action = findAction(env, ACTION_HASH);
  for (int32_t i = 0; action != nullptr && i < FAILSAFE_ITERATIONS_SMALL; i++) {
    if (action->type != ACTION_HASH) return nullptr;
    if (((actionFlags(action) & ACTION_FLAG_AUTO_ADDED) != 0) == autoAdded) return action;
    action = action->next.get();
    // The next item is checked before its fields are read on the following round.
    if (action != nullptr && sanityCheckActionList(action) != TRUE_WORD) return nullptr;
  }
  return nullptr;
}

// PRESENT also maps to QUIL_OK, so a caller that must not add the action again has to test for it
// before calling this.
int32_t actionResultStatus(int32_t result) noexcept {
  switch (result) {
    case ACTION_RESULT_INITED:
      return QUIL_ERROR_INITED;
    case ACTION_RESULT_ERROR:
      return QUIL_ARGERROR_NUM1;
    default:
      return QUIL_OK;
  }
}

int32_t createEnvelopeContext(const EnvelopeInfo* env, int32_t algorithm,
                              int32_t* iContext) noexcept {
  *iContext = -1;
  if (algorithm < 1 || algorithm > 1000) return QUIL_ERROR_INTERNAL;
  CreateObjectInfo createInfo;
  setMessageCreateObjectInfo(&createInfo, algorithm);
  // Ownership goes to the envelope's owner, not to whoever happens to be making the call.
  createInfo.ownerHandle = env->ownerHandle;
  const int32_t status = krnlSendMessage(SYSTEM_DEVICE_HANDLE,
                                         internalMessage(MSG_DEV_CREATE_OBJECT), &createInfo,
                                         OBJTYPE_CONTEXT);
  if (statusOK(status)) *iContext = createInfo.objectHandle;
  return status;
}

// On success the caller holds one reference to *iClone, whether that is a new context or the
// source itself, and releases it the same way in both cases.
int32_t cloneActionContext(int32_t* iClone, int32_t iSource, int32_t algorithm) noexcept {
  *iClone = -1;
  if (iSource < 2 || iSource >= MAX_NO_OBJECTS || algorithm < 1 || algorithm > 1000) {
    return QUIL_ERROR_INTERNAL;
  }
  // The kernel shares rather than copies a key that lives in another device; so do we, so that
  // the copy made below is never left empty.
  int32_t device = -1;
  int32_t status = krnlSendMessage(iSource, internalMessage(MSG_GET_DEPENDENT), &device,
                                   OBJTYPE_DEVICE);
  // A device that can't be determined is treated like a foreign one: the source is shared, not
  // copied.
  if (statusError(status) || device != SYSTEM_DEVICE_HANDLE) {
    status = krnlSendNotifier(iSource, internalMessage(MSG_INC_REFCOUNT));
    if (statusOK(status)) *iClone = iSource;
    return status;
  }
  CreateObjectInfo createInfo;
  setMessageCreateObjectInfo(&createInfo, algorithm);
  status = krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT),
                           &createInfo, OBJTYPE_CONTEXT);
  if (statusError(status)) return status;
  // The message goes to the source, with the new context as its target.
  status = krnlSendMessage(iSource, internalMessage(MSG_CLONE), nullptr, createInfo.objectHandle);
  if (statusError(status)) {
    // The new context exists but holds no copy, so it is released and *iClone stays -1.
    releaseObject(createInfo.objectHandle);
    return status;
  }
  *iClone = createInfo.objectHandle;
  return QUIL_OK;
}

// The list is singly linked, so the walk remembers the previous item to be able to close the gap.
// An action that isn't in the list is left alone and not freed.
void removeAction(EnvelopeInfo* env, int32_t listSelector, ActionList* action) noexcept {
  CheckedPtr<ActionList*>* head = listHeadFor(env, listSelector);
  if (head == nullptr || action == nullptr) return;
  ActionList* previous = nullptr;
  ActionList* cursor = head->get();
  for (int32_t i = 0; cursor != nullptr && i < FAILSAFE_ITERATIONS_SMALL; i++) {
    if (cursor == action) {
      // The first item has no predecessor, so the list head itself has to move on.
      if (previous == nullptr) {
        head->set(action->next.get());
      } else {
        previous->next.set(action->next.get());
      }
      // Only after the links bypass the action may it be deleted; the caller's pointer is dead
      // from here on.
      deleteActionListItem(&env->memPoolState, action);
      return;
    }
    previous = cursor;
    cursor = cursor->next.get();
  }
}

// Checks room and algorithm, then either hands over to addSignerInfo, takes over an automatic
// hash, finds the context already present, or adds a new action. The list is changed only by the
// last step that can fail, so an error needs no unlinking here.
int32_t addContextInfo(EnvelopeInfo* env, int32_t listSelector, int32_t iContext,
                       int32_t type) noexcept {
  CheckedPtr<ActionList*>* head = listHeadFor(env, listSelector);
  if (head == nullptr || !head->isValid()) return QUIL_ERROR_INTERNAL;
  if (moreActionsPossible(head->get()) != TRUE_WORD) return QUIL_ERROR_OVERFLOW;
  int32_t status = checkContextAlgo(env, iContext, true);
  if (statusError(status)) return QUIL_ARGERROR_NUM1;
  // Signing keys leave before the duplicate check below, as addSignerInfo handles both the
  // signature and its hash.
  if (type == ACTION_SIGN) return addSignerInfo(env, iContext);
  int32_t algorithm = 0;
  if (statusError(readAlgorithm(iContext, &algorithm))) return QUIL_ARGERROR_NUM1;

  const bool detached = hasEnvFlag(env, ENV_FLAG_DETACHED_SIG);
  if (type == ACTION_HASH && detached) {
    ActionList* autoHash = findHashAction(env, true);
    // A detached signature's automatic hash gives way to the caller's, so this must come before
    // checkAction compares the new hash with the list.
    if (autoHash != nullptr) return takeOverAutoHash(autoHash, iContext, algorithm);
  }
  const int32_t result = checkAction(head->get(), type, iContext);
  // Already in the list counts as success with nothing added. It has to be caught here, because
  // actionResultStatus would report QUIL_OK and a second action would follow.
  if (result == ACTION_RESULT_PRESENT) return QUIL_OK;
  status = actionResultStatus(result);
  if (statusError(status)) return status;

  // Encryption and hash contexts run on the envelope's own copy: the caller's stays untouched.
  int32_t iActionContext = -1;
  if (type == ACTION_ENCRYPT || type == ACTION_HASH) {
    status = cloneActionContext(&iActionContext, iContext, algorithm);
  } else {
    // Other types, such as key exchange keys, share the caller's context, and the extra reference
    // keeps it alive for the envelope.
    status = krnlSendNotifier(iContext, internalMessage(MSG_INC_REFCOUNT));
    iActionContext = iContext;
  }
  if (statusError(status)) return status;
  ActionList* action = nullptr;
  status = addActionEx(&action, env, listSelector, type, iActionContext);
  if (statusError(status)) {
    // No action took the context over, so the clone or the extra reference is given back.
    releaseObject(iActionContext);
    return status;
  }
  if (type == ACTION_HASH) {
    // A hash added to a detached-signature envelope is also marked complete, the same flag
    // takeOverAutoHash sets; otherwise it only gets the controller flag.
    changeCheckedBits(&action->flags,
                      ACTION_FLAG_NEEDS_CONTROLLER | (detached ? ACTION_FLAG_HASH_COMPLETE : 0),
                      0);
  }
  return QUIL_OK;
}

}  // namespace qv
