// Each way of the pointer probes against the mappings that trip probes up: a file mapped past
// its end, guard markers, a no-access page inside a large range, shared memory; and the two
// properties no single answer shows: a write probe loses no concurrent write, and a forked
// child is answered about its own memory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "platform/platform.h"
#include "platform/pointer_probe_ways.h"

#ifndef MADV_GUARD_INSTALL
#define MADV_GUARD_INSTALL 102
#endif

namespace qv::platform {
namespace {

using namespace probe;

const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
constexpr size_t PAGES = 16;  // enough for the address map to be asked

struct Mapping {
  unsigned char* base = nullptr;
  size_t size = 0;
  Mapping(size_t bytes, int protection, int flags, int fd = -1) : size(bytes) {
    void* p = mmap(nullptr, bytes, protection, flags, fd, 0);
    base = p == MAP_FAILED ? nullptr : static_cast<unsigned char*>(p);
  }
  ~Mapping() {
    if (base != nullptr) munmap(base, size);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
};

// A file of one page and a little, mapped over PAGES pages: touching the pages past its end
// raises SIGBUS although the mapping is readable and writable.
struct ShortFile {
  int fd = -1;
  ShortFile() {
    char path[] = "/tmp/qv_probe_XXXXXX";
    fd = mkstemp(path);
    if (fd >= 0) {
      unlink(path);
      if (ftruncate(fd, static_cast<off_t>(page + 100)) != 0) {
        close(fd);
        fd = -1;
      }
    }
  }
  ~ShortFile() {
    if (fd >= 0) close(fd);
  }
};

struct WaySet {
  const char* name;
  uint32_t ways;
  bool writes;  // a way for write probes is among them
};
const WaySet kWaySets[] = {
    {"All", WAY_ALL, true},
    {"AddressMap", WAY_ADDRESS_MAP | WAY_VM_READ | WAY_FUTEX, true},
    {"Populate", WAY_POPULATE, true},
    {"VmRead", WAY_VM_READ, false},
    {"Futex", WAY_FUTEX, true},
    {"Pipe", WAY_PIPE_READ, false},
    {"EventRead", WAY_EVENT_READ, false},
};

void PrintTo(const WaySet& set, std::ostream* out) { *out << set.name; }

class ProbeWays : public ::testing::TestWithParam<WaySet> {
 protected:
  void SetUp() override { probetest::setProbeWays(GetParam().ways); }
  void TearDown() override { probetest::setProbeWays(WAY_ALL); }
};

struct RangeCase {
  const char* what;
  size_t offset;  // from the mapping's start
  size_t size;
  bool readable;
  bool writable;
};

void expectCases(const unsigned char* base, const RangeCase* cases, size_t count, bool writes) {
  for (size_t i = 0; i < count; i++) {
    const RangeCase& c = cases[i];
    unsigned char* start = const_cast<unsigned char*>(base) + c.offset;
    EXPECT_EQ(isReadPtrValid(start, c.size), c.readable) << c.what;
    EXPECT_EQ(isWritePtrValid(start, c.size), c.writable && writes) << c.what;
  }
}

TEST_P(ProbeWays, FileMappedPastItsEnd) {
  ShortFile file;
  ASSERT_GE(file.fd, 0);
  for (int flags : {MAP_SHARED, MAP_PRIVATE}) {
    Mapping mapped(PAGES * page, PROT_READ | PROT_WRITE, flags, file.fd);
    ASSERT_NE(mapped.base, nullptr);
    const RangeCase cases[] = {
        {"the file's pages", 0, 2 * page, true, true},
        {"into the page past the end", page, page + 1, false, false},
        {"all of the mapping", 0, PAGES * page, false, false},
        {"only past the end", 4 * page, 8 * page, false, false},
        {"a byte in the first page past the end", 2 * page + 5, 1, false, false},
        {"the last byte before it", 2 * page - 1, 1, true, true},
    };
    expectCases(mapped.base, cases, std::size(cases), GetParam().writes);
  }
}

TEST_P(ProbeWays, NoAccessAndReadOnlyPagesInsideALargeRange) {
  Mapping big(PAGES * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
  ASSERT_NE(big.base, nullptr);
  ASSERT_EQ(mprotect(big.base + 9 * page, page, PROT_NONE), 0);
  ASSERT_EQ(mprotect(big.base + 3 * page, page, PROT_READ), 0);
  const RangeCase cases[] = {
      {"up to the no-access page", 4 * page, 5 * page, true, true},
      {"across the no-access page", 4 * page, 6 * page, false, false},
      {"across the read-only page", 0, 8 * page, true, false},
      {"after the no-access page", 10 * page, 6 * page, true, true},
  };
  expectCases(big.base, cases, std::size(cases), GetParam().writes);
}

TEST_P(ProbeWays, SharedAnonymousMemory) {
  Mapping shared(PAGES * page, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS);
  ASSERT_NE(shared.base, nullptr);
  ASSERT_EQ(munmap(shared.base + 12 * page, page), 0);
  const RangeCase cases[] = {
      {"shared pages", 0, 12 * page, true, true},
      {"across the unmapped page", 8 * page, 8 * page, false, false},
  };
  expectCases(shared.base, cases, std::size(cases), GetParam().writes);
}

// Guard markers sit inside a mapping that still looks readable and writable.
TEST_P(ProbeWays, GuardMarkers) {
  Mapping big(PAGES * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
  ASSERT_NE(big.base, nullptr);
  if (madvise(big.base + 10 * page, page, MADV_GUARD_INSTALL) != 0) {
    GTEST_SKIP() << "no guard markers on this system";
  }
  const RangeCase cases[] = {
      {"before the marker", 0, 10 * page, true, true},
      {"across the marker", 0, PAGES * page, false, false},
      {"the marker's last byte", 11 * page - 1, 1, false, false},
  };
  expectCases(big.base, cases, std::size(cases), GetParam().writes);
}

// A write probe that copied a byte out and back would undo a write made in between.
TEST_P(ProbeWays, WriteProbeLosesNoConcurrentWrite) {
  if (!GetParam().writes) GTEST_SKIP() << "no write way among these";
  Mapping counters(PAGES * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
  ASSERT_NE(counters.base, nullptr);
  std::atomic<bool> proberDone{false};
  auto* first = reinterpret_cast<std::atomic<uint32_t>*>(counters.base);
  auto* later = reinterpret_cast<std::atomic<uint32_t>*>(counters.base + 5 * page);
  std::thread prober([&] {
    for (int i = 0; i < 2000; i++) {
      EXPECT_TRUE(isWritePtrValid(counters.base, PAGES * page));
      EXPECT_TRUE(isWritePtrValid(counters.base, 4));
    }
    proberDone.store(true);
  });
  uint32_t increments = 0;
  while (!proberDone.load()) {  // ends with the prober's fixed count
    first->fetch_add(1);
    later->fetch_add(1);
    increments++;
  }
  prober.join();
  EXPECT_EQ(first->load(), increments);
  EXPECT_EQ(later->load(), increments);
}

// The address map is read through files opened once; a child must not be told about the
// parent's memory.
TEST_P(ProbeWays, ForkedChildIsAnsweredAboutItsOwnMemory) {
  auto* region = static_cast<unsigned char*>(
      mmap(nullptr, PAGES * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(region, MAP_FAILED);
  ASSERT_TRUE(isReadPtrValid(region, PAGES * page));  // the parent's files are open now
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool stillValid =
        munmap(region, PAGES * page) != 0 || isReadPtrValid(region, PAGES * page);
    _exit(stillValid ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(isReadPtrValid(region, PAGES * page));
  munmap(region, PAGES * page);
}

INSTANTIATE_TEST_SUITE_P(Ways, ProbeWays, ::testing::ValuesIn(kWaySets),
                         [](const ::testing::TestParamInfo<WaySet>& info) {
                           return std::string(info.param.name);
                         });

// The stack way alone: a caller's local is answered without a system call; anything else is
// left to the other ways (here: none, so refused).
TEST(ProbeLiveStack, CallersLocalsOnly) {
  probetest::setProbeWays(WAY_STACK);
  int32_t local = 5;
  static int32_t global = 6;
  auto* heap = static_cast<int32_t*>(std::malloc(sizeof(int32_t)));
  ASSERT_NE(heap, nullptr);
  const uintptr_t frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  const uintptr_t localAddress = reinterpret_cast<uintptr_t>(&local);
  const bool localOnRealStack = localAddress <= frame && frame - localAddress < 65536;
  const bool localValid = isWritePtrValid(&local, sizeof(local));
  const bool globalValid = isReadPtrValid(&global, sizeof(global));
  const bool heapValid = isReadPtrValid(heap, sizeof(int32_t));
  // Below the current frame lie dead frames: never taken on trust.
  const bool belowValid = isReadPtrValid(reinterpret_cast<void*>(localAddress - 65536), 4);
  probetest::setProbeWays(WAY_ALL);
  std::free(heap);
  if (localOnRealStack) {
    EXPECT_TRUE(localValid);  // a sanitizer may keep locals elsewhere
  }
  EXPECT_FALSE(globalValid);
  EXPECT_FALSE(heapValid);
  EXPECT_FALSE(belowValid);
  EXPECT_EQ(local, 5);
}

}  // namespace
}  // namespace qv::platform
