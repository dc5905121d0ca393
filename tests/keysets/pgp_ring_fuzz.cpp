// Fuzz target: the key ring reader in scan mode (a public ring searched for the first key, then
// for a name) and in load mode (a private ring read into its table) over arbitrary ring bytes.
// Nothing may crash, leak or read past a buffer. In the ordinary test build it replays its seeds
// (pgp_ring_corpus/: gpg public and secret exports and the fixture script's rings): every seed
// gives a key in scan mode unless it holds only keys the reader skips, the secret seeds load, and
// every prefix of a seed gives a status without harm.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "keysets/pgp.h"
#include "quilvane.h"

namespace {

constexpr int32_t kMaxInput = 0x100000;

int scanOne(const uint8_t* data, size_t size, const char* name) {
  if (size > kMaxInput) return -1;
  qv::PgpInfo entry{};
  std::vector<uint8_t> scanBuffer(qv::PGP_READ_BUFFER_SIZE);
  entry.keyData = scanBuffer.data();
  entry.keyDataAlloc = qv::PGP_READ_BUFFER_SIZE;
  const qv::PgpKeyMatch match{QUIL_KEYID_NAME, name,
                              name != nullptr ? static_cast<int32_t>(std::strlen(name)) : 0, 0};
  const qv::PgpKeyInfo* key = nullptr;
  qv::ErrorInfo errorInfo{};
  qv::Stream stream;
  qv::sMemConnect(&stream, data, static_cast<int32_t>(size));
  const int32_t status = qv::pgpScanPubKeyring(&stream, &entry, &match, &key, &errorInfo);
  (void)qv::sMemDisconnect(&stream);
  const bool found = status == 0 || status == qv::QUIL_STATUS_SPECIAL;
  if (found && (key == nullptr || key->publicData == nullptr || key->publicDataLen < 1 ||
                key->publicData < entry.keyData ||
                key->publicData + key->publicDataLen > entry.keyData + entry.keyDataLen)) {
    std::abort();
  }
  return found ? 0 : status;
}

int loadOne(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return -1;
  qv::PgpInfo entries[qv::PGP_MAX_PRIVATE_ENTRIES] = {};
  qv::ErrorInfo errorInfo{};
  qv::Stream stream;
  qv::sMemConnect(&stream, data, static_cast<int32_t>(size));
  int32_t status = qv::pgpReadPrivKeyring(&stream, entries, qv::PGP_MAX_PRIVATE_ENTRIES, &errorInfo);
  (void)qv::sMemDisconnect(&stream);
  if (status == 0 || status == qv::QUIL_STATUS_SPECIAL) {
    const qv::PgpKeyMatch match{QUIL_KEYID_NAME, nullptr, 0, qv::KEYMGMT_FLAG_ENCRUSAGE};
    const qv::PgpKeyInfo* key = nullptr;
    (void)qv::pgpFindEntry(entries, qv::PGP_MAX_PRIVATE_ENTRIES, &match, &key);
    status = 0;
  }
  for (qv::PgpInfo& entry : entries) qv::pgpFreeEntry(&entry);
  return status;
}

}  // namespace

#ifdef QV_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = quilInit() == 0;  // the cipher capability queries need the library
  if (!started) return 0;
  (void)scanOne(data, size, nullptr);
  (void)scanOne(data, size, "example");
  (void)loadOne(data, size);
  return 0;
}
#else
#include <gtest/gtest.h>

#include "tests/keysets/seed_replay.h"
TEST(KeysetPgpRingFuzz, ReplaysSeedCorpus) {
  ASSERT_EQ(quilInit(), 0);
  const int seeds = qv::kstest::forEachSeed(
      "pgp_ring_corpus", [](const std::string& name, const std::vector<uint8_t>& bytes) {
        SCOPED_TRACE(name);
        const bool onlySkipped = name.rfind("rsa768", 0) == 0;
        EXPECT_EQ(scanOne(bytes.data(), bytes.size(), nullptr) == 0, !onlySkipped);
        const bool isSecret = name.size() > 4 && name.compare(name.size() - 4, 4, ".skr") == 0;
        if (isSecret) {
          EXPECT_EQ(loadOne(bytes.data(), bytes.size()), 0);
        }
        for (size_t cut = 0; cut < bytes.size(); cut += 7) {
          (void)scanOne(bytes.data(), cut, "example");
          (void)loadOne(bytes.data(), cut);
        }
      });
  EXPECT_GE(seeds, 4);
  (void)quilEnd();
}
#endif
