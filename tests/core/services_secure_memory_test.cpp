// Secure memory: size limits, header and trailer checks, list integrity and the release of a
// block whose neighbours are damaged.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "core/memory/memory_block.h"
#include "core/memory/secure_memory.h"

namespace qv {
namespace {

using memory_detail::blockOfArea;
using memory_detail::checkSecureMemoryList;
using memory_detail::MemBlockHeader;

class SecureMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    int32_t count = 0;
    if (checkSecureMemoryList(&count) != QUIL_OK) {
      ASSERT_EQ(initAllocation(), QUIL_OK);  // never started in this process
    }
    ASSERT_EQ(checkSecureMemoryList(&baseline), QUIL_OK);
  }
  void TearDown() override {
    int32_t count = -1;
    EXPECT_EQ(checkSecureMemoryList(&count), QUIL_OK);
    EXPECT_EQ(count, baseline);
  }
  int32_t blocks() {
    int32_t count = -1;
    EXPECT_EQ(checkSecureMemoryList(&count), QUIL_OK);
    return count - baseline;
  }
  int32_t baseline = 0;
};

TEST_F(SecureMemory, SizeLimitsAndRounding) {
  void* block = reinterpret_cast<void*>(0x1234);
  EXPECT_EQ(krnlMemalloc(&block, 7), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(krnlMemalloc(&block, 8193), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(krnlMemalloc(static_cast<void**>(nullptr), 16), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(krnlMemalloc(reinterpret_cast<void**>(0x1000), 16), QUIL_ERROR_INTERNAL);

  unsigned char* area = nullptr;
  ASSERT_EQ(krnlMemalloc(&area, 9), QUIL_OK);
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(area) % 16, 0u);
  EXPECT_EQ(blockOfArea(area)->size,
            memory_detail::MEMBLOCK_HEADER_SIZE + 16 + memory_detail::MEMBLOCK_TRAILER_SIZE);
  for (int i = 0; i < 16; i++) {
    ASSERT_EQ(area[i], 0);
  }
  std::memset(area, 0x5A, 16);  // all 16 bytes are usable
  EXPECT_EQ(blocks(), 1);
  ASSERT_EQ(krnlMemfree(&area), QUIL_OK);
  EXPECT_EQ(area, nullptr);

  void* largest = nullptr;
  ASSERT_EQ(krnlMemalloc(&largest, 8192), QUIL_OK);
  ASSERT_EQ(krnlMemfree(&largest), QUIL_OK);
}

TEST_F(SecureMemory, DamagedHeaderOrTrailerIsRefused) {
  // Each case flips one byte, expects the refusal with the pointer kept, then repairs it.
  const int32_t offsets[] = {0, 8, 16, 48, -1 /* trailer */};
  for (const int32_t offset : offsets) {
    SCOPED_TRACE(offset);
    unsigned char* area = nullptr;
    ASSERT_EQ(krnlMemalloc(&area, 32), QUIL_OK);
    auto* raw = reinterpret_cast<unsigned char*>(blockOfArea(area));
    unsigned char* target = (offset >= 0) ? raw + offset : area + 32;
    *target ^= 0x01;
    unsigned char* const kept = area;
    EXPECT_EQ(krnlMemfree(&area), QUIL_ERROR_INTERNAL);
    EXPECT_EQ(area, kept);
    *target ^= 0x01;
    EXPECT_EQ(krnlMemfree(&area), QUIL_OK);
    EXPECT_EQ(area, nullptr);
  }
  void* notOurs = reinterpret_cast<void*>(0x100);
  EXPECT_EQ(krnlMemfree(&notOurs), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(krnlMemfree(static_cast<void**>(nullptr)), QUIL_ERROR_INTERNAL);
}

TEST_F(SecureMemory, ReleasingTheMiddleBlockKeepsTheListWalkable) {
  void* blocksHeld[3] = {};
  for (auto& block : blocksHeld) {
    ASSERT_EQ(krnlMemalloc(&block, 100), QUIL_OK);
  }
  EXPECT_EQ(blocks(), 3);
  ASSERT_EQ(krnlMemfree(&blocksHeld[1]), QUIL_OK);
  EXPECT_EQ(blocks(), 2);
  EXPECT_EQ(blockOfArea(blocksHeld[0])->next,
            reinterpret_cast<uintptr_t>(blockOfArea(blocksHeld[2])));
  EXPECT_EQ(blockOfArea(blocksHeld[2])->prev,
            reinterpret_cast<uintptr_t>(blockOfArea(blocksHeld[0])));
  ASSERT_EQ(krnlMemfree(&blocksHeld[2]), QUIL_OK);  // the last one
  ASSERT_EQ(krnlMemfree(&blocksHeld[0]), QUIL_OK);  // the first one
  EXPECT_EQ(blocks(), 0);
}

// A block whose neighbour fails its check must not be freed while that neighbour still points
// at it: its secret is wiped, it stays linked, and the caller hears QUIL_ERROR_INTERNAL.
TEST_F(SecureMemory, DamagedNeighbourKeepsTheBlockAllocatedButWiped) {
  for (const bool damageNext : {false, true}) {
    SCOPED_TRACE(damageNext ? "next damaged" : "previous damaged");
    void* blocksHeld[3] = {};
    for (auto& block : blocksHeld) {
      ASSERT_EQ(krnlMemalloc(&block, 64), QUIL_OK);
    }
    std::memset(blocksHeld[1], 0x77, 64);
    auto* neighbour = reinterpret_cast<unsigned char*>(blockOfArea(blocksHeld[damageNext ? 2 : 0]));
    neighbour[4] ^= 0x10;  // its flags check
    void* middle = blocksHeld[1];
    EXPECT_EQ(krnlMemfree(&middle), QUIL_ERROR_INTERNAL);
    EXPECT_EQ(middle, nullptr);
    // Still allocated (ASan would stop on this read otherwise) and wiped.
    const auto* area = static_cast<const unsigned char*>(blocksHeld[1]);
    for (int i = 0; i < 64; i++) {
      ASSERT_EQ(area[i], 0);
    }
    EXPECT_TRUE(memory_detail::checkMemBlockHdr(blockOfArea(blocksHeld[1])));
    // Repaired, everything goes normally.
    neighbour[4] ^= 0x10;
    EXPECT_EQ(blocks(), 3);
    for (auto& block : blocksHeld) {
      ASSERT_EQ(krnlMemfree(&block), QUIL_OK);
    }
  }
}

TEST_F(SecureMemory, TypedForms) {
  struct Secret {
    uint64_t words[4];
  };
  Secret* secret = nullptr;
  ASSERT_EQ(krnlMemalloc(&secret, static_cast<int32_t>(sizeof(Secret))), QUIL_OK);
  secret->words[3] = 1;
  ASSERT_EQ(krnlMemfree(&secret), QUIL_OK);
  EXPECT_EQ(secret, nullptr);
}

using SecureMemoryConcurrency = SecureMemory;

TEST_F(SecureMemoryConcurrency, ManyThreadsAllocateAndRelease) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([t] {
      void* held[16] = {};
      for (int round = 0; round < 50; round++) {
        for (int i = 0; i < 16; i++) {
          if (krnlMemalloc(&held[i], 8 + ((t * 16 + i) * 37) % 2000) != QUIL_OK) {
            ADD_FAILURE() << "alloc";
            return;
          }
          static_cast<unsigned char*>(held[i])[0] = static_cast<unsigned char>(t);
        }
        // Release in an order that unlinks from the middle as well as the ends.
        for (int i = 15; i >= 0; i -= 2) {
          ASSERT_EQ(krnlMemfree(&held[i]), QUIL_OK);
        }
        for (int i = 0; i < 16; i += 2) {
          ASSERT_EQ(krnlMemfree(&held[i]), QUIL_OK);
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(blocks(), 0);
}

}  // namespace
}  // namespace qv
