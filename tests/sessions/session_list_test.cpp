// The session attribute list: adding, finding, updating, deleting under the cursor, the server
// pairing check, a composite item the cursor moves through, and the wipe on every release.
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/services/test_hooks.h"
#include "tests/sessions/session_test_support.h"

namespace {

// What the release hook saw: the number of blocks and whether any held a non-zero byte.
std::mutex releaseMutex;
// All three counters are guarded by releaseMutex and last for the whole process, so releases from
// earlier tests stay in them until resetHook clears them.
int32_t releasedBlocks = 0;
int32_t dirtyBlocks = 0;
int32_t largestBlock = 0;

}  // namespace

namespace qv::testhooks {

// Has to be called while the block is still readable, after its wipe and before its memory is
// given back. The return at the first non-zero byte means a block adds at most one to dirtyBlocks,
// however much of it was left behind.
void sessionItemReleaseHook(const void* block, int32_t size) noexcept {
  const std::lock_guard<std::mutex> lock(releaseMutex);
  releasedBlocks++;
  if (size > largestBlock) largestBlock = size;
  const auto* bytes = static_cast<const uint8_t*>(block);
  for (int32_t i = 0; i < size; i++) {
    if (bytes[i] != 0) {
      dirtyBlocks++;
      return;
    }
  }
}

}  // namespace qv::testhooks

