// Fuzz target: quilCheckSignatureEx with fixed RSA and DSA public keys over a completed SHA-256
// hash, and checkX509signature over signed objects; the first byte picks the key and the path.
// Nothing may crash or answer with anything but a public status. In the ordinary test build it
// replays its seeds (sig_check_corpus/: own records and openssl certificates by both keys):
// every whole seed checks, every strict prefix fails cleanly.
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "mechanisms/mechanism.h"
#include "tests/contexts/dlp_test_support.h"

namespace {

const char kMessage[] = "a fixed message for the fuzzed checks";

struct FixedKeys {
  int rsa = -1, dsa = -1, hash = -1;
  bool ready = false;
};

std::string fixture(const std::string& name) {
  const char* dir = std::getenv("QV_TEST_DATA");
  return std::string(dir != nullptr ? dir : "tests/mechanisms/data") + "/" + name;
}

const FixedKeys& keys() {
  static const FixedKeys fixed = [] {
    FixedKeys k;
    if (quilInit() != 0) return k;
    const RsaKeyComponents rsa =
        rsatest::makeRecord(rsatest::readKeyFile(fixture("sign_rsa_2048.pem")), true);
    const DlpKeyComponents dsa =
        dlptest::makeRecord(dlptest::readKeyFile(fixture("sign_dsa_2048_256.pem")), true);
    char message[sizeof(kMessage)];
    std::memcpy(message, kMessage, sizeof(kMessage));
    const bool ok =
        quilCreateContext(&k.rsa, QUIL_UNUSED, QUIL_ALGO_RSA) == 0 &&
        quilSetAttributeString(k.rsa, QUIL_ATTR_CTX_LABEL, "rsa", 3) == 0 &&
        quilSetAttributeString(k.rsa, QUIL_ATTR_CTX_KEY_COMPONENTS, &rsa, sizeof(rsa)) == 0 &&
        quilCreateContext(&k.dsa, QUIL_UNUSED, QUIL_ALGO_DSA) == 0 &&
        quilSetAttributeString(k.dsa, QUIL_ATTR_CTX_LABEL, "dsa", 3) == 0 &&
        quilSetAttributeString(k.dsa, QUIL_ATTR_CTX_KEY_COMPONENTS, &dsa, sizeof(dsa)) == 0 &&
        quilCreateContext(&k.hash, QUIL_UNUSED, QUIL_ALGO_SHA2) == 0 &&
        quilEncrypt(k.hash, message, sizeof(kMessage) - 1) == 0 &&
        quilEncrypt(k.hash, message, 0) == 0;
    k.ready = ok;
    return k;
  }();
  // The keys live as long as the process; they go with the library when it ends, so that the
  // leak checker sees nothing left behind.
  static const bool releaseAtExit = [] {
    std::atexit([] {
      const FixedKeys& k = keys();
      for (const int object : {k.rsa, k.dsa, k.hash}) {
        if (object >= 0) (void)quilDestroyObject(object);
      }
      (void)quilEnd();
    });
    return true;
  }();
  (void)releaseAtExit;
  return fixed;
}

int32_t checkOne(const uint8_t* data, size_t size) {
  const FixedKeys& k = keys();
  if (!k.ready) std::abort();
  if (size < 1 || size > 16384) return QUIL_ERROR_BADDATA;
  const int key = (data[0] & 1) != 0 ? k.dsa : k.rsa;
  // A copy of exactly the input's length, so that any over-read is caught by the sanitizers.
  std::vector<uint8_t> input(data + 1, data + size);
  const int length = static_cast<int>(input.size());
  const void* bytes = input.empty() ? data : input.data();
  const int32_t status = (data[0] & 2) != 0
                             ? qv::checkX509signature(bytes, length, key, nullptr)
                             : quilCheckSignatureEx(bytes, length, key, k.hash, nullptr);
  if (status > 0 || status < -50 || (status >= -105 && status <= -100)) std::abort();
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

// QV_WRITE_SIG_SEEDS=<corpus folder>: writes the own-record seeds, signed by the private halves.
void writeOwnSeeds(const std::filesystem::path& dir) {
  const FixedKeys& k = keys();
  const RsaKeyComponents rsa =
      rsatest::makeRecord(rsatest::readKeyFile(fixture("sign_rsa_2048.pem")), false);
  const DlpKeyComponents dsa =
      dlptest::makeRecord(dlptest::readKeyFile(fixture("sign_dsa_2048_256.pem")), false);
  const struct {
    const char* name;
    int algorithm;
    const void* record;
    int size;
    uint8_t selector;
  } signers[] = {{"own_rsa_2048", QUIL_ALGO_RSA, &rsa, sizeof(rsa), 0},
                 {"own_dsa_2048_256", QUIL_ALGO_DSA, &dsa, sizeof(dsa), 1}};
  for (const auto& signer : signers) {
    int key = -1, length = 0;
    std::vector<uint8_t> seed(2048);
    ASSERT_EQ(quilCreateContext(&key, QUIL_UNUSED, signer.algorithm), 0);
    ASSERT_EQ(quilSetAttributeString(key, QUIL_ATTR_CTX_LABEL, "seed", 4), 0);
    ASSERT_EQ(quilSetAttributeString(key, QUIL_ATTR_CTX_KEY_COMPONENTS, signer.record,
                                     signer.size),
              0);
    ASSERT_EQ(quilCreateSignature(seed.data() + 1, 2047, &length, key, k.hash), 0);
    seed[0] = signer.selector;
    seed.resize(static_cast<size_t>(length) + 1);
    std::ofstream((dir / signer.name).string(), std::ios::binary)
        .write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
    (void)quilDestroyContext(key);
  }
}

TEST(SigCheckFuzz, ReplaysSeedCorpus) {
  const char* dataDir = std::getenv("QV_TEST_DATA");
  const std::filesystem::path dir =
      std::filesystem::path(dataDir != nullptr ? dataDir : "tests/mechanisms/data").parent_path() /
      "sig_check_corpus";
  if (const char* target = std::getenv("QV_WRITE_SIG_SEEDS")) writeOwnSeeds(target);
  int seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().filename().string());
    EXPECT_EQ(checkOne(bytes.data(), bytes.size()), 0);
    for (size_t n = 1; n < bytes.size(); n += 1 + n / 8) EXPECT_NE(checkOne(bytes.data(), n), 0) << n;
    seeds++;
  }
  EXPECT_GE(seeds, 4);
  (void)quilEnd();
}
#endif
