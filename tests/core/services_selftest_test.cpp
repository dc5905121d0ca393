// The string and time self-tests run at start-up, and a broken case stops it.
#include <gtest/gtest.h>

#include <atomic>

#include "core/kernel/kernel.h"
#include "core/services/object_stream.h"
#include "core/services/services.h"
#include "core/services/test_hooks.h"

namespace qv {

namespace {
// Holds the id of the self-test case to break, and brokenSelfTestHook hands it to the services.
// SELFTEST_NONE breaks nothing.
std::atomic<int32_t> brokenSelfTest{SELFTEST_NONE};
}  // namespace

namespace testhooks {
int32_t brokenSelfTestHook() noexcept { return brokenSelfTest.load(); }
}  // namespace testhooks

namespace {

// The first entry with the id decides, so an id registered with another function gives false. The
// walk stops at a SELFTEST_NONE entry or after SELFTEST_LAST entries.
bool isRegistered(int32_t id, SelfTestFunction function) {
  const SelfTestInfo* list = getSelfTestList();
  for (int32_t i = 0; i < SELFTEST_LAST && list[i].id != SELFTEST_NONE; i++) {
    if (list[i].id == id) return list[i].testFunction == function;
  }
  return false;
}

// Breaks one case for the life of the object. The destructor stores SELFTEST_NONE rather than the
// earlier value, so these objects must not be nested.
struct BrokenCase {
  explicit BrokenCase(int32_t id) { brokenSelfTest.store(id); }
  ~BrokenCase() { brokenSelfTest.store(SELFTEST_NONE); }
};

TEST(ServicesSelfTests, BrokenCasesFail) {
  for (const int32_t id : {SELFTEST_INT_STRING, SELFTEST_INT_TIME, SELFTEST_INT_API}) {
    BrokenCase broken(id);
    const int32_t status = (id == SELFTEST_INT_STRING) ? testIntString()
                           : (id == SELFTEST_INT_TIME) ? testIntTime()
                                                       : testIntAPI();
    EXPECT_EQ(status, QUIL_ERROR_FAILED) << id;
  }
  EXPECT_EQ(testIntAPI(), QUIL_OK);
  EXPECT_EQ(testIntString(), QUIL_OK);
  EXPECT_EQ(testIntTime(), QUIL_OK);
  // The time self-test must not leave a test time set behind it.
  EXPECT_EQ(getTestTimeValue(), 0);
}

TEST(ServicesSelfTests, StartUpRunsThem) {
  // Checked first, so that a missing registration is reported as such and not as an unexpected
  // start-up status below.
  ASSERT_TRUE(isRegistered(SELFTEST_INT_STRING, testIntString));
  ASSERT_TRUE(isRegistered(SELFTEST_INT_TIME, testIntTime));
  ASSERT_TRUE(isRegistered(SELFTEST_INT_API, testIntAPI));
  for (const int32_t id : {SELFTEST_INT_STRING, SELFTEST_INT_TIME, SELFTEST_INT_API}) {
    BrokenCase broken(id);
    // A failed functionality test refuses start-up as a failed safety check does.
    EXPECT_EQ(quilInit(), QUIL_ERROR_FAILED) << id;
  }
  // Three refused starts must not keep a later one from succeeding.
  ASSERT_EQ(quilInit(), QUIL_OK);
  EXPECT_EQ(quilEnd(), QUIL_OK);
}

}  // namespace
}  // namespace qv
