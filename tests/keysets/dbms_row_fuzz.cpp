// Fuzz target: a stored row as the driver hands it back, through the shared fetch: base64 text
// or binary, the size limits, the partial-row marker, the object recreated from it and the check
// against the ID it was looked up by. The rows come from the scripted driver manager. Nothing may
// crash or leave an object behind a failure. The first byte picks text blobs (bit 0) and a NULL
// column (bit 1); the ID looked up is the certID of the rest. In the ordinary build it replays
// its seeds (dbms_row_corpus/: openssl certificates and a CRL entry, raw and as base64): every
// whole certificate seed comes back as an object.
#include <openssl/sha.h>

#include <cstdlib>
#include <cstring>

#include "encodings/encodings.h"
#include "tests/keysets/dbms_fake_support.h"

namespace {

using qv::dbtest::FakeDriverManager;

// 0 with an object, else the status.
int fetchOne(const uint8_t* data, size_t size) {
  if (size < 1 || size > 8000) return -1;
  FakeDriverManager* fake = FakeDriverManager::instance();
  if (fake == nullptr) std::abort();
  fake->reset();
  fake->set("textBlobs", "", data[0] & 1);
  fake->set("nullRow", "", (data[0] >> 1) & 1);
  fake->setRow(data + 1, static_cast<long>(size - 1));
  qv::DbmsInfo info{};
  if (qv::dbtest::openBackendOn(&info, "fake") != 0) std::abort();
  // The certID of the stored object: of the bytes, or of what the text decodes to.
  uint8_t hash[20];
  uint8_t decoded[8000];
  int32_t decodedLength = 0;
  if ((data[0] & 1) != 0 && size > 11 &&
      qv::base64decode(decoded, sizeof(decoded), &decodedLength,
                       reinterpret_cast<const char*>(data + 1), static_cast<int32_t>(size - 1),
                       qv::BASE64_FORMAT_NONE) == 0) {
    SHA1(decoded, static_cast<size_t>(decodedLength), hash);
  } else {
    SHA1(data + 1, size - 1, hash);
  }
  char keyID[32];
  int32_t keyIDlength = 0;
  (void)qv::makeKeyID(keyID, sizeof(keyID), &keyIDlength, qv::QUIL_IKEYID_CERTID, hash, 20);
  qv::ErrorInfo errorInfo{};
  int32_t handle = -1;
  const int32_t status = qv::getItemData(&info, &handle, nullptr, qv::KEYMGMT_ITEM_PUBLICKEY,
                                         qv::QUIL_IKEYID_CERTID, keyID, keyIDlength, 0,
                                         &errorInfo);
  if ((status == 0) != (handle > 0)) std::abort();
  if (handle > 0) (void)qv::krnlSendNotifier(handle, qv::internalMessage(qv::MSG_DEC_REFCOUNT));
  qv::dbmsCloseDatabase(&info);
  std::free(info.stateInfo);
  return status;
}

}  // namespace

#ifdef QV_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = quilInit() == 0 &&
                              (FakeDriverManager::use(FakeDriverManager::instance()->path.c_str()),
                               true);
  if (started) (void)fetchOne(data, size);
  return 0;
}
#else
#include <gtest/gtest.h>

#include "tests/keysets/seed_replay.h"
TEST(DbmsRowFuzz, ReplaysSeedCorpus) {
  ASSERT_EQ(quilInit(), 0);
  FakeDriverManager* fake = FakeDriverManager::instance();
  ASSERT_NE(fake, nullptr);
  FakeDriverManager::use(fake->path.c_str());
  const int seeds = qv::kstest::forEachSeed(
      "dbms_row_corpus", [](const std::string& name, const std::vector<uint8_t>& bytes) {
        SCOPED_TRACE(name);
        const int status = fetchOne(bytes.data(), bytes.size());
        // Binary certificates come back whole; the rest each get a status.
        if (name.rfind("cert_", 0) == 0) {
          EXPECT_EQ(status, 0);
        } else {
          EXPECT_NE(status, 0);
        }
        for (size_t n = 1; n < bytes.size(); n += 97) EXPECT_NE(fetchOne(bytes.data(), n), 0) << n;
      });
  EXPECT_GE(seeds, 4);
  FakeDriverManager::use(nullptr);
  (void)quilEnd();
}
#endif
