// The probes' system-call ways: populate over the whole range, then one page at a time. None
// of them writes a byte of the caller's memory.
#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdint>

#include "core/common.h"
#include "platform/pointer_probe_ways.h"

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace qv::platform::probe {

namespace {

// Pages probed per process_vm_readv call (within IOV_MAX).
constexpr int32_t VM_READ_BATCH = 512;

// A page this file's own code can always read: tells an unknown advice (an older kernel) from a
// range that can't be accessed, both reported as EINVAL.
const unsigned char knownReadable = 1;

[[nodiscard]] bool populateWorksHere(uintptr_t page) noexcept {
  const uintptr_t own = reinterpret_cast<uintptr_t>(&knownReadable) & ~(page - 1);
  return madvise(reinterpret_cast<void*>(own), page, MADV_POPULATE_READ) == 0;
}

[[nodiscard]] void* pageAddress(uintptr_t address) noexcept {
  return reinterpret_cast<void*>(address);
}

// The pages of the range, one after the other; false once the range is done or the bound is hit.
struct PageCursor {
  const PageRange& range;
  uintptr_t next;
  int32_t steps;
  [[nodiscard]] bool take(uintptr_t* page) noexcept {
    // 0xFFFFFFE bytes at 4 KiB pages is 65536 pages: well within the bound.
    if (next >= range.endPage || steps >= FAILSAFE_ITERATIONS_LARGE) return false;
    *page = next;
    next += range.page;
    steps++;
    return true;
  }
  [[nodiscard]] bool done() const noexcept { return next >= range.endPage; }
};

// The word the futex probes name beside the probed one; nothing ever waits on it. One per
// thread: the kernel locks the hash bucket of every word a futex call names, and one shared
// word made every thread's probes queue on the same bucket lock.
thread_local uint32_t futexAnchor = 0;

// FUTEX_OP(ADD, 0, LT, -2048): the add changes nothing, and the comparison, true only for a
// word below -2048, decides whether waiters on the probed word would be woken (a spurious
// wake-up, which every futex user must tolerate anyway).
constexpr uint32_t FUTEX_ADD_ZERO = (static_cast<uint32_t>(FUTEX_OP_ADD) << 28) |
                                    (static_cast<uint32_t>(FUTEX_OP_CMP_LT) << 24) | 0x800u;

// One futex call on the page's first word (aligned, and on the page an access would touch):
// a write adds zero to it atomically; a read compares it (a requeue of no waiters, which never
// blocks). The kernel answers EFAULT where the access would fault.
[[nodiscard]] long futexTouch(uintptr_t page, bool write) noexcept {
  if (write) {
    return syscall(SYS_futex, &futexAnchor, FUTEX_WAKE_OP | FUTEX_PRIVATE_FLAG, 0, nullptr,
                   pageAddress(page), FUTEX_ADD_ZERO);
  }
  return syscall(SYS_futex, pageAddress(page), FUTEX_CMP_REQUEUE | FUTEX_PRIVATE_FLAG, 0, nullptr,
                 &futexAnchor, 0);
}

}  // namespace

// EINVAL also stands for memory that can't be populated but may still be accessible (device
// mappings) and, for writes, for a read-only mapping: both are left to the per-page ways.
Verdict probeByPopulate(const PageRange& range, bool write) noexcept {
  if (!wayEnabled(WAY_POPULATE)) return Verdict::undecided;
  for (int32_t attempt = 0; attempt < FAILSAFE_ITERATIONS_SMALL; attempt++) {
    if (madvise(pageAddress(range.firstPage), range.endPage - range.firstPage,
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
        if (!populateWorksHere(range.page)) disableWay(WAY_POPULATE);
        return Verdict::undecided;
      default:
        if (isRefusedCall(error)) disableWay(WAY_POPULATE);
        return Verdict::undecided;
    }
  }
  return Verdict::undecided;
}

Verdict probeByVmRead(const PageRange& range) noexcept {
  if (!wayEnabled(WAY_VM_READ)) return Verdict::undecided;
  const pid_t self = getpid();
  iovec local[VM_READ_BATCH];
  iovec remote[VM_READ_BATCH];
  unsigned char scratch[VM_READ_BATCH];
  PageCursor cursor{range, range.firstPage, 0};
  for (int32_t round = 0; round < FAILSAFE_ITERATIONS_LARGE && !cursor.done(); round++) {
    int32_t count = 0;
    uintptr_t page = 0;
    while (count < VM_READ_BATCH && cursor.take(&page)) {
      remote[count] = {pageAddress(page), 1};
      local[count] = {&scratch[count], 1};
      count++;
    }
    if (count == 0) return Verdict::invalid;  // the bound, not the range, ran out
    const ssize_t done = process_vm_readv(self, local, static_cast<unsigned long>(count), remote,
                                          static_cast<unsigned long>(count), 0);
    if (done == count) continue;
    if (done >= 0 || !isRefusedCall(errno)) return Verdict::invalid;
    disableWay(WAY_VM_READ);
    return Verdict::undecided;
  }
  return cursor.done() ? Verdict::valid : Verdict::invalid;
}

Verdict probeByFutex(const PageRange& range, bool write) noexcept {
  if (!wayEnabled(WAY_FUTEX)) return Verdict::undecided;
  PageCursor cursor{range, range.firstPage, 0};
  uintptr_t page = 0;
  while (cursor.take(&page)) {
    if (futexTouch(page, write) >= 0 || errno == EAGAIN) continue;  // EAGAIN: compared, unequal
    const int error = errno;
    if (error == EINTR) {
      cursor.next = page;  // once more for the same page, within the cursor's bound
      continue;
    }
    if (error == EFAULT) return Verdict::invalid;
    if (isRefusedCall(error)) disableWay(WAY_FUTEX);
    return Verdict::undecided;  // EINVAL: the probed word is the anchor itself
  }
  return cursor.done() ? Verdict::valid : Verdict::invalid;
}

// EBADF, the answer for the descriptor, comes only once the record has been read.
Verdict probeByEventRead(const PageRange& range) noexcept {
  if (!wayEnabled(WAY_EVENT_READ)) return Verdict::undecided;
  PageCursor cursor{range, range.firstPage, 0};
  uintptr_t page = 0;
  while (cursor.take(&page)) {
    if (syscall(SYS_epoll_ctl, -1, EPOLL_CTL_ADD, -1, pageAddress(page)) == 0) {
      return Verdict::undecided;  // no descriptor can be added to no instance
    }
    const int error = errno;
    if (error == EBADF) continue;
    if (error == EFAULT) return Verdict::invalid;
    if (isRefusedCall(error)) disableWay(WAY_EVENT_READ);
    return Verdict::undecided;
  }
  return cursor.done() ? Verdict::valid : Verdict::invalid;
}

Verdict probeByPipeRead(const PageRange& range) noexcept {
  if (!wayEnabled(WAY_PIPE_READ)) return Verdict::undecided;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return Verdict::undecided;
  PageCursor cursor{range, range.firstPage, 0};
  Verdict verdict = Verdict::valid;
  uintptr_t page = 0;
  while (verdict == Verdict::valid && cursor.take(&page)) {
    unsigned char scratch = 0;
    if (::write(fds[1], pageAddress(page), 1) != 1 || ::read(fds[0], &scratch, 1) != 1) {
      verdict = Verdict::invalid;
    }
  }
  if (!cursor.done()) verdict = Verdict::invalid;
  close(fds[0]);
  close(fds[1]);
  return verdict;
}

}  // namespace qv::platform::probe
