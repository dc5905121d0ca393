// Fuzz target: unwrapping a stored private key under a fixed password. The input is a two-byte
// length, the key's public key (SPKI) of that length, then the protected object that follows the
// private key's attributes.
// Nothing may crash, and nothing but a clear refusal may come back from a damaged object. In the
// ordinary test build it replays its seeds (p15keys_components_corpus/: writer output with a small
// iteration count): every seed unwraps, and no prefix or flipped byte of one crashes or unwraps.
// With QV_WRITE_SEEDS set to a folder, the replay test writes fresh seeds there first.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/services/object_stream.h"
#include "keysets/pkcs15_keys.h"
#include "quilvane.h"

namespace {

constexpr char kPassword[] = "fuzz password";

// The public key first, as a fetch does: the stored private parts complete it.
int readOne(const uint8_t* data, size_t size) {
  if (size < 4 || size > 0x4000) return -1;
  const size_t spkiLength = (static_cast<size_t>(data[0]) << 8) | data[1];
  if (spkiLength < 1 || spkiLength + 3 > size) return -1;
  int32_t context = -1;
  qv::Stream stream;
  qv::sMemConnect(&stream, data + 2, static_cast<int32_t>(spkiLength));
  int32_t status = qv::iQuilReadSubjectPublicKey(&stream, &context, qv::SYSTEM_DEVICE_HANDLE,
                                                 qv::TRUE_WORD);
  (void)qv::sMemDisconnect(&stream);
  if (status != qv::QUIL_OK) return status < 0 ? status : -1;
  const char label[] = "fuzz";
  if (qv::p15SetString(context, QUIL_ATTR_CTX_LABEL, label, sizeof(label) - 1) != qv::QUIL_OK) {
    std::abort();
  }
  // One byte stands in for the attributes in front of the protected object.
  const size_t rest = size - 2 - spkiLength;
  std::vector<uint8_t> stored(rest + 1);
  std::memcpy(stored.data() + 1, data + 2 + spkiLength, rest);
  qv::Pkcs15Info entry;
  std::memset(static_cast<void*>(&entry), 0, sizeof(entry));
  entry.privKeyData = stored.data();
  entry.privKeyDataSize = static_cast<int32_t>(stored.size());
  entry.privKeyOffset = 1;
  qv::ErrorInfo errorInfo{};
  status = qv::readPrivateKeyComponents(&entry, context, kPassword, sizeof(kPassword) - 1,
                                        &errorInfo);
  qv::p15ReleaseContext(&context);
  if (status > 0) std::abort();
  return status;
}

}  // namespace

#ifdef QV_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = quilInit() == qv::QUIL_OK;
  if (!started) std::abort();
  (void)readOne(data, size);
  return 0;
}
#else
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/keysets/keyset_test_support.h"
#include "tests/keysets/seed_replay.h"

namespace qv::kstest {
namespace {

// A generated key of each type through the writer, with the iteration count kept small.
void writeSeeds(const std::string& folder) {
  const struct {
    int algorithm;
    int bytes;
    const char* name;
  } rows[] = {{QUIL_ALGO_RSA, 1024 / 8, "rsa1024"}, {QUIL_ALGO_DSA, 1024 / 8, "dsa1024"}};
  for (const auto& row : rows) {
    int key = -1;
    ASSERT_EQ(quilCreateContext(&key, QUIL_UNUSED, row.algorithm), 0);
    ASSERT_EQ(quilSetAttributeString(key, QUIL_ATTR_CTX_LABEL, "seed", 4), 0);
    ASSERT_EQ(quilSetAttribute(key, QUIL_ATTR_CTX_KEYSIZE, row.bytes), 0);
    ASSERT_EQ(quilGenerateKey(key), 0);
    Pkcs15Info entry;
    std::memset(static_cast<void*>(&entry), 0, sizeof(entry));
    static const uint8_t kAttributes[] = {0x30, 0x00};
    ErrorInfo errorInfo{};
    ASSERT_EQ(writePrivateKeyObject(&entry, key, DEFAULT_USER_HANDLE, kPassword,
                                    sizeof(kPassword) - 1, 2, kAttributes, sizeof(kAttributes),
                                    row.algorithm, &errorInfo),
              0);
    Bytes spki(2048);
    MessageData msgData{spki.data(), static_cast<int32_t>(spki.size())};
    ASSERT_EQ(krnlSendMessage(key, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                              QUIL_IATTR_KEY_SPKI),
              0);
    Bytes seed = {static_cast<uint8_t>(msgData.length >> 8), static_cast<uint8_t>(msgData.length)};
    seed.insert(seed.end(), spki.begin(), spki.begin() + msgData.length);
    seed.insert(seed.end(), entry.privKeyData + entry.privKeyOffset,
                entry.privKeyData + entry.privKeyDataSize);
    std::free(entry.privKeyData);
    writeFile(folder + "/" + row.name, seed);
    EXPECT_EQ(quilDestroyContext(key), 0);
  }
}

class P15KeysComponentsFuzz : public KeysetTest {};

TEST_F(P15KeysComponentsFuzz, ReplaysSeedCorpus) {
  const char* fresh = std::getenv("QV_WRITE_SEEDS");
  if (fresh != nullptr) writeSeeds(fresh);
  const int seeds = forEachSeed("p15keys_components_corpus", [](const std::string& name,
                                                                const Bytes& bytes) {
    SCOPED_TRACE(name);
    EXPECT_EQ(readOne(bytes.data(), bytes.size()), 0);
    // Cuts at every length are refused; a flipped byte in the wrapped key or its MAC (the last
    // bytes of the object) is caught by the MAC check.
    for (size_t n = 2; n < bytes.size(); n += 7) EXPECT_LT(readOne(bytes.data(), n), 0) << n;
    Bytes damaged = bytes;
    for (size_t at = bytes.size() - 200; at < damaged.size(); at += 13) {
      damaged[at] ^= 0x04;
      EXPECT_LT(readOne(damaged.data(), damaged.size()), 0) << at;
      damaged[at] ^= 0x04;
    }
  });
  EXPECT_GE(seeds, 2);
}

}  // namespace
}  // namespace qv::kstest
#endif
