// Time-out timers beyond their start-up self-test: consistency checks and limits.
#include <gtest/gtest.h>

#include "core/services/services.h"

namespace qv {
namespace {

constexpr int64_t BASE = 1800000000;

class MonoTimerTest : public ::testing::Test {
 protected:
  void SetUp() override { setTestTimeValue(BASE); }
  void TearDown() override { setTestTimeValue(0); }
};

TEST(TimeSelfTest, PassesAndRestoresTheClock) {
  EXPECT_EQ(testIntTime(), QUIL_OK);
  EXPECT_EQ(getTestTimeValue(), 0);
}

TEST_F(MonoTimerTest, RunsDownAndExpires) {
  MonoTimer timer;
  ASSERT_EQ(setMonoTimer(&timer, 30), QUIL_OK);
  EXPECT_EQ(checkMonoTimerExpired(&timer), FALSE_WORD);
  setTestTimeValue(BASE + 29);
  EXPECT_EQ(checkMonoTimerExpired(&timer), FALSE_WORD);
  EXPECT_EQ(timer.secondsLeft, 1);
  setTestTimeValue(BASE + 30);
  EXPECT_EQ(checkMonoTimerExpired(&timer), TRUE_WORD);
  // Moving the clock back after a partial run-down expires it at once.
  setTestTimeValue(BASE);
  ASSERT_EQ(setMonoTimer(&timer, 30), QUIL_OK);
  setTestTimeValue(BASE + 10);
  EXPECT_EQ(checkMonoTimerExpired(&timer), FALSE_WORD);
  setTestTimeValue(BASE - 100);
  EXPECT_EQ(checkMonoTimerExpired(&timer), TRUE_WORD);
}

TEST_F(MonoTimerTest, ExtendAndLimits) {
  MonoTimer timer;
  ASSERT_EQ(setMonoTimer(&timer, 10), QUIL_OK);
  extendMonoTimer(&timer, 20);
  EXPECT_EQ(timer.timeoutLength, 30);
  EXPECT_EQ(checkMonoTimerExpiryImminent(&timer, 29), FALSE_WORD);
  EXPECT_EQ(checkMonoTimerExpiryImminent(&timer, 30), TRUE_WORD);
  extendMonoTimer(&timer, 0x7FEFFFFF);  // refused: nothing changes
  EXPECT_EQ(timer.timeoutLength, 30);
  EXPECT_EQ(setMonoTimer(&timer, -1), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(setMonoTimer(&timer, 0x7FEFFFFF), QUIL_ERROR_INTERNAL);
  // A duration that would run past the limit leaves the timer expired.
  EXPECT_EQ(setMonoTimer(&timer, 0x7FEFFFFE), QUIL_OK);
  EXPECT_EQ(checkMonoTimerExpired(&timer), TRUE_WORD);
  EXPECT_EQ(checkMonoTimerExpiryImminent(&timer, -1), FALSE_WORD);
}

TEST_F(MonoTimerTest, InconsistentTimersReadAsExpired) {
  const MonoTimer broken[] = {
      {BASE + 10, 10, 11},          // more left than the whole time-out
      {BASE + 10, -1, 0},           // negative length
      {BASE + 10, 0x7FEFFFFF, 10},  // length past the limit
      {5, 10, 10},                  // more left than the expiry time itself
  };
  for (const MonoTimer& item : broken) {
    MonoTimer timer = item;
    EXPECT_EQ(checkMonoTimerExpired(&timer), TRUE_WORD);
    timer = item;
    EXPECT_EQ(checkMonoTimerExpiryImminent(&timer, 0), TRUE_WORD);
  }
  EXPECT_EQ(checkMonoTimerExpired(nullptr), TRUE_WORD);
}

}  // namespace
}  // namespace qv
