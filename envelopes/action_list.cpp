// The envelope's action lists: entries from the record's memory pool (then the heap), kept
// sorted by type and in the order added within a type. Every walk is bounded; a broken pointer
// pair ends it.
#include <initializer_list>

#include "envelopes/envelope.h"
#include "platform/platform.h"

namespace qv {
namespace {

// Maintains an envelope's three linked lists of actions, whose entries hold kernel object handles.
// createNewAction inserts in type order, and findLastAction depends on that order; walks use
// sanityCheckActionList to stop at damaged entries. An entry stores its handles without adding a
// reference, while deletion and replacement drop one, so the caller must have a reference to hand
// over. Code that removes entries has to read the next pointer before deleting, because deletion
// wipes the memory.
[[nodiscard]] bool isEntryType(int32_t type) noexcept {
  return (type >= ACTION_KEYEXCHANGE_PKC && type <= ACTION_MAC) || type == ACTION_HASH ||
         type == ACTION_SIGN;
}

void releaseHandle(int32_t handle) noexcept {
  if (handle >= 2) (void)krnlSendNotifier(handle, internalMessage(MSG_DEC_REFCOUNT));
}

}  // namespace

// Returns the address of the head field rather than the first entry, so that createNewAction can
// fill an empty list or insert in front of the first entry.
CheckedPtr<ActionList*>* listHeadFor(EnvelopeInfo* env, int32_t selector) noexcept {
  switch (selector) {
    case ACTIONLIST_PRE:
      return &env->preActionList;
    case ACTIONLIST_MAIN:
      return &env->actionList;
    case ACTIONLIST_POST:
      return &env->postActionList;
    default:
      return nullptr;
  }
}

int32_t actionFlags(const ActionList* action) noexcept {
  return (action != nullptr && action->flags.isValid()) ? action->flags.value : 0;
}

int32_t sanityCheckActionList(const ActionList* action) noexcept {
  if (action == nullptr || action->type < ACTION_KEYEXCHANGE_PKC || action->type > ACTION_SIGN ||
      !action->flags.isValid() || action->flags.value < 0 ||
      action->flags.value > ACTION_FLAG_MAX || !action->next.isValid() ||
      !action->associatedAction.isValid() || !isHandleOrNone(action->iActionContext) ||
      !isHandleOrNone(action->iExtraData) || !isHandleOrNone(action->iTspSession) ||
      !(action->encodedSize == ENV_SIZE_UNKNOWN ||
        (action->encodedSize >= 0 && action->encodedSize <= MAX_INTLENGTH_SHORT))) {
    return FALSE_WORD;
  }
  return TRUE_WORD;
}

// On failure nothing is linked and iContext isn't released, so the context stays with the caller.
// newAction may be null when the entry itself isn't wanted.
int32_t createNewAction(ActionList** newAction, EnvelopeInfo* env, int32_t listSelector,
                        int32_t type, int32_t iContext) noexcept {
  if (newAction != nullptr) *newAction = nullptr;
  CheckedPtr<ActionList*>* head = (env != nullptr) ? listHeadFor(env, listSelector) : nullptr;
  if (head == nullptr || !isEntryType(type) || iContext < 2 || iContext >= MAX_NO_OBJECTS ||
      !head->isValid()) {
    return QUIL_ERROR_INTERNAL;
  }
  // The new entry goes after the last one whose type is <= its own.
  ActionList* previous = nullptr;
  ActionList* cursor = head->get();
  int32_t count = 0;
  // Using <= rather than < puts a second hash after the first, which keeps the order of adding
  // within a type.
  while (cursor != nullptr && cursor->type <= type) {
    if (++count >= FAILSAFE_ITERATIONS_SMALL || sanityCheckActionList(cursor) != TRUE_WORD) {
      return QUIL_ERROR_INTERNAL;
    }
    previous = cursor;
    cursor = cursor->next.get();
  }
  auto* action = static_cast<ActionList*>(
      getMemPool(&env->memPoolState, static_cast<int32_t>(sizeof(ActionList))));
  if (action == nullptr) return QUIL_ERROR_MEMORY;
  platform::wipeMemory(action, sizeof(ActionList));
  action->type = type;
  action->flags.set(0);
  action->associatedAction.set(nullptr);
  action->iActionContext = iContext;
  // Here -1 means no handle: after the wipe these fields would be 0, and replaceAction would
  // refuse the entry as having something attached.
  action->iExtraData = -1;
  action->iTspSession = -1;
  action->encodedSize = 0;
  // The successor is attached before the entry is linked in, or the rest of the list would be
  // lost. A null cursor makes this the last entry.
  action->next.set(cursor);
  if (previous == nullptr) {
    head->set(action);
  } else {
    previous->next.set(action);
  }
  if (newAction != nullptr) *newAction = action;
  return QUIL_OK;
}

int32_t addActionEx(ActionList** newAction, EnvelopeInfo* env, int32_t listSelector, int32_t type,
                    int32_t iContext) noexcept {
  return createNewAction(newAction, env, listSelector, type, iContext);
}

int32_t addAction(EnvelopeInfo* env, int32_t type, int32_t iContext) noexcept {
  return createNewAction(nullptr, env, ACTIONLIST_MAIN, type, iContext);
}

// Returns the first entry of the type. A damaged entry ends the search with null, so callers can't
// tell that from a type that isn't present.
ActionList* findActionEx(ActionList* listHead, int32_t type) noexcept {
  if (!isEntryType(type)) return nullptr;
  ActionList* cursor = listHead;
  for (int32_t i = 0; cursor != nullptr && i < FAILSAFE_ITERATIONS_SMALL; i++) {
    if (sanityCheckActionList(cursor) != TRUE_WORD) return nullptr;
    if (cursor->type == type) return cursor;
    cursor = cursor->next.get();
  }
  return nullptr;
}

ActionList* findPreAction(const EnvelopeInfo* env, int32_t type) noexcept {
  return findActionEx(env->preActionList.get(), type);
}
ActionList* findAction(const EnvelopeInfo* env, int32_t type) noexcept {
  return findActionEx(env->actionList.get(), type);
}
ActionList* findPostAction(const EnvelopeInfo* env, int32_t type) noexcept {
  return findActionEx(env->postActionList.get(), type);
}

ActionList* findLastAction(const EnvelopeInfo* env, int32_t type) noexcept {
  // Hashes are looked up in the main list and signatures in the post list; other types have no
  // last-entry search.
  if (type != ACTION_HASH && type != ACTION_SIGN) return nullptr;
  ActionList* cursor =
      findActionEx(type == ACTION_HASH ? env->actionList.get() : env->postActionList.get(), type);
  for (int32_t i = 0; cursor != nullptr && i < FAILSAFE_ITERATIONS_SMALL; i++) {
    ActionList* next = cursor->next.get();
    // Sorting keeps entries of a type adjacent, so a successor that is missing, damaged or of
    // another type marks the end of the run.
    if (next == nullptr || sanityCheckActionList(next) != TRUE_WORD || next->type != type) {
      return cursor;
    }
    cursor = next;
  }
  return nullptr;
}

ActionList* findActionIndirect(ActionList* listHead, ActionTestFunction test,
                               int32_t argument) noexcept {
  if (test == nullptr) return nullptr;
  ActionList* cursor = listHead;
  for (int32_t i = 0; cursor != nullptr && i < FAILSAFE_ITERATIONS_SMALL; i++) {
    if (sanityCheckActionList(cursor) != TRUE_WORD) return nullptr;
    // The test signals a match with QUIL_OK; with other results the walk moves on.
    if (test(cursor, argument) == QUIL_OK) return cursor;
    cursor = cursor->next.get();
  }
  return nullptr;
}

int32_t moreActionsPossible(const ActionList* listHead) noexcept {
  const ActionList* cursor = listHead;
  int32_t count = 0;
  while (cursor != nullptr) {
    // There is room while the list holds fewer than MAX_ACTIONS entries, so an empty list passes.
    // createNewAction doesn't apply this limit; the caller has to ask first.
    if (++count >= MAX_ACTIONS || sanityCheckActionList(cursor) != TRUE_WORD) return FALSE_WORD;
    cursor = cursor->next.get();
  }
  return TRUE_WORD;
}

int32_t replaceAction(ActionList* action, int32_t iNewContext) noexcept {
  // Entries with extra data or a session are refused, since only iActionContext is exchanged here
  // and the others would stay tied to the old context.
  if (sanityCheckActionList(action) != TRUE_WORD || action->iActionContext < 2 ||
      action->iExtraData != -1 || action->iTspSession != -1 || iNewContext < 2 ||
      iNewContext >= MAX_NO_OBJECTS) {
    return QUIL_ERROR_INTERNAL;
  }
  releaseHandle(action->iActionContext);
  action->iActionContext = iNewContext;
  return QUIL_OK;
}

// Doesn't unlink the entry: the caller must have saved its next pointer and must repair whatever
// still points at it.
void deleteActionListItem(MemPoolInfo* memPool, ActionList* action) noexcept {
  if (memPool == nullptr || action == nullptr) return;
  releaseHandle(action->iActionContext);
  releaseHandle(action->iExtraData);
  releaseHandle(action->iTspSession);
  // The wipe comes after the releases, which still read the handles from the entry.
  platform::wipeMemory(action, sizeof(ActionList));
  freeMemPool(memPool, action);
}

void deleteActionLists(EnvelopeInfo* env) noexcept {
  for (CheckedPtr<ActionList*>* head :
       {&env->preActionList, &env->actionList, &env->postActionList}) {
    ActionList* cursor = head->get();
    for (int32_t i = 0; cursor != nullptr && i < FAILSAFE_ITERATIONS_SMALL; i++) {
      ActionList* next = cursor->next.get();
      deleteActionListItem(&env->memPoolState, cursor);
      cursor = next;
    }
    head->set(nullptr);
  }
  // Would otherwise keep pointing at an entry that has just been freed.
  env->lastAction.set(nullptr);
}

int32_t deleteUnusedActions(EnvelopeInfo* env) noexcept {
  ActionList* previous = nullptr;
  ActionList* cursor = env->actionList.get();
  for (int32_t i = 0; cursor != nullptr; i++) {
    if (i >= FAILSAFE_ITERATIONS_SMALL || sanityCheckActionList(cursor) != TRUE_WORD) {
      return QUIL_ERROR_INTERNAL;
    }
    ActionList* next = cursor->next.get();
    // Both conditions are needed: an entry of another type stays even when it is flagged, and an
    // unflagged one stays whatever its type.
    const bool unused = (actionFlags(cursor) & ACTION_FLAG_NEEDS_CONTROLLER) != 0 &&
                        (cursor->type == ACTION_GENERIC_SECRET || cursor->type == ACTION_ENCRYPT ||
                         cursor->type == ACTION_MAC || cursor->type == ACTION_HASH);
    if (unused) {
      // With A, B, C and B unused, A is linked to C and previous stays at A, so that an unused C
      // is then unlinked from A as well.
      if (previous == nullptr) {
        env->actionList.set(next);
      } else {
        previous->next.set(next);
      }
      deleteActionListItem(&env->memPoolState, cursor);
    } else {
      previous = cursor;
    }
    cursor = next;
  }
  return QUIL_OK;
}

}  // namespace qv
