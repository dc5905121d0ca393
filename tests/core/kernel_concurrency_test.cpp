// Several threads at the kernel at once: one thread at a time inside an object, waiting for a
// busy object, and creation and destruction racing each other.
#include <atomic>
#include <thread>
#include <vector>

#include "kernel_fixture.h"
#include "platform/platform.h"

namespace qv::kerneltest {
namespace {

class KernelConcurrency : public BareKernel {};

inline constexpr int32_t THREAD_COUNT = 8;

// The test object answers with a running count, so a first ping yields 1 and a second 2. Tests use
// this to tell the order of delivery.
int32_t ping(int32_t handle, int32_t* value) {
  return krnlSendMessage(handle, internalMessage(MSG_GET_ATTRIBUTE), value, PING_ATTRIBUTE);
}

// An object whose handler holds it busy until the test releases it.
int32_t createBlockingObject() {
  // Stays null if creation fails, which is why the behaviour is set only for a handle of 2 or
  // more.
  TestObject* data = nullptr;
  const int32_t handle =
      createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV, DEFAULT_USER_HANDLE, 0, &data);
  if (handle >= 2) data->behaviour = BEHAVE_BLOCK;
  return handle;
}

// Gives up after 20000 sleeps of 1 ms, at least 20 seconds, without reporting it, so a caller that
// depends on the block has to check the flag itself.
void waitUntilBlocked() {
  for (int32_t i = 0; i < 20000 && testLog().blocked.load() == 0; i++) {
    platform::sleepMilliseconds(1);
  }
}

TEST_F(KernelConcurrency, OneThreadAtATimeRunsInsideAnObject) {
  TestObject* data = nullptr;
  const int32_t handle =
      createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV, DEFAULT_USER_HANDLE, 0, &data);
  constexpr int32_t perThread = 40;
  std::vector<std::thread> threads;
  std::atomic<int32_t> failures{0};
  for (int32_t t = 0; t < THREAD_COUNT; t++) {
    threads.emplace_back([&] {
      for (int32_t i = 0; i < perThread; i++) {
        int32_t value = 0;
        if (ping(handle, &value) != QUIL_OK) failures.fetch_add(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // The handler's plain counter saw every message exactly once.
  EXPECT_EQ(data->messageCount, THREAD_COUNT * perThread);
  // A count above zero would mean that a finished message still holds the object.
  EXPECT_EQ(readEntry(handle).busyCount, 0);
}

TEST_F(KernelConcurrency, ASenderWaitsWhileAnotherThreadHoldsTheObject) {
  const int32_t handle = createBlockingObject();
  ASSERT_GE(handle, 2);
  int32_t firstStatus = -1, firstValue = 0;
  std::thread holder([&] { firstStatus = ping(handle, &firstValue); });
  waitUntilBlocked();
  // The second sender may start only once the first is inside the handler; otherwise the values 1
  // and 2 could be swapped.
  ASSERT_EQ(testLog().blocked.load(), 1);
  int32_t secondStatus = -1, secondValue = 0;
  std::thread waiter([&] { secondStatus = ping(handle, &secondValue); });
  // Gives the waiter time to reach the busy object. The expected values hold even if it arrives
  // late.
  platform::sleepMilliseconds(20);
  testLog().release.store(1);
  holder.join();
  waiter.join();
  EXPECT_EQ(firstStatus, QUIL_OK);
  EXPECT_EQ(secondStatus, QUIL_OK);
  // The waiting message was delivered after the first one had finished.
  EXPECT_EQ(firstValue, 1);
  EXPECT_EQ(secondValue, 2);
}

TEST_F(KernelConcurrency, TheLastReleaseWaitsForAnotherThreadsMessageBeforeDestroying) {
  const int32_t handle = createBlockingObject();
  ASSERT_GE(handle, 2);
  int32_t holderStatus = -1, value = 0;
  std::thread holder([&] { holderStatus = ping(handle, &value); });
  waitUntilBlocked();
  // Releasing needs a thread of its own, because the main thread is itself held in the reference
  // drop below until the holder leaves the object.
  std::thread releaser([] {
    platform::sleepMilliseconds(20);
    testLog().release.store(1);
  });
  EXPECT_EQ(krnlSendMessage(handle, internalMessage(MSG_DEC_REFCOUNT), nullptr, 0), QUIL_OK);
  holder.join();
  releaser.join();
  // The message already running finished normally instead of being cut off by the destruction.
  EXPECT_EQ(holderStatus, QUIL_OK);
  EXPECT_FALSE(isInUse(readEntry(handle)));
  EXPECT_EQ(testLog().destroyed[0].load(), handle);
}

TEST_F(KernelConcurrency, CreationAndDestructionRaceSafely) {
  constexpr int32_t perThread = 30;
  std::atomic<int32_t> failures{0};
  std::vector<std::thread> threads;
  for (int32_t t = 0; t < THREAD_COUNT; t++) {
    threads.emplace_back([&] {
      int32_t handles[perThread];
      // All 30 objects are made before the first is dropped, so one thread's creations can overlap
      // another's destructions.
      for (int32_t& handle : handles) {
        handle = createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_CONV);
        if (handle < 2) failures.fetch_add(1);
      }
      for (const int32_t handle : handles) {
        int32_t value = 0;
        // A fresh object answers its first ping with 1; a handle given to two threads would show a
        // higher count.
        if (handle < 2 || ping(handle, &value) != QUIL_OK || value != 1) failures.fetch_add(1);
        if (handle >= 2 &&
            krnlSendMessage(handle, internalMessage(MSG_DEC_REFCOUNT), nullptr, 0) != QUIL_OK) {
          failures.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // 8 threads times 30 objects make 240, so none was missed or destroyed twice.
  EXPECT_EQ(testLog().destroyCount.load(), THREAD_COUNT * perThread);
  EXPECT_EQ(stopKernel(), QUIL_OK);  // nothing left behind
}

TEST_F(KernelConcurrency, AForwardedCheckHoldsNoLockWhileItWaits) {
  TestObject* certData = nullptr;
  const int32_t key = createTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_PKC, DEFAULT_USER_HANDLE, 0xFF);
  const int32_t certificate =
      createTestObject(OBJTYPE_CERTIFICATE, SUBTYPE_CERT_CERT, DEFAULT_USER_HANDLE, 0, &certData);
  const int32_t other = createTestObject(OBJTYPE_ENVELOPE, SUBTYPE_ENV_ENV);
  ASSERT_EQ(linkDependent(key, certificate), QUIL_OK);
  ASSERT_EQ(makeHigh(key), QUIL_OK);
  ASSERT_EQ(makeHigh(certificate), QUIL_OK);
  // Set after the setup, which therefore runs with ordinary behaviour. The check is sent to the
  // key but blocks in the certificate linked to it.
  certData->behaviour = BEHAVE_BLOCK_CHECK;
  // Starts at a value other than QUIL_OK, so a check that never reported cannot pass.
  std::atomic<int32_t> checkStatus{1};
  std::thread checker([&] {
    checkStatus.store(krnlSendMessage(key, internalMessage(MSG_CHECK), nullptr, MSG_CHECK_PKC));
  });
  for (int32_t i = 0; i < 5000 && testLog().blocked.load() == 0; i++) {
    platform::sleepMilliseconds(1);
  }
  ASSERT_EQ(testLog().blocked.load(), 1);
  int32_t value = 0;
  // Goes to an unrelated object while the check is stuck. If the checking thread held a kernel
  // lock, this call could not return and the release below would never be reached.
  EXPECT_EQ(krnlSendMessage(other, internalMessage(MSG_GET_ATTRIBUTE), &value, PING_ATTRIBUTE),
            QUIL_OK);
  testLog().release.store(1);
  checker.join();
  EXPECT_EQ(checkStatus.load(), QUIL_OK);
}

}  // namespace
}  // namespace qv::kerneltest
