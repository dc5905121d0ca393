// The key export and import tests: records made through the exported functions (the length
// asked for first, then a buffer of exactly that length), KEKs from passwords (PBKDF2 or the
// OpenPGP S2K), RSA and Elgamal recipients, and the raw key a context holds.
#pragma once

#include <algorithm>
#include <string>

#include "core/kernel/key_access.h"
#include "encodings/algoid.h"
#include "pkcs1_wrap_support.h"
#include "tests/contexts/dlp_test_support.h"

namespace qv::mechtest {

inline constexpr int kMinRecord = 65;

class KeyExport : public Pkcs1Library {
 protected:
  // The record the export writes into a buffer of the length it reported (65 at least).
  static Bytes exportRecord(int format, int exportKey, int sessionKey, int* status) {
    int queried = -1;
    *status = quilExportKeyEx(nullptr, 0, &queried, format, exportKey, sessionKey);
    if (*status != QUIL_OK) return {};
    EXPECT_GT(queried, 0);
    Bytes out(static_cast<size_t>(std::max(queried, kMinRecord)), 0xEE);
    int written = -1;
    *status = quilExportKeyEx(out.data(), static_cast<int>(out.size()), &written, format, exportKey,
                              sessionKey);
    if (*status != QUIL_OK) return {};
    EXPECT_LE(written, queried);
    out.resize(static_cast<size_t>(written));
    return out;
  }
  // Short records travel with what follows them, as inside a message.
  static Bytes withTail(Bytes record) {
    if (record.size() < static_cast<size_t>(kMinRecord)) record.resize(kMinRecord, 0xA5);
    return record;
  }

  // The raw key a conventional, MAC or generic-secret context holds.
  static Bytes keyOf(int32_t context) {
    Bytes key(64, 0);
    const int32_t status =
        extractKeyData(context, key.data(), 64, KEYDATA_ACCESS_TAG, KEYDATA_ACCESS_TAG_LENGTH);
    EXPECT_EQ(status, QUIL_OK);
    key.resize(static_cast<size_t>(internalNumeric(context, QUIL_ATTR_CTX_KEYSIZE)));
    return key;
  }

  // An OpenPGP import creates an external CFB context of the packet's cipher holding the key.
  static void expectCreatedContext(const Bytes& data, int importKey, int32_t algo,
                                   const Bytes& key) {
    int created = -1;
    ASSERT_EQ(quilImportKeyEx(data.data(), static_cast<int>(data.size()), importKey, QUIL_UNUSED,
                              &created),
              QUIL_OK);
    created_.push_back(created);
    int value = -1;
    EXPECT_EQ(quilGetAttribute(created, QUIL_ATTR_CTX_ALGO, &value), QUIL_OK);
    EXPECT_EQ(value, algo);
    EXPECT_EQ(quilGetAttribute(created, QUIL_ATTR_CTX_MODE, &value), QUIL_OK);
    EXPECT_EQ(value, QUIL_MODE_CFB);
    EXPECT_EQ(toHex(keyOf(created)), toHex(key));
  }

  // A KEK of the algorithm and mode from a password through PBKDF2 (HMAC-SHA1).
  static int32_t pbkdf2Kek(int32_t algo, int32_t mode, int32_t keySize, const std::string& password,
                           const Bytes& salt = fromHex("0102030405060708"),
                           int32_t iterations = 1000) {
    return pbkdf2Context(algo, mode, keySize, QUIL_ALGO_HMAC_SHA1, password, salt, iterations);
  }
  // A CFB KEK from a passphrase through the OpenPGP iterated and salted S2K.
  static int32_t s2kKek(int32_t algo, int32_t keySize, const std::string& passphrase, int32_t hash,
                        const Bytes& salt, int32_t iterations) {
    const int32_t kek = secretContext(algo, QUIL_MODE_CFB, {});
    EXPECT_EQ(
        pgpPasswordToKey(kek, keySize, passphrase.data(), static_cast<int32_t>(passphrase.size()),
                         hash, 0, salt.data(), static_cast<int32_t>(salt.size()), iterations),
        QUIL_OK);
    return kek;
  }

  // An RSA recipient from a PEM file, with an OpenPGP key ID set for the packet tests.
  static int32_t rsaRecipient(const std::string& path) {
    const rsatest::Components key = rsatest::readKeyFile(path);
    EXPECT_EQ(key.size(), 8u);
    const RsaKeyComponents record = rsatest::makeRecord(key, false);
    return pkcRecipient(QUIL_ALGO_RSA, &record, sizeof(record));
  }
  static int32_t elgamalRecipient() {
    const DlpKeyComponents record =
        dlptest::makeRecord(dlptest::readKeyFile(dataPath("key_export_elgamal_2048.pem")), false);
    return pkcRecipient(QUIL_ALGO_ELGAMAL, &record, sizeof(record));
  }

 private:
  static int32_t pkcRecipient(int32_t algo, const void* record, size_t size) {
    int handle = -1;
    EXPECT_EQ(quilCreateContext(&handle, QUIL_UNUSED, algo), QUIL_OK);
    created_.push_back(handle);
    EXPECT_EQ(quilSetAttributeString(handle, QUIL_ATTR_CTX_LABEL, "key export recipient", 20),
              QUIL_OK);
    EXPECT_EQ(quilSetAttributeString(handle, QUIL_ATTR_CTX_KEY_COMPONENTS, record,
                                     static_cast<int>(size)),
              QUIL_OK);
    uint8_t pgpKeyID[8] = {0x51, 0x56, 0x4b, 0x45, 0x59, 0x49, 0x44, static_cast<uint8_t>(algo)};
    MessageData msgData;
    setMessageData(&msgData, pgpKeyID, 8);
    EXPECT_EQ(krnlSendMessage(handle, internalMessage(MSG_SET_ATTRIBUTE_STRING), &msgData,
                              QUIL_IATTR_KEYID_OPENPGP),
              QUIL_OK);
    return handle;
  }
};

}  // namespace qv::mechtest
