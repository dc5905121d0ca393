// Many threads at the kernel for many rounds: each on its own objects, all on one shared object,
// creating and destroying, moving reference counts, destroying what another thread waits for,
// and the library stopping under running work. Every status must be one the race allows, and
// nothing may be left behind.
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "core/memory/memory_block.h"
#include "kernel_fixture.h"
#include "kernel_scale_threads.h"
#include "platform/platform.h"

namespace qv::kerneltest {
namespace {

class KernelScaleConcurrency : public BareKernel {};

inline constexpr int32_t MANY_THREADS = 32;

int32_t notify(int32_t handle, int32_t message) {
  return krnlSendMessage(handle, internalMessage(message), nullptr, 0);
}

// Collects statuses outside the allowed set, from any thread.
class StatusLog {
 public:
  explicit StatusLog(std::set<int32_t> allowed) : allowed_(std::move(allowed)) {}
  void note(int32_t status) {
    if (allowed_.count(status) == 0) {
      bad_.fetch_add(1);
      last_.store(status);
    }
  }
  int32_t badCount() const { return bad_.load(); }
  int32_t lastBad() const { return last_.load(); }

 private:
  std::set<int32_t> allowed_;
  std::atomic<int32_t> bad_{0};
  std::atomic<int32_t> last_{0};
};

TEST_F(KernelScaleConcurrency, OwnObjectsSharedObjectLifecyclesAndReferenceCountsMix) {
  constexpr int32_t rounds = 60;
  TestObject* sharedData = nullptr;
  const int32_t shared =
      createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV, DEFAULT_USER_HANDLE, 0, &sharedData);
  ASSERT_GE(shared, 2);
  const ObjectInfo before = readEntry(shared);
  // A long queue of waiters may run out of wait attempts: that is the one other outcome.
  StatusLog sharedLog({QUIL_OK, QUIL_ERROR_TIMEOUT});
  StatusLog ownLog({QUIL_OK});
  std::atomic<int32_t> sharedDelivered{0};
  runThreads(MANY_THREADS, [&](int32_t) {
    TestObject* ownData = nullptr;
    const int32_t own =
        createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_HASH, DEFAULT_USER_HANDLE, 0, &ownData);
    ownLog.note(own >= 2 ? QUIL_OK : own);
    if (own < 2) return;
    for (int32_t round = 0; round < rounds; round++) {
      int32_t value = 0;
      ownLog.note(pingObject(own, &value));
      // Only this thread talks to its object: the handler's count is exact.
      if (value != round + 1) ownLog.note(QUIL_ERROR_INTERNAL);
      const int32_t status = pingObject(shared, &value);
      sharedLog.note(status);
      if (status == QUIL_OK) sharedDelivered.fetch_add(1);
      ownLog.note(notify(shared, MSG_INC_REFCOUNT));
      const int32_t temporary = createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV);
      ownLog.note(temporary >= 2 ? QUIL_OK : temporary);
      if (temporary >= 2) ownLog.note(notify(temporary, MSG_DEC_REFCOUNT));
      ownLog.note(notify(shared, MSG_DEC_REFCOUNT));
    }
    ownLog.note(notify(own, MSG_DEC_REFCOUNT));
  });
  EXPECT_EQ(ownLog.badCount(), 0) << ownLog.lastBad();
  EXPECT_EQ(sharedLog.badCount(), 0) << sharedLog.lastBad();
  // One thread at a time ran inside the shared object, so its plain counter missed nothing.
  EXPECT_EQ(sharedData->messageCount, sharedDelivered.load());
  const ObjectInfo after = readEntry(shared);
  EXPECT_EQ(after.busyCount, 0);
  EXPECT_EQ(after.internalRefCount, before.internalRefCount);
  EXPECT_EQ(after.externalRefCount, before.externalRefCount);
  EXPECT_EQ(notify(shared, MSG_DEC_REFCOUNT), QUIL_OK);
  EXPECT_EQ(stopKernel(), QUIL_OK);  // every object went
}

