// Attribute-list search and cursor moves over a small list of plain records.
#include <gtest/gtest.h>

#include "core/services/services.h"

namespace qv {
namespace {

// A node of a doubly linked list. Neighbours with the same group number form one group, and a null
// link marks an end of the list.
struct Entry {
  int32_t group;
  int32_t attribute;
  int32_t instance;
  Entry* previous;
  Entry* next;
};

// Counts the calls of getEntry, so that a test can prove an argument was refused before the list
// was touched. It is shared by all tests here, so SetUp resets it.
int accessorCalls = 0;

// The accessor handed to the search functions. It steps at most one link, as the move code says,
// then reports the identifiers of the entry it reached. Stepping past an end returns null and
// leaves the outputs as they were.
const void* getEntry(const void* entryPtr, int32_t* group, int32_t* attribute, int32_t* instance,
                     int32_t moveCode) {
  // Counted before the null check, so a call with a null entry is seen too.
  accessorCalls++;
  const auto* entry = static_cast<const Entry*>(entryPtr);
  if (entry == nullptr) return nullptr;
  if (moveCode == ATTR_PREV) entry = entry->previous;
  if (moveCode == ATTR_NEXT) entry = entry->next;
  if (entry == nullptr) return nullptr;
  // Each output is optional: a caller passes null for an identifier it doesn't need.
  if (group != nullptr) *group = entry->group;
  if (attribute != nullptr) *attribute = entry->attribute;
  if (instance != nullptr) *instance = entry->instance;
  return entry;
}

// G1 = (a, b), G2 = (c); a and b share an attribute with instances 1 and 2.
class AttributeList : public ::testing::Test {
 protected:
  // Links a, b and c afresh, because some tests change the instances or the links.
  void SetUp() override {
    a = {100, 2001, 1, nullptr, &b};
    b = {100, 2001, 2, &a, &c};
    c = {200, 2002, 1, &b, nullptr};
    accessorCalls = 0;
  }
  const void* move(const Entry& from, int32_t level, int32_t cursorMove) {
    return attributeMoveCursor(&from, getEntry, level, cursorMove);
  }
  Entry a{}, b{}, c{};
};

TEST_F(AttributeList, CursorMoves) {
  // Group moves land on the first entry of the target group: from c, the previous group gives a,
  // not its neighbour b. Attribute moves stay inside the group, so b has no next attribute
  // although its next link is c. A first or last move may return the starting entry itself.
  const struct {
    const Entry* from;
    int32_t level;
    int32_t move;
    const Entry* expected;
  } cases[] = {
      {&b, QUIL_ATTR_GEN_CURRENT_GROUP, QUIL_CURSOR_NEXT, &c},
      {&c, QUIL_ATTR_GEN_CURRENT_GROUP, QUIL_CURSOR_NEXT, nullptr},
      {&a, QUIL_ATTR_GEN_CURRENT_GROUP, QUIL_CURSOR_LAST, &c},
      {&c, QUIL_ATTR_GEN_CURRENT_GROUP, QUIL_CURSOR_FIRST, &a},
      {&b, QUIL_ATTR_GEN_CURRENT_GROUP, QUIL_CURSOR_FIRST, &a},
      {&a, QUIL_ATTR_GEN_CURRENT_GROUP, QUIL_CURSOR_PREVIOUS, nullptr},
      {&c, QUIL_ATTR_GEN_CURRENT_GROUP, QUIL_CURSOR_PREVIOUS, &a},
      {&b, QUIL_ATTR_GEN_CURRENT, QUIL_CURSOR_FIRST, &a},
      {&b, QUIL_ATTR_GEN_CURRENT, QUIL_CURSOR_NEXT, nullptr},
      {&a, QUIL_ATTR_GEN_CURRENT, QUIL_CURSOR_NEXT, &b},
      {&c, QUIL_ATTR_GEN_CURRENT, QUIL_CURSOR_LAST, &c},
      {&a, QUIL_ATTR_GEN_CURRENT, QUIL_CURSOR_LAST, &b},
      {&a, QUIL_ATTR_GEN_CURRENT, QUIL_CURSOR_PREVIOUS, nullptr},
      // Instances 1 and 2 differ: no instance-level neighbour.
      {&a, QUIL_ATTR_GEN_CURRENT_INSTANCE, QUIL_CURSOR_NEXT, nullptr},
      {&a, QUIL_ATTR_GEN_CURRENT_INSTANCE, QUIL_CURSOR_LAST, &a},
      // Bad levels and moves.
      {&a, 12, QUIL_CURSOR_NEXT, nullptr},
      {&a, 16, QUIL_CURSOR_NEXT, nullptr},
      {&a, QUIL_ATTR_GEN_CURRENT, -199, nullptr},
      {&a, QUIL_ATTR_GEN_CURRENT, -204, nullptr},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    const auto& item = cases[i];
    // The index in the message identifies the failing row, as the pointers alone would not.
    EXPECT_EQ(move(*item.from, item.level, item.move), item.expected) << "case " << i;
  }
  EXPECT_EQ(attributeMoveCursor(&a, nullptr, QUIL_ATTR_GEN_CURRENT, QUIL_CURSOR_NEXT), nullptr);
  EXPECT_EQ(attributeMoveCursor(nullptr, getEntry, QUIL_ATTR_GEN_CURRENT, QUIL_CURSOR_NEXT),
            nullptr);
}

// With b.instance set to 1, a and b carry the same three identifiers, so the instance-level moves
// that CursorMoves expects to fail or stay put now reach the neighbour.
TEST_F(AttributeList, InstanceLevelMovesAcrossEqualIdentifiers) {
  b.instance = 1;
  EXPECT_EQ(move(a, QUIL_ATTR_GEN_CURRENT_INSTANCE, QUIL_CURSOR_NEXT), &b);
  EXPECT_EQ(move(b, QUIL_ATTR_GEN_CURRENT_INSTANCE, QUIL_CURSOR_FIRST), &a);
}

TEST_F(AttributeList, Finds) {
  // The start and end searches stop at the borders of the group: the end from a is b, even though
  // the list goes on to c.
  EXPECT_EQ(attributeFindStart(&b, getEntry), &a);
  EXPECT_EQ(attributeFindEnd(&a, getEntry), &b);
  EXPECT_EQ(attributeFindEnd(&c, getEntry), &c);
  EXPECT_EQ(attributeFind(&a, getEntry, 2002), &c);
  EXPECT_EQ(attributeFind(&a, getEntry, 2003), nullptr);
  // The extended search has two forms: a group alone, with the other two 0, or an attribute with
  // an instance and a group of 0.
  EXPECT_EQ(attributeFindEx(&a, getEntry, 200, 0, 0), &c);
  EXPECT_EQ(attributeFindEx(&a, getEntry, 0, 2001, 2), &b);
  EXPECT_EQ(attributeFindEx(&a, getEntry, 0, 2001, 3), nullptr);
  EXPECT_EQ(attributeFindEx(&a, getEntry, 100, 2001, 0), nullptr);  // neither kind of search
  EXPECT_EQ(attributeFindNextInstance(&a, getEntry), &b);
  // The entry after b has attribute 2002, so 2001 has no further instance.
  EXPECT_EQ(attributeFindNextInstance(&b, getEntry), nullptr);
}

TEST_F(AttributeList, BadIdentifiersDontCallTheAccessor) {
  // 8074 is refused here while 8073 passes as valid at the end of the test, which pins the upper
  // limit.
  for (const int32_t bad : {0, -1, 7006, 8000, 8074}) {
    accessorCalls = 0;
    EXPECT_EQ(attributeFind(&a, getEntry, bad), nullptr) << bad;
    EXPECT_EQ(accessorCalls, 0) << bad;
  }
  accessorCalls = 0;
  EXPECT_EQ(attributeFindEx(&a, getEntry, 9000, 0, 0), nullptr);
  EXPECT_EQ(accessorCalls, 0);
  EXPECT_EQ(attributeFind(&a, getEntry, 8073), nullptr);  // valid, absent
}

TEST_F(AttributeList, LoopedListEndsWithNone) {
  // b and a point at each other: a walk within the group never reaches an end.
  a.previous = &b;
  // a and b now form a ring in both directions. The searches must give up by themselves and return
  // null, not the entry where they happened to stop.
  b.next = &a;
  EXPECT_EQ(attributeFindStart(&a, getEntry), nullptr);
  EXPECT_EQ(attributeFindEnd(&a, getEntry), nullptr);
  EXPECT_EQ(move(a, QUIL_ATTR_GEN_CURRENT, QUIL_CURSOR_LAST), nullptr);
  EXPECT_EQ(move(a, QUIL_ATTR_GEN_CURRENT_GROUP, QUIL_CURSOR_LAST), nullptr);
  EXPECT_EQ(move(a, QUIL_ATTR_GEN_CURRENT_GROUP, QUIL_CURSOR_FIRST), nullptr);
  EXPECT_EQ(attributeFind(&a, getEntry, 2002), nullptr);
  EXPECT_EQ(attributeFindNextInstance(&a, getEntry), &b);  // found before the loop matters
  // A loop across groups too.
  a.previous = nullptr;
  b.next = &c;
  // The ring now runs a, b, c, a. An absent identifier would keep an unlimited search circling
  // forever.
  c.next = &a;
  EXPECT_EQ(attributeFind(&a, getEntry, 2003), nullptr);
  EXPECT_EQ(attributeFindEx(&a, getEntry, 300, 0, 0), nullptr);
}

// The same searches through DataPtr, which pairs a pointer with a check value. The wrapped results
// must match those of the plain functions.
TEST_F(AttributeList, CheckedPointers) {
  const DataPtr start = makeDataPtr(&a);
  EXPECT_EQ(dataptrGet(dataptrAttributeFind(start, getEntry, 2002)), &c);
  EXPECT_EQ(dataptrGet(dataptrAttributeFindEx(start, getEntry, 0, 2001, 2)), &b);
  EXPECT_EQ(dataptrGet(dataptrAttributeFindNextInstance(start, getEntry)), &b);
  EXPECT_EQ(dataptrGet(dataptrAttributeMoveCursor(makeDataPtr(&b), getEntry,
                                                  QUIL_ATTR_GEN_CURRENT_GROUP, QUIL_CURSOR_NEXT)),
            &c);
  // Not finding an entry differs from a broken pair: the result is a valid pair that holds null.
  const DataPtr notFound = dataptrAttributeFind(start, getEntry, 2003);
  EXPECT_TRUE(dataptrIsValid(notFound));
  EXPECT_EQ(dataptrGet(notFound), nullptr);
  // A broken pair gives the null checked pointer without calling the accessor.
  DataPtr broken = start;
  // One flipped bit is enough to make the check disagree with the value.
  broken.check ^= 1;
  accessorCalls = 0;
  const DataPtr result = dataptrAttributeFind(broken, getEntry, 2002);
  EXPECT_EQ(accessorCalls, 0);
  EXPECT_EQ(result.value, DATAPTR_NULL.value);
  EXPECT_EQ(result.check, DATAPTR_NULL.check);
  EXPECT_EQ(dataptrGet(dataptrAttributeMoveCursor(DATAPTR_NULL, getEntry, QUIL_ATTR_GEN_CURRENT,
                                                  QUIL_CURSOR_NEXT)),
            nullptr);
  // The counter was last reset before the broken pair was used, so this covers the call with
  // DATAPTR_NULL as well.
  EXPECT_EQ(accessorCalls, 0);
}

}  // namespace
}  // namespace qv
