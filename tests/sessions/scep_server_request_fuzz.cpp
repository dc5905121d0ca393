// Fuzz target: one PKI message taken by the enrolment server after its HTTP read, with a fixed
// CA key and a store holding the one PKI user the seeds name. Any status is fine; a crash, a
// leaked object or a status no caller can get is not. In the ordinary test build it replays its
// seeds (scep_server_request_corpus/: requests of our client and of scepclient, one with a
// wrong password) and their prefixes.
#include "tests/sessions/scep_server_fuzz_support.h"

#ifdef QV_LIBFUZZER
namespace qv::testhooks {
// Failure delays don't sleep under the fuzzer.
int32_t throttleSleepHook(int32_t) noexcept { return 0; }
}  // namespace qv::testhooks

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static scepfuzz::Fixture fixture = scepfuzz::makeServer();
  if (!fixture.ready) std::abort();
  if (scepfuzz::serverOne(&fixture, data, size) != 0) std::abort();
  return 0;
}
#else
#include <gtest/gtest.h>

TEST(ScepServerFuzz, RequestReplaysSeedCorpus) {
  scepfuzz::Fixture fixture = scepfuzz::makeServer();
  if (!qv::dbtest::haveSqliteDriver()) {
    scepfuzz::release(&fixture);
    (void)quilEnd();
    GTEST_SKIP() << "needs the SQLite ODBC driver";
  }
  if (!fixture.ready) {
    scepfuzz::release(&fixture);
    (void)quilEnd();
    FAIL() << "the fixture couldn't be built";
  }
  int faults = 0;
  const int seeds =
      ocspfuzz::replaySeeds("scep_server_request_corpus", [&](const uint8_t* data, size_t size) {
        faults += scepfuzz::serverOne(&fixture, data, size);
      });
  // The full seed of our client is issued the first time round.
  EXPECT_GE(seeds, 3);
  EXPECT_EQ(faults, 0);
  scepfuzz::release(&fixture);
  EXPECT_EQ(quilEnd(), 0);
}
#endif
