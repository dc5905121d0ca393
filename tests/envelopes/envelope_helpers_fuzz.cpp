// Fuzz target: the one-call unwrap and signature check, in place as the PKI sessions call
// them. The first byte chooses the call and its keying (unwrap with the fixed RSA key, with the
// fixed password or with nothing; signature check with the message's certificates or the fixed
// key); the rest is the message. Nothing may crash, every status is public and none is
// INTERNAL, and no object outlives the call. In the ordinary test build it replays its seeds
// (envelope_helpers_corpus/).
#include <cstdlib>
#include <cstring>
#include <vector>

#include "envelopes/env_helpers.h"
#include "tests/envelopes/cms_denv_fuzz_keys.h"
#ifndef QV_LIBFUZZER
#include "tests/envelopes/test_format.h"
#endif

namespace {

using namespace qv;
using envfuzz::checkStatus;
using envfuzz::libraryReady;

int& fuzzKey() {
  static int key = -1;
  if (key < 0) key = envfuzz::loadFuzzKey();
  return key;
}

void release(int32_t handle) {
  if (handle >= 0) (void)krnlSendNotifier(handle, internalMessage(MSG_DEC_REFCOUNT));
}

int runOne(const uint8_t* data, size_t size) {
  if (!libraryReady()) std::abort();
  if (size < 1 + 17 || size > 200000) return QUIL_ERROR_BADDATA;
  const uint8_t mode = data[0] % 5;
  std::vector<uint8_t> buffer(data + 1, data + size);
  const auto length = static_cast<int32_t>(buffer.size());
  ErrorInfo errorInfo{};
  int32_t outLength = -1;
  int status;
  if (mode < 3) {
    const int32_t key = mode == 0 ? fuzzKey() : QUIL_UNUSED;
    const char* password = mode == 1 ? envfuzz::kFuzzPassword : nullptr;
    const int32_t passwordLength = mode == 1 ? static_cast<int32_t>(sizeof(envfuzz::kFuzzPassword) - 1) : 0;
    status = envelopeUnwrap(buffer.data(), length, buffer.data(), length, &outLength, key, password,
                            passwordLength, &errorInfo);
  } else {
    int32_t result = 0, cert = -1, attributes = -1;
    status = envelopeSigCheck(buffer.data(), length, buffer.data(), length, &outLength,
                              mode == 3 ? QUIL_UNUSED : fuzzKey(), &result, &cert, &attributes,
                              &errorInfo);
    if (status == 0) checkStatus(result);
    release(cert);
    release(attributes);
  }
  checkStatus(status);
  if (status == 0 && (outLength < 0 || outLength >= length)) std::abort();
  if (status != 0 && outLength != 0) std::abort();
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

TEST(EnvHelpersFuzz, ReplaysSeedCorpus) {
  ASSERT_EQ(quilInit(), 0);
  ASSERT_GE(fuzzKey(), 0);
  int seeds = 0;
  for (const auto& [name, bytes] : qv::envtest::readSeedCorpus("envelope_helpers_corpus")) {
    SCOPED_TRACE(name);
    EXPECT_EQ(runOne(bytes.data(), bytes.size()), 0);
    for (size_t n = 18; n < bytes.size(); n += 1 + n / 3) (void)runOne(bytes.data(), n);
    std::vector<uint8_t> other = bytes;
    for (uint8_t mode = 0; mode < 5; mode++) {
      other[0] = mode;
      (void)runOne(other.data(), other.size());
    }
    seeds++;
  }
  EXPECT_GE(seeds, 5);
  quilDestroyContext(fuzzKey());
  fuzzKey() = -1;
  // Every envelope went with its call.
  EXPECT_EQ(quilEnd(), 0);
}
#endif
