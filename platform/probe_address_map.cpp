// The probes' way for large ranges: ask the kernel about the mappings the range crosses (one
// query per mapping, whatever its size) and scan the range for guard markers, instead of
// touching each page.
//
// It decides only where protection alone tells whether an access faults: private, writable,
// anonymous memory. File mappings fault past the file's end, shared and huge-page mappings can
// fail to get a page, the system's read-only special mappings may have holes: all those go on
// to populate, which touches each page. So do systems with memory protection keys, whose
// per-thread rights the map doesn't show. Not seen either: memory a userfaultfd handler serves
// with SIGBUS, and pages lost to a hardware memory error.
//
// The two /proc files stay open; a forked child must not query its parent through them, so the
// child closes them and opens its own on first use.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>
#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include <atomic>
#include <cstdint>

#include "core/common.h"
#include "platform/pointer_probe_ways.h"

namespace qv::platform::probe {

namespace {

// The kernel's mapping query on /proc/<pid>/maps (Linux 6.11 and later), declared from its ABI.
struct MappingQuery {
  uint64_t size;
  uint64_t queryFlags;
  uint64_t queryAddress;
  uint64_t start;
  uint64_t end;
  uint64_t flags;
  uint64_t pageSize;
  uint64_t offset;
  uint64_t inode;
  uint32_t deviceMajor;
  uint32_t deviceMinor;
  uint32_t nameSize;
  uint32_t buildIdSize;
  uint64_t nameAddress;
  uint64_t buildIdAddress;
};
static_assert(sizeof(MappingQuery) == 104);
constexpr unsigned long MAPPING_QUERY = _IOWR('f', 17, MappingQuery);
constexpr uint64_t MAPPING_READABLE = 1;
constexpr uint64_t MAPPING_WRITABLE = 2;
constexpr uint64_t MAPPING_SHARED = 8;

// The kernel's page scan on /proc/<pid>/pagemap (Linux 6.7; guard markers from 6.14).
struct PageScan {
  uint64_t size;
  uint64_t flags;
  uint64_t start;
  uint64_t end;
  uint64_t walkEnd;
  uint64_t regions;
  uint64_t regionCount;
  uint64_t maxPages;
  uint64_t categoryInverted;
  uint64_t categoryMask;
  uint64_t categoryAnyOf;
  uint64_t returnMask;
};
static_assert(sizeof(PageScan) == 96);
struct PageRegion {
  uint64_t start;
  uint64_t end;
  uint64_t categories;
};
constexpr unsigned long PAGE_SCAN = _IOWR('f', 16, PageScan);
constexpr uint64_t PAGE_IS_GUARD = 1u << 8;

constexpr int CLOSED = -1;
constexpr int UNAVAILABLE = -2;
std::atomic<int> mapsFile{CLOSED};
std::atomic<int> pagemapFile{CLOSED};

void closeInheritedFiles() noexcept {
  for (std::atomic<int>* slot : {&mapsFile, &pagemapFile}) {
    const int fd = slot->exchange(CLOSED);
    if (fd >= 0) close(fd);
  }
}

void registerForkHandler() noexcept {
  static const bool registered = pthread_atfork(nullptr, nullptr, closeInheritedFiles) == 0;
  (void)registered;
}

// The file in the slot, opened on first use; UNAVAILABLE when /proc can't be opened.
[[nodiscard]] int procFile(std::atomic<int>* slot, const char* path) noexcept {
  const int current = slot->load(std::memory_order_acquire);
  if (current != CLOSED) return current;
  registerForkHandler();
  const int fresh = open(path, O_RDONLY | O_CLOEXEC);
  if (fresh < 0) {
    // Out of descriptors passes; no /proc (or no right to it) stays.
    if (errno != EMFILE && errno != ENFILE && errno != EINTR) slot->store(UNAVAILABLE);
    return UNAVAILABLE;
  }
  int expected = CLOSED;
  if (slot->compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return fresh;
  close(fresh);  // another thread opened it first
  return expected;
}

// Memory protection keys let a thread lose rights the map still shows.
[[nodiscard]] bool systemUsesProtectionKeys() noexcept {
#if defined(__x86_64__)
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  return (ecx & (1u << 4)) != 0;  // OSPKE: the system has switched them on
#else
  return true;  // other processors' equivalents aren't checked: leave them to populate
#endif
}

[[nodiscard]] bool mapWayPossible() noexcept {
  static const bool possible = !systemUsesProtectionKeys();
  return possible;
}

// A query or scan the kernel doesn't know (older kernel, or a descriptor the program closed
// and reused): this way is given up.
[[nodiscard]] Verdict giveUp() noexcept {
  disableWay(WAY_ADDRESS_MAP);
  return Verdict::undecided;
}

// Every mapping from firstPage to endPage: contiguous, private, anonymous, readable and
// writable. One query per mapping.
[[nodiscard]] Verdict checkMappings(int maps, const PageRange& range, bool write) noexcept {
  const uint64_t wanted = write ? (MAPPING_READABLE | MAPPING_WRITABLE) : MAPPING_READABLE;
  uint64_t address = range.firstPage;
  for (int32_t i = 0; i < FAILSAFE_ITERATIONS_SMALL; i++) {
    MappingQuery query{};
    query.size = sizeof(query);
    query.queryAddress = address;
    if (ioctl(maps, MAPPING_QUERY, &query) != 0) {
      if (errno == ENOENT) return Verdict::invalid;  // nothing mapped there
      if (errno == EINTR) return Verdict::undecided;
      return giveUp();
    }
    if (query.start > address || query.end <= address) return giveUp();
    if ((query.flags & wanted) != wanted) return Verdict::invalid;
    // The system's own mappings without a file (code and time pages shared with the kernel)
    // are never writable; ordinary anonymous memory nearly always is.
    const bool anonymous = query.inode == 0 && query.deviceMajor == 0 && query.deviceMinor == 0 &&
                           (query.flags & MAPPING_SHARED) == 0 &&
                           (query.flags & MAPPING_WRITABLE) != 0 && query.pageSize == range.page;
    if (!anonymous) return Verdict::undecided;
    if (query.end >= range.endPage) return Verdict::valid;
    address = query.end;
  }
  return Verdict::undecided;  // more mappings than is worth querying: populate decides
}

// Guard markers (madvise MADV_GUARD_INSTALL) fault inside a mapping that looks accessible.
[[nodiscard]] Verdict checkNoGuards(int pagemap, const PageRange& range) noexcept {
  PageRegion found[1] = {};
  PageScan scan{};
  scan.size = sizeof(scan);
  scan.start = range.firstPage;
  scan.end = range.endPage;
  scan.regions = reinterpret_cast<uintptr_t>(found);
  scan.regionCount = 1;
  scan.categoryMask = PAGE_IS_GUARD;
  scan.returnMask = PAGE_IS_GUARD;
  const int regions = ioctl(pagemap, PAGE_SCAN, &scan);
  if (regions < 0) return (errno == EINTR) ? Verdict::undecided : giveUp();
  if (regions > 0) return Verdict::invalid;
  return scan.walkEnd >= range.endPage ? Verdict::valid : Verdict::undecided;
}

}  // namespace

Verdict probeByAddressMap(const PageRange& range, bool write) noexcept {
  if (!wayEnabled(WAY_ADDRESS_MAP) || !mapWayPossible()) return Verdict::undecided;
  const int maps = procFile(&mapsFile, "/proc/self/maps");
  const int pagemap = procFile(&pagemapFile, "/proc/self/pagemap");
  if (maps < 0 || pagemap < 0) return Verdict::undecided;
  const Verdict verdict = checkMappings(maps, range, write);
  if (verdict != Verdict::valid) return verdict;
  return checkNoGuards(pagemap, range);
}

}  // namespace qv::platform::probe
