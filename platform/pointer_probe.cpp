// Pointer probes that can't crash: every page of the range is checked by the kernel, which reports
// an error instead of faulting. No signal handler, and no first-and-last-page shortcut.
//
// Three ways, tried in order of cost. The first that this system allows is kept:
// - madvise(MADV_POPULATE_READ/WRITE) over the whole range: one call that faults each page in
//   as a read (write) would and fails where an access would raise a signal;
// - process_vm_readv/writev on our own process, one byte per page, many pages per call;
// - a pipe: the byte is written out of (and read back into) our memory, one page at a time.
// A seccomp filter that refuses a call (EPERM, ENOSYS) moves the probe to the next way instead
// of making every pointer look bad.
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "core/common.h"
#include "platform/platform.h"

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace qv::platform {

namespace {

enum class Verdict : int32_t { valid, invalid, undecided };

// Pages probed per process_vm_* call (within IOV_MAX).
constexpr int32_t PROBE_BATCH = 512;

// Each cleared once its way is refused here (a seccomp filter, an older kernel).
std::atomic<bool> populateAvailable{true};
std::atomic<bool> vmCallsAvailable{true};

[[nodiscard]] bool isRefusedCall(int error) noexcept {
  return error == EPERM || error == ENOSYS;
}

// A page this file's own code can always read: tells an unknown advice (an older kernel) from a
// range that can't be accessed, both reported as EINVAL.
const unsigned char knownReadable = 1;

[[nodiscard]] bool populateWorksHere(uintptr_t page) noexcept {
  const uintptr_t own = reinterpret_cast<uintptr_t>(&knownReadable) & ~(page - 1);
  return madvise(reinterpret_cast<void*>(own), page, MADV_POPULATE_READ) == 0;
}

// The whole page range in one call. EINVAL also stands for memory that can't be populated but
// may still be readable (device mappings): those are left to the per-page ways.
[[nodiscard]] Verdict probeByPopulate(uintptr_t firstPage, uintptr_t endPage, uintptr_t page,
                                      bool write) noexcept {
  if (!populateAvailable.load(std::memory_order_relaxed)) return Verdict::undecided;
  for (int32_t attempt = 0; attempt < FAILSAFE_ITERATIONS_SMALL; attempt++) {
    if (madvise(reinterpret_cast<void*>(firstPage), endPage - firstPage,
                write ? MADV_POPULATE_WRITE : MADV_POPULATE_READ) == 0) {
      return Verdict::valid;
    }
    const int error = errno;
    switch (error) {
      case EINTR:
      case EAGAIN:
        continue;
      case EFAULT:
      case ENOMEM:  // a hole in the range
        return Verdict::invalid;
      case EINVAL:
        if (!populateWorksHere(page)) populateAvailable.store(false, std::memory_order_relaxed);
        return Verdict::undecided;
      default:
        if (isRefusedCall(error)) populateAvailable.store(false, std::memory_order_relaxed);
        return Verdict::undecided;
    }
  }
  return Verdict::undecided;
}

// One byte of the given page through a pipe, copied out and, for writes, back onto itself.
[[nodiscard]] bool probeByteThroughPipe(const int fds[2], unsigned char* address,
                                        bool write) noexcept {
  if (::write(fds[1], address, 1) != 1) return false;
  unsigned char scratch = 0;
  return ::read(fds[0], write ? address : &scratch, 1) == 1;
}

[[nodiscard]] Verdict probeByPipe(uintptr_t first, uintptr_t last, uintptr_t page,
                                  bool write) noexcept {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return Verdict::undecided;
  Verdict verdict = Verdict::valid;
  uintptr_t address = first;
  for (int32_t i = 0; i <= FAILSAFE_ITERATIONS_LARGE; i++) {
    if (i == FAILSAFE_ITERATIONS_LARGE ||
        !probeByteThroughPipe(fds, reinterpret_cast<unsigned char*>(address), write)) {
      verdict = Verdict::invalid;
      break;
    }
    const uintptr_t nextPage = (address & ~(page - 1)) + page;
    if (nextPage <= address || nextPage > last) break;
    address = nextPage;
  }
  close(fds[0]);
  close(fds[1]);
  return verdict;
}

// One byte of each page in [first, last]; a page is accessible as a whole or not at all.
[[nodiscard]] Verdict probeByVmCalls(uintptr_t first, uintptr_t last, uintptr_t page,
                                     bool write) noexcept {
  if (!vmCallsAvailable.load(std::memory_order_relaxed)) return Verdict::undecided;
  const pid_t self = getpid();
  iovec local[PROBE_BATCH];
  iovec remote[PROBE_BATCH];
  unsigned char scratch[PROBE_BATCH];
  uintptr_t address = first;
  bool lastPageQueued = false;
  // 0xFFFFFFE bytes at 4 KiB pages is 65536 pages: well within the bound.
  for (int32_t round = 0; round < FAILSAFE_ITERATIONS_LARGE && !lastPageQueued; round++) {
    int32_t count = 0;
    while (count < PROBE_BATCH && !lastPageQueued) {
      auto* byte = reinterpret_cast<unsigned char*>(address);
      remote[count] = {byte, 1};
      // A write probe copies each byte onto itself.
      local[count] = write ? iovec{byte, 1} : iovec{&scratch[count], 1};
      count++;
      const uintptr_t nextPage = (address & ~(page - 1)) + page;
      lastPageQueued = (nextPage <= address || nextPage > last);
      address = nextPage;
    }
    const ssize_t done = write ? process_vm_writev(self, local, count, remote, count, 0)
                               : process_vm_readv(self, local, count, remote, count, 0);
    if (done == count) continue;
    if (done >= 0 || !isRefusedCall(errno)) return Verdict::invalid;
    vmCallsAvailable.store(false, std::memory_order_relaxed);
    return Verdict::undecided;
  }
  return lastPageQueued ? Verdict::valid : Verdict::invalid;
}

bool probe(const void* data, size_t size, bool write) noexcept {
  if (data == nullptr) return false;
  if (size == 0) return true;
  const uintptr_t first = reinterpret_cast<uintptr_t>(data);
  const uintptr_t last = first + (size - 1);
  if (last < first) return false;
  const uintptr_t page = static_cast<uintptr_t>(pageSize());
  if (page == 0 || (page & (page - 1)) != 0) return false;
  const uintptr_t firstPage = first & ~(page - 1);
  const uintptr_t endPage = (last & ~(page - 1)) + page;
  if (endPage <= firstPage) return false;  // the range ends in the address space's last page

  Verdict verdict = probeByPopulate(firstPage, endPage, page, write);
  if (verdict == Verdict::undecided) verdict = probeByVmCalls(first, last, page, write);
  if (verdict == Verdict::undecided) verdict = probeByPipe(first, last, page, write);
  return verdict == Verdict::valid;
}

}  // namespace

bool isReadPtrValid(const void* data, size_t size) noexcept { return probe(data, size, false); }

bool isWritePtrValid(void* data, size_t size) noexcept { return probe(data, size, true); }

namespace probetest {

void disableProbeMethods(bool populate, bool vmCalls) noexcept {
  populateAvailable.store(!populate, std::memory_order_relaxed);
  vmCallsAvailable.store(!vmCalls, std::memory_order_relaxed);
}

}  // namespace probetest

}  // namespace qv::platform