TEST_F(KernelScaleConcurrency, TwoThreadsOnOneObjectSeeItsMessagesInOrder) {
  TestObject* data = nullptr;
  const int32_t handle =
      createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV, DEFAULT_USER_HANDLE, 0, &data);
  ASSERT_GE(handle, 2);
  constexpr int32_t perThread = 2000;
  std::atomic<int32_t> outOfOrder{0}, failed{0};
  runThreads(2, [&](int32_t) {
    int32_t previous = 0;
    for (int32_t i = 0; i < perThread; i++) {
      int32_t value = 0;
      if (pingObject(handle, &value) != QUIL_OK) {
        failed.fetch_add(1);
        continue;
      }
      // The handler numbers the messages it receives: each sender's own run only climbs.
      if (value <= previous) outOfOrder.fetch_add(1);
      previous = value;
    }
  });
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(outOfOrder.load(), 0);
  EXPECT_EQ(data->messageCount, 2 * perThread);
}

TEST_F(KernelScaleConcurrency, NestingStopsAtTheBusyLimitWhileAnotherThreadHammers) {
  TestObject* data = nullptr;
  const int32_t handle =
      createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV, DEFAULT_USER_HANDLE, 0, &data);
  ASSERT_GE(handle, 2);
  data->behaviour = BEHAVE_NEST;
  StatusLog log({QUIL_OK, QUIL_ERROR_TIMEOUT});
  runThreads(4, [&](int32_t) {
    for (int32_t i = 0; i < 50; i++) {
      int32_t value = 0;
      log.note(pingObject(handle, &value));
    }
  });
  EXPECT_EQ(log.badCount(), 0) << log.lastBad();
  // The self-sends go as deep as the limit and the one past it is refused.
  EXPECT_EQ(data->nestedStatus, QUIL_ERROR_TIMEOUT);
  EXPECT_GE(data->maxDepth, 8);
  EXPECT_LE(data->maxDepth, 9);
  EXPECT_EQ(readEntry(handle).busyCount, 0);
}

TEST_F(KernelScaleConcurrency, DestroyingAnObjectOthersWaitForSignalsTheWaiters) {
  constexpr int32_t rounds = 12;
  constexpr int32_t waiters = 6;
  // A waiter whose object went while it waited: -27; one that came after it went: no object.
  StatusLog log({QUIL_OK, QUIL_ERROR_SIGNALLED, QUIL_ARGERROR_OBJECT});
  std::atomic<int32_t> signalled{0};
  for (int32_t round = 0; round < rounds; round++) {
    resetTestLog();
    TestObject* data = nullptr;
    const int32_t handle =
        createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV, DEFAULT_USER_HANDLE, 0, &data);
    ASSERT_GE(handle, 2);
    data->behaviour = BEHAVE_BLOCK;
    std::thread holder([&] {
      int32_t value = 0;
      log.note(pingObject(handle, &value));
    });
    for (int32_t i = 0; i < 20000 && testLog().blocked.load() == 0; i++) {
      platform::sleepMilliseconds(1);
    }
    ASSERT_EQ(testLog().blocked.load(), 1);
    std::vector<std::thread> waiting;
    for (int32_t w = 0; w < waiters; w++) {
      waiting.emplace_back([&] {
        int32_t value = 0;
        const int32_t status = pingObject(handle, &value);
        log.note(status);
        if (status == QUIL_ERROR_SIGNALLED) signalled.fetch_add(1);
      });
    }
    platform::sleepMilliseconds(5);
    // Destroy queues behind the holder; the waiters either got in before it or find it gone.
    std::thread destroyer([&] { log.note(notify(handle, MSG_DESTROY)); });
    platform::sleepMilliseconds(5);
    testLog().release.store(1);
    holder.join();
    destroyer.join();
    for (std::thread& thread : waiting) thread.join();
    EXPECT_FALSE(isInUse(readEntry(handle)));  // nothing else was created meanwhile
  }
  EXPECT_EQ(log.badCount(), 0) << log.lastBad();
  EXPECT_EQ(stopKernel(), QUIL_OK);
}

// Through the public interface: each thread on its own contexts, while one thread reads another
// thread's private context and is refused.
class KernelScaleConcurrencyApi : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(quilInit(), QUIL_OK); }
  void TearDown() override { (void)quilEnd(); }
};

