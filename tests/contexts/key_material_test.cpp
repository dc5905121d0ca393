// The key-material accessors over real contexts: a generated AES key extracted and checked
// against libcrypto, the -30 / -100 refusals, and an RSA private key exported, read by openssl
// and loaded into a fresh context that then signs identically.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "contexts/key_material_access.h"
#include "core/kernel/kernel.h"
#include "encodings/asn1.h"
#include "tests/contexts/rsa_key_text.h"

namespace {

using qv::QUIL_ARGERROR_OBJECT;
using qv::QUIL_OK;
using rsatest::Bytes;

class KeyMaterial : public ::testing::Test {
 protected:
  // A start made inside the library doesn't open the public interface: start it afresh.
  void SetUp() override {
    if (quilInit() == QUIL_ERROR_INITED) {
      (void)quilEnd();
      ASSERT_EQ(quilInit(), 0);
    }
  }
  // The library stays up: later tests in this binary share the process-wide start.
  void TearDown() override {
    for (int handle : handles_) (void)quilDestroyContext(handle);
  }
  int create(int32_t algo) {
    int handle = -1;
    EXPECT_EQ(quilCreateContext(&handle, QUIL_UNUSED, algo), 0);
    handles_.push_back(handle);
    return handle;
  }
  static int32_t extract(int handle, Bytes& buffer) {
    return qv::extractKeyData(handle, buffer.data(), static_cast<int32_t>(buffer.size()),
                              qv::KEYDATA_ACCESS_TAG, qv::KEYDATA_ACCESS_TAG_LENGTH);
  }
  static int32_t exportPrivate(int handle, Bytes* buffer, int32_t* length) {
    return qv::exportPrivateKeyData(buffer != nullptr ? buffer->data() : nullptr,
                                    buffer != nullptr ? static_cast<int32_t>(buffer->size()) : 0,
                                    length, handle, qv::KEYFORMAT_PRIVATE,
                                    qv::PRIVATEKEY_ACCESS_TAG, qv::PRIVATEKEY_ACCESS_TAG_LENGTH);
  }
  std::vector<int> handles_;
};

bool allZero(const Bytes& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

// One AES-256 ECB block under the key, by libcrypto.
Bytes opensslAesBlock(const Bytes& key, const Bytes& block) {
  Bytes out(block.size() + 16);
  int length = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data(), &length, block.data(), static_cast<int>(block.size()));
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(length));
  return out;
}

TEST_F(KeyMaterial, SecretKeysExtracted) {
  const int aes = create(QUIL_ALGO_AES);
  Bytes buffer(32, 0xAA);
  // Without a key there is nothing to give.
  EXPECT_EQ(extract(aes, buffer), QUIL_ARGERROR_OBJECT);
  EXPECT_TRUE(allZero(buffer));

  ASSERT_EQ(quilSetAttribute(aes, QUIL_ATTR_CTX_MODE, QUIL_MODE_ECB), 0);
  ASSERT_EQ(quilSetAttribute(aes, QUIL_ATTR_CTX_KEYSIZE, 32), 0);
  ASSERT_EQ(quilGenerateKey(aes), 0);
  ASSERT_EQ(extract(aes, buffer), QUIL_OK);
  EXPECT_FALSE(allZero(buffer));
  // The bytes are the key the context encrypts with.
  Bytes block(16, 0x3C);
  const Bytes expected = opensslAesBlock(buffer, block);
  ASSERT_EQ(quilEncrypt(aes, block.data(), 16), 0);
  EXPECT_EQ(block, expected);

  // A 32-byte key doesn't fit 16 bytes: nothing is copied.
  Bytes small(16, 0xAA);
  EXPECT_EQ(extract(aes, small), QUIL_ERROR_OVERFLOW);
  EXPECT_TRUE(allZero(small));
  // A larger buffer gets the key at its start and zeros after it.
  Bytes large(64, 0xAA);
  EXPECT_EQ(extract(aes, large), QUIL_OK);
  EXPECT_EQ(Bytes(large.begin(), large.begin() + 32), buffer);
  EXPECT_TRUE(allZero(Bytes(large.begin() + 32, large.end())));

  const int hmac = create(QUIL_ALGO_HMAC_SHA2);
  const Bytes macKey = rsatest::fromHex("000102030405060708090a0b0c0d0e0f1011");
  ASSERT_EQ(quilSetAttributeString(hmac, QUIL_ATTR_CTX_KEY, macKey.data(),
                                   static_cast<int>(macKey.size())),
            0);
  Bytes macBuffer(32, 0xAA);
  EXPECT_EQ(extract(hmac, macBuffer), QUIL_OK);
  EXPECT_EQ(Bytes(macBuffer.begin(), macBuffer.begin() + 18), macKey);

  const int sha2 = create(QUIL_ALGO_SHA2);
  EXPECT_EQ(extract(sha2, buffer), QUIL_ARGERROR_OBJECT);
  // The holds were all released: the contexts still take messages.
  block.assign(16, 0x3C);
  EXPECT_EQ(quilEncrypt(aes, block.data(), 16), 0);
  EXPECT_EQ(block, expected);
}

