// Fuzz target: quilImportKeyEx with fixed keys, every input under each of them: an AES-128 CBC
// KEK from a password through PBKDF2, an AES-128 CFB KEK from an OpenPGP S2K, and RSA-2048 (the
// openssl-made test key). CMS and own records go into a fresh empty AES CBC context, OpenPGP
// packets create theirs. Nothing may crash or answer with anything but a public status; the KEK
// is never left locked and still encrypts; a failed import leaves the target without a key and
// creates nothing, a successful one leaves a usable key. In the ordinary test build it replays
// its seeds (import_key_corpus/): our exports under the fixed keys (the disabled test below
// writes them again), openssl's recipients and gpg's packets; our exports import, and a prefix of
// one never does.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/kernel/kernel.h"
#include "encodings/algoid.h"
#include "tests/public_status.h"
#include "tests/contexts/rsa_key_text.h"

namespace {

using qv::QUIL_OK;

constexpr int KEY_BYTES = 256;
constexpr char PASSWORD[] = "import fuzz";
constexpr uint8_t SALT[8] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe};

enum FixedKey { CBC_KEK, CFB_KEK, RSA_KEY, FIXED_KEYS };
struct Keys {
  int handle[FIXED_KEYS] = {-1, -1, -1};
};

int cipherContext(int mode) {
  int handle = -1;
  if (quilCreateContext(&handle, QUIL_UNUSED, QUIL_ALGO_AES) != QUIL_OK) return -1;
  if (quilSetAttribute(handle, QUIL_ATTR_CTX_MODE, mode) != QUIL_OK) {
    (void)quilDestroyContext(handle);
    return -1;
  }
  return handle;
}

int cbcKek() {
  const int kek = cipherContext(QUIL_MODE_CBC);
  if (kek < 0 || quilSetAttribute(kek, QUIL_ATTR_CTX_KEYSIZE, 16) != QUIL_OK ||
      quilSetAttribute(kek, QUIL_ATTR_CTX_KEYING_ALGO, QUIL_ALGO_HMAC_SHA2) != QUIL_OK ||
      quilSetAttribute(kek, QUIL_ATTR_CTX_KEYING_ITERATIONS, 1000) != QUIL_OK ||
      quilSetAttributeString(kek, QUIL_ATTR_CTX_KEYING_SALT, SALT, sizeof(SALT)) != QUIL_OK ||
      quilSetAttributeString(kek, QUIL_ATTR_CTX_KEYING_VALUE, PASSWORD,
                             static_cast<int>(std::strlen(PASSWORD))) != QUIL_OK) {
    return -1;
  }
  return kek;
}

// SHA-256, gpg's S2K hash.
int cfbKek() {
  const int kek = cipherContext(QUIL_MODE_CFB);
  if (kek < 0 ||
      qv::pgpPasswordToKey(kek, 16, PASSWORD, static_cast<int32_t>(std::strlen(PASSWORD)),
                           QUIL_ALGO_SHA2, 0, SALT, sizeof(SALT), 1024) != QUIL_OK) {
    return -1;
  }
  return kek;
}

int rsaKey() {
  const char* dataDir = std::getenv("QV_TEST_DATA");
  const std::string path =
      (dataDir != nullptr ? std::filesystem::path(dataDir).parent_path().parent_path()
                          : std::filesystem::path("tests")) /
      "contexts/data/rsa_openssl_2048.pem";
  const RsaKeyComponents record = rsatest::makeRecord(rsatest::readKeyFile(path), false);
  int handle = -1;
  const std::string label = "import fuzz";
  if (quilCreateContext(&handle, QUIL_UNUSED, QUIL_ALGO_RSA) != QUIL_OK ||
      quilSetAttributeString(handle, QUIL_ATTR_CTX_LABEL, label.data(),
                             static_cast<int>(label.size())) != QUIL_OK ||
      quilSetAttributeString(handle, QUIL_ATTR_CTX_KEY_COMPONENTS, &record,
                             static_cast<int>(sizeof(record))) != QUIL_OK) {
    return -1;
  }
  return handle;
}

bool openKeys(Keys* keys) {
  keys->handle[CBC_KEK] = cbcKek();
  keys->handle[CFB_KEK] = cfbKek();
  keys->handle[RSA_KEY] = rsaKey();
  return keys->handle[CBC_KEK] >= 0 && keys->handle[CFB_KEK] >= 0 && keys->handle[RSA_KEY] >= 0;
}

