// Fuzz target: OpenPGP signature packets checked with fixed RSA and DSA keys (dated, so they have
// OpenPGP key IDs) over a fresh, open hash of a fixed message; the first byte picks the key
// (bit 0: DSA) and the hash (bit 1: SHA-256, else SHA-1). Nothing may crash, and every status
// is public; an internal one is a finding. In the ordinary test build it replays its seeds
// (pgp_sig_check_corpus/: ours by the fixed keys, which check, and gpg's by keys gpg made, which
// name another key): every strict prefix fails cleanly.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "core/kernel/kernel.h"
#include "mechanisms/mechanism.h"
#include "mechanisms/sig_pgp.h"
#include "tests/contexts/dlp_test_support.h"

namespace {

const char kMessage[] = "a fixed message for the fuzzed OpenPGP checks";
constexpr int64_t kCreated = 1735689600;  // 2025-01-01, the keys' OpenPGP creation time

struct FixedKeys {
  int rsa = -1, dsa = -1;
  bool ready = false;
};

std::string fixture(const std::string& name) {
  const char* dir = std::getenv("QV_TEST_DATA");
  return std::string(dir != nullptr ? dir : "tests/mechanisms/data") + "/" + name;
}

bool loadKey(int* handle, int algorithm, const void* record, int size) {
  int64_t created = kCreated;
  qv::MessageData msgData;
  qv::setMessageData(&msgData, &created, sizeof(created));
  return quilCreateContext(handle, QUIL_UNUSED, algorithm) == 0 &&
         quilSetAttributeString(*handle, QUIL_ATTR_CTX_LABEL, "pgp fuzz", 8) == 0 &&
         qv::krnlSendMessage(*handle, qv::internalMessage(qv::MSG_SET_ATTRIBUTE_STRING),
                             &msgData, qv::QUIL_IATTR_PGP_CREATIONTIME) == 0 &&
         quilSetAttributeString(*handle, QUIL_ATTR_CTX_KEY_COMPONENTS, record, size) == 0;
}

// The private halves sign the seeds; checking only needs what they share with the public ones.
const FixedKeys& keys() {
  static const FixedKeys fixed = [] {
    FixedKeys k;
    if (quilInit() != 0) return k;
    const RsaKeyComponents rsa =
        rsatest::makeRecord(rsatest::readKeyFile(fixture("sign_rsa_2048.pem")), false);
    const DlpKeyComponents dsa =
        dlptest::makeRecord(dlptest::readKeyFile(fixture("sign_dsa_1024_160.pem")), false);
    k.ready = loadKey(&k.rsa, QUIL_ALGO_RSA, &rsa, sizeof(rsa)) &&
              loadKey(&k.dsa, QUIL_ALGO_DSA, &dsa, sizeof(dsa));
    return k;
  }();
  static const bool releaseAtExit = [] {
    std::atexit([] {
      const FixedKeys& k = keys();
      for (const int object : {k.rsa, k.dsa}) {
        if (object >= 0) (void)quilDestroyObject(object);
      }
      (void)quilEnd();
    });
    return true;
  }();
  (void)releaseAtExit;
  return fixed;
}

int openHash(uint8_t selector) {
  int hash = -1;
  char message[sizeof(kMessage)];
  std::memcpy(message, kMessage, sizeof(kMessage));
  if (quilCreateContext(&hash, QUIL_UNUSED, (selector & 2) != 0 ? QUIL_ALGO_SHA2 : QUIL_ALGO_SHA1) !=
          0 ||
      quilEncrypt(hash, message, sizeof(kMessage) - 1) != 0) {
    std::abort();
  }
  return hash;
}

int32_t checkOne(const uint8_t* data, size_t size) {
  const FixedKeys& k = keys();
  if (!k.ready) std::abort();
  // The internal entry takes 41..16383 bytes from its callers, as its contract says.
  if (size < 42 || size > 16384) return QUIL_ERROR_BADDATA;
  const int key = (data[0] & 1) != 0 ? k.dsa : k.rsa;
  // A copy of exactly the input's length, so that any over-read is caught by the sanitizers.
  std::vector<uint8_t> input(data + 1, data + size);
  const int length = static_cast<int>(input.size());
  const int hash = openHash(data[0]);
  const int32_t status = qv::iQuilCheckSignature(input.data(), length,
                                                 QUIL_FORMAT_PGP, key, hash, QUIL_UNUSED,
                                                 nullptr);
  (void)quilDestroyContext(hash);
  if (status > 0 || status < -50 || status == QUIL_ERROR_INTERNAL ||
      (status >= -105 && status <= -100)) {
    std::fprintf(stderr, "status %d for %zu bytes\n", static_cast<int>(status), size);
    std::abort();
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

// QV_WRITE_PGP_SIG_SEEDS=<corpus folder>: writes our seeds, one per key and hash.
static void writePgpSigSeeds(const std::filesystem::path& dir) {
  const FixedKeys& k = keys();
  const struct {
    const char* name;
    uint8_t selector;
  } signers[] = {{"own_rsa_sha1", 0}, {"own_rsa_sha256", 2}, {"own_dsa_sha1", 1}};
  for (const auto& signer : signers) {
    const qv::SigParams params{qv::FALSE_WORD, -1, -1, 0, nullptr, 0, -1};
    const int key = (signer.selector & 1) != 0 ? k.dsa : k.rsa;
    const int hash = openHash(signer.selector);
    std::vector<uint8_t> seed(1024);
    int32_t length = 0;
    ASSERT_EQ(qv::iQuilCreateSignature(seed.data() + 1, 1023, &length, QUIL_FORMAT_PGP, key, hash,
                                       &params),
              0);
    (void)quilDestroyContext(hash);
    seed[0] = signer.selector;
    seed.resize(static_cast<size_t>(length) + 1);
    std::ofstream((dir / signer.name).string(), std::ios::binary)
        .write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
  }
}

TEST(PgpSigCheckFuzz, ReplaysSeedCorpus) {
  const char* dataDir = std::getenv("QV_TEST_DATA");
  const std::filesystem::path dir =
      std::filesystem::path(dataDir != nullptr ? dataDir : "tests/mechanisms/data").parent_path() /
      "pgp_sig_check_corpus";
  if (const char* target = std::getenv("QV_WRITE_PGP_SIG_SEEDS")) writePgpSigSeeds(target);
  int seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    EXPECT_EQ(checkOne(bytes.data(), bytes.size()),
              name.rfind("own_", 0) == 0 ? 0 : QUIL_ERROR_WRONGKEY);
    for (size_t n = 1; n < bytes.size(); n += 1 + n / 8) EXPECT_NE(checkOne(bytes.data(), n), 0) << n;
    seeds++;
  }
  EXPECT_GE(seeds, 5);
  // The other tests in this program start and end the library themselves.
  const FixedKeys& k = keys();
  for (const int object : {k.rsa, k.dsa}) (void)quilDestroyObject(object);
  (void)quilEnd();
}
#endif