[[nodiscard]] int32_t hashRound(unsigned char* data, int32_t length) {
  int context = -1;
  int status = quilCreateContext(&context, QUIL_UNUSED, QUIL_ALGO_SHA2);
  if (status != QUIL_OK) return status;
  status = quilEncrypt(context, data, length);
  int algorithm = 0;
  if (status == QUIL_OK) status = quilGetAttribute(context, QUIL_ATTR_CTX_ALGO, &algorithm);
  if (status == QUIL_OK && algorithm != QUIL_ALGO_SHA2) status = QUIL_ERROR_INTERNAL;
  const int destroyStatus = quilDestroyContext(context);
  return status != QUIL_OK ? status : destroyStatus;
}

TEST_F(KernelScaleConcurrencyApi, ThreadsOnTheirOwnContextsAndABoundOne) {
  int privateContext = -1;
  ASSERT_EQ(quilCreateContext(&privateContext, QUIL_UNUSED, QUIL_ALGO_SHA2), QUIL_OK);
  ASSERT_EQ(quilSetAttribute(privateContext, QUIL_ATTR_PROP_THREADPRIVATE, 1), QUIL_OK);
  StatusLog log({QUIL_OK});
  std::atomic<int32_t> refusals{0};
  std::atomic<bool> done{false};
  std::thread intruder([&] {
    while (!done.load()) {
      int value = 0;
      if (quilGetAttribute(privateContext, QUIL_ATTR_CTX_ALGO, &value) == QUIL_ERROR_PARAM1) {
        refusals.fetch_add(1);
      } else {
        log.note(QUIL_ERROR_INTERNAL);
      }
    }
  });
  runThreads(16, [&](int32_t) {
    std::vector<unsigned char> data(1024, 0x33);
    for (int32_t round = 0; round < 25; round++) {
      log.note(hashRound(data.data(), static_cast<int32_t>(data.size())));
    }
  });
  // The owner still reaches it while the intruder is turned away.
  for (int32_t i = 0; i < 100; i++) {
    int value = 0;
    log.note(quilGetAttribute(privateContext, QUIL_ATTR_CTX_ALGO, &value));
  }
  done.store(true);
  intruder.join();
  EXPECT_EQ(log.badCount(), 0) << log.lastBad();
  EXPECT_GT(refusals.load(), 0);
  EXPECT_EQ(quilDestroyContext(privateContext), QUIL_OK);
}

TEST_F(KernelScaleConcurrencyApi, StoppingUnderRunningWorkLeavesNothingBehind) {
  for (int32_t round = 0; round < 3; round++) {
    if (round > 0) {
      ASSERT_EQ(quilInit(), QUIL_OK);
    }
    // Once the library stops, a call is refused or meets an object already taken away: its
    // context (PARAM1), or for a creation the default user it goes through (PARAM2).
    StatusLog log({QUIL_OK, QUIL_ERROR_NOTINITED, QUIL_ERROR_PERMISSION, QUIL_ERROR_SIGNALLED,
                   QUIL_ERROR_PARAM1, QUIL_ERROR_PARAM2});
    std::atomic<int32_t> started{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int32_t t = 0; t < 16; t++) {
      threads.emplace_back([&] {
        std::vector<unsigned char> data(256, 0x44);
        started.fetch_add(1);
        for (int32_t i = 0; i < 100000 && !stop.load(); i++) {
          const int32_t status = hashRound(data.data(), static_cast<int32_t>(data.size()));
          log.note(status);
          if (status == QUIL_ERROR_NOTINITED) break;
        }
      });
    }
    for (int32_t i = 0; i < 5000 && started.load() < 16; i++) platform::sleepMilliseconds(1);
    platform::sleepMilliseconds(20);
    const int32_t endStatus = quilEnd();
    stop.store(true);
    for (std::thread& thread : threads) thread.join();
    // Objects still alive at the stop are destroyed by it and reported.
    EXPECT_TRUE(endStatus == QUIL_OK || endStatus == QUIL_ERROR_INCOMPLETE) << endStatus;
    EXPECT_EQ(log.badCount(), 0) << log.lastBad();
    int32_t blocks = -1;
    EXPECT_EQ(memory_detail::checkSecureMemoryList(&blocks), QUIL_OK);
    EXPECT_EQ(blocks, 0);
    for (int32_t handle = 0; handle < MAX_NO_OBJECTS; handle++) {
      ASSERT_FALSE(isInUse(getObjectTable()[handle])) << handle;
    }
  }
  ASSERT_EQ(quilInit(), QUIL_OK);  // TearDown stops it
}

}  // namespace
}  // namespace qv::kerneltest
