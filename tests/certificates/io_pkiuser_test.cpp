// PKI-user records: written here, their password block opened by openssl under the default
// key, read back under configured and default keys, and refused under any other.
#include <cstring>

#include "certificates/cert_io.h"
#include "certificates/checks.h"
#include "certificates/io_internal.h"
#include "tests/certificates/io_test_support.h"

namespace qv::iotest {
namespace {

// Creates PKI-user records, whose two passwords travel encrypted, and checks who can open them.
// makeRecord seals a record and keeps its DER beside the clear passwords, and readBack imports
// that DER and compares. blockOffset finds the encrypted block, so that openssl can decrypt it or
// a test can replace it. The key set by setPkiUserWrapKey stays in force for later writing and
// reading alike, so the order of key changes and records matters, and TearDown clears it again.
class IoPkiUser : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    int probe = -1;
    if (quilCreateCert(&probe, QUIL_UNUSED, QUIL_CERTTYPE_PKIUSER) != 0) {
      GTEST_SKIP() << "certificate objects can't be created yet";
    }
    (void)quilDestroyCert(probe);
  }
  // An ASSERT can end a test while a key is still configured. Clearing it here keeps it from
  // reaching the next test.
  void TearDown() override {
    (void)setPkiUserWrapKey(QUIL_ALGO_AES, nullptr, 0);
    LibraryTest::TearDown();
  }
  // The passwords are kept in clear beside the DER, so a record can still be checked after its
  // object is gone.
  struct Record {
    Bytes der;
    uint8_t issuePassword[PKIUSER_PASSWORD_SIZE];
    uint8_t revocationPassword[PKIUSER_PASSWORD_SIZE];
  };
  static Record makeRecord() {
    Record record{};
    int user = -1;
    EXPECT_EQ(quilCreateCert(&user, QUIL_UNUSED, QUIL_CERTTYPE_PKIUSER), 0);
    EXPECT_EQ(quilSetAttributeString(user, QUIL_ATTR_DN_COUNTRYNAME, "US", 2), 0);
    EXPECT_EQ(quilSetAttributeString(user, QUIL_ATTR_DN_COMMONNAME, "Io User", 7), 0);
    void* objectPtr = nullptr;
    EXPECT_EQ(krnlAcquireObject(user, OBJTYPE_CERTIFICATE, &objectPtr, QUIL_ERROR_INTERNAL), 0);
    auto* certInfo = static_cast<CertificateInfo*>(objectPtr);
    // The test supplies no passwords of its own. They're read from the object below, once it's
    // sealed.
    EXPECT_EQ(createSignedObject(certInfo, nullptr, QUIL_UNUSED, 0, 0, 0, true), QUIL_OK);
    // If sealing gave no encoding, der stays empty, which the callers can test for.
    if (certInfo->encodedObject != nullptr) {
      record.der.assign(certInfo->encodedObject,
                        certInfo->encodedObject + certInfo->encodedObjectLength);
    }
    const CertPkiUserInfo* userPart = certPkiUserInfo(certInfo);
    // These copies have to be made before the release and destruction below.
    std::memcpy(record.issuePassword, userPart->issuePassword, PKIUSER_PASSWORD_SIZE);
    std::memcpy(record.revocationPassword, userPart->revocationPassword, PKIUSER_PASSWORD_SIZE);
    EXPECT_EQ(krnlReleaseObject(user), 0);
    (void)quilDestroyCert(user);
    return record;
  }
  // Imports the record and compares the passwords it reads with the ones it was made with.
  static int32_t readBack(const Record& record, bool* same) {
    int32_t handle = -1;
    // The type is named because these records are shorter than the 256 bytes that detection needs.
    const int32_t status =
        importCert(record.der.data(), static_cast<int32_t>(record.der.size()), &handle,
                   DEFAULT_USER_HANDLE, 0, nullptr, 0, 0, QUIL_CERTTYPE_PKIUSER);
    *same = false;
    // A refused import leaves no object to release, and the caller sees the status with same set
    // to false.
    if (status != QUIL_OK) return status;
    void* objectPtr = nullptr;
    if (krnlAcquireObject(handle, OBJTYPE_CERTIFICATE, &objectPtr, QUIL_ERROR_INTERNAL) == 0) {
      // For a match both passwords must agree and isRa must not be TRUE_WORD, as makeRecord never
      // asks for that flag.
      const CertPkiUserInfo* userPart =
          certPkiUserInfo(static_cast<const CertificateInfo*>(objectPtr));
      *same = std::memcmp(userPart->issuePassword, record.issuePassword, 12) == 0 &&
              std::memcmp(userPart->revocationPassword, record.revocationPassword, 12) == 0 &&
              userPart->isRa != TRUE_WORD;
      (void)krnlReleaseObject(handle);
    }
    (void)krnlSendNotifier(handle, internalMessage(MSG_DEC_REFCOUNT));
    return status;
  }
  // Where the 32-byte block and the AES IV lie: OCTET STRING 04 20, IV in the OCTET STRING of
  // the AlgorithmIdentifier just before it.
  static size_t blockOffset(const Bytes& der) {
    // The IV's OCTET STRING takes 18 bytes, 04 10 and then 16 of IV, so its header lies at i - 18
    // and the IV at i - 16. The bound of 34 covers the block's own header and its 32 bytes. As a
    // match needs i to be at least 18, the result 0 can stand for not found.
    for (size_t i = 0; i + 34 <= der.size(); i++) {
      if (der[i] == 0x04 && der[i + 1] == 0x20 && i >= 18 && der[i - 18] == 0x04 &&
          der[i - 17] == 0x10) {
        return i;
      }
    }
    return 0;
  }
};

