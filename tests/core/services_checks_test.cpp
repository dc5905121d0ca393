// checksumData, cfiCheckSequence and mapValue.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <vector>

#include "core/services/services.h"

namespace qv {
namespace {

// The same two running sums written out independently (no 16-bit types, explicit masks).
int32_t referenceChecksum(const unsigned char* data, size_t length) {
  // A starts at 1, so even zero bytes change B: one zero byte gives B = 1, two give B = 2.
  uint32_t sumA = 1;
  uint32_t sumB = 0;
  for (size_t i = 0; i < length; i++) {
    sumA = (sumA + data[i]) & 0xFFFF;
    sumB = (sumB + sumA) & 0xFFFF;
  }
  // Dropping B's top bit keeps bit 31 clear, so a checksum is never negative and can't be taken
  // for an error status.
  return static_cast<int32_t>(((sumB & 0x7FFF) << 16) | sumA);
}

TEST(Checksum, KnownValuesAndSingleChanges) {
  // "abc": A = 1+97+98+99 = 295, B = 98+196+295 = 589.
  EXPECT_EQ(checksumData("abc", 3), (589 << 16) | 295);
  const char digits[] = "12345678";
  const int32_t base = checksumData(digits, 8);
  EXPECT_EQ(base, referenceChecksum(reinterpret_cast<const unsigned char*>(digits), 8));
  // Index 3 holds '4' (52). '9' raises A by 5, 0xB7 raises it by 131, and '\0' lowers it by 52 and
  // shows that the length, not a terminator, ends the data.
  for (const char replacement : {'9', static_cast<char>(0xB7), '\0'}) {
    char changed[9];
    std::memcpy(changed, digits, sizeof(changed));
    changed[3] = replacement;
    EXPECT_NE(checksumData(changed, 8), base) << static_cast<int>(replacement);
  }
  // Long inputs wrap both sums; the result never turns negative.
  std::vector<unsigned char> ones(99999, 0xFF);
  // The bytes add 99999 * 255 = 25499745 to A, far beyond 65535. The length is one below the
  // 100000 that Limits expects to be refused.
  const int32_t large = checksumData(ones.data(), static_cast<int32_t>(ones.size()));
  EXPECT_GE(large, 0);
  EXPECT_EQ(large, referenceChecksum(ones.data(), ones.size()));
}

TEST(Checksum, Limits) {
  std::vector<unsigned char> buffer(100000, 1);
  EXPECT_EQ(checksumData(buffer.data(), 100000), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(checksumData(buffer.data(), MAX_BUFFER_SIZE + 1), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(checksumData(buffer.data(), 0), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(checksumData(nullptr, 10), QUIL_ERROR_INTERNAL);
  EXPECT_GE(checksumData(buffer.data(), 1), 0);
}

// Each later argument folds in as value * 32 + argument, and -1 there is skipped: 1, 2, 3, 4 gives
// 34, then 1091, then 34916.
TEST(CfiCheckSequence, FoldsInOrder) {
  EXPECT_EQ(cfiCheckSequence(1, 2, 3, 4), ((1 * 32 + 2) * 32 + 3) * 32 + 4);
  EXPECT_EQ(cfiCheckSequence(5, 6, -1, 7), (5 * 32 + 6) * 32 + 7);
  EXPECT_EQ(cfiCheckSequence(5, 6, -1, -1), 5 * 32 + 6);
  // A different order gives a different value.
  EXPECT_NE(cfiCheckSequence(cfiCheckSequence(0, 11, 22, 33), 44, -1, -1),
            cfiCheckSequence(cfiCheckSequence(0, 22, 11, 33), 44, -1, -1));
  // 32-bit wrapping, with no undefined overflow.
  EXPECT_EQ(cfiCheckSequence(0x40000000, 1, -1, -1), 1);
  // As the first argument, -1 is a plain value and not a skipped place: -1 * 32 + 0 = -32.
  EXPECT_EQ(cfiCheckSequence(-1, 0, -1, -1), -32);
}

constexpr MapTable table[] = {{1, 100}, {2, 200}, {16383, 7}, {MAPTABLE_END, 0}, {MAPTABLE_END, 0}};
// The last row is left out of the size: 5 - 1 = 4, and row 4 is the end row that mapValue requires
// at that index.
constexpr int32_t tableSize = static_cast<int32_t>(std::size(table)) - 1;

TEST(MapValue, LookUpAndRefusals) {
  int32_t target = -5;
  EXPECT_EQ(mapValue(2, &target, table, tableSize), QUIL_OK);
  EXPECT_EQ(target, 200);
  EXPECT_EQ(mapValue(16383, &target, table, tableSize), QUIL_OK);
  EXPECT_EQ(target, 7);
  // The -5 makes it visible that a failed lookup writes 0 to the target.
  target = -5;
  EXPECT_EQ(mapValue(3, &target, table, tableSize), QUIL_ERROR_NOTAVAIL);
  EXPECT_EQ(target, 0);
  EXPECT_EQ(mapValue(-1, &target, table, tableSize), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(mapValue(16384, &target, table, tableSize), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(mapValue(1, &target, table, 0), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(mapValue(1, &target, table, 100), QUIL_ERROR_INTERNAL);
  // The row at the given size must be an end row.
  EXPECT_EQ(mapValue(1, &target, table, 2), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(mapValue(1, &target, table, 3), QUIL_OK);
  EXPECT_EQ(mapValue(1, nullptr, table, tableSize), QUIL_ERROR_INTERNAL);
}

}  // namespace
}  // namespace qv
