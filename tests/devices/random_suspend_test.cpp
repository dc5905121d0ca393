// How the random function gives up handle 0 while it waits for the pool: the three ways it can
// be called, and the released flag that tells the kernel the message's hold has gone.
#include "device_fixture.h"

namespace qv {
namespace devtest {
namespace {

using RandomSuspension = StartedLibrary;

// The busy count the calling thread holds on handle 0 (0 when it holds none); gives it up.
int32_t takeHeldCount() {
  int32_t saved = 0;
  return krnlSuspendObject(SYSTEM_DEVICE_HANDLE, &saved) == QUIL_OK ? saved : 0;
}

TEST_F(RandomSuspension, EachCallerGetsTheDeviceBackAsItShould) {
  struct Case {
    const char* what;
    int32_t heldCount;    // the caller's hold before the call
    bool withLockInfo;
    int32_t releasedBefore;
    int32_t heldAfter;    // what the caller still holds afterwards
    int32_t releasedAfter;
  };
  const Case cases[] = {
      {"message hold only: given up for good", 1, true, FALSE_WORD, 0, TRUE_WORD},
      {"nested holds: resumed", 2, true, FALSE_WORD, 2, FALSE_WORD},
      // A released message holds nothing; the pool's own entropy messages may then reach the
      // device while it draws.
      {"already released: not touched", 0, true, TRUE_WORD, 0, TRUE_WORD},
      {"internal caller: resumed", 1, false, FALSE_WORD, 1, FALSE_WORD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.heldCount > 0) {
      ASSERT_EQ(krnlResumeObject(SYSTEM_DEVICE_HANDLE, c.heldCount), QUIL_OK);
    }
    ObjectLockInfo lockInfo{systemDevice(), c.releasedBefore};
    uint8_t buffer[32] = {};
    EXPECT_EQ(systemGetRandom(systemDevice(), buffer, sizeof(buffer),
                              c.withLockInfo ? &lockInfo : nullptr),
              QUIL_OK);
    EXPECT_EQ(lockInfo.isReleased, c.releasedAfter);
    EXPECT_EQ(takeHeldCount(), c.heldAfter);
  }
}

TEST_F(RandomSuspension, BadRequestsLeaveTheDeviceAlone) {
  HoldSystemDevice hold;
  uint8_t buffer[4];
  ObjectLockInfo lockInfo{systemDevice(), FALSE_WORD};
  for (int32_t length : {0, 16384}) {
    EXPECT_EQ(systemGetRandom(systemDevice(), buffer, length, &lockInfo), QUIL_ERROR_INTERNAL);
  }
  EXPECT_EQ(lockInfo.isReleased, FALSE_WORD);
  EXPECT_EQ(takeHeldCount(), 1);
}

TEST_F(RandomSuspension, ConstructorsRunWithTheDeviceReleased) {
  HoldSystemDevice hold;
  ObjectLockInfo lockInfo{systemDevice(), FALSE_WORD};
  CreateObjectInfo info;
  setMessageCreateObjectInfo(&info, QUIL_ALGO_SHA1);
  info.ownerHandle = DEFAULT_USER_HANDLE;
  ASSERT_EQ(sendDirect(systemDevice(), MSG_DEV_CREATE_OBJECT, &info, OBJTYPE_CONTEXT, &lockInfo),
            QUIL_OK);
  EXPECT_EQ(lockInfo.isReleased, TRUE_WORD);
  EXPECT_EQ(takeHeldCount(), 0);
  EXPECT_EQ(krnlSendNotifier(info.objectHandle, internalMessage(MSG_DEC_REFCOUNT)), QUIL_OK);
}

}  // namespace
}  // namespace devtest
}  // namespace qv
