// The operating system's side of the entropy polls: every read the polls make of the machine.
// Sources are opaque bytes; nothing here parses what it reads. A source that is missing,
// unreadable or oddly sized reports so and the poll skips it.
#pragma once

#include <cstdint>

namespace qv::platform {

// Receives the bytes of one value or record.
using EntropyConsumer = void (*)(void* context, const void* data, int32_t length);

// The calling process's identifier (fork detection).
[[nodiscard]] int64_t entropyProcessId() noexcept;

// Cheap, quickly changing values, each source read once: the clocks of clock_gettime, the
// process ID (processId: the caller's entropyProcessId, read once per request) and thread ID,
// the thread's getrusage, sysinfo, the time-stamp counter, a stack and a heap address. 224 bytes.
void entropyFastValues(EntropyConsumer consume, void* context, int64_t processId) noexcept;
// Values fixed for the life of the process: the kernel's AT_RANDOM bytes, the argument and
// environment addresses and the parent's process ID.
void entropyStartupValues(EntropyConsumer consume, void* context) noexcept;

// getrandom: length (1..256) bytes, or -1 when the call fails or comes back short.
[[nodiscard]] int32_t entropyGetrandom(void* buffer, int32_t length) noexcept;
// The processor's generator (RDSEED, else RDRAND, where CPUID reports them): length bytes (a
// multiple of 8, 8..256), or -1 when absent or failing. Results of all zeros or all ones are
// discarded and retried a bounded number of times.
[[nodiscard]] int32_t entropyHardwareRandom(void* buffer, int32_t length) noexcept;
// Which instruction entropyHardwareRandom uses: "rdseed", "rdrand" or nullptr.
[[nodiscard]] const char* entropyHardwareSource() noexcept;

// Reads at most size bytes of a file (a regular file or a /proc or /sys entry): bytes read
// (0 for an empty file), or -1 when it is missing or unreadable.
[[nodiscard]] int32_t entropyReadFile(const char* path, void* buffer, int32_t size) noexcept;
// Calls visit with each entry name of a directory (except "." and ".."), at most maxEntries;
// visit returns false to stop. The number visited, or -1 when the directory can't be opened.
using EntropyNameVisitor = bool (*)(void* context, const char* name);
[[nodiscard]] int32_t entropyListDirectory(const char* path, EntropyNameVisitor visit,
                                           void* context, int32_t maxEntries) noexcept;
// True when the process runs with full privileges (root-only sources are worth trying).
[[nodiscard]] bool entropyPrivileged() noexcept;

// uname and the host name.
void entropyHostValues(EntropyConsumer consume, void* context) noexcept;
// One record per interface address of getifaddrs (name, flags, address, link-layer address).
// The number of records, or -1 when the list can't be had.
[[nodiscard]] int32_t entropyInterfaces(EntropyConsumer consume, void* context) noexcept;

}  // namespace qv::platform