namespace sesstest {
namespace {

using namespace qv;

// Works directly on the internal SessionInfo record as well as through the public calls, so tests
// can look at links, capacities and flags that no attribute exposes.
class SessionList : public SessionTest {
 protected:
  // The check is an EXPECT because googletest's ASSERT macros can't be used in a function that
  // returns a value. A missing record is reported here, but the null still reaches the caller.
  SessionInfo* record(int type = QUIL_SESSION_SSH) {
    const int session = create(type);
    SessionInfo* info = sessionRecord(session);
    EXPECT_NE(info, nullptr);
    return info;
  }
  // Follows the next links from the head, so comparing the result checks the order of the list as
  // well as its contents.
  static std::vector<int32_t> ids(const SessionInfo* info) {
    std::vector<int32_t> result;
    for (const SessionAttributeItem* item = info->attributeList.get(); item != nullptr;
         item = item->next.get()) {
      result.push_back(item->attributeID);
    }
    return result;
  }
  // The length comes from the item and not from a terminator. The item must not be null, so
  // callers assert that first.
  static std::string text(const SessionAttributeItem* item) {
    return std::string(static_cast<const char*>(item->value),
                       static_cast<size_t>(item->valueLength));
  }
  // Call it before the first session of a test that counts releases.
  static void resetHook() {
    const std::lock_guard<std::mutex> lock(releaseMutex);
    releasedBlocks = dirtyBlocks = largestBlock = 0;
  }
};

TEST_F(SessionList, SingleValuedItemsRefuseASecondAndMultivaluedOnesKeepOrder) {
  SessionInfo* info = record();
  EXPECT_EQ(addSessionInfoS(info, QUIL_ATTR_SESS_SERVER_NAME, "a.example", 9), 0);
  // The ID alone decides: a different value doesn't make a second server name acceptable. The ID
  // list compared below shows that the refused item wasn't linked.
  EXPECT_EQ(addSessionInfoS(info, QUIL_ATTR_SESS_SERVER_NAME, "b.example", 9), QUIL_ERROR_INITED);
  EXPECT_EQ(addSessionInfoEx(info, QUIL_ATTR_SESS_USERNAME, "first", 5, ATTR_FLAG_MULTIVALUED), 0);
  EXPECT_EQ(addSessionInfoEx(info, QUIL_ATTR_SESS_USERNAME, "second", 6, ATTR_FLAG_MULTIVALUED), 0);
  EXPECT_EQ(addSessionInfo(info, QUIL_ATTR_SESS_SERVER_PORT, 8443), 0);
  EXPECT_EQ(ids(info), (std::vector<int32_t>{QUIL_ATTR_SESS_SERVER_NAME, QUIL_ATTR_SESS_USERNAME,
                                             QUIL_ATTR_SESS_USERNAME, QUIL_ATTR_SESS_SERVER_PORT}));
  const SessionAttributeItem* first = findSessionInfo(info, QUIL_ATTR_SESS_USERNAME);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(text(first), "first");
  // The search includes the item it is given, so it has to start at first->next. Passing first
  // itself would find "first" again.
  const SessionAttributeItem* second =
      findSessionInfoNext(first->next.get(), QUIL_ATTR_SESS_USERNAME);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(text(second), "second");
  // This form matches on ID and value together, so it goes past "first" and returns the same item
  // as the walk above.
  EXPECT_EQ(findSessionInfoEx(info, QUIL_ATTR_SESS_USERNAME, "second", 6), second);
  // The five bytes are a prefix of the stored six. A match needs equal lengths, not just equal
  // leading bytes.
  EXPECT_EQ(findSessionInfoEx(info, QUIL_ATTR_SESS_USERNAME, "secon", 5), nullptr);
  EXPECT_EQ(findSessionInfo(info, QUIL_ATTR_SESS_SERVER_PORT)->intValue, 8443);
  // Argument faults are internal errors and add nothing.
  EXPECT_EQ(addSessionInfoS(info, QUIL_ATTR_SESS_PASSWORD, "x", 0), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(addSessionInfoS(info, 6000, "x", 1), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(addSessionInfoEx(info, QUIL_ATTR_SESS_PASSWORD, "x", 1, 32), QUIL_ERROR_INTERNAL);
  // One server name, two user names and one port: the count from before the three refused calls.
  EXPECT_EQ(ids(info).size(), 4U);
}

// Each delete goes through the same three choices for the cursor: the following item, else the
// preceding one, else null.
TEST_F(SessionList, DeletingUnderTheCursorMovesItNextThenPreviousThenEmpty) {
  SessionInfo* info = record();
  for (const int32_t id : {QUIL_ATTR_SESS_SERVER_NAME, QUIL_ATTR_SESS_SERVER_FINGERPRINT,
                           QUIL_ATTR_SESS_CLIENT_NAME}) {
    ASSERT_EQ(addSessionInfoS(info, id, "value", 5), 0);
  }
  // Looks the item up afresh at every use, because a pointer kept across a delete could refer to a
  // released item. The cast is needed since the find functions return const items while the cursor
  // and the delete take mutable ones.
  auto item = [&](int32_t id) {
    return const_cast<SessionAttributeItem*>(findSessionInfo(info, id));
  };
  // The cursor is on the head, which has a successor, so both the cursor and the list head must
  // move to the fingerprint.
  info->attributeCursor.set(item(QUIL_ATTR_SESS_SERVER_NAME));
  ASSERT_EQ(deleteSessionInfo(info, item(QUIL_ATTR_SESS_SERVER_NAME)), 0);
  EXPECT_EQ(info->attributeCursor.get(), item(QUIL_ATTR_SESS_SERVER_FINGERPRINT));
  EXPECT_EQ(info->attributeList.get(), item(QUIL_ATTR_SESS_SERVER_FINGERPRINT));
  // The client name is now the tail. With nothing after it, the cursor has to fall back to the
  // fingerprint before it.
  info->attributeCursor.set(item(QUIL_ATTR_SESS_CLIENT_NAME));
  ASSERT_EQ(deleteSessionInfo(info, item(QUIL_ATTR_SESS_CLIENT_NAME)), 0);
  EXPECT_EQ(info->attributeCursor.get(), item(QUIL_ATTR_SESS_SERVER_FINGERPRINT));
  // The last item has no neighbour on either side, so the cursor and the head must both end up
  // null.
  ASSERT_EQ(deleteSessionInfo(info, item(QUIL_ATTR_SESS_SERVER_FINGERPRINT)), 0);
  EXPECT_EQ(info->attributeCursor.get(), nullptr);
  EXPECT_EQ(info->attributeList.get(), nullptr);
  // A broken back link is caught before anything is unlinked.
  ASSERT_EQ(addSessionInfoS(info, QUIL_ATTR_SESS_SERVER_NAME, "a", 1), 0);
  ASSERT_EQ(addSessionInfoS(info, QUIL_ATTR_SESS_CLIENT_NAME, "b", 1), 0);
  SessionAttributeItem* last = item(QUIL_ATTR_SESS_CLIENT_NAME);
  // The item isn't the head, so a null back link contradicts the predecessor whose next link still
  // points to it.
  last->prev.set(nullptr);
  EXPECT_EQ(deleteSessionInfo(info, last), QUIL_ERROR_INTERNAL);
  // The link is repaired so that the list is consistent again before everything is deleted.
  last->prev.set(item(QUIL_ATTR_SESS_SERVER_NAME));
  EXPECT_EQ(deleteSessionInfoAll(info), 0);
  EXPECT_EQ(info->attributeList.get(), nullptr);
}

// The numbers after the value are its length, the capacity to reserve and the flags.
TEST_F(SessionList, UpdateReplacesWithinItsCapacityAndWipesTheOldValue) {
  SessionInfo* info = record();
  // There is no client name yet, so this update creates the item, with room for 46 bytes although
  // only 15 are used.
  ASSERT_EQ(updateSessionInfo(info, QUIL_ATTR_SESS_CLIENT_NAME, "192.168.100.200", 15, 46, 0), 0);
  const SessionAttributeItem* item = findSessionInfo(info, QUIL_ATTR_SESS_CLIENT_NAME);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->valueCapacity, 46);
  // The item is reused, not replaced: the pointer found above must show the new value without
  // another lookup.
  ASSERT_EQ(updateSessionInfo(info, QUIL_ATTR_SESS_CLIENT_NAME, "::1", 3, 46, 0), 0);
  EXPECT_EQ(text(item), "::1");
  const auto* bytes = static_cast<const uint8_t*>(item->value);
  // "::1" covers bytes 0 to 2 only. Without a wipe, bytes 3 to 14 would still hold ".168.100.200"
  // from the longer address.
  for (int32_t i = 3; i < item->valueCapacity; i++) EXPECT_EQ(bytes[i], 0) << i;
  // One byte more than the item's 46. The update is refused even though the call itself names a
  // capacity of 47, so an existing item can't be enlarged this way.
  const std::string tooLong(47, 'x');
  EXPECT_EQ(updateSessionInfo(info, QUIL_ATTR_SESS_CLIENT_NAME, tooLong.data(), 47, 47, 0),
            QUIL_ERROR_INTERNAL);
  // The refusal must come before the old value is touched.
  EXPECT_EQ(text(item), "::1");
  // Length and capacity would fit here; the multivalued flag is what gets refused, since an update
  // by ID needs a single item to replace.
  EXPECT_EQ(updateSessionInfo(info, QUIL_ATTR_SESS_CLIENT_NAME, "a", 1, 46, ATTR_FLAG_MULTIVALUED),
            QUIL_ERROR_INTERNAL);
}

// The check returns 0 when nothing is missing, otherwise the ID of the attribute still needed.
TEST_F(SessionList, ServersNeedAPasswordAfterEveryUserName) {
  SessionInfo* info = record(QUIL_SESSION_SSL_SERVER);
  EXPECT_EQ(checkMissingInfo(info->attributeList.get(), true), 0);
  ASSERT_EQ(addSessionInfoEx(info, QUIL_ATTR_SESS_USERNAME, "u1", 2, ATTR_FLAG_MULTIVALUED), 0);
  EXPECT_EQ(checkMissingInfo(info->attributeList.get(), true), QUIL_ATTR_SESS_PASSWORD);
  ASSERT_EQ(addSessionInfoEx(info, QUIL_ATTR_SESS_PASSWORD, "p1", 2, ATTR_FLAG_MULTIVALUED), 0);
  EXPECT_EQ(checkMissingInfo(info->attributeList.get(), true), 0);
  // The list is now u1, p1, u2. One password somewhere in the list isn't enough, because the
  // second name has none after it.
  ASSERT_EQ(addSessionInfoEx(info, QUIL_ATTR_SESS_USERNAME, "u2", 2, ATTR_FLAG_MULTIVALUED), 0);
  EXPECT_EQ(checkMissingInfo(info->attributeList.get(), true), QUIL_ATTR_SESS_PASSWORD);
  // The same list passes when the flag is false, so the pairing rule applies to servers only.
  EXPECT_EQ(checkMissingInfo(info->attributeList.get(), false), 0);
}

// The second item carries another flag too, which shows that the ephemeral bit alone is removed
// and the rest of the flags word is kept.
TEST_F(SessionList, EphemeralFlagsAreClearedOnEveryItem) {
  SessionInfo* info = record();
  ASSERT_EQ(addSessionInfoEx(info, QUIL_ATTR_SESS_SERVER_NAME, "a", 1, ATTR_FLAG_EPHEMERAL), 0);
  ASSERT_EQ(addSessionInfoEx(info, QUIL_ATTR_SESS_CLIENT_NAME, "b", 1,
                             ATTR_FLAG_EPHEMERAL | ATTR_FLAG_ENCODEDVALUE),
            0);
  lockEphemeralAttributes(info->attributeList.get());
  EXPECT_EQ(findSessionInfo(info, QUIL_ATTR_SESS_SERVER_NAME)->flags.value, 0);
  EXPECT_EQ(findSessionInfo(info, QUIL_ATTR_SESS_CLIENT_NAME)->flags.value, ATTR_FLAG_ENCODEDVALUE);
}

// A composite item with three inner positions, like a channel list.
struct Inner {
  // An index into kInnerIds, from 0 to 2.
  int32_t position;
};
// The bound in innerAccess is written as 2, so a change in the number of entries here has to be
// made there as well.
constexpr int32_t kInnerIds[] = {QUIL_ATTR_SESS_SSH_CHANNEL_TYPE, QUIL_ATTR_SESS_SSH_CHANNEL_ARG1,
                                 QUIL_ATTR_SESS_SSH_CHANNEL_ARG2};

// Answers the list code's questions about the inner cursor. For a move, the return code only says
// whether the request was understood; whether the position changed is reported in *value.
int32_t innerAccess(SessionAttributeItem* item, int32_t moveCode, int32_t* value,
                    int32_t* instance) noexcept {
  auto* inner = static_cast<Inner*>(item->value);
  *instance = 0;
  switch (moveCode) {
    case ATTR_MOVE_ID:
      *value = kInnerIds[inner->position];
      return QUIL_OK;
    case ATTR_MOVE_PREV:
    case ATTR_MOVE_NEXT: {
      // From position 1, next gives 2 and previous gives 0. From position 2, next gives 3, which
      // is out of range.
      const int32_t target = inner->position + (moveCode == ATTR_MOVE_NEXT ? 1 : -1);
      *value = FALSE_WORD;
      // Reaching an end is a normal answer, not an error: *value stays FALSE_WORD and the position
      // is left alone, so the caller can decide whether to go on to another item.
      if (target < 0 || target > 2) return QUIL_OK;
      inner->position = target;
      *value = TRUE_WORD;
      return QUIL_OK;
    }
    default:
      return QUIL_ERROR_INTERNAL;
  }
}

// The list is server name, composite, fingerprint, so the composite has a plain neighbour on both
// sides and can be entered from either direction.
TEST_F(SessionList, ACompositeItemMovesWithinItselfBeforeTheCursorLeavesIt) {
  // The handle is kept besides the record, because the cursor is moved with public attribute calls
  // while the composite can only be added to the record.
  const int session = create(QUIL_SESSION_SSH);
  SessionInfo* info = sessionRecord(session);
  const Inner start{0};
  ASSERT_EQ(addSessionInfoS(info, QUIL_ATTR_SESS_SERVER_NAME, "host", 4), 0);
  ASSERT_EQ(addSessionInfoComposite(info, QUIL_ATTR_SESS_SSH_CHANNEL, innerAccess, &start,
                                    sizeof(start), ATTR_FLAG_MULTIVALUED),
            0);
  ASSERT_EQ(addSessionInfoS(info, QUIL_ATTR_SESS_SERVER_FINGERPRINT, "fp", 2), 0);
  // Reads where the cursor stands at the given level: the whole item for the group, the inner
  // position for the attribute.
  const auto current = [&](int32_t level) {
    int value = 0;
    EXPECT_EQ(quilGetAttribute(session, level, &value), 0);
    return value;
  };
  constexpr int32_t group = QUIL_ATTR_GEN_CURRENT_GROUP, attr = QUIL_ATTR_GEN_CURRENT;
  ASSERT_EQ(quilSetAttribute(session, group, QUIL_CURSOR_FIRST), 0);
  EXPECT_EQ(current(group), QUIL_ATTR_SESS_SERVER_NAME);
  ASSERT_EQ(quilSetAttribute(session, group, QUIL_CURSOR_NEXT), 0);
  EXPECT_EQ(current(group), QUIL_ATTR_SESS_SSH_CHANNEL);
  // At group level the item answers with its own ID; at attribute level it answers through
  // innerAccess, here kInnerIds[0].
  EXPECT_EQ(current(attr), QUIL_ATTR_SESS_SSH_CHANNEL_TYPE);
  ASSERT_EQ(quilSetAttribute(session, attr, QUIL_CURSOR_NEXT), 0);
  EXPECT_EQ(current(attr), QUIL_ATTR_SESS_SSH_CHANNEL_ARG1);
  ASSERT_EQ(quilSetAttribute(session, attr, QUIL_CURSOR_NEXT), 0);
  EXPECT_EQ(current(attr), QUIL_ATTR_SESS_SSH_CHANNEL_ARG2);
  // The inner end: the attribute cursor can't leave its group...
  EXPECT_EQ(quilSetAttribute(session, attr, QUIL_CURSOR_NEXT), QUIL_ERROR_NOTFOUND);
  EXPECT_EQ(errorLocus(session), (Locus{attr, QUIL_ERRTYPE_ATTR_ABSENT}));
  // The failed move must not disturb the inner position, which is still 2.
  EXPECT_EQ(current(attr), QUIL_ATTR_SESS_SSH_CHANNEL_ARG2);
  // ...the group cursor goes on, and back to the composite's first position.
  ASSERT_EQ(quilSetAttribute(session, group, QUIL_CURSOR_NEXT), 0);
  EXPECT_EQ(current(group), QUIL_ATTR_SESS_SERVER_FINGERPRINT);
  // The fingerprint has no inner positions, and the attribute cursor can't step back into the
  // neighbouring composite either.
  EXPECT_EQ(quilSetAttribute(session, attr, QUIL_CURSOR_PREVIOUS), QUIL_ERROR_NOTFOUND);
  ASSERT_EQ(quilSetAttribute(session, group, QUIL_CURSOR_PREVIOUS), 0);
  EXPECT_EQ(current(group), QUIL_ATTR_SESS_SSH_CHANNEL);
  // The inner position was 2 when the group cursor left. Coming back has to rewind it to 0, even
  // when arriving from behind.
  EXPECT_EQ(current(attr), QUIL_ATTR_SESS_SSH_CHANNEL_TYPE);
  ASSERT_EQ(quilSetAttribute(session, group, QUIL_CURSOR_LAST), 0);
  EXPECT_EQ(current(group), QUIL_ATTR_SESS_SERVER_FINGERPRINT);
}

TEST_F(SessionList, CursorMovesNeedAListAndACursor) {
  const int session = create(QUIL_SESSION_SSH);
  int value = 0;
  EXPECT_EQ(quilGetAttribute(session, QUIL_ATTR_GEN_CURRENT_GROUP, &value), QUIL_ERROR_NOTFOUND);
  // Even an absolute move fails on an empty list, as there is no item to stand on.
  EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_GEN_CURRENT_GROUP, QUIL_CURSOR_FIRST),
            QUIL_ERROR_NOTFOUND);
  ASSERT_EQ(setString(session, QUIL_ATTR_SESS_SERVER_NAME, "host.example"), 0);
  // Adding an attribute doesn't place the cursor. A relative move then has no starting point,
  // which is reported differently from running off the end.
  EXPECT_EQ(quilSetAttribute(session, QUIL_ATTR_GEN_CURRENT_GROUP, QUIL_CURSOR_NEXT),
            QUIL_ERROR_NOTINITED);
  // A read with no cursor yet puts it on the head.
  EXPECT_EQ(quilGetAttribute(session, QUIL_ATTR_GEN_CURRENT_GROUP, &value), 0);
  EXPECT_EQ(value, QUIL_ATTR_SESS_SERVER_NAME);
}

TEST_F(SessionList, EveryReleaseWipesTheWholeItem) {
  resetHook();
  const std::string canary = "canary-password-7f3a9c";
  int session = create(QUIL_SESSION_SSL_SERVER);
  // On a server session the public call accepts several user names, so alice and bob become two
  // separate items.
  ASSERT_EQ(setString(session, QUIL_ATTR_SESS_USERNAME, "alice"), 0);
  ASSERT_EQ(setString(session, QUIL_ATTR_SESS_PASSWORD, canary), 0);
  ASSERT_EQ(setString(session, QUIL_ATTR_SESS_USERNAME, "bob"), 0);
  ASSERT_EQ(quilDeleteAttribute(session, QUIL_ATTR_SESS_USERNAME), 0);  // alice's name
  ASSERT_EQ(quilDestroyObject(session), 0);
  forget(session);
  // Taken only now because the hook locks the same mutex. Holding it during the delete or the
  // destroy would block the release.
  const std::lock_guard<std::mutex> lock(releaseMutex);
  // One from the explicit delete, then the password and bob from the destroy.
  EXPECT_EQ(releasedBlocks, 3);
  EXPECT_EQ(dirtyBlocks, 0);
  // The password has 22 bytes. The largest block must cover the item's header plus that value,
  // which shows that the hook checked the value's storage and not just the header.
  EXPECT_GE(largestBlock, static_cast<int32_t>(sizeof(SessionAttributeItem) + canary.size()));
}

#if !defined(__SANITIZE_ADDRESS__)
// Whether the process's main heap holds the bytes anywhere, allocated or freed.
bool heapHolds(const char* pattern, size_t length) {
  // Only the mapping named [heap] is searched. AddressSanitizer serves allocations from its own
  // regions, so the scan would find nothing in such a build.
  FILE* maps = std::fopen("/proc/self/maps", "r");
  // False here can't pass for a clean heap, because the test first requires a scan that succeeds.
  if (maps == nullptr) return false;
  char line[512];
  bool found = false;
  while (!found && std::fgets(line, sizeof(line), maps) != nullptr) {
    if (std::strstr(line, "[heap]") == nullptr) continue;
    unsigned long start = 0, end = 0;
    // Each line begins with the range in hexadecimal, start-end, with the end exclusive, so end -
    // start is the number of bytes to search.
    if (std::sscanf(line, "%lx-%lx", &start, &end) != 2) continue;
    // Searches the raw mapping without regard to block boundaries, so bytes left in freed blocks
    // are found too.
    found = memmem(reinterpret_cast<const void*>(start), end - start, pattern, length) != nullptr;
  }
  std::fclose(maps);
  return found;
}

TEST_F(SessionList, NoPasswordIsLeftOnTheHeapAfterDestroy) {
  // Built on the stack so that the only heap copy is the session's.
  char canary[24];
  // Gives "heap-canary-5eed1234", 20 characters, which fits the 24-byte buffer with its
  // terminator.
  std::snprintf(canary, sizeof(canary), "%s-%08x", "heap-canary", 0x5eed1234U);
  const size_t length = std::strlen(canary);
  int session = create(QUIL_SESSION_SSL);
  // Calls the API directly with a pointer and a length. Going through a std::string could put
  // another copy on the heap, and the final scan would then find that one.
  ASSERT_EQ(quilSetAttributeString(session, QUIL_ATTR_SESS_USERNAME, "alice", 5), 0);
  ASSERT_EQ(
      quilSetAttributeString(session, QUIL_ATTR_SESS_PASSWORD, canary, static_cast<int>(length)),
      0);
  // The control for the last check: without it, a scan that can't see the session's memory would
  // let the test pass for nothing.
  ASSERT_TRUE(heapHolds(canary, length)) << "the scan can't see the session's copy";
  ASSERT_EQ(quilDestroyObject(session), 0);
  forget(session);
  EXPECT_FALSE(heapHolds(canary, length));
}
#endif

}  // namespace
}  // namespace sesstest
