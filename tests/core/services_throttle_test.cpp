// The spin function, the delay functions and crypto-failure throttling. The sleeps go through a
// test-only hook: it records each nominal delay and whether the sleeping thread held any lock,
// and caps the sleep so that hundreds of failures take milliseconds.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <mutex>
#include <vector>

#include "core/services/services.h"
#include "core/services/services_internal.h"
#include "core/services/test_hooks.h"
#include "core/sync/sync.h"
#include "platform/lock_trace.h"
#include "services_test_objects.h"

namespace qv {

namespace {

thread_local int32_t locksHeld = 0;

struct SleepLog {
  std::mutex mutex;
  std::vector<int32_t> delays;
  int32_t sleepsWithLockHeld = 0;
  std::atomic<int32_t> cap{0};
} sleepLog;

void clearSleepLog() {
  std::lock_guard<std::mutex> lock(sleepLog.mutex);
  sleepLog.delays.clear();
  sleepLog.sleepsWithLockHeld = 0;
}

}  // namespace

// The hooks the library leaves unresolved: this program defines them.
namespace platform::testhooks {
void lockTraceHook(int32_t delta) noexcept { locksHeld += delta; }
}  // namespace platform::testhooks

namespace testhooks {
int32_t throttleSleepHook(int32_t milliseconds) noexcept {
  std::lock_guard<std::mutex> lock(sleepLog.mutex);
  sleepLog.delays.push_back(milliseconds);
  if (locksHeld != 0) sleepLog.sleepsWithLockHeld++;
  const int32_t cap = sleepLog.cap.load();
  return milliseconds < cap ? milliseconds : cap;
}
}  // namespace testhooks

namespace {

using namespace services_detail;

TEST(SpinFunction, ConstantsAreSha256InitialValues) {
  // FIPS 180-4 section 5.3.3, H0..H7.
  const uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                         0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  const uint64_t k[4] = {SPIN_K1, SPIN_K2, SPIN_K3, SPIN_K4};
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(k[i], (uint64_t{h[2 * i]} << 32) | h[2 * i + 1]) << i;
  }
}

TEST(SpinFunction, EndsInRangeForEdgeInputs) {
  for (const int32_t count : {0, 1, 32767}) {
    for (const int32_t seed : {0, 1, -1, INT32_MIN, INT32_MAX}) {
      const int32_t result = merdeMerdeHash(count, seed);
      EXPECT_GE(result, 0);
      EXPECT_LE(result, 32767);
    }
  }
  EXPECT_EQ(merdeMerdeHash(0, 0x12345), 0x2345);
  // Deterministic for its inputs.
  EXPECT_EQ(merdeMerdeHash(100, 7), merdeMerdeHash(100, 7));
}

TEST(CryptoFailure, DelayBands) {
  const struct {
    int32_t failures;
    int32_t low;
    int32_t high;
  } bands[] = {{0, 5, 500},        {9, 5, 500},         {10, 5, 1000},     {49, 5, 1000},
               {50, 1005, 3000},   {99, 1005, 3000},    {100, 3005, 5000}, {499, 3005, 5000},
               {500, 5005, 10000}, {50000, 5005, 10000}};
  for (const auto& band : bands) {
    int32_t seenLow = INT32_MAX, seenHigh = 0;
    for (int32_t r = 0; r <= 32767; r++) {
      const int32_t delay = cryptoFailureDelay(band.failures, r);
      seenLow = std::min(seenLow, delay);
      seenHigh = std::max(seenHigh, delay);
    }
    EXPECT_EQ(seenLow, band.low) << band.failures;
    EXPECT_EQ(seenHigh, band.high) << band.failures;
  }
  EXPECT_EQ(fallbackFailureDelay(0), 5);
  EXPECT_EQ(fallbackFailureDelay(500), 500);
  EXPECT_EQ(fallbackFailureDelay(501), 5);
}

TEST(CryptoFailure, StateDecay) {
  constexpr int64_t start = 1800000000;
  CryptoFailureState state{0, start};
  // 20 failures within a minute, then the 50th.
  for (int i = 0; i < 20; i++) updateCryptoFailureState(&state, start + i * 3);
  EXPECT_EQ(state.failures, 20);
  EXPECT_EQ(state.intervalStartTime, start + 57);
  const int32_t delay20 = cryptoFailureDelay(state.failures, 1000);
  EXPECT_GE(delay20, 5);
  EXPECT_LE(delay20, 1000);
  for (int i = 20; i < 50; i++) updateCryptoFailureState(&state, start + 60);
  EXPECT_EQ(state.failures, 50);
  EXPECT_GE(cryptoFailureDelay(state.failures, 0), 1005);

  // Each quiet 300 s halves the count before this failure is added.
  state = {40, start};
  updateCryptoFailureState(&state, start + 300);
  EXPECT_EQ(state.failures, 21);
  EXPECT_EQ(state.intervalStartTime, start + 300);
  state = {40, start};
  updateCryptoFailureState(&state, start + 899);
  EXPECT_EQ(state.failures, 11);  // two periods: 40 >> 2, plus one
  // 121..299 s later: counted, but the interval doesn't move.
  state = {7, start};
  updateCryptoFailureState(&state, start + 200);
  EXPECT_EQ(state.failures, 8);
  EXPECT_EQ(state.intervalStartTime, start);
  // 20 periods start afresh.
  state = {45000, start};
  updateCryptoFailureState(&state, start + 20 * 300);
  EXPECT_EQ(state.failures, 1);
  EXPECT_EQ(state.intervalStartTime, start + 6000);
  state = {45000, start};
  updateCryptoFailureState(&state, start + 19 * 300);
  EXPECT_EQ(state.failures, 1);  // 45000 >> 19 is 0, plus one
  // The count stops at 50000.
  state = {MAX_CRYPTO_FAILURES, start};
  updateCryptoFailureState(&state, start + 1);
  EXPECT_EQ(state.failures, MAX_CRYPTO_FAILURES);
  state = {MAX_CRYPTO_FAILURES - 1, start};
  updateCryptoFailureState(&state, start + 1);
  EXPECT_EQ(state.failures, MAX_CRYPTO_FAILURES);
}

// Under a started library, with the sleep capped at nothing.
class CryptoFailureThrottle : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(quilInit(), QUIL_OK);
    resetCryptoFailureState();
    clearSleepLog();
    sleepLog.cap.store(0);
  }
  void TearDown() override {
    resetCryptoFailureState();
    EXPECT_EQ(quilEnd(), QUIL_OK);
  }
};

