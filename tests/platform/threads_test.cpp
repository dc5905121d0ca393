// Threads, thread ids, recursive critical sections and the condition variable.
#include <gtest/gtest.h>

#include <atomic>

#include "core/common.h"
#include "platform/platform.h"

namespace qv::platform {
namespace {

struct SharedCounter {
  CriticalSection lock{};
  int64_t value = 0;  // deliberately plain: only the lock protects it
  ThreadId workerId = 0;
};

// Adds 10000 to value, taking the lock for each step, so n threads running it leave n * 10000 if
// no increment is lost.
void countUnderLock(void* argument) {
  auto* shared = static_cast<SharedCounter*>(argument);
  for (int i = 0; i < 10000; i++) {
    enterCriticalSection(&shared->lock);
    enterCriticalSection(&shared->lock);  // recursive
    shared->value++;
    // Each enter needs its own leave: after this one the lock is still held once, and without the
    // second the other threads would be shut out.
    leaveCriticalSection(&shared->lock);
    leaveCriticalSection(&shared->lock);
  }
  enterCriticalSection(&shared->lock);
  shared->workerId = currentThreadId();
  leaveCriticalSection(&shared->lock);
}

TEST(PlatformThreadsConcurrency, RecursiveLockExcludesOtherThreads) {
  SharedCounter shared;
  initCriticalSection(&shared.lock);
  ThreadHandle handles[4];
  for (auto& handle : handles) {
    ASSERT_TRUE(createThread(countUnderLock, &shared, &handle));
    EXPECT_EQ(handle.valid, TRUE_WORD);
  }
  for (auto& handle : handles) {
    EXPECT_FALSE(isCurrentThread(&handle));
    // Closing has to wait for the thread to end, because value and workerId are read below without
    // the lock.
    closeThreadHandle(&handle);
    EXPECT_NE(handle.valid, TRUE_WORD);
  }
  EXPECT_EQ(shared.value, 40000);
  EXPECT_NE(shared.workerId, 0);
  EXPECT_NE(shared.workerId, currentThreadId());
  // "Deleting" leaves a usable lock behind.
  deleteCriticalSection(&shared.lock);
  enterCriticalSection(&shared.lock);
  leaveCriticalSection(&shared.lock);
}

TEST(PlatformThreadsConcurrency, ZeroFilledLockIsMadeOnFirstUse) {
  SharedCounter shared;  // never initialised explicitly
  ThreadHandle handle;
  ASSERT_TRUE(createThread(countUnderLock, &shared, &handle));
  // Both threads may reach the zero-filled lock at the same moment; a total of 2 * 10000 shows
  // that they ended up sharing one working lock.
  countUnderLock(&shared);
  closeThreadHandle(&handle);
  EXPECT_EQ(shared.value, 20000);
}

struct Gate {
  CriticalSection lock{};
  ConditionVariable opened{};
  bool open = false;
  std::atomic<int> passed{0};
};

void waitAtGate(void* argument) {
  auto* gate = static_cast<Gate*>(argument);
  enterCriticalSection(&gate->lock);
  // open is read again after each wake, since a wait may return with the gate still closed; the
  // bound ends a run of such returns.
  for (int i = 0; i < 1000 && !gate->open; i++) {
    waitConditionVariable(&gate->opened, &gate->lock);
  }
  leaveCriticalSection(&gate->lock);
  gate->passed++;
}

TEST(PlatformThreadsConcurrency, ConditionVariableWakesAllWaiters) {
  Gate gate;
  initCriticalSection(&gate.lock);
  initConditionVariable(&gate.opened);
  ThreadHandle handles[3];
  for (auto& handle : handles) {
    ASSERT_TRUE(createThread(waitAtGate, &gate, &handle));
  }
  // Setting open under the lock closes the gap between a waiter's check and its wait: a thread
  // either sees true and doesn't wait, or is already waiting when the wake comes.
  enterCriticalSection(&gate.lock);
  gate.open = true;
  wakeAllConditionVariable(&gate.opened);
  leaveCriticalSection(&gate.lock);
  for (auto& handle : handles) {
    closeThreadHandle(&handle);
  }
  EXPECT_EQ(gate.passed.load(), 3);
}

void sleepBriefly(void* argument) {
  auto* released = static_cast<std::atomic<bool>*>(argument);
  for (int i = 0; i < 10000 && !released->load(); i++) {
    sleepMilliseconds(1);
  }
}

TEST(PlatformThreadsConcurrency, WaitThreadTimesOutThenSucceeds) {
  std::atomic<bool> released{false};
  ThreadHandle handle;
  ASSERT_TRUE(createThread(sleepBriefly, &released, &handle));
  // The worker is still polling released, so a zero timeout reports failure and must leave the
  // handle valid for the second wait.
  EXPECT_FALSE(waitThread(&handle, 0));
  EXPECT_EQ(handle.valid, TRUE_WORD);
  released = true;
  EXPECT_TRUE(waitThread(&handle, 60000));
  EXPECT_NE(handle.valid, TRUE_WORD);
  closeThreadHandle(&handle);  // a released handle is left alone
}

TEST(PlatformThreads, BadArguments) {
  ThreadHandle handle;
  EXPECT_FALSE(createThread(nullptr, nullptr, &handle));
  EXPECT_NE(handle.valid, TRUE_WORD);
  EXPECT_FALSE(isCurrentThread(&handle));
  EXPECT_FALSE(waitThread(&handle, 10));
  sleepMilliseconds(-1);  // ignored
  sleepMilliseconds(0);
}

TEST(PlatformSystemInfo, PageSizeAndProcessors) {
  const int32_t size = pageSize();
  EXPECT_GE(size, 4096);
  // A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 6144 & 6143 is
  // 4096.
  EXPECT_EQ(size & (size - 1), 0);
  EXPECT_GE(processorCount(), 1);
}

}  // namespace
}  // namespace qv::platform
