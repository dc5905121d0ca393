// Fuzz target: one PKIMessage read as the server's first read of any request. In the ordinary test build it replays its seeds
// (cmp_server_read_corpus/: openssl cmp messages of every body type) and their prefixes.
#include "tests/sessions/cmp_read_fuzz_support.h"

#ifdef QV_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cmpfuzz::fuzzOne(data, size, true);
  return 0;
}
#else
#include <gtest/gtest.h>

TEST(CmpFuzz, ServerReadReplaysSeedCorpus) {
  size_t seeds = 0;
  EXPECT_EQ(cmpfuzz::replayCorpus("cmp_server_read_corpus", true, &seeds), 0);
  EXPECT_GE(seeds, 8u);
}
#endif
