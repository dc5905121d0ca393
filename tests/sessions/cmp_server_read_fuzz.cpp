// Fuzz target: one PKIMessage read as the server's first read of any request. In the ordinary test build it replays its seeds
// (cmp_server_read_corpus/: openssl cmp messages of every body type) and their prefixes.
#include "tests/sessions/cmp_read_fuzz_support.h"

#ifdef QV_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool started = quilInit() == 0;
  static cmptest::MessageSession* session = nullptr;
  if (session == nullptr) {
    session = new cmptest::MessageSession();
    if (!started || !cmpfuzz::openFuzzSession(session, true)) std::abort();
  }
  if (cmpfuzz::readOne(session, data, size, true) != 0) std::abort();
  return 0;
}
#else
#include <gtest/gtest.h>

TEST(CmpFuzz, ServerReadReplaysSeedCorpus) {
  ASSERT_EQ(quilInit(), 0);
  {
    cmptest::MessageSession session;
    ASSERT_TRUE(cmpfuzz::openFuzzSession(&session, true));
    const auto seeds = cmptest::readCorpus("cmp_server_read_corpus");
    EXPECT_GE(seeds.size(), 8u);
    for (const auto& seed : seeds) {
      EXPECT_EQ(cmpfuzz::readOne(&session, seed.data(), seed.size(), true), 0);
      for (size_t n = 1; n < seed.size(); n += 1 + n / 3) {
        EXPECT_EQ(cmpfuzz::readOne(&session, seed.data(), n, true), 0) << n;
      }
    }
  }
  EXPECT_EQ(quilEnd(), 0);
}
#endif
