// Secure blocks from the pool of chunks locked once: a block comes back to the next caller wiped
// and zero-filled, blocks of every size class are checked and listed as before, and a pool that
// has handed out all its chunks falls back to blocks of their own, locked one by one.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "core/memory/memory_block.h"
#include "core/memory/secure_memory.h"
#include "core/memory/secure_pool.h"

namespace qv {
namespace {

using memory_detail::blockOfArea;
using memory_detail::checkSecureMemoryList;
using memory_detail::MEM_FLAG_POOLED;

class KernelScalePool : public ::testing::Test {
 protected:
  void SetUp() override {
    int32_t count = 0;
    if (checkSecureMemoryList(&count) != QUIL_OK) {
      ASSERT_EQ(initAllocation(), QUIL_OK);  // never started in this process
    }
    ASSERT_EQ(checkSecureMemoryList(&baseline_), QUIL_OK);
  }
  void TearDown() override {
    int32_t count = -1;
    EXPECT_EQ(checkSecureMemoryList(&count), QUIL_OK);
    EXPECT_EQ(count, baseline_);
  }
  int32_t baseline_ = 0;
};

TEST_F(KernelScalePool, AReleasedBlockComesBackZeroFilledForEverySize) {
  // One size from each class, the smallest and the largest included.
  for (const int32_t size : {8, 64, 200, 900, 1500, 4000, 8192}) {
    SCOPED_TRACE(size);
    unsigned char* area = nullptr;
    ASSERT_EQ(krnlMemalloc(&area, size), QUIL_OK);
    EXPECT_NE(blockOfArea(area)->flags & MEM_FLAG_POOLED, 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(area) % 16, 0u);
    std::memset(area, 0xA5, static_cast<size_t>(size));
    unsigned char* const first = area;
    ASSERT_EQ(krnlMemfree(&area), QUIL_OK);
    // The pool hands the same block out next (last in, first out), holding nothing of before.
    ASSERT_EQ(krnlMemalloc(&area, size), QUIL_OK);
    EXPECT_EQ(area, first);
    for (int32_t i = 0; i < size; i++) {
      ASSERT_EQ(area[i], 0) << i;
    }
    EXPECT_TRUE(memory_detail::checkMemBlockHdr(blockOfArea(area)));
    ASSERT_EQ(krnlMemfree(&area), QUIL_OK);
  }
}

TEST_F(KernelScalePool, AFullPoolFallsBackToBlocksOfTheirOwn) {
  // Every chunk holds 7 of the largest blocks: past all of them a block has pages of its own.
  constexpr int32_t most = memory_detail::POOL_MAX_CHUNKS * 8 + 8;
  std::vector<void*> held;
  bool sawOwn = false;
  for (int32_t i = 0; i < most && !sawOwn; i++) {
    void* block = nullptr;
    ASSERT_EQ(krnlMemalloc(&block, 8192), QUIL_OK);
    held.push_back(block);
    sawOwn = (blockOfArea(block)->flags & MEM_FLAG_POOLED) == 0;
  }
  EXPECT_TRUE(sawOwn);
  int32_t count = 0;
  ASSERT_EQ(checkSecureMemoryList(&count), QUIL_OK);
  EXPECT_EQ(count, baseline_ + static_cast<int32_t>(held.size()));
  for (void*& block : held) ASSERT_EQ(krnlMemfree(&block), QUIL_OK);
}

using KernelScalePoolConcurrency = KernelScalePool;

TEST_F(KernelScalePoolConcurrency, ThreadsShareThePoolWithoutLosingABlock) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; t++) {
    threads.emplace_back([t] {
      void* held[24] = {};
      for (int round = 0; round < 60; round++) {
        for (int i = 0; i < 24; i++) {
          const int32_t size = 8 + ((t * 24 + i + round) * 331) % 8185;
          if (krnlMemalloc(&held[i], size) != QUIL_OK) {
            ADD_FAILURE() << "alloc";
            return;
          }
          // Each thread's blocks are its own: a block handed out twice shows as a foreign mark.
          auto* area = static_cast<unsigned char*>(held[i]);
          if (area[0] != 0) ADD_FAILURE() << "not zero-filled";
          area[0] = static_cast<unsigned char>(t + 1);
        }
        for (int i = 0; i < 24; i++) {
          if (static_cast<unsigned char*>(held[i])[0] != t + 1) ADD_FAILURE() << "shared block";
          ASSERT_EQ(krnlMemfree(&held[i]), QUIL_OK);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
}

}  // namespace
}  // namespace qv
