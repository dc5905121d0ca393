// The pointer probes behind every argument check, in each of their ways: the single populate
// call, the batched process_vm_* calls and the pipe fallback (what a seccomp filter leaves).
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "platform/platform.h"

namespace qv::platform::probetest {
// Test hook beside the probes: switches ways off as a refusing system would.
void disableProbeMethods(bool populate, bool vmCalls) noexcept;
}  // namespace qv::platform::probetest

namespace qv {
namespace {

using platform::isReadPtrValid;
using platform::isWritePtrValid;

struct Mapping {
  unsigned char* base = nullptr;
  size_t size = 0;
  Mapping(size_t bytes, int protection) : size(bytes) {
    void* p = mmap(nullptr, bytes, protection, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base = p == MAP_FAILED ? nullptr : static_cast<unsigned char*>(p);
  }
  ~Mapping() {
    if (base != nullptr) munmap(base, size);
  }
};

enum class Way { all, withoutPopulate, pipeOnly };

class PointerProbe : public ::testing::TestWithParam<Way> {
 protected:
  void SetUp() override {
    platform::probetest::disableProbeMethods(GetParam() != Way::all, GetParam() == Way::pipeOnly);
  }
  void TearDown() override { platform::probetest::disableProbeMethods(false, false); }
  const size_t page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
};

TEST_P(PointerProbe, SmallRanges) {
  int32_t value = 7;
  EXPECT_TRUE(isReadPtrValid(&value, 4));
  EXPECT_TRUE(isWritePtrValid(&value, 4));
  EXPECT_EQ(value, 7);
  EXPECT_FALSE(isReadPtrValid(nullptr, 4));
  EXPECT_TRUE(isReadPtrValid(&value, 0));
  static const char kLiteral[] = "read only text";
  EXPECT_TRUE(isReadPtrValid(kLiteral, sizeof(kLiteral)));
  EXPECT_FALSE(isWritePtrValid(const_cast<char*>(kLiteral), sizeof(kLiteral)));
  EXPECT_FALSE(isReadPtrValid(reinterpret_cast<void*>(0x1000), 16));
  // A range that would wrap around the address space.
  EXPECT_FALSE(isReadPtrValid(reinterpret_cast<void*>(UINTPTR_MAX - 8), 16));
}

TEST_P(PointerProbe, ProtectionPerPage) {
  Mapping none(page_, PROT_NONE);
  Mapping readOnly(page_, PROT_READ);
  ASSERT_NE(none.base, nullptr);
  ASSERT_NE(readOnly.base, nullptr);
  EXPECT_FALSE(isReadPtrValid(none.base, 1));
  EXPECT_FALSE(isWritePtrValid(none.base, 1));
  EXPECT_TRUE(isReadPtrValid(readOnly.base, page_));
  EXPECT_FALSE(isWritePtrValid(readOnly.base, 16));

  // Readable up to a guard page: the last byte before it passes, one more does not.
  Mapping edge(2 * page_, PROT_READ | PROT_WRITE);
  ASSERT_NE(edge.base, nullptr);
  ASSERT_EQ(mprotect(edge.base + page_, page_, PROT_NONE), 0);
  unsigned char* end = edge.base + page_ - 16;
  EXPECT_TRUE(isReadPtrValid(end, 16));
  EXPECT_TRUE(isWritePtrValid(end, 16));
  EXPECT_FALSE(isReadPtrValid(end, 17));
  EXPECT_FALSE(isWritePtrValid(end, 17));
}

// Every page counts, not just the first and the last.
TEST_P(PointerProbe, LargeRangeWithAHoleInside) {
  const size_t size = 16u << 20;
  Mapping big(size, PROT_READ | PROT_WRITE);
  ASSERT_NE(big.base, nullptr);
  std::memset(big.base, 0x5A, size);
  EXPECT_TRUE(isReadPtrValid(big.base, size));
  EXPECT_TRUE(isWritePtrValid(big.base, size));
  EXPECT_EQ(big.base[size / 2], 0x5A);  // the write probe keeps the contents
  ASSERT_EQ(mprotect(big.base + size / 2, page_, PROT_NONE), 0);
  EXPECT_FALSE(isReadPtrValid(big.base, size));
  EXPECT_FALSE(isWritePtrValid(big.base, size));
  ASSERT_EQ(mprotect(big.base + size / 2, page_, PROT_READ), 0);
  EXPECT_TRUE(isReadPtrValid(big.base, size));
  EXPECT_FALSE(isWritePtrValid(big.base, size));
  ASSERT_EQ(munmap(big.base + page_ * 3, page_), 0);  // a hole with nothing mapped
  EXPECT_FALSE(isReadPtrValid(big.base, size));
}

INSTANTIATE_TEST_SUITE_P(Ways, PointerProbe,
                         ::testing::Values(Way::all, Way::withoutPopulate, Way::pipeOnly));

}  // namespace
}  // namespace qv
