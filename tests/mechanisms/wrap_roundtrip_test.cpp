// Real RSA, DSA and Elgamal private keys through the system device's private-key wrap
// (MSG_DEV_EXPORT / MSG_DEV_IMPORT) under AES, 3DES, CAST and IDEA: openssl decrypts the wrapped
// bytes to exactly the DER that openssl's view of the key gives, and every unwrapped key has the
// source's key ID and signs (openssl verifies) or decrypts (libcrypto's numbers) as it should.
#include <openssl/bn.h>
#include <openssl/dsa.h>

#include "tests/contexts/dlp_test_support.h"
#include "tests/mechanisms/sign_test_support.h"

namespace signtest {
namespace {

using qv::internalMessage;
using qv::krnlSendMessage;

struct WrapCipher {
  const char* name;
  int algo;
  const char* keyHex;
  const char* ivHex;
  int blockSize;
  const char* opensslName;  // nullptr: not in this machine's libcrypto (CAST is legacy, no IDEA)
};
constexpr WrapCipher kCiphers[] = {
    {"AES", QUIL_ALGO_AES, "2b7e151628aed2a6abf7158809cf4f3c", "000102030405060708090a0b0c0d0e0f",
     16, "aes-128-cbc"},
    {"3DES", QUIL_ALGO_3DES, "0123456789abcdef23456789abcdef01456789abcdef0123", "1234567890abcdef",
     8, "des-ede3-cbc"},
    {"CAST", QUIL_ALGO_CAST, "0123456712345678234567893456789a", "fedcba9876543210", 8, nullptr},
    {"IDEA", QUIL_ALGO_IDEA, "000102030405060708090a0b0c0d0e0f", "0011223344556677", 8, nullptr},
};

const Bytes kMessage = {'w', 'r', 'a', 'p', 'p', 'e', 'd', ' ', 'k', 'e', 'y'};

std::string dataFile(const std::string& name) {
  const char* dir = std::getenv("QV_TEST_DATA");
  return std::string(dir != nullptr ? dir : "tests/mechanisms/data") + "/" + name;
}
Bytes commandBytes(const std::string& command) {
  const std::string out = run(command);
  return Bytes(out.begin(), out.end());
}

// DER by hand, so that the expected plaintext comes from openssl's numbers and not our writer.
void appendLength(Bytes* out, size_t length) {
  if (length < 128) {
    out->push_back(static_cast<uint8_t>(length));
  } else if (length < 256) {
    out->insert(out->end(), {0x81, static_cast<uint8_t>(length)});
  } else {
    out->insert(out->end(),
                {0x82, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
  }
}
Bytes derInteger(uint8_t tag, const std::string& hex) {
  Bytes value = fromHex(hex);
  if ((value[0] & 0x80) != 0) value.insert(value.begin(), 0x00);
  Bytes out = {tag};
  appendLength(&out, value.size());
  out.insert(out.end(), value.begin(), value.end());
  return out;
}
// The private-key format: RSA SEQUENCE { [3] p, [4] q, [5] e1, [6] e2, [7] u }; DLP INTEGER x.
Bytes rsaPrivateDer(const rsatest::Components& key) {
  Bytes content;
  const std::pair<uint8_t, const char*> fields[] = {
      {0x83, "p"}, {0x84, "q"}, {0x85, "e1"}, {0x86, "e2"}, {0x87, "u"}};
  for (const auto& [tag, name] : fields) {
    const Bytes field = derInteger(tag, key.at(name));
    content.insert(content.end(), field.begin(), field.end());
  }
  Bytes out = {0x30};
  appendLength(&out, content.size());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

class WrapRoundTrip : public LibraryTest {
 protected:
  // A keyed CBC context with its IV; each export or import takes a fresh one (the IV moves on).
  int wrapContext(const WrapCipher& c) {
    int handle = -1;
    EXPECT_EQ(quilCreateContext(&handle, QUIL_UNUSED, c.algo), 0);
    track(handle);
    const Bytes key = fromHex(c.keyHex), iv = fromHex(c.ivHex);
    EXPECT_EQ(quilSetAttribute(handle, QUIL_ATTR_CTX_MODE, QUIL_MODE_CBC), 0);
    EXPECT_EQ(
        quilSetAttributeString(handle, QUIL_ATTR_CTX_KEY, key.data(), static_cast<int>(key.size())),
        0);
    EXPECT_EQ(
        quilSetAttributeString(handle, QUIL_ATTR_CTX_IV, iv.data(), static_cast<int>(iv.size())),
        0);
    return handle;
  }
  // The record with no key data and the unused fields as the kernel expects them.
  static qv::MechanismWrapInfo wrapInfo(int key) {
    return qv::MechanismWrapInfo{nullptr, 0, nullptr, 0, key, 0, QUIL_UNUSED, QUIL_UNUSED};
  }
  static int32_t send(int32_t message, qv::MechanismWrapInfo* info) {
    return krnlSendMessage(qv::SYSTEM_DEVICE_HANDLE, internalMessage(message), info,
                           qv::MECHANISM_PRIVATEKEYWRAP);
  }
  // The length query, then the real call into a buffer of exactly that length.
  int32_t exportKey(int key, const WrapCipher& c, Bytes* wrapped) {
    qv::MechanismWrapInfo info = wrapInfo(key);
    info.wrapContext = wrapContext(c);
    int32_t status = send(qv::MSG_DEV_EXPORT, &info);
    if (status != 0) return status;
    const int32_t queried = info.wrappedDataLength;
    wrapped->assign(static_cast<size_t>(queried), 0xAA);
    info.wrappedData = wrapped->data();
    status = send(qv::MSG_DEV_EXPORT, &info);
    EXPECT_EQ(info.wrappedDataLength, queried);
    return status;
  }
  int32_t importKey(Bytes wrapped, int key, const WrapCipher& c, const char* kekHex = nullptr) {
    WrapCipher cipher = c;
    if (kekHex != nullptr) cipher.keyHex = kekHex;
    qv::MechanismWrapInfo info = wrapInfo(key);
    info.wrappedData = wrapped.data();
    info.wrappedDataLength = static_cast<int32_t>(wrapped.size());
    info.wrapContext = wrapContext(cipher);
    return send(qv::MSG_DEV_IMPORT, &info);
  }
  // A context holding only the public key, as a key file's public part is read before its
  // private key: it has no key yet, so it takes the unwrapped one.
  int publicHalf(int algo, Bytes spki) {
    int handle = -1;
    EXPECT_EQ(quilCreateContext(&handle, QUIL_UNUSED, algo), 0);
    track(handle);
    EXPECT_EQ(quilSetAttributeString(handle, QUIL_ATTR_CTX_LABEL, "unwrapped", 9), 0);
    qv::MessageData msgData;
    qv::setMessageData(&msgData, spki.data(), static_cast<int32_t>(spki.size()));
    EXPECT_EQ(krnlSendMessage(handle, internalMessage(qv::MSG_SET_ATTRIBUTE_STRING), &msgData,
                              qv::QUIL_IATTR_KEY_SPKI_DATAONLY),
              0);
    return handle;
  }
  static Bytes attributeString(int handle, int32_t attribute) {
    Bytes value(4096);
    qv::MessageData msgData;
    qv::setMessageData(&msgData, value.data(), static_cast<int32_t>(value.size()));
    EXPECT_EQ(
        krnlSendMessage(handle, internalMessage(qv::MSG_GET_ATTRIBUTE_STRING), &msgData, attribute),
        0);
    value.resize(static_cast<size_t>(msgData.length));
    return value;
  }
  // openssl decrypts the wrapped bytes to the expected DER and n bytes of value n.
  static void expectOpensslPlaintext(const WrapCipher& c, const Bytes& wrapped, const Bytes& der) {
    const size_t total = (der.size() / c.blockSize + 1) * c.blockSize;
    ASSERT_EQ(wrapped.size(), total);
    if (c.opensslName == nullptr) return;
    const std::string path = tempPath("wrapped.bin");
    writeFile(path, wrapped);
    const Bytes plain = commandBytes(std::string("openssl enc -d -nopad -") + c.opensslName +
                                     " -K " + c.keyHex + " -iv " + c.ivHex + " -in " + path);
    std::remove(path.c_str());
    Bytes expected = der;
    expected.insert(expected.end(), total - der.size(), static_cast<uint8_t>(total - der.size()));
    EXPECT_EQ(toHex(plain), toHex(expected));
  }
  // Wraps the source's key under the cipher, checks the bytes with openssl, and unwraps them into
  // a context holding the public key: the unwrapped context, with the source's key ID.
  int roundTrip(int source, int algo, const Bytes& spki, const WrapCipher& c, const Bytes& der) {
    Bytes wrapped;
    EXPECT_EQ(exportKey(source, c, &wrapped), 0);
    expectOpensslPlaintext(c, wrapped, der);
    const int fresh = publicHalf(algo, spki);
    EXPECT_EQ(importKey(wrapped, fresh, c), 0);
    EXPECT_EQ(toHex(attributeString(fresh, qv::QUIL_IATTR_KEYID)),
              toHex(attributeString(source, qv::QUIL_IATTR_KEYID)));
    return fresh;
  }
  // An RSA signature over SHA-256 through the sign mechanism (length query first).
  Bytes pkcs1Sign(int key) {
    const int hash = hashOf(QUIL_ALGO_SHA2, kMessage);
    Bytes signature;
    EXPECT_EQ(
        sendSign(qv::MSG_DEV_SIGN, qv::MECHANISM_SIG_PKCS1, key, hash, QUIL_UNUSED, &signature), 0);
    EXPECT_EQ(
        sendSign(qv::MSG_DEV_SIGN, qv::MECHANISM_SIG_PKCS1, key, hash, QUIL_UNUSED, &signature), 0);
    return signature;
  }
  int dlpKey(int algo, const std::string& path) {
    int handle = -1;
    EXPECT_EQ(quilCreateContext(&handle, QUIL_UNUSED, algo), 0);
    track(handle);
    EXPECT_EQ(quilSetAttributeString(handle, QUIL_ATTR_CTX_LABEL, "source", 6), 0);
    const DlpKeyComponents record = dlptest::makeRecord(dlptest::readKeyFile(path), false);
    EXPECT_EQ(quilSetAttributeString(handle, QUIL_ATTR_CTX_KEY_COMPONENTS, &record, sizeof(record)),
              0);
    return handle;
  }
};

TEST_F(WrapRoundTrip, RsaKeysUnwrapAndSignAsBefore) {
  for (const int bits : {1008, 2048, 4096}) {
    SCOPED_TRACE(bits);
    const rsatest::Components components = rsatest::readKeyFile(keyPath(bits));
    const int source = rsaKey(bits);
    const Bytes spki = commandBytes("openssl rsa -in " + keyPath(bits) + " -pubout -outform DER");
    const Bytes der = rsaPrivateDer(components);
    const Bytes reference = pkcs1Sign(source);
    Bytes lastSignature;
    for (const WrapCipher& c : kCiphers) {
      SCOPED_TRACE(c.name);
      const int fresh = roundTrip(source, QUIL_ALGO_RSA, spki, c, der);
      // PKCS #1 v1.5 is deterministic: the same key gives the same signature.
      lastSignature = pkcs1Sign(fresh);
      EXPECT_EQ(toHex(lastSignature), toHex(reference));
    }
    // The unwrapped key's signature is one openssl accepts for the key file's public key.
    const Bytes digest = commandBytes("printf 'wrapped key' | openssl dgst -sha256 -binary");
    int verified = -1;
    pkeyutl("-verify -pubin -inkey " + publicKeyFile(bits) + " -pkeyopt digest:sha256", digest,
            &verified, &lastSignature);
    EXPECT_EQ(verified, 0);
  }
}

TEST_F(WrapRoundTrip, DsaKeyUnwrapsAndSigns) {
  // The 160-bit subgroup's x is a 22- or 23-byte INTEGER, under any 32-byte floor.
  struct DsaCase {
    const char* file;
    const char* hash;
  };
  constexpr DsaCase kCases[] = {{"sign_dsa_1024_160.pem", "sha1"},
                                {"sign_dsa_2048_256.pem", "sha256"}};
  for (const DsaCase& k : kCases) {
    SCOPED_TRACE(k.file);
    const std::string path = dataFile(k.file);
    const int source = dlpKey(QUIL_ALGO_DSA, path);
    const Bytes spki = commandBytes("openssl pkey -in " + path + " -pubout -outform DER");
    const Bytes der = derInteger(0x02, dlptest::readKeyFile(path).at("x"));
    const std::string publicPem = tempPath("wrap_dsa_pub.pem");
    run("openssl pkey -in " + path + " -pubout -out " + publicPem);
    const Bytes digest =
        commandBytes(std::string("printf 'wrapped key' | openssl dgst -") + k.hash + " -binary");
    for (const WrapCipher& c : kCiphers) {
      SCOPED_TRACE(c.name);
      const int fresh = roundTrip(source, QUIL_ALGO_DSA, spki, c, der);
      Bytes signature(128);
      qv::DlpParams params;
      qv::setDlpParams(params, digest.data(), static_cast<int32_t>(digest.size()),
                       signature.data(), static_cast<int32_t>(signature.size()),
                       QUIL_FORMAT_QUILVANE);
      ASSERT_EQ(
          krnlSendMessage(fresh, internalMessage(qv::MSG_CTX_SIGN), &params, sizeof(params)), 0);
      signature.resize(static_cast<size_t>(params.outputLength));
      int verified = -1;
      pkeyutl("-verify -pubin -inkey " + publicPem, digest, &verified, &signature);
      EXPECT_EQ(verified, 0);
    }
    std::remove(publicPem.c_str());
  }
}

// openssl has no Elgamal: the pair (g^k, y^k * m) is computed with libcrypto's numbers from
// openssl's view of the key, and the unwrapped key must give m back.
Bytes elgamalPair(const dlptest::Components& key, const Bytes& block) {
  ::BN_CTX* ctx = ::BN_CTX_new();
  ::BIGNUM *p = nullptr, *g = nullptr, *y = nullptr, *k = ::BN_new(), *a = ::BN_new(),
           *b = ::BN_new();
  ::BN_hex2bn(&p, key.at("p").c_str());
  ::BN_hex2bn(&g, key.at("g").c_str());
  ::BN_hex2bn(&y, key.at("y").c_str());
  ::BN_hex2bn(&k, "5e1f00d5c0ffee1234567890abcdef0123456789abcdef0123456789abcdef");
  ::BIGNUM* m = ::BN_bin2bn(block.data(), static_cast<int>(block.size()), nullptr);
  ::BN_mod_exp(a, g, k, p, ctx);
  ::BN_mod_exp(b, y, k, p, ctx);
  ::BN_mod_mul(b, b, m, p, ctx);
  ::DSA_SIG* pair = ::DSA_SIG_new();  // SEQUENCE { INTEGER, INTEGER }: the pair's DER form too
  ::DSA_SIG_set0(pair, a, b);
  unsigned char* encoded = nullptr;
  const int length = ::i2d_DSA_SIG(pair, &encoded);
  Bytes out(encoded, encoded + (length > 0 ? length : 0));
  ::OPENSSL_free(encoded);
  ::DSA_SIG_free(pair);
  for (::BIGNUM* v : {p, g, y, k, m}) ::BN_free(v);
  ::BN_CTX_free(ctx);
  return out;
}

TEST_F(WrapRoundTrip, ElgamalKeyUnwrapsAndDecrypts) {
  const std::string path = dataFile("wrap_elgamal_2048.pem");
  const dlptest::Components components = dlptest::readKeyFile(path);
  const int source = dlpKey(QUIL_ALGO_ELGAMAL, path);
  const Bytes spki = attributeString(source, qv::QUIL_IATTR_KEY_SPKI);
  const Bytes der = derInteger(0x02, components.at("x"));
  Bytes block(256, 0);
  for (size_t i = 1; i < block.size(); i++) block[i] = static_cast<uint8_t>(i * 31 + 1);
  const Bytes pair = elgamalPair(components, block);
  ASSERT_FALSE(pair.empty());
  for (const WrapCipher& c : kCiphers) {
    SCOPED_TRACE(c.name);
    const int fresh = roundTrip(source, QUIL_ALGO_ELGAMAL, spki, c, der);
    Bytes plain(256, 0xAA);
    qv::DlpParams params;
    qv::setDlpParams(params, pair.data(), static_cast<int32_t>(pair.size()), plain.data(),
                     static_cast<int32_t>(plain.size()), QUIL_FORMAT_QUILVANE);
    ASSERT_EQ(krnlSendMessage(fresh, internalMessage(qv::MSG_CTX_DECRYPT), &params, sizeof(params)),
              0);
    EXPECT_EQ(toHex(plain), toHex(block));
  }
}

// A wrong KEK is the wrong key (or bad padding when the garbage happens to parse), never a loaded
// key: the context stays keyless and takes the right unwrap afterwards.
TEST_F(WrapRoundTrip, WrongKekLoadsNothing) {
  const int source = rsaKey(2048);
  const Bytes spki = commandBytes("openssl rsa -in " + keyPath(2048) + " -pubout -outform DER");
  for (const WrapCipher& c : kCiphers) {
    SCOPED_TRACE(c.name);
    Bytes wrapped;
    ASSERT_EQ(exportKey(source, c, &wrapped), 0);
    const int fresh = publicHalf(QUIL_ALGO_RSA, spki);
    std::string kek = c.keyHex;
    kek[0] = kek[0] == '0' ? '1' : '0';
    const int32_t status = importKey(wrapped, fresh, c, kek.c_str());
    EXPECT_TRUE(status == QUIL_ERROR_WRONGKEY || status == QUIL_ERROR_BADDATA) << status;
    ASSERT_EQ(importKey(wrapped, fresh, c), 0);
    EXPECT_EQ(toHex(pkcs1Sign(fresh)), toHex(pkcs1Sign(source)));
  }
}

}  // namespace
}  // namespace signtest
