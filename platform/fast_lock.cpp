// The kernel's hot lock: a re-entrant futex lock that spins briefly before it sleeps. The
// sections it guards last well under a microsecond, so a waiter that sleeps at once pays two
// system calls for nothing; one that spins too long burns a core another thread needs.
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "core/common.h"
#include "platform/fast_lock_relax.h"
#include "platform/lock_trace.h"
#include "platform/platform.h"

namespace qv::platform {

static_assert(sizeof(FastLock) == 64 && alignof(FastLock) == 64);

namespace {

constexpr uint32_t WORD_FREE = 0;
constexpr uint32_t WORD_HELD = 1;
// Rounds of the pause hint before a waiter sleeps, and again after each wake-up (a woken
// waiter often finds the word taken by a spinner and would otherwise sleep at once). Tried on
// this machine (EPYC, 15 cores, the create/destroy round at 8 threads) from 20 to 1000: about
// 100 did best; 1000 kept spinners pulling the line from the holder that must release it.
constexpr int32_t SPIN_ROUNDS = 100;

std::atomic_ref<uint32_t> wordOf(FastLock* lock) noexcept {
  return std::atomic_ref<uint32_t>(lock->word);
}
std::atomic_ref<uint32_t> sleepersOf(FastLock* lock) noexcept {
  return std::atomic_ref<uint32_t>(lock->sleepers);
}
std::atomic_ref<uint64_t> ownerOf(FastLock* lock) noexcept {
  return std::atomic_ref<uint64_t>(lock->owner);
}

void futexWait(uint32_t* word, uint32_t expected) noexcept {
  (void)syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}
void futexWakeOne(uint32_t* word) noexcept {
  (void)syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// The address of a thread-local byte: unique among live threads, never 0, free to read, and
// still right in a fork child (whose thread ids differ from the parent's).
uint64_t selfId() noexcept {
  thread_local unsigned char marker;
  return reinterpret_cast<uint64_t>(&marker);
}

bool tryWord(std::atomic_ref<uint32_t> word) noexcept {
  uint32_t expected = WORD_FREE;
  return word.compare_exchange_strong(expected, WORD_HELD, std::memory_order_seq_cst,
                                      std::memory_order_relaxed);
}

// Spins on a plain read, so that the line stays shared until it is free.
bool spinForWord(std::atomic_ref<uint32_t> word) noexcept {
  for (int32_t i = 0; i < SPIN_ROUNDS; i++) {
    cpuRelax();
    if (word.load(std::memory_order_relaxed) == WORD_FREE && tryWord(word)) return true;
  }
  return false;
}

void acquireWord(FastLock* lock) noexcept {
  auto word = wordOf(lock);
  if (tryWord(word) || spinForWord(word)) return;
  // Sleep. A sleeper counts itself before it reads the word and the holder frees the word
  // before it reads the count, both sequentially consistent: either the holder sees the
  // sleeper and wakes it, or the sleeper sees the word free (the futex call checks the word
  // again atomically). Each pass is one wake-up, so the bound (10^10 passes) only guards against
  // a damaged word; taking the lock then beats hanging for ever.
  auto sleepers = sleepersOf(lock);
  constexpr int64_t maxPasses = int64_t{FAILSAFE_ITERATIONS_LARGE} * FAILSAFE_ITERATIONS_LARGE;
  for (int64_t i = 0; i < maxPasses; i++) {
    sleepers.fetch_add(1, std::memory_order_seq_cst);
    const bool taken = tryWord(word);
    if (!taken) futexWait(&lock->word, WORD_HELD);
    sleepers.fetch_sub(1, std::memory_order_relaxed);
    if (taken || tryWord(word) || spinForWord(word)) return;
  }
  word.store(WORD_HELD, std::memory_order_seq_cst);
}

void releaseWord(FastLock* lock) noexcept {
  wordOf(lock).store(WORD_FREE, std::memory_order_seq_cst);
  if (sleepersOf(lock).load(std::memory_order_seq_cst) != 0) futexWakeOne(&lock->word);
}

}  // namespace

void enterFastLock(FastLock* lock) noexcept {
  const uint64_t self = selfId();
  // Only this thread can have stored its own id, so a relaxed read is exact for "mine".
  if (ownerOf(lock).load(std::memory_order_relaxed) == self) {
    lock->depth++;
  } else {
    acquireWord(lock);
    ownerOf(lock).store(self, std::memory_order_relaxed);
    lock->depth = 1;
  }
  if (testhooks::lockTraceHook != nullptr) testhooks::lockTraceHook(1);
}

void leaveFastLock(FastLock* lock) noexcept {
  // A thread that doesn't hold the lock is refused, as a recursive mutex would.
  if (ownerOf(lock).load(std::memory_order_relaxed) != selfId() || lock->depth <= 0) return;
  if (--lock->depth == 0) {
    ownerOf(lock).store(0, std::memory_order_relaxed);
    releaseWord(lock);
  }
  if (testhooks::lockTraceHook != nullptr) testhooks::lockTraceHook(-1);
}

bool fastLockHeldByCaller(FastLock* lock) noexcept {
  return ownerOf(lock).load(std::memory_order_relaxed) == selfId();
}

void resetFastLockInChild(FastLock* lock) noexcept {
  wordOf(lock).store(WORD_FREE, std::memory_order_relaxed);
  sleepersOf(lock).store(0, std::memory_order_relaxed);
  ownerOf(lock).store(0, std::memory_order_relaxed);
  lock->depth = 0;
}

}  // namespace qv::platform
