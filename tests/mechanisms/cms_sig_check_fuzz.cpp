// Fuzz target: iQuilCheckSignature in CMS form with a fixed RSA certificate and a completed
// SHA-256 hash of a fixed message. Nothing may crash, answer with anything but a public status,
// or leave an attributes object behind on failure. In the ordinary test build it replays its
// seeds (cms_sig_check_corpus/: openssl's SignerInfos, made by data/make_cms_sig_seeds.sh):
// every whole seed checks, every strict prefix fails cleanly.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "core/kernel/kernel.h"
#include "mechanisms/mechanism.h"

namespace {

const char kMessage[] = "a fixed message for the fuzzed CMS checks";

struct Fixed {
  int cert = -1, hash = -1;
  bool ready = false;
};

std::string fixture(const std::string& name) {
  const char* dir = std::getenv("QV_TEST_DATA");
  return std::string(dir != nullptr ? dir : "tests/mechanisms/data") + "/" + name;
}

const Fixed& fixed() {
  static const Fixed objects = [] {
    Fixed f;
    if (quilInit() != 0) return f;
    std::ifstream in(fixture("cms_sig_fuzz_cert.der"), std::ios::binary);
    const std::vector<char> der((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
    char message[sizeof(kMessage)];
    std::memcpy(message, kMessage, sizeof(kMessage));
    f.ready = !der.empty() &&
              quilImportCert(der.data(), static_cast<int>(der.size()), QUIL_UNUSED, &f.cert) == 0 &&
              quilCreateContext(&f.hash, QUIL_UNUSED, QUIL_ALGO_SHA2) == 0 &&
              quilEncrypt(f.hash, message, sizeof(kMessage) - 1) == 0 &&
              quilEncrypt(f.hash, message, 0) == 0;
    std::atexit([] {
      const Fixed& k = fixed();
      if (k.cert >= 0) (void)quilDestroyCert(k.cert);
      if (k.hash >= 0) (void)quilDestroyContext(k.hash);
      (void)quilEnd();
    });
    return f;
  }();
  return objects;
}

int32_t checkOne(const uint8_t* data, size_t size) {
  const Fixed& f = fixed();
  if (!f.ready) std::abort();
  if (size < 41 || size > 16383) return QUIL_ERROR_BADDATA;
  // A copy of exactly the input's length, so that any over-read is caught by the sanitizers.
  const std::vector<uint8_t> input(data, data + size);
  int32_t attributes = -1;
  const int32_t status = qv::iQuilCheckSignature(input.data(), static_cast<int32_t>(size),
                                                 QUIL_FORMAT_CMS, f.cert, f.hash, QUIL_UNUSED,
                                                 &attributes);
  if (status > 0 || status < -50 || (status != 0 && attributes != -1)) std::abort();
  if (attributes >= 0) {
    (void)qv::krnlSendNotifier(attributes, qv::internalMessage(qv::MSG_DEC_REFCOUNT));
  }
  return status;
}

}  // namespace

#ifdef QV_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)checkOne(data, size);
  return 0;
}
#else
#include <gtest/gtest.h>

TEST(CmsSigCheckFuzz, ReplaysSeedCorpus) {
  const char* dataDir = std::getenv("QV_TEST_DATA");
  const std::filesystem::path dir =
      std::filesystem::path(dataDir != nullptr ? dataDir : "tests/mechanisms/data").parent_path() /
      "cms_sig_check_corpus";
  int seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().filename().string());
    EXPECT_EQ(checkOne(bytes.data(), bytes.size()), 0);
    for (size_t n = 1; n < bytes.size(); n += 1 + n / 16) {
      EXPECT_NE(checkOne(bytes.data(), n), 0) << n;
    }
    seeds++;
  }
  EXPECT_GE(seeds, 4);
}
#endif
