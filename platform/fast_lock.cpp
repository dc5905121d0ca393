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
constexpr uint32_t WORD_CONTENDED = 2;  // held, and a waiter may sleep on the word
// Short on purpose: measured with eight threads on one lock, longer spins did worse, since the
// spinners keep pulling the line away from the holder that must release it.
constexpr int32_t SPIN_ROUNDS = 20;

std::atomic_ref<uint32_t> wordOf(FastLock* lock) noexcept {
  return std::atomic_ref<uint32_t>(lock->word);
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

void acquireWord(FastLock* lock) noexcept {
  auto word = wordOf(lock);
  uint32_t expected = WORD_FREE;
  if (word.compare_exchange_strong(expected, WORD_HELD, std::memory_order_acquire,
                                   std::memory_order_relaxed)) {
    return;
  }
  // Spin on a plain read, so that the line stays shared until it is free.
  for (int32_t i = 0; i < SPIN_ROUNDS; i++) {
    cpuRelax();
    if (word.load(std::memory_order_relaxed) == WORD_FREE) {
      expected = WORD_FREE;
      if (word.compare_exchange_weak(expected, WORD_HELD, std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
        return;
      }
    }
  }
  // Sleep. Whoever takes the word from here on marks it contended, so that the holder's release
  // wakes the next sleeper. Each pass is one wake-up by a release, so the bound (10^10 passes)
  // only guards against a damaged word; taking the lock then beats hanging for ever.
  constexpr int64_t maxPasses = int64_t{FAILSAFE_ITERATIONS_LARGE} * FAILSAFE_ITERATIONS_LARGE;
  for (int64_t i = 0; i < maxPasses; i++) {
    if (word.exchange(WORD_CONTENDED, std::memory_order_acquire) == WORD_FREE) return;
    futexWait(&lock->word, WORD_CONTENDED);
  }
  word.store(WORD_CONTENDED, std::memory_order_seq_cst);
}

void releaseWord(FastLock* lock) noexcept {
  if (wordOf(lock).exchange(WORD_FREE, std::memory_order_release) == WORD_CONTENDED) {
    futexWakeOne(&lock->word);
  }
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
  ownerOf(lock).store(0, std::memory_order_relaxed);
  lock->depth = 0;
}

}  // namespace qv::platform