// SEQUENCE { [0] n, [1] e, the exported fields }: what a context without the public key reads.
Bytes withPublicPart(const rsatest::Components& key, const Bytes& exported) {
  // The exported SEQUENCE's header: 30 82 hh ll.
  EXPECT_TRUE(exported.size() > 4 && exported[0] == 0x30 && exported[1] == 0x82);
  const Bytes fields(exported.begin() + 4, exported.end());
  const Bytes n = rsatest::fromHex(key.at("n")), e = rsatest::fromHex(key.at("e"));
  Bytes out(fields.size() + 1024);
  qv::Stream stream;
  qv::sMemOpen(&stream, out.data(), static_cast<int32_t>(out.size()));
  const int32_t content = qv::sizeofObject(static_cast<int32_t>(n.size()) + (n[0] >> 7)) +
                          qv::sizeofObject(static_cast<int32_t>(e.size()) + (e[0] >> 7)) +
                          static_cast<int32_t>(fields.size());
  int32_t status = qv::writeSequence(&stream, content);
  if (status == 0) status = qv::writeInteger(&stream, n.data(), static_cast<int32_t>(n.size()), 0);
  if (status == 0) status = qv::writeInteger(&stream, e.data(), static_cast<int32_t>(e.size()), 1);
  if (status == 0) status = qv::swrite(&stream, fields.data(), static_cast<int32_t>(fields.size()));
  EXPECT_EQ(status, 0);
  out.resize(static_cast<size_t>(qv::stell(&stream)));
  (void)qv::sMemDisconnect(&stream);
  return out;
}

Bytes rawSign(int handle, Bytes block) {
  EXPECT_EQ(qv::krnlSendMessage(handle, qv::internalMessage(qv::MSG_CTX_SIGN), block.data(),
                                static_cast<int32_t>(block.size())),
            0);
  return block;
}

TEST_F(KeyMaterial, RsaPrivateKeyExportedAndImported) {
  const rsatest::Components key =
      rsatest::readKeyFile(rsatest::dataPath("rsa_openssl_2048.pem"));
  ASSERT_FALSE(key.empty());
  const RsaKeyComponents record = rsatest::makeRecord(key, false);
  const int source = create(QUIL_ALGO_RSA);
  // A private key loaded through the public interface needs a label.
  ASSERT_EQ(quilSetAttributeString(source, QUIL_ATTR_CTX_LABEL, "source", 6), 0);
  ASSERT_EQ(quilSetAttributeString(source, QUIL_ATTR_CTX_KEY_COMPONENTS, &record, sizeof(record)),
            0);

  int32_t length = -1;
  ASSERT_EQ(exportPrivate(source, nullptr, &length), QUIL_OK);
  ASSERT_GT(length, 5 * 128);
  Bytes tiny(4, 0xAA);
  EXPECT_EQ(exportPrivate(source, &tiny, &length), QUIL_ERROR_INTERNAL);
  // A buffer one byte short: the writer fails part-way and nothing it wrote stays behind.
  int32_t needed = 0;
  ASSERT_EQ(exportPrivate(source, nullptr, &needed), QUIL_OK);
  Bytes shortBuffer(static_cast<size_t>(needed - 1), 0xAA);
  EXPECT_NE(exportPrivate(source, &shortBuffer, &length), QUIL_OK);
  EXPECT_EQ(length, 0);
  EXPECT_TRUE(allZero(shortBuffer));

  Bytes exported(static_cast<size_t>(needed) + 16, 0xAA);
  ASSERT_EQ(exportPrivate(source, &exported, &length), QUIL_OK);
  ASSERT_EQ(length, needed);
  exported.resize(static_cast<size_t>(length));

  // openssl parses it as SEQUENCE { [3] p, [4] q, [5] e1, [6] e2, [7] u } with the values'
  // lengths (one more where the top bit takes a sign byte).
  const std::string path = rsatest::tempPath("private.der");
  rsatest::writeFile(path, exported);
  int exitStatus = -1;
  const std::string printout =
      rsatest::run("openssl asn1parse -inform DER -in " + path, &exitStatus);
  std::remove(path.c_str());
  ASSERT_EQ(exitStatus, 0) << printout;
  size_t at = 0;
  const std::pair<int, const char*> fields[] = {{3, "p"}, {4, "q"}, {5, "e1"}, {6, "e2"}, {7, "u"}};
  for (const auto& [tag, name] : fields) {
    const Bytes value = rsatest::fromHex(key.at(name));
    const size_t contentLength = value.size() + (value[0] >> 7);
    at = printout.find("l= " + std::to_string(contentLength) + " prim: cont [ " +
                           std::to_string(tag) + " ]",
                       at);
    EXPECT_NE(at, std::string::npos) << name << "\n" << printout;
    if (at == std::string::npos) at = 0;
  }

  // A context that has no public key can't bound the private values.
  const int bare = create(QUIL_ALGO_RSA);
  EXPECT_EQ(qv::importPrivateKeyData(exported.data(), length, bare, qv::KEYFORMAT_PRIVATE),
            QUIL_ERROR_BADDATA);
  // With the public part in front, a fresh context takes the key, goes high and signs as the
  // source does.
  const Bytes complete = withPublicPart(key, exported);
  const int fresh = create(QUIL_ALGO_RSA);
  ASSERT_EQ(qv::importPrivateKeyData(complete.data(), static_cast<int32_t>(complete.size()),
                                     fresh, qv::KEYFORMAT_PRIVATE),
            QUIL_OK);
  Bytes block(256, 0x5A);
  block[0] = 0x00;
  block[1] = 0x01;
  EXPECT_EQ(rawSign(fresh, block), rawSign(source, block));
  // The fresh context's private key is exported to the same bytes.
  Bytes again(static_cast<size_t>(needed), 0);
  ASSERT_EQ(exportPrivate(fresh, &again, &length), QUIL_OK);
  EXPECT_EQ(again, exported);
  // A keyed context takes no second key.
  EXPECT_EQ(qv::importPrivateKeyData(complete.data(), static_cast<int32_t>(complete.size()),
                                     source, qv::KEYFORMAT_PRIVATE),
            QUIL_ARGERROR_OBJECT);
}

