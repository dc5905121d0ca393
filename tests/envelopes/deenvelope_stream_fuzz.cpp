// Fuzz target: the de-enveloping data layer under the test format with its fixed AES key. The
// first byte picks CMS or OpenPGP framing, compression, encryption, a known size (CMS) or
// partial lengths (OpenPGP), an MDC and a MAC; the next two the push and pop sizes; with
// encryption the next 16 bytes are the IV; the rest is the payload as framed. Nothing may
// crash, and every status is public and none is INTERNAL. In the ordinary test build it replays
// its seeds (deenvelope_stream_corpus/, written by data/make_fuzz_seeds.py).
#include <cstdlib>
#include <vector>

#include "tests/envelopes/test_format.h"
#ifdef QV_LIBFUZZER
#include "tests/envelopes/test_format.cpp"
#endif

namespace {

using namespace qv;
using namespace qv::envtest;

enum Selector : uint8_t {
  SEL_PGP = 0x01,
  SEL_COMPRESS = 0x02,
  SEL_CIPHER = 0x04,
  SEL_SIZED = 0x08,
  SEL_MDC = 0x10,
  SEL_RAW = 0x20,
  SEL_MAC = 0x40
};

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
  if (!isPublic || status == QUIL_ERROR_INTERNAL) std::abort();
}

// 0 when the message read back completely, else the status that stopped it.
int runOne(const uint8_t* data, size_t size) {
  if (!libraryReady()) std::abort();
  if (size < 3 || size > 100000) return QUIL_ERROR_BADDATA;
  const uint8_t selector = data[0];
  const size_t pushSize = (data[1] == 255) ? size : size_t{data[1]} + 1;
  const int popSize = data[2] + 1;
  size_t pos = 3;
  const bool pgp = (selector & SEL_PGP) != 0;
  Bytes iv;
  if (selector & SEL_CIPHER) {
    if (size < pos + 16) return QUIL_ERROR_BADDATA;
    iv.assign(data + pos, data + pos + 16);
    pos += 16;
  }
  uint8_t flags = 0;
  if (selector & SEL_COMPRESS) flags |= TF_COMPRESS;
  if (selector & SEL_CIPHER) flags |= TF_CIPHER;
  if (selector & SEL_MDC) flags |= TF_MDC;
  if (selector & SEL_RAW) flags |= TF_RAW;
  if (selector & SEL_MAC) flags |= TF_MAC;
  const bool sized = (selector & SEL_SIZED) != 0;
  if (pgp && sized) flags |= TF_PARTIAL;
  const int32_t known = (pgp != sized) ? static_cast<int32_t>(size - pos) : -1;
  Bytes message = makeTestHeader(pgp, flags, QUIL_ALGO_AES, pgp ? QUIL_MODE_CFB : QUIL_MODE_CBC,
                                 known, iv);
  message.insert(message.end(), data + pos, data + size);

  enableTestFormat(true);
  int envelope = -1;
  checkStatus(quilCreateEnvelope(&envelope, QUIL_UNUSED, QUIL_FORMAT_AUTO));
  std::vector<uint8_t> out(static_cast<size_t>(popSize));
  size_t offset = 0;
  int result = 0;
  for (int round = 0; round < 200000; round++) {
    int status = 0, copied = 0;
    if (offset < message.size()) {
      const size_t piece = std::min(pushSize, message.size() - offset);
      status = quilPushData(envelope, message.data() + offset, static_cast<int>(piece), &copied);
      checkStatus(status);
      offset += static_cast<size_t>(copied);
      if (status != 0 && status != QUIL_ERROR_OVERFLOW) {
        result = status;
        break;
      }
    } else {
      status = quilFlushData(envelope);
      checkStatus(status);
      if (status != 0 && status != QUIL_ERROR_UNDERFLOW) {
        result = status;
        break;
      }
    }
    int popped = 0;
    status = quilPopData(envelope, out.data(), popSize, &popped);
    checkStatus(status);
    if (status != 0 && status != QUIL_ERROR_UNDERFLOW) {
      result = status;
      break;
    }
    if (offset >= message.size() && popped == 0 && copied == 0) break;
  }
  const int destroyStatus = quilDestroyEnvelope(envelope);
  checkStatus(destroyStatus);
  enableTestFormat(false);
  return result != 0 ? result : destroyStatus;
}

}  // namespace

#ifdef QV_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)runOne(data, size);
  return 0;
}
#else
#include <gtest/gtest.h>

TEST(EnvelopeDeenvStreamFuzz, ReplaysSeedCorpus) {
  ASSERT_EQ(quilInit(), 0);
  int seeds = 0;
  for (const auto& [name, bytes] : readSeedCorpus("deenvelope_stream_corpus")) {
    SCOPED_TRACE(name);
    // Every seed reads back; its prefixes end cleanly.
    EXPECT_EQ(runOne(bytes.data(), bytes.size()), 0);
    for (size_t n = 3; n < bytes.size(); n += 1 + n / 4) (void)runOne(bytes.data(), n);
    seeds++;
  }
  EXPECT_GE(seeds, 6);
  EXPECT_EQ(quilEnd(), 0);
}
#endif
