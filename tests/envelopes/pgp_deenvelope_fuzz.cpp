// Fuzz target: whole OpenPGP messages into a de-envelope, pushed and popped in the sizes the
// first two bytes pick (255: all at once). A key or password stop is answered with the fixed
// RSA key, or the password when the key doesn't fit; at the end a signature is checked with the
// same key. Nothing may crash, every status is public and none is INTERNAL. In the ordinary
// build it replays its seeds (pgp_deenvelope_corpus/, written by
// data/make_pgp_deenvelope_seeds.py with gpg).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/envelopes/pgp_deenvelope_fuzz_key.h"
#include "tests/envelopes/test_format.h"
#include "tests/mechanisms/pgp_key_support.h"
#ifdef QV_LIBFUZZER
#include "tests/envelopes/test_format.cpp"
#endif

namespace {

using namespace qv;

#ifdef QV_LIBFUZZER
bool libraryReady() {
  static const bool ready = [] {
    if (quilInit() != 0) return false;
    std::atexit([] { (void)quilEnd(); });
    return true;
  }();
  return ready;
}
#else
bool libraryReady() { return true; }
#endif

void checkStatus(int status) {
  const bool isPublic = status == 0 || (status < 0 && status >= QUIL_ENVELOPE_RESOURCE);
  if (!isPublic || status == QUIL_ERROR_INTERNAL) {
    std::fprintf(stderr, "status %d\n", status);
    std::abort();
  }
}

int fixedKey() {
  rsatest::Components parts;
  for (const pgpfuzz::KeyPart& part : pgpfuzz::kKeyParts) parts[part.name] = part.hex;
  return mechtest::rsaContextCreatedAt(parts, pgpfuzz::kKeyCreated, "fuzz key");
}

// A key stop gets the key; a refused key, or a password stop, the password.
void supplyResource(int envelope, int key) {
  int status = quilSetAttribute(envelope, QUIL_ATTR_ENV_PRIVATEKEY, key);
  checkStatus(status);
  if (status == 0) return;
  const std::string password = pgpfuzz::kPassword;
  checkStatus(quilSetAttributeString(envelope, QUIL_ATTR_ENV_PASSWORD, password.data(),
                                     static_cast<int>(password.size())));
}

int runOne(const uint8_t* data, size_t size) {
  if (!libraryReady()) std::abort();
  if (size < 3 || size > 100000) return QUIL_ERROR_BADDATA;
  const size_t pushSize = (data[0] == 255) ? size : size_t{data[0]} + 1;
  const int popSize = data[1] + 1;
  const uint8_t* message = data + 2;
  const size_t length = size - 2;
  const int key = fixedKey();
  int envelope = -1;
  checkStatus(quilCreateEnvelope(&envelope, QUIL_UNUSED, QUIL_FORMAT_AUTO));
  std::vector<uint8_t> out(static_cast<size_t>(popSize));
  size_t offset = 0;
  int result = 0, resources = 0;
  for (int round = 0; round < 400000; round++) {
    int status = 0, copied = 0;
    if (offset < length) {
      const size_t piece = std::min(pushSize, length - offset);
      status = quilPushData(envelope, message + offset, static_cast<int>(piece), &copied);
      if (status == QUIL_ENVELOPE_RESOURCE && copied == 0) copied = static_cast<int>(piece);
      offset += static_cast<size_t>(copied);
    } else {
      status = quilFlushData(envelope);
    }
    checkStatus(status);
    if (status == QUIL_ENVELOPE_RESOURCE && resources++ < 2) {
      supplyResource(envelope, key);
      continue;
    }
    if (status != 0 && status != QUIL_ERROR_OVERFLOW && status != QUIL_ERROR_UNDERFLOW) {
      result = status;
      break;
    }
    int popped = 0;
    const int popStatus = quilPopData(envelope, out.data(), popSize, &popped);
    checkStatus(popStatus);
    if (popStatus != 0 && popStatus != QUIL_ERROR_UNDERFLOW) {
      result = popStatus;
      break;
    }
    // A flush that neither finished nor waits for pops is as far as this input goes.
    if (offset >= length && popped == 0 && status != QUIL_ERROR_OVERFLOW) break;
  }
  int sigResult = 0;
  checkStatus(quilSetAttribute(envelope, QUIL_ATTR_ENV_SIGNATURE, key));
  checkStatus(quilGetAttribute(envelope, QUIL_ATTR_ENV_SIGNATURE_RESULT, &sigResult));
  checkStatus(sigResult);
  checkStatus(quilDestroyEnvelope(envelope));
  checkStatus(quilDestroyContext(key));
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

TEST(PgpEnvDeenvelopeFuzz, ReplaysSeedCorpus) {
  ASSERT_EQ(quilInit(), 0);
  int seeds = 0, opened = 0;
  for (const auto& [name, bytes] : envtest::readSeedCorpus("pgp_deenvelope_corpus")) {
    SCOPED_TRACE(name);
    if (runOne(bytes.data(), bytes.size()) == 0) opened++;
    // Cut anywhere, a message ends with a public status.
    for (size_t n = 3; n < bytes.size(); n += 1 + n / 5) (void)runOne(bytes.data(), n);
    seeds++;
  }
  EXPECT_GE(seeds, 10);
  // Every seed but the detached signature (which has no data to check) opens.
  EXPECT_GE(opened, seeds - 1);
  EXPECT_EQ(quilEnd(), 0);
}
#endif