TEST_F(KeyMaterial, PublicOnlyKeysAreNotExported) {
  const rsatest::Components key =
      rsatest::readKeyFile(rsatest::dataPath("rsa_openssl_2048.pem"));
  const RsaKeyComponents record = rsatest::makeRecord(key, true);
  const int publicKey = create(QUIL_ALGO_RSA);
  ASSERT_EQ(
      quilSetAttributeString(publicKey, QUIL_ATTR_CTX_KEY_COMPONENTS, &record, sizeof(record)), 0);
  int32_t length = -1;
  EXPECT_EQ(exportPrivate(publicKey, nullptr, &length), QUIL_ARGERROR_OBJECT);
  EXPECT_EQ(length, 0);
  Bytes data(64, 0x30);
  EXPECT_EQ(qv::importPrivateKeyData(data.data(), 64, publicKey, qv::KEYFORMAT_PRIVATE),
            QUIL_ARGERROR_OBJECT);
  // Nor is a conventional key reached through the private-key accessors.
  const int aes = create(QUIL_ALGO_AES);
  EXPECT_EQ(exportPrivate(aes, nullptr, &length), QUIL_ARGERROR_OBJECT);
}

// A password of any length the keying-value attribute takes derives the key libcrypto's PBKDF2
// gives for it, one byte included, up to the longest string the interface takes; an empty one
// is refused.
TEST_F(KeyMaterial, PasswordDerivedKeysAtEveryLength) {
  const Bytes salt = rsatest::fromHex("73616c7473616c74");
  const std::string passwords[] = {"x", "pw", std::string(1023, 'p')};
  for (const std::string& password : passwords) {
    const int aes = create(QUIL_ALGO_AES);
    ASSERT_EQ(quilSetAttribute(aes, QUIL_ATTR_CTX_KEYSIZE, 16), 0);
    ASSERT_EQ(quilSetAttributeString(aes, QUIL_ATTR_CTX_KEYING_SALT, salt.data(),
                                     static_cast<int>(salt.size())),
              0);
    ASSERT_EQ(quilSetAttribute(aes, QUIL_ATTR_CTX_KEYING_ITERATIONS, 10), 0);
    ASSERT_EQ(quilSetAttribute(aes, QUIL_ATTR_CTX_KEYING_ALGO, QUIL_ALGO_HMAC_SHA2), 0);
    ASSERT_EQ(quilSetAttributeString(aes, QUIL_ATTR_CTX_KEYING_VALUE, password.data(),
                                     static_cast<int>(password.size())),
              0)
        << password.size() << "-byte password";
    Bytes expected(16);
    ASSERT_EQ(PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                                static_cast<int>(salt.size()), 10, EVP_sha256(), 16,
                                expected.data()),
              1);
    Bytes key(16);
    ASSERT_EQ(extract(aes, key), QUIL_OK);
    EXPECT_EQ(key, expected) << password.size() << "-byte password";
  }
  const int aes = create(QUIL_ALGO_AES);
  EXPECT_NE(quilSetAttributeString(aes, QUIL_ATTR_CTX_KEYING_VALUE, "x", 0), 0);
}

}  // namespace
