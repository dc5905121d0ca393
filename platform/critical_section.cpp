/*
 * Recursive locks and condition variables built on pthread objects that sit in raw storage inside
 * the caller's own structs. A state word of zero means not yet made, so zeroed structs can be used
 * without an init call: entering or waiting makes the object on first use through makeOnce. The
 * state only moves forward, from none to making to ready, and deletion leaves it alone. Successful
 * enters and leaves are also reported to a trace hook, if one is set.
 */
#include <pthread.h>
#include <sched.h>

#include <atomic>

#include "core/common.h"
#include "platform/lock_trace.h"
#include "platform/platform.h"

namespace qv::platform {

// The storage is cast to the pthread types, so a platform where they are larger or need stricter
// alignment must fail to build.
static_assert(sizeof(pthread_mutex_t) <= sizeof(CriticalSection::storage));
static_assert(alignof(pthread_mutex_t) <= 8);
static_assert(sizeof(pthread_cond_t) <= sizeof(ConditionVariable::storage));
static_assert(alignof(pthread_cond_t) <= 8);

namespace {

constexpr int32_t STATE_NONE = 0;
constexpr int32_t STATE_MAKING = 1;
constexpr int32_t STATE_READY = 2;

pthread_mutex_t* mutexOf(CriticalSection* section) noexcept {
  return reinterpret_cast<pthread_mutex_t*>(section->storage);
}

pthread_cond_t* conditionOf(ConditionVariable* condition) noexcept {
  return reinterpret_cast<pthread_cond_t*>(condition->storage);
}

// Makes the object once: the first caller builds it, others wait until it is ready. A made
// object is never unmade, so a late thread can't meet a destroyed one.
template <typename Make>
void makeOnce(int32_t* stateWord, Make make) noexcept {
  std::atomic_ref<int32_t> state(*stateWord);
  int32_t expected = STATE_NONE;
  // Of several threads arriving together, just one can change the state from 0 to 1, and that one
  // builds the object.
  if (state.compare_exchange_strong(expected, STATE_MAKING, std::memory_order_acq_rel)) {
    make();
    // Pairs with the acquire loads, so a thread that sees READY also sees the finished object.
    state.store(STATE_READY, std::memory_order_release);
    return;
  }
  for (int32_t i = 0; i < FAILSAFE_ITERATIONS_LARGE; i++) {
    if (state.load(std::memory_order_acquire) == STATE_READY) {
      return;
    }
    sched_yield();
  }
}

bool isReady(int32_t* stateWord) noexcept {
  return std::atomic_ref<int32_t>(*stateWord).load(std::memory_order_acquire) == STATE_READY;
}

}  // namespace

void initCriticalSection(CriticalSection* section) noexcept {
  makeOnce(&section->state, [section] {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    // A thread may enter a section it already holds, and must leave it as many times as it
    // entered.
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(mutexOf(section), &attributes);
    pthread_mutexattr_destroy(&attributes);
  });
}

void enterCriticalSection(CriticalSection* section) noexcept {
  if (!isReady(&section->state)) {
    initCriticalSection(section);
  }
  pthread_mutex_lock(mutexOf(section));
  if (testhooks::lockTraceHook != nullptr) {
    testhooks::lockTraceHook(1);
  }
}

void leaveCriticalSection(CriticalSection* section) noexcept {
  // Leaving a section that was never made does nothing. The hook hears -1 only if the unlock
  // succeeded, which keeps its count in step with the locks really held.
  if (isReady(&section->state) && pthread_mutex_unlock(mutexOf(section)) == 0 &&
      testhooks::lockTraceHook != nullptr) {
    testhooks::lockTraceHook(-1);
  }
}

void deleteCriticalSection(CriticalSection* /*section*/) noexcept {}

void initConditionVariable(ConditionVariable* condition) noexcept {
  makeOnce(&condition->state, [condition] { pthread_cond_init(conditionOf(condition), nullptr); });
}

// The caller must have entered the section, and only once: the wait releases a single level of a
// recursive lock. Wakeups can be spurious, so callers retest their condition in a loop.
void waitConditionVariable(ConditionVariable* condition, CriticalSection* section) noexcept {
  if (!isReady(&condition->state)) {
    initConditionVariable(condition);
  }
  pthread_cond_wait(conditionOf(condition), mutexOf(section));
}

void wakeAllConditionVariable(ConditionVariable* condition) noexcept {
  // A condition that was never made has no waiters to wake.
  if (isReady(&condition->state)) {
    pthread_cond_broadcast(conditionOf(condition));
  }
}

}  // namespace qv::platform
