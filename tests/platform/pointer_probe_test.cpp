// The pointer probes against real mappings: unmapped, no-access, read-only and large regions.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "platform/platform.h"

namespace qv::platform {
namespace {

struct Mapping {
  explicit Mapping(size_t bytes, int protection = PROT_READ | PROT_WRITE) : size(bytes) {
    void* address = mmap(nullptr, size, protection, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    data = (address == MAP_FAILED) ? nullptr : static_cast<unsigned char*>(address);
  }
  ~Mapping() {
    if (data != nullptr) {
      munmap(data, size);
    }
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  size_t size;
  unsigned char* data;
};

const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));

TEST(PointerProbe, NullAndEmpty) {
  EXPECT_FALSE(isReadPtrValid(nullptr, 1));
  EXPECT_FALSE(isWritePtrValid(nullptr, 1));
  int value = 0;
  EXPECT_TRUE(isReadPtrValid(&value, 0));
  EXPECT_TRUE(isWritePtrValid(&value, 0));
}

TEST(PointerProbe, StackHeapAndReadOnlyData) {
  int value = 42;
  EXPECT_TRUE(isReadPtrValid(&value, sizeof(value)));
  EXPECT_TRUE(isWritePtrValid(&value, sizeof(value)));
  EXPECT_EQ(value, 42);  // the write probe leaves the bytes as they were
  static const char text[] = "read-only data";
  EXPECT_TRUE(isReadPtrValid(text, sizeof(text)));
  EXPECT_FALSE(isWritePtrValid(const_cast<char*>(text), sizeof(text)));
}

TEST(PointerProbe, NoAccessReadOnlyAndUnmappedPages) {
  Mapping none(page, PROT_NONE);
  Mapping readOnly(page, PROT_READ);
  ASSERT_NE(none.data, nullptr);
  ASSERT_NE(readOnly.data, nullptr);
  EXPECT_FALSE(isReadPtrValid(none.data, 1));
  EXPECT_FALSE(isWritePtrValid(none.data, 1));
  EXPECT_TRUE(isReadPtrValid(readOnly.data, page));
  EXPECT_FALSE(isWritePtrValid(readOnly.data, page));

  Mapping gone(page);
  ASSERT_NE(gone.data, nullptr);
  unsigned char* address = gone.data;
  munmap(gone.data, gone.size);
  gone.data = nullptr;
  EXPECT_FALSE(isReadPtrValid(address, 1));
  EXPECT_FALSE(isWritePtrValid(address, 1));
}

TEST(PointerProbe, RangeEndingInAnInaccessiblePage) {
  Mapping mapping(3 * page);
  ASSERT_NE(mapping.data, nullptr);
  ASSERT_EQ(mprotect(mapping.data + 2 * page, page, PROT_NONE), 0);
  EXPECT_TRUE(isReadPtrValid(mapping.data, 2 * page));
  EXPECT_TRUE(isWritePtrValid(mapping.data + page - 1, page + 1));
  // One byte into the protected page is enough to fail, wherever the range starts.
  EXPECT_FALSE(isReadPtrValid(mapping.data, 2 * page + 1));
  EXPECT_FALSE(isWritePtrValid(mapping.data + 2 * page - 1, 2));
  ASSERT_EQ(mprotect(mapping.data, page, PROT_READ), 0);
  EXPECT_FALSE(isWritePtrValid(mapping.data + page - 1, 2));
  EXPECT_TRUE(isReadPtrValid(mapping.data + page - 1, 2));
}

TEST(PointerProbe, LargeBuffersKeepTheirContents) {
  // 64 MiB: more pages than one probe batch holds, a hole in the last page of the range.
  const size_t size = 64u << 20;
  Mapping mapping(size + page);
  ASSERT_NE(mapping.data, nullptr);
  mapping.data[0] = 0x5A;
  mapping.data[size - 1] = 0xA5;
  EXPECT_TRUE(isReadPtrValid(mapping.data, size));
  EXPECT_TRUE(isWritePtrValid(mapping.data, size));
  EXPECT_EQ(mapping.data[0], 0x5A);
  EXPECT_EQ(mapping.data[size - 1], 0xA5);
  ASSERT_EQ(mprotect(mapping.data + size - page, page, PROT_READ), 0);
  EXPECT_TRUE(isReadPtrValid(mapping.data, size));
  EXPECT_FALSE(isWritePtrValid(mapping.data, size));
  EXPECT_FALSE(isReadPtrValid(mapping.data, SIZE_MAX));  // wraps around the address space
}

// A scope stands for a probe already made: it answers for ranges inside it, only in the way it
// was made (read or write), only while it lives, and an inner scope stands in for the outer. The
// test gives scopes no-access pages so that an answer from the scope can be told from a probe.
TEST(PointerProbe, ProbedRangeScope) {
  Mapping outer(2 * page, PROT_NONE);
  Mapping inner(page, PROT_NONE);
  ASSERT_NE(outer.data, nullptr);
  ASSERT_NE(inner.data, nullptr);
  {
    const ProbedRangeScope outerScope(outer.data, page, false);
    EXPECT_TRUE(isReadPtrValid(outer.data + 16, 100));
    EXPECT_FALSE(isWritePtrValid(outer.data, 1));         // a read probe says nothing of writes
    EXPECT_FALSE(isReadPtrValid(outer.data, page + 1));   // runs past the scope
    EXPECT_FALSE(isReadPtrValid(outer.data + page, 1));
    {
      const ProbedRangeScope innerScope(inner.data, page, true);
      EXPECT_TRUE(isWritePtrValid(inner.data, page));
      EXPECT_TRUE(isReadPtrValid(inner.data + page - 1, 1));
      EXPECT_FALSE(isReadPtrValid(outer.data, 1));
    }
    EXPECT_TRUE(isReadPtrValid(outer.data, 1));
    EXPECT_FALSE(isReadPtrValid(inner.data, 1));
    {
      const ProbedRangeScope emptyScope(nullptr, 0, false);
      EXPECT_FALSE(isReadPtrValid(outer.data, 1));
    }
  }
  EXPECT_FALSE(isReadPtrValid(outer.data, 1));
  EXPECT_FALSE(isReadPtrValid(nullptr, 1));
}

}  // namespace
}  // namespace qv::platform
