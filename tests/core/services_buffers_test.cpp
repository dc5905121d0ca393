// Guarded buffers: sizes, overruns on either side, moved blocks, and the broken-guard free.
#include <gtest/gtest.h>

#include <cstring>

#include "core/services/services.h"

namespace qv {
namespace {

TEST(SafeBuffer, AllocSizes) {
  EXPECT_EQ(safeBufferAlloc(8191), nullptr);
  EXPECT_EQ(safeBufferAlloc(MAX_BUFFER_SIZE + 1), nullptr);
  auto* buffer = static_cast<unsigned char*>(safeBufferAlloc(8192));
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(safeBufferCheck(buffer, 8192), TRUE_WORD);
  std::memset(buffer, 0xAB, 8192);  // the whole buffer is usable
  EXPECT_EQ(safeBufferCheck(buffer, 8192), TRUE_WORD);
  safeBufferFree(buffer);
  safeBufferFree(nullptr);
}

TEST(SafeBuffer, OverrunsAreSeen) {
  auto* buffer = static_cast<unsigned char*>(safeBufferAlloc(10000));
  ASSERT_NE(buffer, nullptr);
  for (const int32_t offset : {-1, -8, 10000, 10007}) {
    SCOPED_TRACE(offset);
    buffer[offset] ^= 0x01;
    EXPECT_EQ(safeBufferCheck(buffer, 10000), FALSE_WORD);
    buffer[offset] ^= 0x01;
    EXPECT_EQ(safeBufferCheck(buffer, 10000), TRUE_WORD);
  }
  // The wrong size puts the trailing guard in the wrong place.
  EXPECT_EQ(safeBufferCheck(buffer, 9999), FALSE_WORD);
  EXPECT_EQ(safeBufferCheck(buffer, 4), FALSE_WORD);
  safeBufferFree(buffer);
}

TEST(SafeBuffer, BrokenLeadingGuardKeepsTheBlock) {
  auto* buffer = static_cast<unsigned char*>(safeBufferAlloc(8192));
  ASSERT_NE(buffer, nullptr);
  buffer[-3] ^= 0x40;
  safeBufferFree(buffer);
  // Still ours: under AddressSanitizer a freed block would stop this write.
  buffer[0] = 1;
  buffer[-3] ^= 0x40;
  safeBufferFree(buffer);
}

TEST(SafeBuffer, InitInsideARecord) {
  struct Record {
    unsigned char spareBefore[8];
    unsigned char buffer[256];
    unsigned char spareAfter[8];
  } record{};
  safeBufferInit(record.buffer, 256);
  EXPECT_EQ(safeBufferCheck(record.buffer, 256), TRUE_WORD);
  // A copy of the record at another address fails: the guards name their position.
  Record copy;
  std::memcpy(&copy, &record, sizeof(copy));
  EXPECT_EQ(safeBufferCheck(copy.buffer, 256), FALSE_WORD);
  // Sizes below 256 write nothing.
  Record untouched{};
  safeBufferInit(untouched.buffer, 255);
  for (const unsigned char byte : untouched.spareBefore) {
    EXPECT_EQ(byte, 0);
  }
  EXPECT_EQ(safeBufferCheck(nullptr, 256), FALSE_WORD);
}

}  // namespace
}  // namespace qv
