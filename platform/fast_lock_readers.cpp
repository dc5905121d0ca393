// The read gate. A thread passing stores its mark, then reads the gate; a holder closing stores
// the gate, then reads the marks. With both orders sequentially consistent, at least one of the
// two sees the other, so a thread never works inside while a holder believes it alone.
#include "platform/fast_lock_readers.h"

#include <sched.h>

#include <atomic>

#include "core/common.h"
#include "platform/lock_trace.h"

namespace qv::platform {

namespace {

// Which mark belongs to which thread, for every gate alike: a thread claims an index on first
// use and frees it when it ends.
std::atomic<uint32_t> indexClaimed[READ_GATE_THREADS];
std::atomic<int32_t> indicesUsed{0};  // highest claimed index + 1: closing scans no further

constexpr int32_t NO_INDEX = -1;
constexpr int32_t SPINS_BEFORE_YIELD = 64;

struct ThreadIndex {
  int32_t index = NO_INDEX;
  bool tried = false;
  ~ThreadIndex() {
    if (index != NO_INDEX) indexClaimed[index].store(0, std::memory_order_release);
    index = NO_INDEX;  // a late call from another thread-exit routine passes no more
  }
};
thread_local ThreadIndex threadIndex;

[[nodiscard]] int32_t claimIndex() noexcept {
  for (int32_t i = 0; i < READ_GATE_THREADS; i++) {
    uint32_t expected = 0;
    if (indexClaimed[i].compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
      int32_t used = indicesUsed.load(std::memory_order_relaxed);
      while (used < i + 1 &&
             !indicesUsed.compare_exchange_weak(used, i + 1, std::memory_order_acq_rel)) {
      }
      return i;
    }
  }
  return NO_INDEX;
}

[[nodiscard]] int32_t ownIndex() noexcept {
  ThreadIndex& own = threadIndex;
  if (own.index == NO_INDEX && !own.tried) {
    own.tried = true;
    own.index = claimIndex();
  }
  return own.index;
}

std::atomic_ref<uint32_t> insideOf(ReadGate* gate, int32_t index) noexcept {
  return std::atomic_ref<uint32_t>(gate->marks[index].inside);
}
std::atomic_ref<uint32_t> closedOf(ReadGate* gate) noexcept {
  return std::atomic_ref<uint32_t>(gate->closed);
}

inline void cpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// A thread inside leaves within a few hundred instructions unless it is descheduled: spin a
// little, then give the processor away. The bound only guards against a damaged mark.
void waitUntilOutside(ReadGate* gate, int32_t index) noexcept {
  auto inside = insideOf(gate, index);
  constexpr int64_t maxPasses = int64_t{FAILSAFE_ITERATIONS_LARGE} * FAILSAFE_ITERATIONS_LARGE;
  for (int64_t pass = 0; pass < maxPasses; pass++) {
    if (inside.load(std::memory_order_seq_cst) == 0) return;
    if (pass < SPINS_BEFORE_YIELD) {
      cpuRelax();
    } else {
      (void)sched_yield();
    }
  }
}

}  // namespace

bool enterReadGate(ReadGate* gate) noexcept {
  const int32_t index = ownIndex();
  if (index == NO_INDEX) return false;
  auto inside = insideOf(gate, index);
  inside.store(1, std::memory_order_seq_cst);
  if (closedOf(gate).load(std::memory_order_seq_cst) != 0) {
    inside.store(0, std::memory_order_release);
    return false;
  }
  if (testhooks::lockTraceHook != nullptr) testhooks::lockTraceHook(1);
  return true;
}

void leaveReadGate(ReadGate* gate) noexcept {
  const int32_t index = threadIndex.index;
  if (index == NO_INDEX) return;
  insideOf(gate, index).store(0, std::memory_order_release);
  if (testhooks::lockTraceHook != nullptr) testhooks::lockTraceHook(-1);
}

void closeReadGate(ReadGate* gate) noexcept {
  closedOf(gate).store(1, std::memory_order_seq_cst);
  const int32_t own = threadIndex.index;
  const int32_t used = indicesUsed.load(std::memory_order_acquire);
  for (int32_t i = 0; i < used && i < READ_GATE_THREADS; i++) {
    if (i != own) waitUntilOutside(gate, i);
  }
}

void openReadGate(ReadGate* gate) noexcept {
  closedOf(gate).store(0, std::memory_order_release);
}

void resetReadGateInChild(ReadGate* gate) noexcept {
  closedOf(gate).store(0, std::memory_order_relaxed);
  const int32_t own = threadIndex.index;
  for (int32_t i = 0; i < READ_GATE_THREADS; i++) {
    insideOf(gate, i).store(0, std::memory_order_relaxed);
    // The parent's other threads don't exist here: their indices are free again.
    if (i != own) indexClaimed[i].store(0, std::memory_order_relaxed);
  }
}

}  // namespace qv::platform
