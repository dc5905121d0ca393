// Replays the fuzz target's seed corpus and a batch of seeded random inputs.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "bn_test_util.h"
#include "fuzz_ops.h"

namespace {

// Feeds stored seed files and then generated inputs to bnfuzz::runOne, so an ordinary test run
// covers the fuzz target without libFuzzer.
TEST(BignumFuzzTarget, SeedCorpusAgreesWithLibcrypto) {
  const char* dir = std::getenv("QV_TEST_DATA");
  ASSERT_NE(dir, nullptr);
  const auto seeds = std::filesystem::path(dir) / "fuzz_seeds";
  ASSERT_TRUE(std::filesystem::is_directory(seeds));
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(seeds)) {
    std::ifstream f(entry.path(), std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    const std::vector<uint8_t> data((std::istreambuf_iterator<char>(f)), {});
    EXPECT_TRUE(bnfuzz::runOne(data.data(), data.size())) << entry.path();
    count++;
  }
  // Without a minimum, an empty seed directory would pass unnoticed.
  EXPECT_GE(count, 100);
}

TEST(BignumFuzzTarget, RandomInputsAgreeWithLibcrypto) {
  // The fixed seed makes the inputs the same on each run, so a reported index is enough to
  // reproduce a failure.
  std::mt19937_64 rng(0xF022);
  for (int i = 0; i < 2000; i++) {
    std::vector<uint8_t> data(1 + rng() % 200);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    // Short operand lengths so most inputs carry three operands.
    for (size_t at = 1; at + 1 < data.size(); at += 40) data[at] = 0;
    EXPECT_TRUE(bnfuzz::runOne(data.data(), data.size())) << "input " << i;
  }
}

}  // namespace