void closeKeys(Keys* keys) {
  for (int& handle : keys->handle) {
    if (handle >= 0) (void)quilDestroyContext(handle);
    handle = -1;
  }
}

// One block through the context: a cipher (an OpenPGP packet may name any) gets an IV of its
// size first, RSA one block below n.
int32_t encryptBlock(int context, bool rsa) {
  std::vector<uint8_t> block(rsa ? KEY_BYTES : 16, 0x5A);
  block[0] = 0;
  if (!rsa) {
    int ivSize = 0;
    int32_t status = quilGetAttribute(context, QUIL_ATTR_CTX_IVSIZE, &ivSize);
    if (status == QUIL_OK) {
      status = quilSetAttributeString(context, QUIL_ATTR_CTX_IV, block.data(), ivSize);
    }
    if (status != QUIL_OK) return status;
  }
  return quilEncrypt(context, block.data(), static_cast<int>(block.size()));
}

// A KEK left locked after the import still counts a use: releasing it then succeeds.
bool isUnlocked(int context) {
  int32_t value = qv::FALSE_WORD;
  return qv::krnlSendMessage(context, qv::internalMessage(qv::MSG_SET_ATTRIBUTE), &value,
                             qv::QUIL_IATTR_LOCKED) != QUIL_OK;
}

struct Statuses {
  int32_t status[FIXED_KEYS];
};

// Runs one input under each fixed key; aborts on a fault.
Statuses importOne(const Keys& keys, const uint8_t* data, size_t size) {
  Statuses result{};
  if (size < 1 || size > 16384) std::abort();
  // A copy of exactly the input's length, so that any over-read is caught by the sanitizers.
  const std::vector<uint8_t> record(data, data + size);
  const int length = static_cast<int>(size);
  // OpenPGP packets create their session-key context; CMS and own records fill one.
  const bool pgp = record[0] != 0x30 && record[0] != 0xA3;
  for (int k = 0; k < FIXED_KEYS; k++) {
    const int key = keys.handle[k];
    const int session = pgp ? QUIL_UNUSED : cipherContext(QUIL_MODE_CBC);
    if (!pgp && session < 0) std::abort();
    int created = -1;
    const int32_t status =
        quilImportKeyEx(record.data(), length, key, session, pgp ? &created : nullptr);
    result.status[k] = status;
    if (!isPublicStatus(status)) std::abort();
    if (!isUnlocked(key) || encryptBlock(key, k == RSA_KEY) != QUIL_OK) std::abort();
    if (pgp) {
      if ((status == QUIL_OK) != (created >= 0)) std::abort();
      if (created >= 0) {
        if (encryptBlock(created, false) != QUIL_OK) std::abort();
        (void)quilDestroyContext(created);
      }
    } else {
      // An unkeyed context refuses to encrypt; a keyed one encrypts.
      if ((encryptBlock(session, false) == QUIL_OK) != (status == QUIL_OK)) std::abort();
      (void)quilDestroyContext(session);
    }
  }
  return result;
}

}  // namespace

#ifdef QV_LIBFUZZER
namespace {

Keys fuzzKeys;

// The fixed keys live for the whole run and go before the leak check at exit.
void closeLibrary() {
  closeKeys(&fuzzKeys);
  (void)quilEnd();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready =
      quilInit() == QUIL_OK && std::atexit(closeLibrary) == 0 && openKeys(&fuzzKeys);
  if (!ready) {
    std::fputs("fixed keys unavailable: run from the repository root\n", stderr);
    std::abort();
  }
  const Keys& keys = fuzzKeys;
  if (size >= 1 && size <= 16384) (void)importOne(keys, data, size);
  return 0;
}
#else
#include <gtest/gtest.h>

#include "mechanisms/query_object.h"
#include "tests/fuzz/encodings_fuzz_driver.h"

namespace {

// The record's own length, without what follows it.
size_t recordSize(const std::vector<uint8_t>& bytes) {
  qv::Stream stream;
  qv::sMemConnect(&stream, bytes.data(), static_cast<int32_t>(bytes.size()));
  qv::QueryInfo info;
  const bool asn1 = bytes[0] == 0x30 || bytes[0] == 0xA3;
  const int32_t status =
      asn1 ? qv::queryAsn1Object(&stream, &info) : qv::queryPgpObject(&stream, &info);
  (void)qv::sMemDisconnect(&stream);
  EXPECT_EQ(status, QUIL_OK);
  return status == QUIL_OK ? static_cast<size_t>(info.objectSize) : bytes.size();
}

class ImportKeyFuzz : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(quilInit(), QUIL_OK);
    ASSERT_TRUE(openKeys(&keys_));
  }
  void TearDown() override {
    closeKeys(&keys_);
    EXPECT_EQ(quilEnd(), QUIL_OK);
  }
  Keys keys_;
};

