// Messages that hold only their target's entry: the read gate keeps them apart from holders of
// the whole table, a usage count shared by many threads is spent exactly, and the table's state
// changes made under the lock (state, binding, destruction) are seen by the next message.
#include <atomic>
#include <thread>
#include <vector>

#include "kernel_fixture.h"
#include "kernel_scale_threads.h"
#include "platform/fast_lock_readers.h"
#include "platform/platform.h"

namespace qv::kerneltest {
namespace {

// Threads inside the gate read a plain word that only lock holders write with the gate closed;
// under ThreadSanitizer a holder and a thread inside at once is a reported race.
TEST(KernelScaleGateConcurrency, AHolderWorksAloneAndThreadsInsideNeverSeeAHalfWrite) {
  static platform::ReadGate gate;
  static platform::FastLock lock;
  int64_t pair[2] = {0, 0};  // plain: holders keep both halves equal
  std::atomic<int32_t> inside{0}, torn{0}, crowded{0}, passes{0}, holds{0};
  runThreads(16, [&](int32_t t) {
    for (int32_t i = 0; i < 4000; i++) {
      if ((i + t) % 8 != 0 && platform::enterReadGate(&gate)) {
        inside.fetch_add(1);
        if (pair[0] != pair[1]) torn.fetch_add(1);
        inside.fetch_sub(1);
        platform::leaveReadGate(&gate);
        passes.fetch_add(1);
        continue;
      }
      platform::enterFastLock(&lock);
      platform::closeReadGate(&gate);
      if (inside.load() != 0) crowded.fetch_add(1);
      pair[0]++;
      std::this_thread::yield();
      pair[1]++;
      platform::openReadGate(&gate);
      platform::leaveFastLock(&lock);
      holds.fetch_add(1);
    }
  });
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(crowded.load(), 0);
  EXPECT_EQ(pair[0], holds.load());
  EXPECT_GT(passes.load(), 0);
}

// A thread inside that takes the lock doesn't wait for itself, and the gate shuts others out
// until it opens again.
TEST(KernelScaleGateConcurrency, ClosingFromInsideAndPassingAfterwards) {
  static platform::ReadGate gate;
  ASSERT_TRUE(platform::enterReadGate(&gate));
  platform::closeReadGate(&gate);
  std::atomic<int32_t> passed{-1};
  std::thread other([&] {
    const bool entered = platform::enterReadGate(&gate);
    if (entered) platform::leaveReadGate(&gate);
    passed.store(entered ? 1 : 0);
  });
  other.join();
  EXPECT_EQ(passed.load(), 0);
  platform::openReadGate(&gate);
  platform::leaveReadGate(&gate);
  std::thread later([&] {
    const bool entered = platform::enterReadGate(&gate);
    if (entered) platform::leaveReadGate(&gate);
    passed.store(entered ? 1 : 0);
  });
  later.join();
  EXPECT_EQ(passed.load(), 1);
}

class KernelScaleEntryConcurrency : public BareKernel {};

int32_t encryptOnce(int32_t handle) {
  thread_local uint8_t data[16] = {};
  return krnlSendMessage(handle, internalMessage(MSG_CTX_ENCRYPT), data, sizeof(data));
}

// The usage count is checked before and spent after the object's function, on whichever lock
// the message holds: across threads no use is lost and none is spent twice.
TEST_F(KernelScaleEntryConcurrency, AUsageCountSharedByManyThreadsIsSpentExactly) {
  TestObject* data = nullptr;
  const int32_t context =
      createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV, DEFAULT_USER_HANDLE,
                       mkActionPerm(MSG_CTX_ENCRYPT, ACTION_PERM_ALL), &data);
  ASSERT_GE(context, 2);
  ASSERT_EQ(makeHigh(context), QUIL_OK);
  constexpr int32_t uses = 1000;  // the most a usage count may be
  ASSERT_EQ(makeExternal(context), QUIL_OK);
  ASSERT_EQ(setNumber(context, QUIL_ATTR_PROP_USAGECOUNT, uses, false), QUIL_OK);
  const int32_t before = data->messageCount;
  std::atomic<int32_t> done{0}, refused{0}, other{0};
  runThreads(24, [&](int32_t) {
    for (int32_t i = 0; i < 100; i++) {
      const int32_t status = encryptOnce(context);
      if (status == QUIL_OK) {
        done.fetch_add(1);
      } else if (status == QUIL_ERROR_PERMISSION) {
        refused.fetch_add(1);
      } else if (status != QUIL_ERROR_TIMEOUT) {
        other.fetch_add(1);  // a long wait may time out; nothing else is allowed
      }
    }
  });
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(done.load(), uses);
  EXPECT_EQ(data->messageCount - before, uses);
  EXPECT_GT(refused.load(), 0);
  EXPECT_EQ(readEntry(context).usageCount, 0);
  EXPECT_EQ(readEntry(context).busyCount, 0);
}

// Changes made with the whole table held reach the very next message that holds only the entry:
// the key state, a thread binding, and the end of the object.
TEST_F(KernelScaleEntryConcurrency, StateBindingAndDestructionMadeUnderTheLockAreSeen) {
  constexpr int32_t rounds = 40;
  std::atomic<int32_t> wrong{0};
  runThreads(12, [&](int32_t) {
    for (int32_t round = 0; round < rounds; round++) {
      const int32_t context =
          createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV, DEFAULT_USER_HANDLE,
                           mkActionPerm(MSG_CTX_ENCRYPT, ACTION_PERM_ALL));
      if (context < 2) {
        wrong.fetch_add(1);
        continue;
      }
      if (encryptOnce(context) != QUIL_ERROR_NOTINITED) wrong.fetch_add(1);
      if (makeHigh(context) != QUIL_OK || encryptOnce(context) != QUIL_OK) wrong.fetch_add(1);
      // Bound to this thread: an external message from here passes, one from elsewhere doesn't.
      if (makeExternal(context) != QUIL_OK) wrong.fetch_add(1);
      int32_t bind = TRUE_WORD;
      if (krnlSendMessage(context, MSG_SET_ATTRIBUTE, &bind, QUIL_ATTR_PROP_THREADPRIVATE) != QUIL_OK) {
        wrong.fetch_add(1);
      }
      int32_t value = 0;
      if (krnlSendMessage(context, MSG_GET_ATTRIBUTE, &value, PING_ATTRIBUTE) != QUIL_OK) {
        wrong.fetch_add(1);
      }
      std::thread([&] {
        int32_t seen = 0;
        if (krnlSendMessage(context, MSG_GET_ATTRIBUTE, &seen, PING_ATTRIBUTE) !=
            QUIL_ARGERROR_OBJECT) {
          wrong.fetch_add(1);
        }
      }).join();
      if (krnlSendNotifier(context, MSG_DEC_REFCOUNT) != QUIL_OK) wrong.fetch_add(1);
      // Gone: the slot answers as a free one, whatever took it since.
      const int32_t status = krnlSendMessage(context, MSG_GET_ATTRIBUTE, &value, PING_ATTRIBUTE);
      // (another thread's object in it may be internal, bound, ready, or going).
      if (status != QUIL_ARGERROR_OBJECT && status != QUIL_OK && status != QUIL_ERROR_SIGNALLED) {
        wrong.fetch_add(1);
      }
    }
  });
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(stopKernel(), QUIL_OK);
}

}  // namespace
}  // namespace qv::kerneltest
