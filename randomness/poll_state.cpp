// Process-wide polling state: the one background poll thread, its stop flag, the once-per-process
// markers and the system generator's contribution to the quality gate.
#include "randomness/poll_state.h"

#include <atomic>
#include <cstring>

#include "core/kernel/kernel.h"
#include "core/sync/sync.h"
#include "platform/entropy_sources.h"
#include "platform/fork_hooks.h"
#include "randomness/random_internal.h"

namespace qv {

namespace {

inline constexpr int32_t WAIT_SHUTDOWN_MS = 2000;
inline constexpr int32_t WAIT_REQUEST_MS = 300000;
inline constexpr int32_t WAIT_STEP_MS = 10;
inline constexpr int32_t WAIT_STOP_MS = 30000;  // a stopped poll ends within one file read

struct PollState {
  ThreadState thread;     // under MUTEX_RANDOM
  int32_t threadRunning;  // TRUE_WORD while the handle above is ours to close
  int64_t threadProcess;  // the process that started it
  std::atomic<bool> threadDone;
  std::atomic<bool> stop;
  std::atomic<int64_t> systemRngProcess;
  std::atomic<int64_t> startupValuesProcess;
  std::atomic<int64_t> fixedSourcesProcess;
};
PollState pollState;

int32_t backgroundPollThread(const ThreadParams* /*params*/) {
  slowPollBackground();
  pollState.threadDone.store(true);
  return QUIL_OK;
}

// Under MUTEX_RANDOM. A fork copies the handle but not the thread: the child forgets it.
void forgetInheritedThread() noexcept {
  if (pollState.threadRunning == TRUE_WORD && pollState.threadProcess != currentProcess()) {
    std::memset(&pollState.thread, 0, sizeof(pollState.thread));
    pollState.threadRunning = FALSE_WORD;
  }
}

// Waits up to timeout for the poll thread to end; only the thread that sees it finished joins it,
// under the mutex, and the others look again. 0 when none is left, QUIL_ERROR_TIMEOUT when it
// still runs, or the mutex's status.
[[nodiscard]] int32_t waitForPollThread(int32_t timeout) noexcept {
  for (int32_t waited = 0; waited <= timeout; waited += WAIT_STEP_MS) {
    const int32_t status = krnlEnterMutex(MUTEX_RANDOM);
    if (statusError(status)) return status;
    forgetInheritedThread();
    // The poll thread itself never waits for its own end.
    bool finished =
        pollState.threadRunning != TRUE_WORD || platform::isCurrentThread(&pollState.thread.handle);
    if (!finished && pollState.threadDone.load()) {
      platform::closeThreadHandle(&pollState.thread.handle);
      pollState.threadRunning = FALSE_WORD;
      finished = true;
    }
    krnlExitMutex(MUTEX_RANDOM);
    if (finished) return QUIL_OK;
    if (waited < timeout) platform::sleepMilliseconds(WAIT_STEP_MS);
  }
  return QUIL_ERROR_TIMEOUT;
}

}  // namespace

// The forks seen as well as the process ID: a child differs even from a process that reused its
// parent's ID, and from one whose fork bypassed the fork handlers.
int64_t currentProcess() noexcept {
  return (static_cast<int64_t>(platform::forkGeneration()) << 32) | platform::entropyProcessId();
}

int32_t processIdOf(int64_t process) noexcept { return static_cast<int32_t>(process & 0x7FFFFFFF); }

void forgetPollThreadAfterFork() noexcept {
  std::memset(&pollState.thread, 0, sizeof(pollState.thread));
  pollState.threadRunning = FALSE_WORD;
  pollState.threadDone.store(false);
}

bool processChangedFrom(int64_t* recordedProcessId, int64_t current) noexcept {
  if (recordedProcessId == nullptr) return true;
  if (*recordedProcessId == current) return false;
  *recordedProcessId = current;
  return true;
}

bool randomProcessChanged(int64_t* recordedProcessId) noexcept {
  return processChangedFrom(recordedProcessId, currentProcess());
}

void markSystemRngContribution() noexcept { pollState.systemRngProcess.store(currentProcess()); }

bool systemRngContributed() noexcept {
  return pollState.systemRngProcess.load() == currentProcess();
}

bool pollShouldStop() noexcept { return pollState.stop.load() || krnlIsExiting(); }

bool claimOncePerProcess(OncePerProcess item, int64_t current) noexcept {
  std::atomic<int64_t>& marker = (item == OncePerProcess::STARTUP_VALUES)
                                     ? pollState.startupValuesProcess
                                     : pollState.fixedSourcesProcess;
  int64_t seen = marker.load();
  return seen != current && marker.compare_exchange_strong(seen, current);
}

void initRandomPolling() noexcept {
  pollState.stop.store(false);
  pollState.systemRngProcess.store(0);
  pollState.startupValuesProcess.store(0);
  pollState.fixedSourcesProcess.store(0);
}

void endRandomPolling() noexcept {
  pollState.stop.store(true);
  // The thread sees the flag between files and ends; a thread that can't end in this time (one
  // stuck behind a kernel lock the caller holds) stays recorded, so a later wait joins it.
  if (statusOK(waitForPollThread(WAIT_STOP_MS))) {
    pollState.systemRngProcess.store(0);
    return;
  }
  // The mutexes are gone (a late unload): nobody else can touch the handle now.
  if (pollState.threadRunning == TRUE_WORD && pollState.threadProcess == currentProcess() &&
      platform::waitThread(&pollState.thread.handle, WAIT_STOP_MS)) {
    pollState.threadRunning = FALSE_WORD;
  }
  pollState.systemRngProcess.store(0);
}

void stopRandomPolling() noexcept {
  (void)waitforRandomCompletion(TRUE_WORD);
  endRandomPolling();
}

int32_t startBackgroundPoll() noexcept {
  const int32_t status = krnlEnterMutex(MUTEX_RANDOM);
  if (statusError(status)) return status;
  forgetInheritedThread();
  int32_t result = QUIL_OK;
  if (pollState.threadRunning != TRUE_WORD && !pollShouldStop()) {
    pollState.threadDone.store(false);
    result =
        krnlDispatchThread(backgroundPollThread, &pollState.thread, nullptr, 0, SEMAPHORE_NONE);
    if (statusOK(result)) {
      pollState.threadRunning = TRUE_WORD;
      pollState.threadProcess = currentProcess();
    }
  }
  krnlExitMutex(MUTEX_RANDOM);
  return result;
}

bool backgroundPollRunning() noexcept {
  if (statusError(krnlEnterMutex(MUTEX_RANDOM))) return false;
  forgetInheritedThread();
  const bool running = pollState.threadRunning == TRUE_WORD;
  krnlExitMutex(MUTEX_RANDOM);
  return running;
}

int32_t waitforRandomCompletion(int32_t force) noexcept {
  if (force != TRUE_WORD && force != FALSE_WORD) return QUIL_ERROR_INTERNAL;
  const int32_t status =
      waitForPollThread((force == TRUE_WORD) ? WAIT_SHUTDOWN_MS : WAIT_REQUEST_MS);
  // Still running after the wait is no error: the stop flag ends it at shutdown.
  return (status == QUIL_ERROR_TIMEOUT) ? QUIL_OK : status;
}

}  // namespace qv
