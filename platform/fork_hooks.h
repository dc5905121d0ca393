// Keeping the library usable in a child of fork. A child holds only the forking thread: a lock
// another thread held at the fork would stay held for ever, and that thread's work would never
// finish. The library's handlers take its locks before the fork and make them free again after
// it. A platform without fork (Win64) needs none of this: registering does nothing there.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace qv::platform {

using ForkHandler = void (*)() noexcept;

// Registers the handlers once per process (later calls do nothing): prepare runs in the forking
// thread just before the fork, parent and child in the two processes just after it. True once
// registered, and on a platform without fork; false when the system refuses.
[[nodiscard]] bool registerForkHandlers(ForkHandler prepare, ForkHandler parent,
                                        ForkHandler child) noexcept;

// How many forks (seen by the handlers) lie between the first process and this one: 0 in it,
// one more in each child.
[[nodiscard]] uint32_t forkGeneration() noexcept;

// Child only, with the section held by the prepare handler: the holder's thread is gone (and a
// child can't even leave a section its parent took), so the section is made anew, free.
void resetCriticalSectionInChild(CriticalSection* section) noexcept;
// Child only: waiters of the parent are gone; the condition variable is made anew.
void resetConditionVariableInChild(ConditionVariable* condition) noexcept;

}  // namespace qv::platform