TEST_F(CryptoFailureThrottle, SixHundredFailuresCapped) {
  for (int i = 0; i < 600; i++) registerCryptoFailure();
  const CryptoFailureState state = readCryptoFailureState();
  EXPECT_EQ(state.failures, 600);
  std::lock_guard<std::mutex> lock(sleepLog.mutex);
  ASSERT_EQ(sleepLog.delays.size(), 600u);
  EXPECT_EQ(sleepLog.sleepsWithLockHeld, 0);
  // Failure n (counted first) sleeps in its band.
  for (size_t i = 0; i < sleepLog.delays.size(); i++) {
    const int32_t failures = static_cast<int32_t>(i) + 1;
    const int32_t delay = sleepLog.delays[i];
    SCOPED_TRACE(failures);
    if (failures < 10) {
      EXPECT_TRUE(delay >= 5 && delay <= 500);
    } else if (failures < 50) {
      EXPECT_TRUE(delay >= 5 && delay <= 1000);
    } else if (failures < 100) {
      EXPECT_TRUE(delay >= 1005 && delay <= 3000);
    } else if (failures < 500) {
      EXPECT_TRUE(delay >= 3005 && delay <= 5000);
    } else {
      EXPECT_TRUE(delay >= 5005 && delay <= 10000);
    }
  }
}

TEST_F(CryptoFailureThrottle, LockTrackingSeesAHeldMutex) {
  // The mutex is re-entrant: a caller that holds it still gets the count updated, but the sleep
  // then sees a lock, which the tracking reports.
  ASSERT_EQ(krnlEnterMutex(MUTEX_CRYPTOFAILURE), QUIL_OK);
  registerCryptoFailure();
  krnlExitMutex(MUTEX_CRYPTOFAILURE);
  {
    std::lock_guard<std::mutex> lock(sleepLog.mutex);
    EXPECT_EQ(sleepLog.sleepsWithLockHeld, 1);
  }
  clearSleepLog();
  registerCryptoFailure();
  delayRandom();
  std::lock_guard<std::mutex> lock(sleepLog.mutex);
  ASSERT_EQ(sleepLog.delays.size(), 2u);
  EXPECT_EQ(sleepLog.sleepsWithLockHeld, 0);
  EXPECT_GE(sleepLog.delays[1], 5);
  EXPECT_LE(sleepLog.delays[1], 3000);
}

// A handler that counts a failure, as a context does on a bad MAC.
int32_t failingObjectFunction(void*, int32_t message, void*, int32_t messageValue) {
  if (message == MSG_GET_ATTRIBUTE && messageValue == QUIL_ATTR_GEN_ERRORTYPE) {
    registerCryptoFailure();
    return QUIL_ERROR_SIGNATURE;
  }
  return QUIL_OK;
}

TEST_F(CryptoFailureThrottle, NoLockHeldInsideAnObjectsHandler) {
  const int32_t handle = servicestest::createServiceTestObject(OBJTYPE_CONTEXT, SUBTYPE_CTX_HASH,
                                                               failingObjectFunction);
  ASSERT_GE(handle, 2);
  int32_t value = 0;
  EXPECT_EQ(
      krnlSendMessage(handle, internalMessage(MSG_GET_ATTRIBUTE), &value, QUIL_ATTR_GEN_ERRORTYPE),
      QUIL_ERROR_SIGNATURE);
  servicestest::destroyServiceTestObject(handle);
  std::lock_guard<std::mutex> lock(sleepLog.mutex);
  ASSERT_EQ(sleepLog.delays.size(), 1u);
  EXPECT_EQ(sleepLog.sleepsWithLockHeld, 0);
}

TEST(CryptoFailureFallback, WithoutTheMutexNothingIsCounted) {
  // No kernel: the mutex is refused, so the short fallback sleep applies.
  clearSleepLog();
  sleepLog.cap.store(0);
  registerCryptoFailure();
  std::lock_guard<std::mutex> lock(sleepLog.mutex);
  ASSERT_EQ(sleepLog.delays.size(), 1u);
  EXPECT_GE(sleepLog.delays[0], 5);
  EXPECT_LE(sleepLog.delays[0], 500);
  EXPECT_EQ(sleepLog.sleepsWithLockHeld, 0);
}

TEST(RandomInteger, InRangeWithoutNonces) {
  // The system device has no nonces yet (or there is no kernel): the time fallback.
  for (int i = 0; i < 100; i++) {
    const int32_t value = getRandomInteger();
    EXPECT_GE(value, 0);
    EXPECT_LE(value, 0x7FFF);
  }
}

}  // namespace
}  // namespace qv
