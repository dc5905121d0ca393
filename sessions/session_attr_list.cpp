// The session attribute list: items with their data behind them, added, found, updated and deleted.
// Every release goes through releaseItem, which wipes the item's whole block first.
#include <cstdlib>
#include <cstring>

#include "core/services/test_hooks.h"
#include "sessions/session.h"
#include "sessions/session_attr_list_internal.h"

namespace qv {
namespace {

// A plain range test, so it relies on the first and last session attributes being these two. An
// attribute numbered outside them could be neither added nor found.
[[nodiscard]] bool isSessionAttributeId(int32_t attributeID) noexcept {
  return attributeID >= QUIL_ATTR_SESS_ACTIVE && attributeID <= QUIL_ATTR_SESS_TSP_MSGIMPRINT;
}

// Empty values are refused, which leaves a length of 0 free to mark an item that holds a number.
[[nodiscard]] bool isItemLength(int32_t length) noexcept {
  return length >= 1 && length <= MAX_INTLENGTH_SHORT;
}

// Counts the capacity and not the current length, so a 10-byte value in a 64-byte area is wiped
// together with its 54 spare bytes.
[[nodiscard]] int32_t blockSize(const SessionAttributeItem* item) noexcept {
  return static_cast<int32_t>(sizeof(SessionAttributeItem)) + item->valueCapacity;
}

[[nodiscard]] int32_t itemFlags(const SessionAttributeItem* item) noexcept {
  return item->flags.isValid() ? item->flags.value : 0;
}

// addInfo: the one way an item enters the list.
[[nodiscard]] int32_t addInfo(SessionInfo* sessionInfo, int32_t groupID, int32_t attributeID,
                              SessionAccessFunction accessFunction, const void* data,
                              int32_t dataLength, int32_t dataCapacity, int32_t flags) noexcept {
  // Every check and the walk come before the allocation, so a refused item leaves the list
  // unchanged.
  if (!sanityCheckSession(sessionInfo) || !isSessionAttributeId(groupID) ||
      !isSessionAttributeId(attributeID) || flags < 0 || flags >= ATTR_FLAG_LIMIT) {
    return QUIL_ERROR_INTERNAL;
  }
  // There are two forms. With data, the length is 1..16383 and the capacity lies between the
  // length and 16383, such as 20 bytes in an area of 64. Without data, dataLength carries the
  // number itself, such as 443, and the capacity must be 0.
  if (data != nullptr ? (!isItemLength(dataLength) || dataCapacity < dataLength ||
                         dataCapacity > MAX_INTLENGTH_SHORT)
                      : (dataCapacity != 0 || dataLength < 0 || dataLength > MAX_INTLENGTH)) {
    return QUIL_ERROR_INTERNAL;
  }
  if ((flags & ATTR_FLAG_COMPOSITE) != 0 && accessFunction == nullptr) return QUIL_ERROR_INTERNAL;

  // Walk to the end, refusing a second item of a single-valued attribute on the way.
  SessionAttributeItem* last = nullptr;
  SessionAttributeItem* cursor = sessionInfo->attributeList.get();
  for (int32_t i = 0; cursor != nullptr; i++) {
    // The iteration limit ends the walk if damaged links ever form a loop.
    if (i >= FAILSAFE_ITERATIONS_LARGE || !sanityCheckSessionItem(cursor)) {
      return QUIL_ERROR_INTERNAL;
    }
    // The flags of the new item decide, not those of the item found. An add without MULTIVALUED is
    // refused as soon as the attribute is present, while one with it goes in beside whatever is
    // there.
    if (cursor->attributeID == attributeID && (flags & ATTR_FLAG_MULTIVALUED) == 0) {
      return QUIL_ERROR_INITED;
    }
    last = cursor;
    cursor = cursor->next.get();
  }

  // Item and value share one zeroed block, so a single free releases both, and the spare capacity
  // and unused fields start as 0.
  auto* item = static_cast<SessionAttributeItem*>(
      calloc(1, sizeof(SessionAttributeItem) + static_cast<size_t>(dataCapacity)));
  if (item == nullptr) return QUIL_ERROR_MEMORY;
  item->groupID = groupID;
  item->attributeID = attributeID;
  item->accessFunction = accessFunction != nullptr ? makeCheckedWord(accessFunction) : CHECKED_NULL;
  item->flags.set(flags);
  item->valueCapacity = dataCapacity;
  item->prev.set(last);
  item->next.set(nullptr);
  if (data != nullptr) {
    // The value points into the item's own block, and sanityCheckSessionItem insists on that
    // address. An item copied byte by byte to another place would therefore fail the check.
    item->value = reinterpret_cast<uint8_t*>(item) + sizeof(SessionAttributeItem);
    memcpy(item->value, data, static_cast<size_t>(dataLength));
    item->valueLength = dataLength;
  } else {
    item->value = nullptr;
    item->intValue = dataLength;
  }
  // The item is linked in only when it is complete, at the end of the list. The order of adding is
  // thus kept, which checkMissingInfo depends on.
  if (last == nullptr) {
    sessionInfo->attributeList.set(item);
  } else {
    last->next.set(item);
  }
  return QUIL_OK;
}

}  // namespace

// The caller must have unlinked the item first, because its own links are wiped here without
// touching the neighbours.
void releaseSessionItem(SessionAttributeItem* item) noexcept {
  if (item == nullptr) return;
  const int32_t capacity = item->valueCapacity;
  // A capacity outside its range cannot be used as a length, since the wipe could run past the
  // block. In that case only the fixed part is cleared.
  const int32_t size = (capacity >= 0 && capacity <= MAX_INTLENGTH_SHORT)
                           ? blockSize(item)
                           : static_cast<int32_t>(sizeof(SessionAttributeItem));
  // Through a volatile pointer so that the wipe of memory about to be freed stays.
  volatile uint8_t* bytes = reinterpret_cast<volatile uint8_t*>(item);
  for (int32_t i = 0; i < size; i++) bytes[i] = 0;
  // The hook runs between the wipe and the free, so a test can still read the block and see that
  // it is zero.
  if (testhooks::sessionItemReleaseHook != nullptr) testhooks::sessionItemReleaseHook(item, size);
  free(item);
}

// The complement pairs are checked before anything relies on their values. The list functions call
// this before following an item's links, so a damaged item stops them instead of leading them to a
// bad address.
bool sanityCheckSessionItem(const SessionAttributeItem* item) noexcept {
  if (item == nullptr || !item->flags.isValid() || item->flags.value < 0 ||
      item->flags.value >= ATTR_FLAG_LIMIT || !item->prev.isValid() || !item->next.isValid() ||
      !item->accessFunction.isValid()) {
    return false;
  }
  if (!isSessionAttributeId(item->groupID) || !isSessionAttributeId(item->attributeID) ||
      item->valueCapacity < 0 || item->valueCapacity > MAX_INTLENGTH_SHORT) {
    return false;
  }
  if ((item->flags.value & ATTR_FLAG_COMPOSITE) != 0 && !checkedWordSet(item->accessFunction)) {
    return false;
  }
  // An item without a value pointer holds a number, so any length or capacity would contradict it.
  if (item->value == nullptr) return item->valueLength == 0 && item->valueCapacity == 0;
  return item->value == reinterpret_cast<const uint8_t*>(item) + sizeof(SessionAttributeItem) &&
         isItemLength(item->valueLength) && item->valueLength <= item->valueCapacity;
}

const SessionAttributeItem* findSessionInfo(const SessionInfo* sessionInfo,
                                            int32_t attributeID) noexcept {
  if (!isSessionAttributeId(attributeID)) return nullptr;
  return findSessionInfoNext(sessionInfo->attributeList.get(), attributeID);
}

// The search includes the item passed in. To find a further match, pass the next item; passing the
// match itself returns it again.
const SessionAttributeItem* findSessionInfoNext(const SessionAttributeItem* item,
                                                int32_t attributeID) noexcept {
  if (!isSessionAttributeId(attributeID)) return nullptr;
  for (int32_t i = 0; item != nullptr && i < FAILSAFE_ITERATIONS_LARGE; i++) {
    // A damaged item ends the search with null, which a caller cannot tell from an absent
    // attribute.
    if (!sanityCheckSessionItem(item)) return nullptr;
    if (item->attributeID == attributeID) return item;
    item = item->next.get();
  }
  return nullptr;
}

const SessionAttributeItem* findSessionInfoEx(const SessionInfo* sessionInfo, int32_t attributeID,
                                              const void* value, int32_t valueLength) noexcept {
  if (value == nullptr || !isItemLength(valueLength)) return nullptr;
  const SessionAttributeItem* item = findSessionInfo(sessionInfo, attributeID);
  for (int32_t i = 0; item != nullptr && i < FAILSAFE_ITERATIONS_LARGE; i++) {
    // An item holding a number has length 0 and the wanted length is at least 1, so the length
    // test keeps memcmp away from its null value.
    if (item->attributeID == attributeID && item->valueLength == valueLength &&
        memcmp(item->value, value, static_cast<size_t>(valueLength)) == 0) {
      return item;
    }
    item = item->next.get();
    if (item != nullptr && !sanityCheckSessionItem(item)) return nullptr;
  }
  return nullptr;
}

int32_t addSessionInfo(SessionInfo* sessionInfo, int32_t attributeID, int32_t value) noexcept {
  if (value < 0 || value > MAX_INTLENGTH) return QUIL_ERROR_INTERNAL;
  // The number travels in the dataLength argument, with null data and capacity 0 to mark it as a
  // number.
  return addInfo(sessionInfo, attributeID, attributeID, nullptr, nullptr, value, 0, ATTR_FLAG_NONE);
}

int32_t addSessionInfoS(SessionInfo* sessionInfo, int32_t attributeID, const void* data,
                        int32_t dataLength) noexcept {
  return addSessionInfoEx(sessionInfo, attributeID, data, dataLength, ATTR_FLAG_NONE);
}

int32_t addSessionInfoEx(SessionInfo* sessionInfo, int32_t attributeID, const void* data,
                         int32_t dataLength, int32_t flags) noexcept {
  if (data == nullptr || !isItemLength(dataLength)) return QUIL_ERROR_INTERNAL;
  // The capacity equals the length, so there is no room to grow: a value added with 10 bytes can
  // later be updated to 10 or fewer, but not to 12.
  return addInfo(sessionInfo, attributeID, attributeID, nullptr, data, dataLength, dataLength,
                 flags);
}

int32_t addSessionInfoComposite(SessionInfo* sessionInfo, int32_t attributeID,
                                SessionAccessFunction accessFunction, const void* data,
                                int32_t dataLength, int32_t flags) noexcept {
  // At least one flag must be given, although COMPOSITE is added below anyway: a caller passing
  // 0x02 gets an item with 0x06.
  if (accessFunction == nullptr || data == nullptr || !isItemLength(dataLength) || flags < 1 ||
      flags >= ATTR_FLAG_LIMIT) {
    return QUIL_ERROR_INTERNAL;
  }
  return addInfo(sessionInfo, attributeID, attributeID, accessFunction, data, dataLength,
                 dataLength, flags | ATTR_FLAG_COMPOSITE);
}

// Multi-valued attributes are refused because the lookup returns the first match and could not
// tell which of several values is meant.
int32_t updateSessionInfo(SessionInfo* sessionInfo, int32_t attributeID, const void* data,
                          int32_t dataLength, int32_t dataMaxLength, int32_t flags) noexcept {
  if (data == nullptr || !isItemLength(dataLength) || dataMaxLength < dataLength ||
      dataMaxLength > MAX_INTLENGTH_SHORT || flags < 0 || flags >= ATTR_FLAG_LIMIT ||
      (flags & ATTR_FLAG_MULTIVALUED) != 0) {
    return QUIL_ERROR_INTERNAL;
  }
  auto* item = const_cast<SessionAttributeItem*>(findSessionInfo(sessionInfo, attributeID));
  if (item == nullptr) {
    return addInfo(sessionInfo, attributeID, attributeID, nullptr, data, dataLength, dataMaxLength,
                   flags);
  }
  // The capacity was fixed when the item was created; dataMaxLength and flags have no effect on an
  // existing item. One created with 20 bytes and a maximum of 64 accepts an update of 40 bytes and
  // refuses one of 70.
  if (item->value == nullptr || item->valueCapacity < dataLength) return QUIL_ERROR_INTERNAL;
  // The whole area is cleared first, so that a shorter value leaves no tail of the old one behind.
  memset(item->value, 0, static_cast<size_t>(item->valueCapacity));
  memcpy(item->value, data, static_cast<size_t>(dataLength));
  item->valueLength = dataLength;
  return QUIL_OK;
}

int32_t deleteSessionInfo(SessionInfo* sessionInfo, SessionAttributeItem* item) noexcept {
  if (!sanityCheckSession(sessionInfo) || !sanityCheckSessionItem(item)) {
    return QUIL_ERROR_INTERNAL;
  }
  SessionAttributeItem* prev = item->prev.get();
  SessionAttributeItem* next = item->next.get();
  // Both neighbours must point back at the item, and an item without a predecessor must be this
  // session's head. This also refuses the head of another session's list.
  if ((prev != nullptr && prev->next.get() != item) ||
      (next != nullptr && next->prev.get() != item) ||
      (prev == nullptr && sessionInfo->attributeList.get() != item)) {
    return QUIL_ERROR_INTERNAL;
  }
  // The cursor must not keep pointing at freed memory. It moves to the next item, else to the
  // previous one, and becomes null when this was the last item.
  if (sessionInfo->attributeCursor.get() == item) {
    sessionInfo->attributeCursor.set(next != nullptr ? next : prev);
  }
  if (prev == nullptr) {
    sessionInfo->attributeList.set(next);
  } else {
    prev->next.set(next);
  }
  if (next != nullptr) next->prev.set(prev);
  releaseSessionItem(item);
  return QUIL_OK;
}

int32_t deleteSessionInfoAll(SessionInfo* sessionInfo) noexcept {
  for (int32_t i = 0; i < FAILSAFE_ITERATIONS_LARGE; i++) {
    // The head is read afresh on each pass, since the previous one has been freed. An error stops
    // the loop and leaves the remaining items in the list.
    SessionAttributeItem* head = sessionInfo->attributeList.get();
    if (head == nullptr) {
      sessionInfo->attributeCursor.set(nullptr);
      return QUIL_OK;
    }
    const int32_t status = deleteSessionInfo(sessionInfo, head);
    if (statusError(status)) return status;
  }
  return QUIL_ERROR_INTERNAL;
}

void lockEphemeralAttributes(SessionAttributeItem* listHead) noexcept {
  SessionAttributeItem* item = listHead;
  for (int32_t i = 0; item != nullptr && i < FAILSAFE_ITERATIONS_LARGE; i++) {
    if (!sanityCheckSessionItem(item)) return;
    // Only the one bit goes: flags of 0x11 become 0x01.
    item->flags.set(itemFlags(item) & ~ATTR_FLAG_EPHEMERAL);
    item = item->next.get();
  }
}

// Every user name in a server's list must be followed directly by a password. The sequence name,
// password, name returns the password attribute, because nothing follows the second name. A list
// without user names passes.
int32_t checkMissingInfo(const SessionAttributeItem* listHead, bool isServer) noexcept {
  if (!isServer) return 0;
  const SessionAttributeItem* item = findSessionInfoNext(listHead, QUIL_ATTR_SESS_USERNAME);
  for (int32_t i = 0; item != nullptr; i++) {
    // Reaching the limit must not look like success, so a non-zero attribute is returned.
    if (i >= FAILSAFE_ITERATIONS_LARGE) return QUIL_ATTR_SESS_ACTIVE;
    const SessionAttributeItem* next = item->next.get();
    if (next == nullptr || !sanityCheckSessionItem(next) ||
        next->attributeID != QUIL_ATTR_SESS_PASSWORD) {
      return QUIL_ATTR_SESS_PASSWORD;
    }
    // The search resumes at the password just accepted, so each round consumes one pair.
    item = findSessionInfoNext(next, QUIL_ATTR_SESS_USERNAME);
  }
  return 0;
}

}  // namespace qv
