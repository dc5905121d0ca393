// The secure-memory list lock around a fork: a child of a process whose other thread was
// allocating or freeing key memory at the fork would otherwise find the lock held for ever.
#include "core/memory/memory_block.h"
#include "core/memory/secure_memory.h"
#include "platform/fork_hooks.h"
#include "platform/platform.h"

namespace qv {

namespace {

// Whether the prepare handler took the lock; the list may be made or ended on no other thread
// during a fork, but the answer is kept rather than read again.
bool heldForFork = false;

}  // namespace

void secureMemoryForkEnter() noexcept {
  memory_detail::SecureMemoryList& list = memory_detail::secureMemoryList();
  heldForFork = list.lockMarker == TRUE_WORD;
  if (heldForFork) platform::enterCriticalSection(&list.lock);
}

void secureMemoryForkExit() noexcept {
  if (!heldForFork) return;
  heldForFork = false;
  platform::leaveCriticalSection(&memory_detail::secureMemoryList().lock);
}

void secureMemoryForkResetInChild() noexcept {
  if (!heldForFork) return;
  heldForFork = false;
  platform::resetCriticalSectionInChild(&memory_detail::secureMemoryList().lock);
}

}  // namespace qv
