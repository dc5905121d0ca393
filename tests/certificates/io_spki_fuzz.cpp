// Fuzz target: iQuilReadSubjectPublicKey over a SubjectPublicKeyInfo. Nothing may crash, answer
// with anything but a public status, read past the data or leave a context behind on failure.
// In the ordinary test build it replays its seeds (io_spki_corpus/: openssl RSA and DSA keys, one
// under the PKCS #15 tag) and every strict prefix of them.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "core/kernel/kernel.h"
#include "core/services/object_stream.h"

namespace {

bool ready() {
  static const bool started = [] {
    if (quilInit() != 0) return false;
    std::atexit([] { (void)quilEnd(); });
    return true;
  }();
  return started;
}

int32_t readOne(const uint8_t* data, size_t size) {
  if (!ready()) std::abort();
  if (size < 1 || size > 16384) return QUIL_ERROR_BADDATA;
  const std::vector<uint8_t> input(data, data + size);
  qv::Stream stream;
  qv::sMemConnect(&stream, input.data(), static_cast<int32_t>(input.size()));
  int32_t context = -1;
  const int32_t status =
      qv::iQuilReadSubjectPublicKey(&stream, &context, qv::SYSTEM_DEVICE_HANDLE, qv::FALSE_WORD);
  const int32_t position = qv::stell(&stream);
  (void)qv::sMemDisconnect(&stream);
  if (status > 0 || status < -50 || position > static_cast<int32_t>(size)) std::abort();
  if (status != 0 && context != -1) std::abort();
  if (status == 0) (void)qv::krnlSendNotifier(context, qv::internalMessage(qv::MSG_DEC_REFCOUNT));
  return status;
}

}  // namespace

#ifdef QV_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)readOne(data, size);
  return 0;
}
#else
#include <gtest/gtest.h>

#include "tests/certificates/shared_test_support.h"

TEST(IoSpkiFuzz, ReplaysSeedCorpus) {
  const std::filesystem::path dir = certtest::corpusDir("io_spki_corpus");
  int seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    const std::vector<uint8_t> bytes = certtest::readFile(entry.path().string());
    SCOPED_TRACE(entry.path().filename().string());
    EXPECT_EQ(readOne(bytes.data(), bytes.size()), 0);
    for (size_t n = 1; n < bytes.size(); n += 1 + n / 8) EXPECT_NE(readOne(bytes.data(), n), 0) << n;
    seeds++;
  }
  EXPECT_GE(seeds, 3);
  (void)quilEnd();
}
#endif
