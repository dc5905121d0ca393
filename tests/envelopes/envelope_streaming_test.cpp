// A long payload out and back: memory stays at the buffer whatever the payload size.
#include <openssl/evp.h>

#include "tests/envelopes/env_test_support.h"

namespace qv::envtest {
namespace {

using EnvelopeStreamingTest = EnvelopeTest;

// Hashes data piece by piece, so neither side of the test has to hold the whole payload. done()
// finalizes the digest, so no add() may follow it.
struct Sha256 {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Sha256() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx); }
  void add(const uint8_t* data, size_t length) { EVP_DigestUpdate(ctx, data, length); }
  Bytes done() {
    Bytes out(32);
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, out.data(), &length);
    return out;
  }
};

// Pops everything the object has ready into the next stage.
template <typename Sink>
int drain(int object, Bytes* scratch, size_t popSize, Sink sink) {
  // The bound turns an object that never runs dry into a failed status instead of a hung test.
  for (int guard = 0; guard < 10000000; guard++) {
    int copied = 0;
    const int status = quilPopData(object, scratch->data(), static_cast<int>(popSize), &copied);
    // Bytes are passed on before the status is examined, because a pop can deliver data and report
    // underflow in the same call.
    if (copied > 0) {
      const int sinkStatus = sink(scratch->data(), static_cast<size_t>(copied));
      if (sinkStatus != 0) return sinkStatus;
    }
    if (status == QUIL_ERROR_UNDERFLOW || (status == 0 && copied == 0)) return 0;
    if (status != 0) return status;
  }
  return QUIL_ERROR_INTERNAL;
}

TEST_F(EnvelopeStreamingTest, QuarterGigabyteOutAndBack) {
  // 256 MiB is 4096 blocks of 65536 bytes. Each goes through the envelope, is drained into the
  // de-envelope and is drained again into the second digest.
  const size_t total = size_t{256} << 20;
  EnvelopeSetup setup;
  setup.flags = TF_CIPHER;
  setEnvelopeSetup(setup);
  const int envelope = create(QUIL_FORMAT_CMS);
  const int deenvelope = create(QUIL_FORMAT_AUTO);
  Sha256 in, out;
  // Two scratch buffers are needed because the inner drain runs inside the outer one's sink, while
  // scratch is still being read.
  Bytes block = pattern(65536, 7), scratch(65536), scratch2(65536);
  const uint8_t* envBuffer = nullptr;
  const uint8_t* denvBuffer = nullptr;
  bool buffersStayed = true;

  // The de-envelope takes each piece the envelope gives out, popping when it is full.
  auto toDeenvelope = [&](const uint8_t* data, size_t length) -> int {
    size_t offset = 0;
    for (int guard = 0; offset < length && guard < 1000000; guard++) {
      int copied = 0;
      // Overflow is ordinary flow control here: copied says how much was taken, the drain below
      // makes room, and the loop offers the rest.
      const int status = quilPushData(deenvelope, data + offset, static_cast<int>(length - offset), &copied);
      offset += static_cast<size_t>(copied);
      if (status != 0 && status != QUIL_ERROR_OVERFLOW) return status;
      const int popStatus = drain(deenvelope, &scratch2, 40009, [&](const uint8_t* p, size_t n) {
        out.add(p, n);
        return 0;
      });
      if (popStatus != 0) return popStatus;
    }
    return offset == length ? 0 : QUIL_ERROR_INTERNAL;
  };
  auto checkBuffers = [&] {
    const EnvelopeInfo* e = envelopeRecord(envelope);
    const EnvelopeInfo* d = envelopeRecord(deenvelope);
    // The first call records the buffer addresses and later calls compare against them; &= keeps a
    // single mismatch from being overwritten.
    if (envBuffer == nullptr) envBuffer = e->buffer;
    if (denvBuffer == nullptr) denvBuffer = d->buffer;
    buffersStayed &= e->buffer == envBuffer && d->buffer == denvBuffer && e->bufSize == 32768 &&
                     d->bufSize == 32768;
  };

  for (size_t sent = 0; sent < total; sent += block.size()) {
    // Stamps the block number modulo 256 into the block, so neighbouring blocks differ and a lost
    // or swapped one changes the digest.
    block[0] = static_cast<uint8_t>(sent >> 16);
    in.add(block.data(), block.size());
    size_t offset = 0;
    for (int guard = 0; offset < block.size() && guard < 1000; guard++) {
      int copied = 0;
      const int status = quilPushData(envelope, block.data() + offset,
                                      static_cast<int>(block.size() - offset), &copied);
      offset += static_cast<size_t>(copied);
      ASSERT_TRUE(status == 0 || status == QUIL_ERROR_OVERFLOW) << status;
      ASSERT_EQ(drain(envelope, &scratch, 30011, toDeenvelope), 0);
    }
    checkBuffers();
  }
  for (int guard = 0; guard < 100; guard++) {
    // A flush can overflow when its closing output doesn't fit, so it is repeated after each drain
    // until it reports success.
    const int status = quilFlushData(envelope);
    ASSERT_EQ(drain(envelope, &scratch, 30011, toDeenvelope), 0);
    if (status == 0) break;
    ASSERT_EQ(status, QUIL_ERROR_OVERFLOW);
  }
  ASSERT_EQ(drain(deenvelope, &scratch2, 40009, [&](const uint8_t* p, size_t n) {
              out.add(p, n);
              return 0;
            }),
            0);
  EXPECT_TRUE(buffersStayed);
  EXPECT_EQ(in.done(), out.done());
  EXPECT_EQ(quilDestroyEnvelope(envelope), 0);
  EXPECT_EQ(quilDestroyEnvelope(deenvelope), 0);
}

}  // namespace
}  // namespace qv::envtest
