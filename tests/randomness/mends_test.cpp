// The faults mended in the pool: zero bytes in entropy, weak sources credited as full, a fork
// handing out the parent's bytes, and no fallback when the system generator fails.
#include <atomic>

#include "platform/entropy_sources.h"
#include "tests/randomness/random_test_support.h"

namespace qv::testing_random {
namespace {

int32_t failingSystemRng(void*, int32_t) { return -1; }
uint8_t stuckXor(uint8_t poolByte, uint8_t) { return poolByte; }

std::atomic<int32_t> systemRngReads{0};
int32_t countingSystemRng(void* buffer, int32_t length) {
  systemRngReads++;
  return platform::entropyGetrandom(buffer, length);
}

TEST_F(RandomPoolTest, ZeroBytesAcceptedStuckXorCaught) {
  // Poll data is full of zeros, and a stirred pool has no zero bytes to hide behind.
  std::vector<uint8_t> zeros(1000, 0);
  ASSERT_EQ(addEntropyData(pool, zeros.data(), 1000), QUIL_OK);
  std::vector<uint8_t> mixed(600, 0);
  for (size_t i = 0; i < mixed.size(); i += 3) mixed[i] = static_cast<uint8_t>(i | 1);
  ASSERT_EQ(addEntropyData(pool, mixed.data(), 600), QUIL_OK);
  fillPool();
  uint8_t buffer[16];
  ASSERT_EQ(getRandomData(pool, buffer, 16), QUIL_OK);

  // An XOR that leaves the pool byte as it was: the first non-zero byte is caught, and the
  // record, changed without a fresh checksum, fails the next request too.
  randomSeams.mixByte = stuckXor;
  const uint8_t data[] = {0, 0, 7, 0};
  EXPECT_EQ(addEntropyData(pool, data, 4), QUIL_ERROR_INTERNAL);
  randomSeams.mixByte = nullptr;
  EXPECT_EQ(getRandomData(pool, buffer, 16), QUIL_ERROR_INTERNAL);
  EXPECT_TRUE(allZero(buffer, 16));
}

TEST_F(RandomPoolTest, WeakSourcesNeverFillThePool) {
  randomSeams.systemRngRead = failingSystemRng;
  for (int i = 0; i < 5; i++) EXPECT_EQ(fastPoll(), QUIL_OK);
  EXPECT_EQ(underLock([](RandomInfo& r) { return r.quality; }), 99);
  ASSERT_EQ(addEntropyQuality(pool, 100), QUIL_OK);
  EXPECT_EQ(underLock([](RandomInfo& r) { return r.quality; }), 99);
  // A whole slow poll without the system generator: still no data, and no time or fixed seed.
  uint8_t buffer[32];
  std::memset(buffer, 0xAA, sizeof(buffer));
  EXPECT_EQ(getRandomData(pool, buffer, 32), QUIL_ERROR_RANDOM);
  EXPECT_TRUE(allZero(buffer, sizeof(buffer)));
  // Once the system generator has delivered, the last point can be credited.
  randomSeams.systemRngRead = nullptr;
  slowPoll();
  ASSERT_EQ(waitforRandomCompletion(FALSE_WORD), QUIL_OK);
  EXPECT_EQ(underLock([](RandomInfo& r) { return r.quality; }), 100);
  EXPECT_EQ(getRandomData(pool, buffer, 32), QUIL_OK);
}

// After fork the child reseeds before its first output and never repeats the parent's bytes.
TEST_F(RandomPoolTest, ForkedChildReseeds) {
  fillPool();
  uint8_t warm[16];
  ASSERT_EQ(getRandomData(pool, warm, 16), QUIL_OK);
  randomSeams.systemRngRead = countingSystemRng;
  int64_t nonceProcess = 0;
  EXPECT_TRUE(randomProcessChanged(&nonceProcess));
  EXPECT_FALSE(randomProcessChanged(&nonceProcess));

  struct Report {
    int32_t status;
    int32_t readsBefore;
    int32_t readsAfter;
    int32_t nonceReseed;
    uint8_t bytes[16];
  };
  bool exitedCleanly = false;
  const std::string written = runInChild(
      [&] {
        Report report{};
        report.readsBefore = systemRngReads.load();
        report.status = getRandomData(pool, report.bytes, 16);
        report.readsAfter = systemRngReads.load();
        report.nonceReseed = randomProcessChanged(&nonceProcess) ? 1 : 0;
        return std::string(reinterpret_cast<const char*>(&report), sizeof(report));
      },
      &exitedCleanly);
  uint8_t parentBytes[16];
  ASSERT_EQ(getRandomData(pool, parentBytes, 16), QUIL_OK);
  ASSERT_TRUE(exitedCleanly);
  ASSERT_EQ(written.size(), sizeof(Report));
  Report report{};
  std::memcpy(&report, written.data(), sizeof(report));
  EXPECT_EQ(report.status, QUIL_OK);
  EXPECT_EQ(report.readsAfter, report.readsBefore + 1) << "one fresh system-generator read";
  EXPECT_EQ(report.nonceReseed, 1) << "the nonce generator's check fires in the child";
  EXPECT_NE(std::memcmp(report.bytes, parentBytes, 16), 0);
  EXPECT_EQ(systemRngReads.load(), 0) << "the parent didn't reseed";
}

// The child's reseed needs the system generator too: without it the child gets no data.
TEST_F(RandomPoolTest, ForkedChildWithoutSystemGeneratorGetsNoData) {
  fillPool();
  uint8_t warm[16];
  ASSERT_EQ(getRandomData(pool, warm, 16), QUIL_OK);
  bool exitedCleanly = false;
  const std::string verdict = runInChild(
      [&] {
        randomSeams.systemRngRead = failingSystemRng;
        uint8_t bytes[16];
        std::memset(bytes, 0xAA, sizeof(bytes));
        const int32_t status = getRandomData(pool, bytes, 16);
        return std::string(status == QUIL_ERROR_RANDOM && allZero(bytes, 16) ? "" : "got data");
      },
      &exitedCleanly);
  EXPECT_TRUE(exitedCleanly);
  EXPECT_EQ(verdict, "");
}

}  // namespace
}  // namespace qv::testing_random
