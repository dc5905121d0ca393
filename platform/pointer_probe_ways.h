// The ways the pointer probes ask the system whether memory can be touched, private to the
// probes. Each way answers for whole pages: a page is accessible as a whole or not at all.
#pragma once

#include <cstdint>

namespace qv::platform::probe {

enum class Verdict : int32_t { valid, invalid, undecided };

// A range already cut to whole pages: [firstPage, endPage), endPage > firstPage.
struct PageRange {
  uintptr_t firstPage;
  uintptr_t endPage;
  uintptr_t page;
};

// Ways that can be switched off, as a refusing system (a seccomp filter, an older kernel) or a
// test would. The stack check needs no system call and can't be refused.
enum Way : uint32_t {
  WAY_STACK = 1u << 0,
  WAY_ADDRESS_MAP = 1u << 1,
  WAY_POPULATE = 1u << 2,
  WAY_VM_READ = 1u << 3,
  WAY_FUTEX = 1u << 4,
  WAY_PIPE_READ = 1u << 5,
  WAY_EVENT_READ = 1u << 6,
  WAY_ALL = (1u << 7) - 1,
};
[[nodiscard]] bool wayEnabled(Way way) noexcept;
void disableWay(Way way) noexcept;
[[nodiscard]] bool isRefusedCall(int error) noexcept;

// Inside the calling thread's stack, between its current frame and the top: in use, so mapped,
// readable and writable. Answers valid or undecided.
[[nodiscard]] Verdict probeLiveStack(uintptr_t first, uintptr_t last) noexcept;

// The process's own address map: one query per mapping the range crosses and one scan for
// guard markers. Decides only for private anonymous memory, where a readable (writable)
// mapping can't fault; file mappings (which fault past the file's end), shared, huge-page and
// special mappings are left undecided.
[[nodiscard]] Verdict probeByAddressMap(const PageRange& range, bool write) noexcept;

// One call that faults each page in as an access would, failing where the access would raise
// a signal.
[[nodiscard]] Verdict probeByPopulate(const PageRange& range, bool write) noexcept;

// One byte of each page copied out through process_vm_readv, many pages per call.
[[nodiscard]] Verdict probeByVmRead(const PageRange& range) noexcept;

// One futex call per page on its first word: for a write an atomic add of zero, which proves
// the page writable without changing a byte even while other threads write to it; for a read a
// comparison. The cheapest way for a single page.
[[nodiscard]] Verdict probeByFutex(const PageRange& range, bool write) noexcept;

// One call per page that reads a few bytes from its start and does nothing with them: an
// event registration on no descriptor, whose record the kernel copies in before it looks at
// the descriptor. The cheapest system call for a read of a single page.
[[nodiscard]] Verdict probeByEventRead(const PageRange& range) noexcept;

// One byte of each page written out into a pipe.
[[nodiscard]] Verdict probeByPipeRead(const PageRange& range) noexcept;

}  // namespace qv::platform::probe

// Test hooks: only the given ways (a mask of Way) are tried, as on a system that refuses the
// rest; WAY_ALL restores them all.
namespace qv::platform::probetest {
void setProbeWays(uint32_t ways) noexcept;
void disableProbeMethods(bool populate, bool vmCalls) noexcept;
}  // namespace qv::platform::probetest