TEST_F(ImportKeyFuzz, ReplaysSeedCorpus) {
  int seeds = 0, ours = 0;
  for (const CorpusSeed& seed : corpusSeeds("import_key_corpus")) {
    const std::string& name = seed.name;
    const std::vector<uint8_t>& bytes = seed.bytes;
    SCOPED_TRACE(name);
    const Statuses whole = importOne(keys_, bytes.data(), bytes.size());
    seeds++;
    if (name.rfind("own_", 0) != 0) continue;
    // Our exports import under the key they were made for, and never once cut short.
    int imported = 0;
    for (const int32_t status : whole.status) imported += status == QUIL_OK ? 1 : 0;
    EXPECT_EQ(imported, 1);
    for (size_t n = 1; n < recordSize(bytes); n += 1 + n / 8) {
      const Statuses cut = importOne(keys_, bytes.data(), n);
      for (const int32_t status : cut.status) EXPECT_NE(status, QUIL_OK) << n;
    }
    ours++;
  }
  EXPECT_GE(seeds, 10);
  EXPECT_GE(ours, 5);
}

// Writes the own_* seeds again into the folder QV_WRITE_SEEDS names: run test_mechanisms with
// --gtest_also_run_disabled_tests --gtest_filter='*WriteOwnSeeds*' from the repository root.
TEST_F(ImportKeyFuzz, DISABLED_WriteOwnSeeds) {
  const char* folder = std::getenv("QV_WRITE_SEEDS");
  ASSERT_NE(folder, nullptr);
  struct Seed {
    const char* name;
    int format;
    FixedKey key;
    int mode;
    int keySize;
  };
  const Seed seeds[] = {
      {"own_kek_aes128.ri", QUIL_FORMAT_QUILVANE, CBC_KEK, QUIL_MODE_CBC, 16},
      {"own_kek_aes256.ri", QUIL_FORMAT_QUILVANE, CBC_KEK, QUIL_MODE_CBC, 32},
      {"own_cms_kek_aes128.ri", QUIL_FORMAT_CMS, CBC_KEK, QUIL_MODE_CBC, 16},
      {"own_ktri_aes128.ri", QUIL_FORMAT_QUILVANE, RSA_KEY, QUIL_MODE_CBC, 16},
      {"own_ktri_aes256.ri", QUIL_FORMAT_QUILVANE, RSA_KEY, QUIL_MODE_CBC, 32},
      {"own_pkesk_aes128.pgp", QUIL_FORMAT_PGP, RSA_KEY, QUIL_MODE_CFB, 16},
      {"own_skesk_aes128.pgp", QUIL_FORMAT_PGP, CFB_KEK, QUIL_MODE_CFB, 16},
      {"own_skesk_aes256.pgp", QUIL_FORMAT_PGP, CFB_KEK, QUIL_MODE_CFB, 32},
  };
  for (const Seed& seed : seeds) {
    SCOPED_TRACE(seed.name);
    const int session = cipherContext(seed.mode);
    ASSERT_GE(session, 0);
    const std::vector<uint8_t> key(static_cast<size_t>(seed.keySize), 0x61);
    ASSERT_EQ(quilSetAttributeString(session, QUIL_ATTR_CTX_KEY, key.data(), seed.keySize),
              QUIL_OK);
    std::vector<uint8_t> out(1024);
    int length = 0;
    ASSERT_EQ(quilExportKeyEx(out.data(), static_cast<int>(out.size()), &length, seed.format,
                              keys_.handle[seed.key], session),
              QUIL_OK);
    (void)quilDestroyContext(session);
    out.resize(static_cast<size_t>(length));
    // A short packet travels with what follows it, as in a message, to meet the 65-byte minimum.
    if (out.size() < 65) out.resize(80, 0xD2);
    rsatest::writeFile(std::string(folder) + "/" + seed.name, out);
  }
}

}  // namespace
#endif
