// Pointer probes that can't crash: every page of the range is checked, by the thread's own
// stack bounds or by the kernel, which reports an error instead of faulting. No signal handler
// (it would be the application's to replace), and no first-and-last-page shortcut.
//
// The ways, cheapest first for the range at hand; the first that decides answers:
// - the calling thread's live stack (no system call): most small probes are of a caller's
//   local variables;
// - for a single page, one system call on it: for a read an event registration on no
//   descriptor (the kernel reads its record first), for a write a futex add of zero;
// - for ranges of many pages, the address map (a flat cost whatever the size), where it can
//   decide (private anonymous memory);
// - madvise(MADV_POPULATE_READ/WRITE) over the whole range;
// - per page: process_vm_readv (reads, many pages per call), the event registration (reads),
//   the futex call, a pipe (reads).
// A seccomp filter that refuses a call (EPERM, ENOSYS) moves the probe to the next way instead
// of making every pointer look bad.
#include <errno.h>

#include <atomic>
#include <cstdint>

#include "platform/platform.h"
#include "platform/pointer_probe_ways.h"

namespace qv::platform {

namespace probe {
namespace {

std::atomic<uint32_t> enabledWays{WAY_ALL};

// Below this many pages, populate (a cost per page) beats the address map's two queries.
constexpr uintptr_t ADDRESS_MAP_MIN_PAGES = 5;

}  // namespace

bool wayEnabled(Way way) noexcept {
  return (enabledWays.load(std::memory_order_relaxed) & way) != 0;
}

void disableWay(Way way) noexcept { enabledWays.fetch_and(~way, std::memory_order_relaxed); }

bool isRefusedCall(int error) noexcept { return error == EPERM || error == ENOSYS; }

}  // namespace probe

namespace {

using probe::Verdict;

// The range an entry point has already probed for this thread (see ProbedRangeScope).
enum : uint32_t { PROBED_NONE = 0, PROBED_READ = 1, PROBED_WRITE = 2 };
struct ProbedRange {
  uintptr_t first = 0;
  uintptr_t last = 0;
  uint32_t state = PROBED_NONE;
};
thread_local ProbedRange probedRange;

[[nodiscard]] bool isInsideProbedRange(uintptr_t first, uintptr_t last, bool write) noexcept {
  const ProbedRange& probed = probedRange;
  if (probed.state == PROBED_NONE || (write && probed.state != PROBED_WRITE)) return false;
  return first >= probed.first && last <= probed.last;
}

[[nodiscard]] Verdict probePages(const probe::PageRange& range, bool write) noexcept {
  const uintptr_t pages = (range.endPage - range.firstPage) / range.page;
  const bool singlePage = pages == 1;
  Verdict verdict = Verdict::undecided;
  if (singlePage && !write) verdict = probe::probeByEventRead(range);
  if (verdict == Verdict::undecided && singlePage) verdict = probe::probeByFutex(range, write);
  if (verdict == Verdict::undecided && pages >= probe::ADDRESS_MAP_MIN_PAGES) {
    verdict = probe::probeByAddressMap(range, write);
  }
  if (verdict == Verdict::undecided) verdict = probe::probeByPopulate(range, write);
  // Page by page. A write has no other way that leaves every byte as it is.
  if (verdict == Verdict::undecided && !write) verdict = probe::probeByVmRead(range);
  if (verdict == Verdict::undecided && !write && !singlePage) {
    verdict = probe::probeByEventRead(range);
  }
  if (verdict == Verdict::undecided && !singlePage) verdict = probe::probeByFutex(range, write);
  if (verdict == Verdict::undecided && !write) verdict = probe::probeByPipeRead(range);
  return verdict;
}

[[nodiscard]] bool probeRange(const void* data, size_t size, bool write) noexcept {
  if (data == nullptr) return false;
  if (size == 0) return true;
  const uintptr_t first = reinterpret_cast<uintptr_t>(data);
  const uintptr_t last = first + (size - 1);
  if (last < first) return false;
  if (isInsideProbedRange(first, last, write)) return true;
  if (probe::probeLiveStack(first, last) == Verdict::valid) return true;
  const uintptr_t page = static_cast<uintptr_t>(pageSize());
  if (page == 0 || (page & (page - 1)) != 0) return false;
  const probe::PageRange range{first & ~(page - 1), (last & ~(page - 1)) + page, page};
  if (range.endPage <= range.firstPage) return false;  // ends in the address space's last page
  return probePages(range, write) == Verdict::valid;
}

}  // namespace

bool isReadPtrValid(const void* data, size_t size) noexcept {
  return probeRange(data, size, false);
}

bool isWritePtrValid(void* data, size_t size) noexcept { return probeRange(data, size, true); }

ProbedRangeScope::ProbedRangeScope(const void* data, size_t size, bool writable) noexcept
    : savedFirst_(probedRange.first), savedLast_(probedRange.last), savedState_(probedRange.state) {
  const uintptr_t first = reinterpret_cast<uintptr_t>(data);
  if (data == nullptr || size == 0 || first + (size - 1) < first) {
    probedRange.state = PROBED_NONE;
    return;
  }
  probedRange = {first, first + (size - 1), writable ? uint32_t{PROBED_WRITE} : uint32_t{PROBED_READ}};
}

ProbedRangeScope::~ProbedRangeScope() {
  probedRange = {savedFirst_, savedLast_, savedState_};
}

namespace probetest {

void setProbeWays(uint32_t ways) noexcept {
  probe::enabledWays.store(ways & probe::WAY_ALL, std::memory_order_relaxed);
}

// populate: none of the whole-range ways (stack, address map, populate); vmCalls: reads go
// through the futex call or the pipe.
void disableProbeMethods(bool populate, bool vmCalls) noexcept {
  uint32_t ways = probe::WAY_ALL;
  if (populate) ways &= ~(probe::WAY_STACK | probe::WAY_ADDRESS_MAP | probe::WAY_POPULATE);
  if (vmCalls) ways &= ~(probe::WAY_VM_READ | probe::WAY_EVENT_READ);
  setProbeWays(ways);
}

}  // namespace probetest

}  // namespace qv::platform
