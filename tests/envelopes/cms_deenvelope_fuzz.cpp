// Fuzz target: whole messages through a de-envelope by the public interface. The first byte
// chooses the push size, the second the pop size; the rest is the message. Resource stops are
// answered with a fixed RSA key (with its certificate), password and AES key. Nothing may crash,
// every status is public and none is INTERNAL, and the envelope always goes. In the ordinary
// test build it replays its seeds (cms_deenvelope_corpus/): openssl's messages of every content
// type and ours of every usage.
#include <cstdlib>
#include <vector>

#include "tests/envelopes/cms_denv_fuzz_keys.h"
#ifndef QV_LIBFUZZER
#include "tests/envelopes/test_format.h"
#endif

namespace {

using namespace qv;
using envfuzz::checkStatus;
using envfuzz::libraryReady;

struct FuzzKeys {
  int rsa = -1, aes = -1;
};

FuzzKeys& fuzzKeys() {
  static FuzzKeys keys;
  if (keys.rsa < 0) keys.rsa = envfuzz::loadFuzzKey();
  if (keys.aes < 0) keys.aes = envfuzz::makeFuzzAesKey();
  return keys;
}

// Whichever of the fixed resources the envelope takes.
void supplyResource(int envelope) {
  const FuzzKeys& keys = fuzzKeys();
  int status = quilSetAttribute(envelope, QUIL_ATTR_ENV_PRIVATEKEY, keys.rsa);
  checkStatus(status);
  if (status == 0) return;
  status = quilSetAttributeString(envelope, QUIL_ATTR_ENV_PASSWORD, envfuzz::kFuzzPassword,
                                  sizeof(envfuzz::kFuzzPassword) - 1);
  checkStatus(status);
  if (status == 0) return;
  checkStatus(quilSetAttribute(envelope, QUIL_ATTR_ENV_SESSIONKEY, keys.aes));
}

// 0 when the message read back completely, else the status that stopped it.
int runOne(const uint8_t* data, size_t size) {
  if (!libraryReady()) std::abort();
  if (size < 3 || size > 200000) return QUIL_ERROR_BADDATA;
  const size_t pushSize = data[0] == 255 ? size : size_t{data[0]} * 17 + 1;
  const int popSize = data[1] * 33 + 1;
  const uint8_t* message = data + 2;
  const size_t length = size - 2;
  int envelope = -1;
  checkStatus(quilCreateEnvelope(&envelope, QUIL_UNUSED, QUIL_FORMAT_AUTO));
  std::vector<uint8_t> out(static_cast<size_t>(popSize));
  size_t offset = 0;
  int result = 0;
  for (int round = 0; round < 400000; round++) {
    int status = 0, copied = 0;
    if (offset < length) {
      const size_t piece = std::min(pushSize, length - offset);
      status = quilPushData(envelope, message + offset, static_cast<int>(piece), &copied);
      checkStatus(status);
      offset += static_cast<size_t>(copied);
      if (status == QUIL_ENVELOPE_RESOURCE) {
        supplyResource(envelope);
      } else if (status != 0 && status != QUIL_ERROR_OVERFLOW) {
        result = status;
        break;
      }
    } else {
      status = quilFlushData(envelope);
      checkStatus(status);
      if (status == QUIL_ENVELOPE_RESOURCE) {
        supplyResource(envelope);
        continue;
      }
      if (status != 0) result = status;
    }
    int popped = 0;
    status = quilPopData(envelope, out.data(), popSize, &popped);
    checkStatus(status);
    if (status != 0 && status != QUIL_ERROR_UNDERFLOW) {
      if (result == 0) result = status;
      break;
    }
    if (offset >= length && popped == 0) break;
  }
  int sigResult = 0;
  checkStatus(quilGetAttribute(envelope, QUIL_ATTR_ENV_SIGNATURE_RESULT, &sigResult));
  checkStatus(quilDestroyEnvelope(envelope));
  return result;
}

}  // namespace

#ifdef QV_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)runOne(data, size);
  return 0;
}
#else
#include <gtest/gtest.h>

TEST(CmsDenvFuzz, ReplaysSeedCorpus) {
  ASSERT_EQ(quilInit(), 0);
  ASSERT_GE(fuzzKeys().rsa, 0);
  int seeds = 0;
  for (const auto& [name, bytes] : qv::envtest::readSeedCorpus("cms_deenvelope_corpus")) {
    SCOPED_TRACE(name);
    // Every seed reads back; its prefixes and a few flipped bits end cleanly.
    EXPECT_EQ(runOne(bytes.data(), bytes.size()), 0);
    for (size_t n = 3; n < bytes.size(); n += 1 + n / 3) (void)runOne(bytes.data(), n);
    std::vector<uint8_t> flipped = bytes;
    for (size_t at = 2; at < flipped.size(); at += 1 + flipped.size() / 7) {
      flipped[at] ^= 0x04;
      (void)runOne(flipped.data(), flipped.size());
      flipped[at] ^= 0x04;
    }
    seeds++;
  }
  EXPECT_GE(seeds, 10);
  quilDestroyContext(fuzzKeys().rsa);
  quilDestroyContext(fuzzKeys().aes);
  fuzzKeys() = FuzzKeys{-1, -1};
  EXPECT_EQ(quilEnd(), 0);
}
#endif
