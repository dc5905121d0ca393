// Fuzz target: push, pop, flush, size and destroy sequences on envelopes and de-envelopes of
// the test format. The first byte picks the kind (bit 7: de-envelope of a message the library
// enveloped) and what protects the data (bit 0 OpenPGP framing, 0x02 compression, 0x04 AES,
// 0x08 SHA-256, 0x10 HMAC); then come (operation, argument) pairs: 0 push, 1 pop, 2 flush,
// 3 declare the size, 4 set the buffer size, 5 destroy and start again. Every status is public
// and none is INTERNAL, and the record passes its check after every step. In the ordinary test
// build it replays its seeds (envelope_state_corpus/).
#include <cstdlib>
#include <vector>

#include "core/kernel/kernel_internal.h"
#include "tests/envelopes/test_format.h"
#ifdef QV_LIBFUZZER
#include "tests/envelopes/test_format.cpp"
#endif

namespace {

using namespace qv;
using namespace qv::envtest;

void checkStatus(int status) {
  const bool isPublic = status == 0 || (status < 0 && status >= QUIL_ENVELOPE_RESOURCE);
  if (!isPublic || status == QUIL_ERROR_INTERNAL) std::abort();
}

void checkRecord(int handle) {
  const auto* env = static_cast<const EnvelopeInfo*>(objectDataOf(getObjectTable()[handle]));
  if (sanityCheckEnvelope(env) != TRUE_WORD) std::abort();
}

EnvelopeSetup setupFor(uint8_t kind) {
  EnvelopeSetup setup;
  setup.pgp = (kind & 0x01) != 0;
  if (kind & 0x04) setup.flags |= TF_CIPHER;
  if (kind & 0x08) setup.flags |= TF_HASH;
  if (kind & 0x10) setup.flags |= TF_MAC;
  if (setup.pgp) setup.cipherMode = QUIL_MODE_CFB;
  return setup;
}

int newObject(uint8_t kind) {
  int handle = -1;
  const bool deenvelope = (kind & 0x80) != 0;
  const int format = deenvelope ? QUIL_FORMAT_AUTO : ((kind & 0x01) ? QUIL_FORMAT_PGP : QUIL_FORMAT_CMS);
  checkStatus(quilCreateEnvelope(&handle, QUIL_UNUSED, format));
  if (!deenvelope) {
    if (kind & 0x01) {
      EnvelopeInfo* env = static_cast<EnvelopeInfo*>(objectDataOf(getObjectTable()[handle]));
      setDataFlag(env, ENV_DATA_NO_SEGMENTS);
    }
    if (kind & 0x02) checkStatus(quilSetAttribute(handle, QUIL_ATTR_ENV_COMPRESSION, QUIL_UNUSED));
  }
  return handle;
}

// A message for de-envelopes to read: 2000 bytes through an envelope of the same kind.
Bytes referenceMessage(uint8_t kind) {
  Bytes message, data(2000), chunk(4096);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 7);
  const int envelope = newObject(static_cast<uint8_t>(kind & 0x7F));
  if (kind & 0x01) (void)quilSetAttribute(envelope, QUIL_ATTR_ENV_DATASIZE, 2000);
  int copied = 0;
  (void)quilPushData(envelope, data.data(), 2000, &copied);
  for (int i = 0; i < 20; i++) {
    const int status = quilFlushData(envelope);
    int popped = 0;
    while (quilPopData(envelope, chunk.data(), 4096, &popped) == 0 && popped > 0) {
      message.insert(message.end(), chunk.begin(), chunk.begin() + popped);
    }
    if (status != QUIL_ERROR_OVERFLOW) break;
  }
  (void)quilDestroyEnvelope(envelope);
  return message;
}

void runOne(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return;
  const uint8_t kind = data[0];
  enableTestFormat(true);
  setEnvelopeSetup(setupFor(kind));
  const Bytes source = (kind & 0x80) ? referenceMessage(kind) : Bytes(70000, 0x61);
  size_t offset = 0;
  int handle = newObject(kind);
  std::vector<uint8_t> out(256 * 256);
  for (size_t pos = 1; pos + 1 < size + 1 && pos < size; pos += 2) {
    const int op = data[pos] % 6;
    const int arg = (pos + 1 < size) ? data[pos + 1] : 0;
    int copied = 0, status = 0;
    switch (op) {
      case 0: {
        const size_t length = std::min<size_t>(static_cast<size_t>(arg) * 64 + 1, source.size() - offset);
        if (length == 0) break;
        status = quilPushData(handle, source.data() + offset, static_cast<int>(length), &copied);
        offset += static_cast<size_t>(copied);
        break;
      }
      case 1:
        status = quilPopData(handle, out.data(), arg * 256 + 1, &copied);
        break;
      case 2:
        status = quilFlushData(handle);
        break;
      case 3:
        status = quilSetAttribute(handle, QUIL_ATTR_ENV_DATASIZE, arg * 64);
        break;
      case 4:
        status = quilSetAttribute(handle, QUIL_ATTR_GEN_BUFFERSIZE, 8192 + arg * 256);
        break;
      default:
        checkStatus(quilDestroyEnvelope(handle));
        handle = newObject(kind);
        offset = 0;
        break;
    }
    // Argument errors of the exported functions are public statuses too.
    checkStatus(status);
    checkRecord(handle);
  }
  checkStatus(quilDestroyEnvelope(handle));
  enableTestFormat(false);
}

}  // namespace

#ifdef QV_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    if (quilInit() != 0) std::abort();
    std::atexit([] { (void)quilEnd(); });
    return true;
  }();
  (void)ready;
  runOne(data, size);
  return 0;
}
#else
#include <gtest/gtest.h>

TEST(EnvelopeStateFuzz, ReplaysSeedCorpus) {
  ASSERT_EQ(quilInit(), 0);
  int seeds = 0;
  for (const auto& [name, bytes] : readSeedCorpus("envelope_state_corpus")) {
    SCOPED_TRACE(name);
    for (size_t n = 1; n <= bytes.size(); n++) runOne(bytes.data(), n);
    seeds++;
  }
  EXPECT_GE(seeds, 5);
  EXPECT_EQ(quilEnd(), 0);
}
#endif
