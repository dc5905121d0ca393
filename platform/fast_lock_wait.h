// Waiting for a word to change, with a time limit: for senders waiting on a busy object, which
// are woken when it falls idle rather than sleeping out a whole time slice.
#pragma once

#include <cstdint>

namespace qv::platform {

// Sleeps while *word holds expected, at most the given time (1..86400000 ms). True when it
// returned before the time was up (woken, the word already moved, or a signal); false when the
// whole time passed.
[[nodiscard]] bool waitOnWordFor(uint32_t* word, uint32_t expected, int32_t milliseconds) noexcept;
void wakeAllOnWord(uint32_t* word) noexcept;

}  // namespace qv::platform
