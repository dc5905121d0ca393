/*
 * Runs threads behind a handle that stores the pthread_t as plain bytes next to a valid flag.
 * createThread passes entry and argument to the new thread in a heap block, and a thread started
 * this way is later given up exactly once, by a successful waitThread or by closeThreadHandle.
 * Both clear the handle, so a later close returns at once. The handle has no lock, so its users
 * must not wait on it or close it concurrently.
 */
#include <errno.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "core/common.h"
#include "platform/platform.h"

namespace qv::platform {

// The handle's value receives a pthread_t through memcpy and must have room for it.
static_assert(sizeof(pthread_t) <= sizeof(ThreadHandle::value));

namespace {

struct ThreadStart {
  ThreadEntry entry;
  void* argument;
};

void* threadTrampoline(void* start) {
  // The block belongs to the new thread. It is copied and freed before entry runs, so it isn't
  // lost if entry never returns.
  const ThreadStart begin = *static_cast<ThreadStart*>(start);
  heapFree(start);
  begin.entry(begin.argument);
  return nullptr;
}

pthread_t threadOf(const ThreadHandle* handle) noexcept {
  pthread_t thread{};
  std::memcpy(&thread, &handle->value, sizeof(thread));
  return thread;
}

}  // namespace

ThreadId currentThreadId() noexcept { return static_cast<ThreadId>(gettid()); }

bool createThread(ThreadEntry entry, void* argument, ThreadHandle* handle) noexcept {
  handle->value = 0;
  handle->valid = FALSE_WORD;
  if (entry == nullptr) {
    return false;
  }
  auto* start = static_cast<ThreadStart*>(heapAlloc(sizeof(ThreadStart)));
  if (start == nullptr) {
    return false;
  }
  start->entry = entry;
  start->argument = argument;
  pthread_t thread{};
  if (pthread_create(&thread, nullptr, threadTrampoline, start) != 0) {
    // No thread exists to free the block, so it is still ours.
    heapFree(start);
    return false;
  }
  // The new thread may already be running here, so entry must not count on a filled handle.
  std::memcpy(&handle->value, &thread, sizeof(thread));
  handle->valid = TRUE_WORD;
  return true;
}

void closeThreadHandle(ThreadHandle* handle) noexcept {
  if (handle->valid != TRUE_WORD) {
    return;
  }
  const pthread_t thread = threadOf(handle);
  handle->valid = FALSE_WORD;
  handle->value = 0;
  // A thread can't wait for itself: it lets itself go and is reaped when it ends.
  if (pthread_equal(thread, pthread_self())) {
    pthread_detach(thread);
  } else {
    // Blocks until the thread has ended, however long that takes.
    pthread_join(thread, nullptr);
  }
}

bool waitThread(ThreadHandle* handle, int32_t milliseconds) noexcept {
  if (handle->valid != TRUE_WORD || milliseconds < 0 || milliseconds > 86400000 ||
      isCurrentThread(handle)) {
    return false;
  }
  timespec deadline{};
  // pthread_timedjoin_np takes an absolute time on the realtime clock, not a duration.
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += milliseconds / 1000;
  deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  // Nanoseconds must stay below one second: 1500 ms added to 10 s and 700000000 ns gives 11 s and
  // 1200000000 ns, carried to 12 s and 200000000 ns.
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec++;
    deadline.tv_nsec -= 1000000000L;
  }
  if (pthread_timedjoin_np(threadOf(handle), nullptr, &deadline) != 0) {
    return false;
  }
  // The join has released the thread, so its id must not be used again. After a time-out the
  // handle stays valid for another wait.
  handle->valid = FALSE_WORD;
  handle->value = 0;
  return true;
}

bool isCurrentThread(const ThreadHandle* handle) noexcept {
  return handle->valid == TRUE_WORD && pthread_equal(threadOf(handle), pthread_self()) != 0;
}

void sleepMilliseconds(int32_t milliseconds) noexcept {
  if (milliseconds <= 0 || milliseconds > 86400000) {
    return;
  }
  timespec remaining{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
  // Signals cut a sleep short; carry on with what is left.
  for (int32_t i = 0; i < FAILSAFE_ITERATIONS_MED; i++) {
    timespec request = remaining;
    if (nanosleep(&request, &remaining) == 0 || errno != EINTR) {
      return;
    }
  }
}

}  // namespace qv::platform
