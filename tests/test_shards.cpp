// A long suite runs as several shards, chosen by GoogleTest's GTEST_TOTAL_SHARDS and
// GTEST_SHARD_INDEX. Tests that run this program again (inside a network namespace, as a worker
// process) pass a filter of their own and must get all of it, so once the runner has read the
// shard variables they are taken out of the environment that child processes inherit.
#include <gtest/gtest.h>

#include <cstdlib>

namespace {

class ShardVariables : public testing::EmptyTestEventListener {
 public:
  // Called after the runner has chosen this shard's tests and before the first one runs.
  void OnTestProgramStart(const testing::UnitTest&) override {
    (void)::unsetenv("GTEST_TOTAL_SHARDS");
    (void)::unsetenv("GTEST_SHARD_INDEX");
  }
};

const bool registered = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new ShardVariables);
  return true;
}();

}  // namespace
