// Fuzz target: one PKIMessage read as a client expecting an ip. In the ordinary test build it replays its seeds
// (cmp_client_read_corpus/: openssl cmp messages of every body type) and their prefixes.
#include "tests/sessions/cmp_read_fuzz_support.h"

#ifdef QV_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cmpfuzz::fuzzOne(data, size, false);
  return 0;
}
#else
#include <gtest/gtest.h>

TEST(CmpFuzz, ClientReadReplaysSeedCorpus) {
  size_t seeds = 0;
  EXPECT_EQ(cmpfuzz::replayCorpus("cmp_client_read_corpus", false, &seeds), 0);
  EXPECT_GE(seeds, 8u);
}
#endif
