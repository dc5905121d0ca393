// Heap, wiping, page locking, core-dump exclusion and the load hooks.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/platform.h"

namespace qv::platform {
namespace {

TEST(PlatformMemory, HeapBlocksAreZeroed) {
  EXPECT_EQ(heapAlloc(0), nullptr);
  auto* block = static_cast<unsigned char*>(heapAlloc(1000));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 1000; i++) {
    ASSERT_EQ(block[i], 0);
  }
  std::memset(block, 0xAA, 1000);
  wipeMemory(block, 500);
  EXPECT_EQ(block[499], 0);
  EXPECT_EQ(block[500], 0xAA);
  heapFreeWiped(block);
  heapFreeWiped(nullptr);
  heapFree(nullptr);
}

TEST(PlatformMemory, LockingIsBestEffort) {
  unsigned char secret[64] = {};
  // The result depends on RLIMIT_MEMLOCK; neither outcome is an error, but it must not crash.
  if (lockMemory(secret, sizeof(secret))) {
    unlockMemory(secret, sizeof(secret));
  }
  EXPECT_FALSE(lockMemory(nullptr, 10));
}

alignas(STATIC_STORAGE_ALIGNMENT) unsigned char storageBlock[4 * STATIC_STORAGE_ALIGNMENT];

TEST(PlatformMemory, StaticStorageLeavesCoreDumps) {
  EXPECT_TRUE(excludeFromCoreDumps(storageBlock, sizeof(storageBlock)));
  // Less than one whole page: nothing to exclude.
  EXPECT_FALSE(excludeFromCoreDumps(storageBlock + 1, STATIC_STORAGE_ALIGNMENT));
  EXPECT_FALSE(excludeFromCoreDumps(nullptr, 4096));
  storageBlock[0] = 1;  // still ordinary memory
}

int loadCalls = 0;
int unloadCalls = 0;
void onLoad() { loadCalls++; }
void onUnload() { unloadCalls++; }

TEST(LibraryEntry, LateRegistrationRunsTheLoadActionOnce) {
  // This program is linked statically, so "load" happened before main.
  EXPECT_TRUE(libraryLoaded());
  const int before = loadCalls;
  registerLibraryHooks(onLoad, onUnload);
  EXPECT_EQ(loadCalls, before + 1);
  EXPECT_EQ(unloadCalls, 0);
}

}  // namespace
}  // namespace qv::platform
