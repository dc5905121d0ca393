// Private to the random module: what the poll functions share with the polling state.
#pragma once

#include <cstdint>

namespace qv {

enum class OncePerProcess { STARTUP_VALUES, FIXED_SOURCES };
// True the first time it is asked for an item in this process (current: currentProcess())
// since polling started.
[[nodiscard]] bool claimOncePerProcess(OncePerProcess item, int64_t current) noexcept;

// Starts the background poll unless one runs or a stop was asked for; 0, or why it couldn't.
[[nodiscard]] int32_t startBackgroundPoll() noexcept;
[[nodiscard]] bool backgroundPollRunning() noexcept;

}  // namespace qv
