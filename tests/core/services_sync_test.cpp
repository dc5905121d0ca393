// Kernel mutexes, the driver-bind semaphore with several waiters, kernel threads and krnlWait.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/sync/sync.h"
#include "core/sync/sync_state.h"

namespace qv {
namespace {

// The sync services as kernel start leaves them; torn down again at the end like kernel stop.
class KernelSync : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(initSemaphores(), QUIL_OK); }
};

TEST_F(KernelSync, MutexNumbersAndTeardown) {
  EXPECT_EQ(krnlEnterMutex(static_cast<KernelMutex>(5)), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(krnlEnterMutex(MUTEX_NONE), QUIL_ERROR_INTERNAL);
  krnlExitMutex(static_cast<KernelMutex>(5));  // ignored
  for (const KernelMutex mutex :
       {MUTEX_RANDOM, MUTEX_SCOREBOARD, MUTEX_SOCKETPOOL, MUTEX_CRYPTOFAILURE}) {
    ASSERT_EQ(krnlEnterMutex(mutex), QUIL_OK);
    krnlExitMutex(mutex);
  }
  // Levels that don't say "stopping" change nothing.
  EXPECT_EQ(endSemaphores(2, 1), 1);
  EXPECT_EQ(endSemaphores(0, 0), 0);
  EXPECT_EQ(krnlEnterMutex(MUTEX_RANDOM), QUIL_OK);
  krnlExitMutex(MUTEX_RANDOM);
  EXPECT_EQ(endSemaphores(1, 2), 3);
  for (const KernelMutex mutex :
       {MUTEX_RANDOM, MUTEX_SCOREBOARD, MUTEX_SOCKETPOOL, MUTEX_CRYPTOFAILURE}) {
    EXPECT_EQ(krnlEnterMutex(mutex), QUIL_ERROR_PERMISSION);
  }
  EXPECT_EQ(krnlWaitSemaphore(SEMAPHORE_DRIVERBIND), FALSE_WORD);
  ASSERT_EQ(initSemaphores(), QUIL_OK);
  EXPECT_EQ(krnlEnterMutex(MUTEX_RANDOM), QUIL_OK);
  krnlExitMutex(MUTEX_RANDOM);
}

TEST_F(KernelSync, WaitAndTimes) {
  EXPECT_EQ(krnlWait(0), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(krnlWait(10001), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(krnlWait(1), QUIL_OK);
  // No bind thread: the semaphore isn't set, so waiting returns at once.
  EXPECT_EQ(krnlWaitSemaphore(SEMAPHORE_DRIVERBIND), TRUE_WORD);
  EXPECT_EQ(krnlWaitSemaphore(SEMAPHORE_NONE), FALSE_WORD);
  EXPECT_EQ(krnlWaitSemaphore(static_cast<KernelSemaphore>(2)), FALSE_WORD);
}

using KernelSyncConcurrency = KernelSync;

TEST_F(KernelSyncConcurrency, RandomMutexIsReentrantAndExclusive) {
  int64_t counter = 0;  // plain on purpose: only MUTEX_RANDOM guards it
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&counter] {
      for (int i = 0; i < 2000; i++) {
        ASSERT_EQ(krnlEnterMutex(MUTEX_RANDOM), QUIL_OK);
        ASSERT_EQ(krnlEnterMutex(MUTEX_RANDOM), QUIL_OK);  // the fast poll's nesting
        counter++;
        krnlExitMutex(MUTEX_RANDOM);
        krnlExitMutex(MUTEX_RANDOM);
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(counter, 8000);
}

struct BindGate {
  std::atomic<bool> release{false};
  std::atomic<int32_t> ran{0};
};

int32_t gatedThread(const ThreadParams* params) {
  auto* gate = static_cast<BindGate*>(params->ptrParam);
  for (int i = 0; i < 20000 && !gate->release.load(); i++) {
    platform::sleepMilliseconds(1);
  }
  gate->ran += params->intParam;
  return QUIL_OK;
}

// A snapshot of the bind semaphore's slot, taken under its lock.
sync_detail::SemaphoreSlot bindSlot() {
  auto& data = sync_detail::syncData();
  platform::enterCriticalSection(&data.semaphoreLock);
  const sync_detail::SemaphoreSlot slot = data.slots[SEMAPHORE_DRIVERBIND];
  platform::leaveCriticalSection(&data.semaphoreLock);
  return slot;
}

// Several waiters on a running bind thread all return TRUE when it ends, and its handle is
// closed exactly once (by the last waiter out), never while another waiter still holds it.
TEST_F(KernelSyncConcurrency, SeveralWaitersOnTheBindThread) {
  BindGate gate;
  const int32_t closesBefore = sync_detail::semaphoreHandleCloses();
  ASSERT_EQ(krnlDispatchThread(gatedThread, nullptr, &gate, 1, SEMAPHORE_DRIVERBIND), QUIL_OK);
  EXPECT_EQ(bindSlot().state, sync_detail::SEMAPHORE_STATE_SET);
  constexpr int WAITERS = 4;
  std::atomic<int32_t> results[WAITERS] = {};
  std::vector<std::thread> waiters;
  for (int i = 0; i < WAITERS; i++) {
    waiters.emplace_back([&results, i] { results[i] = krnlWaitSemaphore(SEMAPHORE_DRIVERBIND); });
  }
  for (int i = 0; i < 20000 && bindSlot().waiters < WAITERS; i++) {
    platform::sleepMilliseconds(1);
  }
  ASSERT_EQ(bindSlot().waiters, WAITERS);
  gate.release = true;
  for (auto& waiter : waiters) {
    waiter.join();
  }
  for (auto& result : results) {
    EXPECT_EQ(result.load(), TRUE_WORD);
  }
  EXPECT_EQ(gate.ran.load(), 1);
  EXPECT_EQ(bindSlot().state, sync_detail::SEMAPHORE_STATE_CLEAR);
  EXPECT_EQ(bindSlot().waiters, 0);
  EXPECT_EQ(sync_detail::semaphoreHandleCloses(), closesBefore + 1);
  EXPECT_EQ(krnlWaitSemaphore(SEMAPHORE_DRIVERBIND), TRUE_WORD);
}

// Without waiters the thread closes its own handle as it clears the semaphore.
TEST_F(KernelSyncConcurrency, BindThreadWithoutWaiters) {
  BindGate gate;
  gate.release = true;
  const int32_t closesBefore = sync_detail::semaphoreHandleCloses();
  ASSERT_EQ(krnlDispatchThread(gatedThread, nullptr, &gate, 7, SEMAPHORE_DRIVERBIND), QUIL_OK);
  for (int i = 0; i < 20000 && sync_detail::semaphoreHandleCloses() == closesBefore; i++) {
    platform::sleepMilliseconds(1);
  }
  EXPECT_EQ(sync_detail::semaphoreHandleCloses(), closesBefore + 1);
  EXPECT_EQ(gate.ran.load(), 7);
  EXPECT_EQ(krnlWaitSemaphore(SEMAPHORE_DRIVERBIND), TRUE_WORD);
}

int32_t waitOnOwnSemaphore(const ThreadParams* params) {
  *static_cast<std::atomic<int32_t>*>(params->ptrParam) = krnlWaitSemaphore(SEMAPHORE_DRIVERBIND);
  return QUIL_OK;
}

// The bind thread's own work may reach code that waits for the bind thread; it must not hang.
TEST_F(KernelSyncConcurrency, BindThreadWaitingOnItselfDoesNotHang) {
  std::atomic<int32_t> result{0};
  ASSERT_EQ(krnlDispatchThread(waitOnOwnSemaphore, nullptr, &result, 0, SEMAPHORE_DRIVERBIND),
            QUIL_OK);
  EXPECT_EQ(krnlWaitSemaphore(SEMAPHORE_DRIVERBIND), TRUE_WORD);
  for (int i = 0; i < 20000 && result.load() == 0; i++) {
    platform::sleepMilliseconds(1);
  }
  EXPECT_EQ(result.load(), TRUE_WORD);
}

TEST_F(KernelSyncConcurrency, ThreadWithItsOwnBlockAndNoSemaphore) {
  BindGate gate;
  gate.release = true;
  ThreadState state{};
  ASSERT_EQ(krnlDispatchThread(gatedThread, &state, &gate, 3, SEMAPHORE_NONE), QUIL_OK);
  EXPECT_EQ(krnlWaitSemaphore(SEMAPHORE_DRIVERBIND), TRUE_WORD);  // not involved
  ASSERT_TRUE(platform::waitThread(&state.handle, 60000));
  EXPECT_EQ(gate.ran.load(), 3);
}

TEST_F(KernelSync, DispatchBadArguments) {
  EXPECT_EQ(krnlDispatchThread(nullptr, nullptr, nullptr, 0, SEMAPHORE_NONE), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(krnlDispatchThread(gatedThread, nullptr, nullptr, 0, static_cast<KernelSemaphore>(2)),
            QUIL_ERROR_INTERNAL);
}

}  // namespace
}  // namespace qv
