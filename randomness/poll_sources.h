// Private to the random module: reading poll sources into entropy sends.
#pragma once

#include <cstdint>

#include "randomness/random.h"

namespace qv {

// A 64 KB scratch buffer for whole files, owned by one poll pass.
inline constexpr int32_t POLL_FILE_BUFFER = 65536;

struct PollScratch {
  uint8_t* buffer;  // POLL_FILE_BUFFER bytes
};

// Sends one file's bytes as one entropy message: true when it was read and accepted.
[[nodiscard]] bool sendFile(PollScratch* scratch, const char* path) noexcept;
// Adds one file's bytes (at most maxBytes) to an accumulator: the bytes added, 0 when missing.
[[nodiscard]] int32_t addFile(PollScratch* scratch, RandomDataInfo* info, const char* path,
                              int32_t maxBytes) noexcept;
// Ends an accumulator crediting quality only when something was gathered, and logs the source.
[[nodiscard]] int32_t finishSource(RandomDataInfo* info, const char* source, int32_t bytes,
                                   int32_t quality) noexcept;
void logSource(const char* source, int32_t bytes, int32_t quality) noexcept;

// "base/name/leaf" into path (size bytes); false when it doesn't fit or name could leave base.
[[nodiscard]] bool joinPath(char* path, int32_t size, const char* base, const char* name,
                            const char* leaf) noexcept;

// The sensors of the immediate slow poll (hwmon and thermal zones), at most 40 in all.
void pollSensors(PollScratch* scratch) noexcept;
// Once per process: device identities, firmware tables, host and network identity.
void pollFixedSources(PollScratch* scratch) noexcept;
// Network and disk statistics, sent without a quality.
void pollStatistics(PollScratch* scratch) noexcept;
// One send per statistics file of /proc; more than 15 accepted credits 100. The number accepted.
[[nodiscard]] int32_t pollKernelInformation(PollScratch* scratch) noexcept;
// Every process's stat and statm, after the driver-bind thread has ended: quality 100.
void pollProcesses(PollScratch* scratch) noexcept;

}  // namespace qv
