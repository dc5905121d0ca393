// The attribute cursor over a de-envelope's content list: group moves step from item to item,
// attribute moves step through a signature item's results and continue into its neighbours.
#include "envelopes/env_attr.h"

namespace qv {
namespace {

// A signature item's cursor is an index into this list, so the order here is the order in which
// attribute moves visit the results. Position 0 has to stay an entry that is shown for every
// signature, since edgePosition and currentPosition fall back on it without testing for presence.
constexpr int32_t attributeOrderList[] = {QUIL_ATTR_ENV_SIGNATURE_RESULT, QUIL_ATTR_ENV_SIGNATURE,
                                          QUIL_ATTR_ENV_SIGNATURE_EXTRADATA,
                                          QUIL_ATTR_ENV_TIMESTAMP};
// Must match the number of entries above, as positions are checked against it before they index
// the list.
constexpr int32_t ATTRIBUTE_ORDER_SIZE = 4;

// Whether a signature item has something to show at this position of the order list.
bool sigAttributePresent(const ContentList* item, int32_t position) noexcept {
  // Handles below 2 count as absent; new items start with -1. Extra data is also present when only
  // its encoded bytes are known and no object has been made from them yet.
  const ContentSigInfo& sig = item->info.sigInfo;
  switch (attributeOrderList[position]) {
    case QUIL_ATTR_ENV_SIGNATURE:
      return sig.iSigCheckKey >= 2;
    case QUIL_ATTR_ENV_SIGNATURE_EXTRADATA:
      return sig.iExtraData >= 2 || sig.extraData.length > 0;
    case QUIL_ATTR_ENV_TIMESTAMP:
      return sig.iTimestamp >= 2;
    default:
      return true;
  }
}

int32_t sigPositions(const ContentList* item) noexcept {
  return item->type == CONTENT_SIGNATURE ? ATTRIBUTE_ORDER_SIZE : 1;
}

// The first (or last) shown position of an item; a non-signature item has just position 0.
int32_t edgePosition(const ContentList* item, bool last) noexcept {
  // Searches downwards for the last shown position. A signature with only a result and a timestamp
  // gives 3, and one with only a result falls through to 0.
  if (item->type != CONTENT_SIGNATURE) return 0;
  if (!last) return 0;
  for (int32_t position = ATTRIBUTE_ORDER_SIZE - 1; position > 0; position--) {
    if (sigAttributePresent(item, position)) return position;
  }
  return 0;
}

// One attribute step from (item, position); false when the list ends in that direction.
bool stepAttribute(ContentList** item, int32_t* position, bool backwards) noexcept {
  // Skips positions with nothing to show, then crosses into the neighbour. From position 0 of an
  // item with only a timestamp, a forward step passes 1 and 2 and stops at 3; the next one reaches
  // 4, leaves the item and lands on the neighbour's position 0. Going backwards it enters the
  // neighbour at its last shown position. On false the caller's item and position are unchanged.
  ContentList* current = *item;
  int32_t pos = *position;
  for (int32_t i = 0; i < ATTRIBUTE_ORDER_SIZE + 1; i++) {
    pos += backwards ? -1 : 1;
    if (pos < 0 || pos >= sigPositions(current)) break;
    if (current->type != CONTENT_SIGNATURE || sigAttributePresent(current, pos)) {
      *position = pos;
      return true;
    }
  }
  ContentList* neighbour = backwards ? current->prev.get() : current->next.get();
  if (neighbour == nullptr) return false;
  *item = neighbour;
  *position = edgePosition(neighbour, backwards);
  return true;
}

// The item must not be null. The position is stored in the signature item itself, because the
// field is part of a union and would overwrite other data in the other item types.
void selectItem(EnvelopeInfo* env, ContentList* item, int32_t position) noexcept {
  env->contentListCurrent.set(item);
  if (item->type == CONTENT_SIGNATURE) item->info.sigInfo.attributeCursorEntry = position;
}

int32_t currentPosition(const ContentList* item) noexcept {
  if (item->type != CONTENT_SIGNATURE) return 0;
  // The item's sanity check admits a wider range of values here than the order list has, so
  // anything outside the list is read as position 0.
  const int32_t position = item->info.sigInfo.attributeCursorEntry;
  return (position >= 0 && position < ATTRIBUTE_ORDER_SIZE) ? position : 0;
}

// Follows the links from any item to one end. A null result means the iteration limit was reached,
// which points to a loop in the list.
ContentList* listEnd(ContentList* item, bool last) noexcept {
  for (int32_t i = 0; i < FAILSAFE_ITERATIONS_MED; i++) {
    ContentList* next = last ? item->next.get() : item->prev.get();
    if (next == nullptr) return item;
    item = next;
  }
  return nullptr;
}

}  // namespace

int32_t setContentCursor(EnvelopeInfo* env, int32_t value, int32_t attribute) noexcept {
  if (value < QUIL_CURSOR_LAST || value > QUIL_CURSOR_FIRST) return QUIL_ERROR_INTERNAL;
  ContentList* head = env->contentList.get();
  ContentList* current = env->contentListCurrent.get();
  const bool attributeLevel = attribute == QUIL_ATTR_GEN_CURRENT;
  if (value == QUIL_CURSOR_FIRST || value == QUIL_CURSOR_LAST) {
    if (head == nullptr) return QUIL_ERROR_NOTFOUND;
    const bool last = value == QUIL_CURSOR_LAST;
    // An attribute move with no current item has nothing to work within, so it selects an item at
    // the end of the list as a group move would.
    if (!attributeLevel || current == nullptr) {
      ContentList* end = listEnd(head, last);
      if (end == nullptr) return QUIL_ERROR_INTERNAL;
      selectItem(env, end, edgePosition(end, last));
      return QUIL_OK;
    }
    // First or last attribute of the current item.
    selectItem(env, current, edgePosition(current, last));
    return QUIL_OK;
  }
  // Relative moves need a starting point. Unlike currentContentItem, this doesn't select the head
  // by itself.
  if (current == nullptr) return QUIL_ERROR_NOTINITED;
  const bool backwards = value == QUIL_CURSOR_PREVIOUS;
  if (!attributeLevel) {
    ContentList* neighbour = backwards ? current->prev.get() : current->next.get();
    if (neighbour == nullptr) return QUIL_ERROR_NOTFOUND;
    // A group move starts the new item at position 0 in both directions, whereas a backward
    // attribute step enters it at its end.
    selectItem(env, neighbour, 0);
    return QUIL_OK;
  }
  int32_t position = currentPosition(current);
  // The step works on local copies, so a failed move leaves the cursor where it was.
  if (!stepAttribute(&current, &position, backwards)) return QUIL_ERROR_NOTFOUND;
  selectItem(env, current, position);
  return QUIL_OK;
}

// Reading the current item can move the cursor: with none selected, the head is selected and
// returned. An empty list gives null.
ContentList* currentContentItem(EnvelopeInfo* env) noexcept {
  ContentList* current = env->contentListCurrent.get();
  if (current != nullptr) return current;
  ContentList* head = env->contentList.get();
  if (head != nullptr) selectItem(env, head, 0);
  return head;
}

int32_t currentSigAttribute(const ContentList* item) noexcept {
  return item->type == CONTENT_SIGNATURE ? attributeOrderList[currentPosition(item)] : 0;
}

}  // namespace qv
