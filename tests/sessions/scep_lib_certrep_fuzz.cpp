// Fuzz target: one CertRep taken by the enrolment client, with a fixed CA certificate and
// client key; the transaction ID and nonce it names are taken as the ones sent. Any status is
// fine; a crash, a leaked object or a status no caller can get is not. In the ordinary test
// build it replays its seeds (scep_lib_certrep_corpus/: our server's issued and failure
// CertReps) and their prefixes.
#include "tests/sessions/scep_server_fuzz_support.h"

#ifdef QV_LIBFUZZER
namespace qv::testhooks {
int32_t throttleSleepHook(int32_t) noexcept { return 0; }
}  // namespace qv::testhooks

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static scepfuzz::Fixture fixture = scepfuzz::makeClient();
  if (!fixture.ready) std::abort();
  if (scepfuzz::clientOne(&fixture, data, size) != 0) std::abort();
  return 0;
}
#else
#include <gtest/gtest.h>

TEST(ScepLibFuzz, CertRepReplaysSeedCorpus) {
  scepfuzz::Fixture fixture = scepfuzz::makeClient();
  if (!fixture.ready) {
    scepfuzz::release(&fixture);
    (void)quilEnd();
    FAIL() << "the fixture couldn't be built";
  }
  int faults = 0;
  const int seeds =
      ocspfuzz::replaySeeds("scep_lib_certrep_corpus", [&](const uint8_t* data, size_t size) {
        faults += scepfuzz::clientOne(&fixture, data, size);
      });
  EXPECT_GE(seeds, 2);
  EXPECT_EQ(faults, 0);
  scepfuzz::release(&fixture);
  EXPECT_EQ(quilEnd(), 0);
}
#endif
