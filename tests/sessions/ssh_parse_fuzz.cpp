// Fuzz target: EXT_INFO payloads, public-key blob headers and disconnect payloads. Byte 0 picks
// the reader (0, 1, 2 modulo 3); the rest is its input. Seeds (ssh_parse_corpus/): EXT_INFO as
// sshd and we write it, ssh-keygen RSA and DSA blobs, disconnects with and without text.
#include "tests/sessions/ssh_fuzz_support.h"

namespace {

using namespace qv;

int32_t runOne(const uint8_t* data, size_t size) {
  const sshfuzz::Sessions& all = sshfuzz::sessions();
  if (!all.ready) std::abort();
  if (size < 1) return 0;
  SessionInfo* record = sshfuzz::recordOf(all.client);
  // A copy of exactly the input's length, so that an over-read shows.
  std::vector<uint8_t> input(data + 1, data + size);
  Stream stream;
  sMemConnect(&stream, input.empty() ? data : input.data(), static_cast<int32_t>(input.size()));
  int32_t status = 0;
  switch (data[0] % 3) {
    case 0:
      status = readExtensionsSSH(record, &stream);
      break;
    case 1: {
      int32_t algo = 0, start = 0;
      status = checkReadPublicKey(&stream, &algo, &start, &record->errorInfo);
      if (status == 0 && (start < 8 || start > static_cast<int32_t>(input.size()))) std::abort();
      break;
    }
    default:
      status = getDisconnectInfo(record, &stream);
      if (status == 0) std::abort();  // a disconnect is always an error
      break;
  }
  (void)sMemDisconnect(&stream);
  sshfuzz::requirePublic(status);
  return status;
}

}  // namespace

#ifdef QV_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)runOne(data, size);
  return 0;
}
#else
#include <gtest/gtest.h>

TEST(SshParseFuzz, ReplaysSeedCorpus) {
  const int seeds = sshfuzz::replaySeeds("ssh_parse_corpus", [](const uint8_t* data, size_t size) {
    (void)runOne(data, size);
  });
  EXPECT_GE(seeds, 5);
  EXPECT_EQ(sshfuzz::releaseSessions(), 0);
}
#endif
