// The fork hooks: handlers run around fork, and a critical section held at the fork (by the
// forking thread's prepare handler, or by a thread the child doesn't have) is usable in the child
// once reset, where leaving it would not work.
#include "platform/fork_hooks.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "platform/platform.h"

namespace qv::platform {
namespace {

struct ForkFixture {
  CriticalSection heldByPrepare{};
  CriticalSection heldByWorker{};
  ConditionVariable condition{};
  std::atomic<int32_t> prepares{0};
  std::atomic<int32_t> parents{0};
  std::atomic<int32_t> children{0};
  std::atomic<bool> workerHolds{false};
  std::atomic<bool> workerMayLeave{false};
};
ForkFixture fixture;

void onPrepare() noexcept {
  fixture.prepares++;
  enterCriticalSection(&fixture.heldByPrepare);
}
void onParent() noexcept {
  fixture.parents++;
  leaveCriticalSection(&fixture.heldByPrepare);
}
void onChild() noexcept {
  fixture.children++;
  resetCriticalSectionInChild(&fixture.heldByPrepare);
  resetCriticalSectionInChild(&fixture.heldByWorker);
  resetConditionVariableInChild(&fixture.condition);
}
void otherHandler() noexcept { std::abort(); }

void holdUntilTold(void* /*argument*/) {
  enterCriticalSection(&fixture.heldByWorker);
  fixture.workerHolds.store(true);
  while (!fixture.workerMayLeave.load()) sleepMilliseconds(1);
  leaveCriticalSection(&fixture.heldByWorker);
}

TEST(ForkHooks, HeldSectionsAreFreeInTheChild) {
  initCriticalSection(&fixture.heldByPrepare);
  initCriticalSection(&fixture.heldByWorker);
  initConditionVariable(&fixture.condition);
  ASSERT_TRUE(registerForkHandlers(onPrepare, onParent, onChild));
  ASSERT_TRUE(registerForkHandlers(otherHandler, otherHandler, otherHandler))
      << "a second registration is accepted and changes nothing";
  ThreadHandle worker{};
  ASSERT_TRUE(createThread(holdUntilTold, nullptr, &worker));
  while (!fixture.workerHolds.load()) sleepMilliseconds(1);

  const uint32_t generation = forkGeneration();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(10);  // a section still held would hang the child: let it die instead
    int code = 0;
    if (fixture.children.load() != 1) code |= 1;
    if (forkGeneration() != generation + 1) code |= 2;
    enterCriticalSection(&fixture.heldByPrepare);
    leaveCriticalSection(&fixture.heldByPrepare);
    enterCriticalSection(&fixture.heldByWorker);
    enterCriticalSection(&fixture.heldByWorker);  // still recursive
    leaveCriticalSection(&fixture.heldByWorker);
    leaveCriticalSection(&fixture.heldByWorker);
    wakeAllConditionVariable(&fixture.condition);  // no parent waiter left to wait for
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child hung or crashed";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(fixture.prepares.load(), 1);
  EXPECT_EQ(fixture.parents.load(), 1);
  EXPECT_EQ(forkGeneration(), generation) << "the parent stays what it was";

  fixture.workerMayLeave.store(true);
  EXPECT_TRUE(waitThread(&worker, 10000));
  enterCriticalSection(&fixture.heldByPrepare);  // the parent handler left it
  leaveCriticalSection(&fixture.heldByPrepare);
}

}  // namespace
}  // namespace qv::platform
