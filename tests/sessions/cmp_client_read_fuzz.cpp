// Fuzz target: one PKIMessage read as a client expecting an ip. In the ordinary test build it replays its seeds
// (cmp_client_read_corpus/: openssl cmp messages of every body type) and their prefixes.
#include "tests/sessions/cmp_read_fuzz_support.h"

#ifdef QV_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool started = quilInit() == 0;
  static cmptest::MessageSession* session = nullptr;
  if (session == nullptr) {
    session = new cmptest::MessageSession();
    if (!started || !cmpfuzz::openFuzzSession(session, false)) std::abort();
  }
  if (cmpfuzz::readOne(session, data, size, false) != 0) std::abort();
  return 0;
}
#else
#include <gtest/gtest.h>

TEST(CmpFuzz, ClientReadReplaysSeedCorpus) {
  ASSERT_EQ(quilInit(), 0);
  {
    cmptest::MessageSession session;
    ASSERT_TRUE(cmpfuzz::openFuzzSession(&session, false));
    const auto seeds = cmptest::readCorpus("cmp_client_read_corpus");
    EXPECT_GE(seeds.size(), 8u);
    for (const auto& seed : seeds) {
      EXPECT_EQ(cmpfuzz::readOne(&session, seed.data(), seed.size(), false), 0);
      for (size_t n = 1; n < seed.size(); n += 1 + n / 3) {
        EXPECT_EQ(cmpfuzz::readOne(&session, seed.data(), n, false), 0) << n;
      }
    }
  }
  EXPECT_EQ(quilEnd(), 0);
}
#endif
