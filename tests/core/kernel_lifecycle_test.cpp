// The whole library's start-up and shutdown as the kernel runs them, and the start-up self-test
// lists.
#include <set>

#include "kernel_fixture.h"
#include "quilvane.h"

namespace qv::kerneltest {
namespace {

// Starts aren't counted: the second initQuilvane is refused and leaves the library running, so a
// single endQuilvane still stops it.
TEST(KernelLifecycle, StartsOnceStopsOnceAndStartsAgain) {
  ASSERT_EQ(initQuilvane(), QUIL_OK);
  EXPECT_EQ(krnlGetInitLevel(), INIT_LEVEL_FULL);
  EXPECT_FALSE(krnlIsExiting());
  EXPECT_EQ(initQuilvane(), QUIL_ERROR_INITED);
  EXPECT_EQ(endQuilvane(), QUIL_OK);
  EXPECT_EQ(endQuilvane(), QUIL_ERROR_INTERNAL);
  // The exiting state outlasts the shutdown itself and still reads true after the refused second
  // stop.
  EXPECT_TRUE(krnlIsExiting());
  int32_t value = 0;
  EXPECT_EQ(krnlSendMessage(DEFAULT_USER_HANDLE, internalMessage(MSG_GET_ATTRIBUTE), &value,
                            QUIL_ATTR_OPT_ASYNCINIT),
            QUIL_ERROR_NOTINITED);
  ASSERT_EQ(initQuilvane(), QUIL_OK);
  EXPECT_EQ(endQuilvane(), QUIL_OK);
}

TEST(KernelLifecycle, AnObjectLeftAliveMakesShutdownIncomplete) {
  ASSERT_EQ(initQuilvane(), QUIL_OK);
  // The log is cleared after start-up, so destroyed[0] is the first object destroyed from here on.
  resetTestLog();
  const int32_t handle = createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV);
  ASSERT_GE(handle, 2);
  // The leftover object changes the status but doesn't halt the shutdown: the object is still
  // destroyed and the level still falls to INIT_LEVEL_NONE, which is why the next start succeeds.
  EXPECT_EQ(endQuilvane(), QUIL_ERROR_INCOMPLETE);
  EXPECT_EQ(testLog().destroyed[0].load(), handle);
  EXPECT_EQ(krnlGetInitLevel(), INIT_LEVEL_NONE);
  ASSERT_EQ(initQuilvane(), QUIL_OK);
  EXPECT_EQ(endQuilvane(), QUIL_OK);
}

TEST(KernelLifecycle, ZeroiseShutsTheLibraryDown) {
  ASSERT_EQ(initQuilvane(), QUIL_OK);
  EXPECT_EQ(krnlSendMessage(DEFAULT_USER_HANDLE, internalMessage(MSG_USER_USER_MGMT), nullptr, 2),
            QUIL_ERROR_INTERNAL);
  EXPECT_EQ(krnlSendMessage(DEFAULT_USER_HANDLE, internalMessage(MSG_USER_USER_MGMT), nullptr,
                            MSG_USERMGMT_ZEROISE),
            QUIL_OK);
  EXPECT_EQ(krnlGetInitLevel(), INIT_LEVEL_NONE);
  // The zeroise message has already done the shutdown, so this call fails just as a second stop
  // does.
  EXPECT_EQ(endQuilvane(), QUIL_ERROR_INTERNAL);
  // The library starts again afterwards.
  ASSERT_EQ(initQuilvane(), QUIL_OK);
  EXPECT_EQ(endQuilvane(), QUIL_OK);
}

TEST(KernelLifecycle, OptionsWithoutAccessAreRefusedThroughThePublicInterface) {
  ASSERT_EQ(quilInit(), QUIL_OK);
  int value = 5;
  // The exported functions reach the options as the library does, so the refusal is -21.
  EXPECT_EQ(quilGetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_NUMERIC_111, &value),
            QUIL_ERROR_PERMISSION);
  // A refused read still writes its output: the 5 stored beforehand comes back as -1.
  EXPECT_EQ(value, -1);
  EXPECT_EQ(quilSetAttributeString(QUIL_UNUSED, QUIL_ATTR_OPT_LDAP_OBJECTCLASS, "ab", 2),
            QUIL_ERROR_PERMISSION);
  EXPECT_EQ(quilEnd(), QUIL_OK);
}