std::string hex(const uint8_t* data, size_t length) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < length; i++) {
    // The high half of the byte comes first, so 0x3C gives 3c. openssl takes its key and IV in
    // this form.
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

TEST_F(IoPkiUser, DefaultKeyBlockOpensWithOpenssl) {
  const Record record = makeRecord();
  ASSERT_FALSE(record.der.empty());
  const size_t at = blockOffset(record.der);
  ASSERT_NE(at, 0u);
  // The two header bytes are left out, as openssl expects bare ciphertext.
  writeFile(objectDir() + "/pkiuser_block", Bytes(record.der.begin() + static_cast<long>(at) + 2,
                                                  record.der.begin() + static_cast<long>(at) + 34));
  // The default key is text of exactly 16 characters, its last space included, which makes an
  // AES-128 key.
  const std::string key = hex(reinterpret_cast<const uint8_t*>("harbour harbour "), 16);
  const std::string iv = hex(record.der.data() + at - 16, 16);
  int status = 0;
  // With -nopad the padding stays in the output, so its length is 32 and the padding bytes can be
  // checked. stderr isn't merged in, because the output is binary.
  const std::string plain =
      runCommand("openssl enc -d -aes-128-cbc -nopad -K " + key + " -iv " + iv + " -in " +
                     objectDir() + "/pkiuser_block",
                 &status);
  ASSERT_EQ(status, 0);
  ASSERT_EQ(plain.size(), 32u);
  // SEQUENCE { OCTET STRING (12), OCTET STRING (12) } padded with 02 02.
  EXPECT_EQ(hex(reinterpret_cast<const uint8_t*>(plain.data()), 4), "301c040c");
  EXPECT_EQ(std::memcmp(plain.data() + 4, record.issuePassword, 12), 0);
  EXPECT_EQ(std::memcmp(plain.data() + 18, record.revocationPassword, 12), 0);
  EXPECT_EQ(hex(reinterpret_cast<const uint8_t*>(plain.data()) + 30, 2), "0202");
  bool same = false;
  EXPECT_EQ(readBack(record, &same), QUIL_OK);
  EXPECT_TRUE(same);
}

TEST_F(IoPkiUser, ConfiguredKeys) {
  // This record has to be made before key A is set, or it would be written under that key.
  const Record underDefault = makeRecord();
  const uint8_t keyA[16] = {0x3C, 0x9A, 0x17, 0xE4, 0x52, 0xB8, 0x0D, 0x6F,
                            0x81, 0x2E, 0xD7, 0x4B, 0x90, 0x35, 0xFA, 0x6C};
  const uint8_t keyB[16] = {0x5D, 0xC2, 0x08, 0x9F, 0x73, 0x1A, 0xE6, 0x44,
                            0xA7, 0x3B, 0x6E, 0x10, 0xD5, 0x89, 0x27, 0xFC};
  ASSERT_EQ(setPkiUserWrapKey(QUIL_ALGO_AES, keyA, 16), QUIL_OK);
  const Record underA = makeRecord();
  bool same = false;
  // Under key A: its own records and the default-key ones read.
  EXPECT_EQ(readBack(underA, &same), QUIL_OK);
  EXPECT_TRUE(same);
  EXPECT_EQ(readBack(underDefault, &same), QUIL_OK);
  EXPECT_TRUE(same);
  // Under key B, a key-A record opens with neither key.
  ASSERT_EQ(setPkiUserWrapKey(QUIL_ALGO_AES, keyB, 16), QUIL_OK);
  // Counting after the records are made leaves the failed import as the one thing that could
  // change the number.
  const int32_t before = liveObjects();
  EXPECT_EQ(readBack(underA, &same), QUIL_ERROR_WRONGKEY);
  EXPECT_EQ(liveObjects(), before);
  // Without a configured key the default applies again.
  ASSERT_EQ(setPkiUserWrapKey(QUIL_ALGO_AES, nullptr, 0), QUIL_OK);
  EXPECT_EQ(readBack(underDefault, &same), QUIL_OK);
  // A key of 15 bytes is one short of the smallest AES key, and the call after it is refused for
  // its algorithm.
  EXPECT_EQ(setPkiUserWrapKey(QUIL_ALGO_AES, keyA, 15), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(setPkiUserWrapKey(QUIL_ALGO_RSA, keyA, 16), QUIL_ERROR_INTERNAL);
}

TEST_F(IoPkiUser, BlockOfAnotherSizeIsRefused) {
  const Record record = makeRecord();
  const size_t at = blockOffset(record.der);
  ASSERT_NE(at, 0u);
  // The same record with a 48-byte block: 16 more bytes, the outer length grown to match.
  Bytes longer(record.der.begin(), record.der.begin() + static_cast<long>(at));
  longer.push_back(0x04);
  // Here 0x30 is the length 48, not a SEQUENCE tag.
  longer.push_back(0x30);
  longer.insert(longer.end(), record.der.begin() + static_cast<long>(at) + 2,
                record.der.begin() + static_cast<long>(at) + 34);
  // 32 and 16 bytes make 48, still whole AES blocks, so the refusal is about the size and not
  // about alignment.
  longer.insert(longer.end(), 16, 0xAB);
  longer.insert(longer.end(), record.der.begin() + static_cast<long>(at) + 34, record.der.end());
  ASSERT_EQ(longer[0], 0x30);
  ASSERT_LT(longer[1], 0x80);  // a short record: one length byte
  // Without this the outer SEQUENCE would end 16 bytes early, and the import could fail for that
  // reason instead.
  longer[1] = static_cast<uint8_t>(longer[1] + 16);
  Record changed = record;
  changed.der = longer;
  bool same = false;
  // The status is BADDATA and not WRONGKEY, which tells a block of the wrong shape from one that
  // the keys don't open.
  EXPECT_EQ(readBack(changed, &same), QUIL_ERROR_BADDATA);
}

}  // namespace
}  // namespace qv::iotest