// Reads rows until an id of 0 or until lastId rows, whichever comes first. Ids must rise strictly
// from above 0 and stay below lastId: with a lastId of 5, ids 1, 2, 4 pass, while 1, 2, 2 fail at
// the third row, so duplicates are caught too. An empty list passes unchecked.
void expectWellFormed(const SelfTestInfo* list, int32_t lastId) {
  std::set<int32_t> ids;
  int32_t previous = 0;
  for (int32_t i = 0; i < lastId && list[i].id != 0; i++) {
    EXPECT_GT(list[i].id, previous) << "rows in id order";
    EXPECT_LT(list[i].id, lastId);
    EXPECT_NE(list[i].testFunction, nullptr);
    EXPECT_NE(list[i].name, nullptr);
    previous = list[i].id;
    ids.insert(list[i].id);
  }
}

TEST(KernelSelfTests, ListsAreWellFormedAndTheSafetyTestIsFirst) {
  const SelfTestInfo* list = getSelfTestList();
  expectWellFormed(list, SELFTEST_LAST);
  EXPECT_EQ(list[0].id, SELFTEST_SAFETY_MECHANISMS);
  expectWellFormed(getKernelTestList(), KERNELTEST_LAST);
  // This test and the next run before initQuilvane, so they have to work without a started
  // library.
  EXPECT_TRUE(testSafetyMechanisms());
  EXPECT_EQ(testFunctionality(), QUIL_OK);
  // The kernel walks drive real objects, so they run in a started library.
  ASSERT_EQ(initQuilvane(), QUIL_OK);
  EXPECT_EQ(testKernel(), QUIL_OK);
  EXPECT_EQ(endQuilvane(), QUIL_OK);
}

TEST(KernelSelfTests, EveryTableIsConsistent) {
  EXPECT_EQ(initAttributeACL(), QUIL_OK);
  EXPECT_EQ(initInternalMsgs(), QUIL_OK);
  EXPECT_EQ(initMessageACL(), QUIL_OK);
}

// A row that claims a subtype outside its table's masks fails the start-up check.
TEST(KernelSelfTests, RowCheckRefusesForeignSubtypes) {
  const AttributeAcl* row = findAttributeACL(QUIL_ATTR_OPT_PKC_KEYSIZE, false);
  ASSERT_NE(row, nullptr);
  // The last three arguments are the class A, B and C subtypes that the table may use, and a row
  // may not claim a bit beyond them.
  EXPECT_TRUE(aclConsistent(*row, 0, 0, ST_ANY_C));
  EXPECT_FALSE(aclConsistent(*row, 0, 0, SUBTYPE_USER_SO));
  AttributeAcl broken = *row;
  broken.lowRange = 600;  // low above high
  EXPECT_FALSE(aclConsistent(broken, 0, 0, ST_ANY_C));
  broken = *row;
  // ST_ANY_A is allowed in this call, so a real class-A bit would fit and the refusal comes from
  // the bit's class.
  broken.subtypeA = SUBTYPE_ENV_ENV;  // a class-B bit in the class-A mask
  EXPECT_FALSE(aclConsistent(broken, ST_ANY_A, 0, ST_ANY_C));
  EXPECT_EQ(findAttributeACL(QUIL_IATTR_TYPE, false), nullptr);
  EXPECT_NE(findAttributeACL(QUIL_IATTR_TYPE, true), nullptr);
}

}  // namespace
}  // namespace qv::kerneltest
