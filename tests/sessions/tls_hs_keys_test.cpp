// TLS key management against libcrypto's own TLS PRF, HMAC and ciphers: the master secret (with
// and without the session hash) and where each key-block item lands; the pre-shared-key
// premaster of RFC 4279; the RSA premaster that never tells a bad block from a good one.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <cstring>
#include <fstream>

#include "core/kernel/kernel.h"
#include "encodings/encodings.h"
#include "sessions/tls_keymgmt.h"
#include "tests/sessions/tls_rec_support.h"

namespace tlstest {
namespace {

using qv::SessionInfo;
using qv::SSLHandshakeInfo;

// The step of 13 is odd, so no byte comes twice within 256, and a slice taken at the wrong offset
// can't match by chance. The sum wraps: seed 0xF8 gives F8, 05, 12.
Bytes pattern(size_t length, uint8_t seed) {
  Bytes out(length);
  for (size_t i = 0; i < length; i++) out[i] = static_cast<uint8_t>(seed + i * 13);
  return out;
}

// The PRF takes its label as the front of the seed, with no length or terminator between them.
Bytes concat(const std::string& label, const Bytes& a, const Bytes& b = {}) {
  Bytes out(label.begin(), label.end());
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// The digest name selects the PRF: SHA256 for TLS 1.2, and MD5-SHA1 for the older one that
// combines both hashes.
Bytes libcryptoPrf(bool tls12, const Bytes& secret, const Bytes& seed, size_t length) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The parameter wants a writable char pointer, so the name is copied from the literal; the
  // longer one, MD5-SHA1, takes 9 of the 16 bytes.
  char digest[16];
  strcpy(digest, tls12 ? "SHA256" : "MD5-SHA1");
  // These entries point at the caller's bytes and copy nothing, so digest, secret and seed have to
  // stay alive until the derivation is done.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<uint8_t*>(secret.data()),
                                        secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, const_cast<uint8_t*>(seed.data()),
                                        seed.size()),
      OSSL_PARAM_construct_end()};
  Bytes out(length);
  EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), out.size(), params), 1);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return out;
}

// The first message feeds the data and the second, of length 0, ends the hash. The value can be
// read only after that.
Bytes contextMac(int32_t context, const Bytes& data) {
  EXPECT_EQ(qv::krnlSendMessage(context, qv::internalMessage(qv::MSG_CTX_HASH),
                                const_cast<uint8_t*>(data.data()), static_cast<int32_t>(data.size())),
            0);
  EXPECT_EQ(qv::krnlSendMessage(context, qv::internalMessage(qv::MSG_CTX_HASH),
                                const_cast<uint8_t*>(data.data()), 0),
            0);
  Bytes out(64);
  qv::MessageData msgData;
  qv::setMessageData(&msgData, out.data(), 64);
  EXPECT_EQ(qv::krnlSendMessage(context, qv::internalMessage(qv::MSG_GET_ATTRIBUTE_STRING),
                                &msgData, QUIL_ATTR_CTX_HASHVALUE),
            0);
  // The buffer has room for 64 bytes; the length that comes back, 20 or 32 for the MACs tested
  // here, trims it.
  out.resize(static_cast<size_t>(msgData.length));
  return out;
}

// The context encrypts in place, so the data is taken by value and the caller can use the same
// plaintext again. With no padding added, the length has to be a multiple of the block size.
Bytes contextEncrypt(int32_t context, Bytes data) {
  EXPECT_EQ(qv::krnlSendMessage(context, qv::internalMessage(qv::MSG_CTX_ENCRYPT), data.data(),
                                static_cast<int32_t>(data.size())),
            0);
  return data;
}

Bytes libcryptoCbc(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv, const Bytes& data) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv.data()), 1);
  // With padding off, whole blocks come out of the update call at once, so no final call is needed
  // and the output is as long as the input.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  Bytes out(data.size() + 32);
  int length = 0;
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &length, data.data(), static_cast<int>(data.size())),
            1);
  out.resize(static_cast<size_t>(length));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

class TlsHsKeys : public TlsRecTest {};

TEST_F(TlsHsKeys, MasterSecretAndKeyBlockMatchLibcrypto) {
  struct Case {
    const char* name;
    int32_t version;
    bool ems;
    // Sizes are in bytes. The 3DES key counts 24, its parity bits included.
    int32_t cipherAlgo, macAlgo, keySize, macSize, blockSize;
    bool isClient;
  };
  const Case cases[] = {
      {"TLS 1.0 AES128-SHA client", 1, false, QUIL_ALGO_AES, QUIL_ALGO_HMAC_SHA1, 16, 20, 16, true},
      {"TLS 1.1 3DES server EMS", 2, true, QUIL_ALGO_3DES, QUIL_ALGO_HMAC_SHA1, 24, 20, 8, false},
      // 2 x (32 + 32 + 16) = 160 of the 224 bytes.
      {"TLS 1.2 AES256-SHA256 client EMS", 3, true, QUIL_ALGO_AES, QUIL_ALGO_HMAC_SHA2, 32, 32, 16,
       true},
      {"TLS 1.2 AES128-SHA server", 3, false, QUIL_ALGO_AES, QUIL_ALGO_HMAC_SHA1, 16, 20, 16, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionInfo* record = openClient();
    record->version = c.version;
    record->cipherAlgo = c.cipherAlgo;
    record->integrityAlgo = c.macAlgo;
    record->macSize = c.macSize;
    record->cipherBlockSize = c.blockSize;
    // The nonces and the session hash are both filled in below whatever this flag says, so a
    // master secret made from the wrong one shows up as a mismatch.
    if (c.ems) qv::setTlsFlag(record, qv::TLS_PFLAG_EMS);
    SSLHandshakeInfo handshake;
    qv::initHandshakeInfo(&handshake);
    // Different seeds, so nonces taken in the wrong order give a different secret.
    const Bytes clientNonce = pattern(32, 0x10), serverNonce = pattern(32, 0x80);
    // The session hash is SHA-256, 32 bytes, at TLS 1.2, and MD5 followed by SHA-1, 16 + 20 = 36
    // bytes, before it.
    const Bytes premaster = pattern(48, 0x03), sessionHash = pattern(c.version == 3 ? 32 : 36, 0x44);
    memcpy(handshake.clientNonce, clientNonce.data(), 32);
    memcpy(handshake.serverNonce, serverNonce.data(), 32);
    memcpy(handshake.premasterSecret, premaster.data(), 48);
    handshake.premasterSecretSize = 48;
    memcpy(handshake.sessionHash, sessionHash.data(), sessionHash.size());
    handshake.sessionHashSize = static_cast<int32_t>(sessionHash.size());
    handshake.cipherKeySize = c.keySize;

    Bytes master(48);
    ASSERT_EQ(qv::initCryptoSSL(record, &handshake, master.data(), 48, c.isClient, false), 0);
    const bool tls12 = c.version == 3;
    const Bytes expected =
        c.ems ? libcryptoPrf(tls12, premaster, concat("extended master secret", sessionHash), 48)
              : libcryptoPrf(tls12, premaster, concat("master secret", clientNonce, serverNonce), 48);
    EXPECT_EQ(master, expected);
    EXPECT_EQ(handshake.premasterSecretSize, 0);  // wiped once used

    // The server's nonce comes first here, the reverse of the order in the master secret.
    const Bytes block = libcryptoPrf(tls12, master, concat("key expansion", serverNonce, clientNonce), 224);
    const auto part = [&](size_t offset, size_t length) {
      return Bytes(block.begin() + static_cast<long>(offset),
                   block.begin() + static_cast<long>(offset + length));
    };
    const size_t mac = static_cast<size_t>(c.macSize), key = static_cast<size_t>(c.keySize),
                 iv = static_cast<size_t>(c.blockSize);
    // The block holds the two MAC secrets, the two keys and the two IVs, the client's first in
    // each pair. For AES128-SHA the MAC secrets are at 0 and 20, the keys at 40 and 56 and the IVs
    // at 72 and 88, up to byte 104. For 3DES the keys are at 40 and 64 and the IVs at 88 and 96.
    const Bytes clientMac = part(0, mac), serverMac = part(mac, mac);
    const Bytes clientKey = part(2 * mac, key), serverKey = part(2 * mac + key, key);
    const Bytes clientIV = part(2 * (mac + key), iv), serverIV = part(2 * (mac + key) + iv, iv);
    const Bytes message = pattern(40, 0x21);
    const EVP_MD* md = c.macAlgo == QUIL_ALGO_HMAC_SHA1 ? EVP_sha1() : EVP_sha256();
    // A MAC over a known message stands in for the secret, which is not read out of the context;
    // equal MACs mean that the right slice was loaded.
    const auto hmac = [&](const Bytes& k) {
      Bytes out(EVP_MAX_MD_SIZE);
      unsigned int length = 0;
      HMAC(md, k.data(), static_cast<int>(k.size()), message.data(), message.size(), out.data(),
           &length);
      out.resize(length);
      return out;
    };
    // Our own items key the write side.
    EXPECT_EQ(contextMac(record->writeMacContext, message), hmac(c.isClient ? clientMac : serverMac));
    EXPECT_EQ(contextMac(record->readMacContext, message), hmac(c.isClient ? serverMac : clientMac));
    const EVP_CIPHER* cipher = c.cipherAlgo == QUIL_ALGO_3DES
                                   ? EVP_des_ede3_cbc()
                                   : (key == 16 ? EVP_aes_128_cbc() : EVP_aes_256_cbc());
    const Bytes plain = pattern(32, 0x5A);
    // Encrypting shows the key and the IV together, as the first block depends on both. It is done
    // once per context, because CBC carries its state on and a second call would start from
    // another IV.
    EXPECT_EQ(contextEncrypt(record->writeCipherContext, plain),
              libcryptoCbc(cipher, c.isClient ? clientKey : serverKey,
                           c.isClient ? clientIV : serverIV, plain));
    // The read context is made to encrypt too, since its key and IV show in the output just as
    // well.
    EXPECT_EQ(contextEncrypt(record->readCipherContext, plain),
              libcryptoCbc(cipher, c.isClient ? serverKey : clientKey,
                           c.isClient ? serverIV : clientIV, plain));
    qv::destroyHandshakeCryptInfo(&handshake);
    release();
  }
}

TEST_F(TlsHsKeys, ResumedSessionTakesTheCachedSecretAsItIs) {
  SessionInfo* record = openClient();
  record->version = 3;
  record->cipherAlgo = QUIL_ALGO_AES;
  record->integrityAlgo = QUIL_ALGO_HMAC_SHA1;
  record->macSize = 20;
  record->cipherBlockSize = 16;
  SSLHandshakeInfo handshake;
  qv::initHandshakeInfo(&handshake);
  // Put where a premaster would go; the last argument of initCryptoSSL says that it is already a
  // master secret. Had the PRF been run over it, the result would differ from these bytes.
  const Bytes cached = pattern(48, 0x99);
  memcpy(handshake.premasterSecret, cached.data(), 48);
  handshake.premasterSecretSize = 48;
  handshake.cipherKeySize = 16;
  Bytes master(48);
  ASSERT_EQ(qv::initCryptoSSL(record, &handshake, master.data(), 48, true, true), 0);
  EXPECT_EQ(master, cached);
  // A suite too big for the key block is refused before anything is derived.
  handshake.cipherKeySize = 80;
  // Put back because a successful call leaves the size at 0, so that the refusal can come only
  // from the key size: 2 x (20 + 80 + 16) = 232 bytes, over the 224 of the key block.
  handshake.premasterSecretSize = 48;
  EXPECT_EQ(qv::initCryptoSSL(record, &handshake, master.data(), 48, true, true),
            QUIL_ERROR_INTERNAL);
}

TEST_F(TlsHsKeys, PreSharedKeyPremasterFollowsRfc4279) {
  Bytes out(128);
  int32_t length = 0;
  const Bytes psk = {0xA1, 0xB2, 0xC3, 0xD4};
  ASSERT_EQ(qv::createSharedPremasterSecret(out.data(), 128, &length, psk.data(), 4, nullptr, 0,
                                            false),
            0);
  // With no other secret, as many zero bytes as the key has take its place. Each part has a
  // two-byte length in front: 2 + 4 + 2 + 4 = 12 bytes.
  EXPECT_EQ(Bytes(out.begin(), out.begin() + length),
            (Bytes{0, 4, 0, 0, 0, 0, 0, 4, 0xA1, 0xB2, 0xC3, 0xD4}));
  // A Diffie-Hellman secret replaces the zeros and keeps its own length, 3, which needn't match
  // that of the key: 2 + 3 + 2 + 4 = 11 bytes.
  const Bytes dh = {0x11, 0x22, 0x33};
  ASSERT_EQ(qv::createSharedPremasterSecret(out.data(), 128, &length, psk.data(), 4, dh.data(), 3,
                                            false),
            0);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + length),
            (Bytes{0, 3, 0x11, 0x22, 0x33, 0, 4, 0xA1, 0xB2, 0xC3, 0xD4}));
  // A PKI-user text is the 12 bytes it encodes.
  const Bytes value = pattern(12, 0x31);
  char text[32];
  int32_t textLength = 0;
  // The last argument of the call that follows says that the key is such a text. It is decoded
  // first, so both lengths in the result are 12 and not the number of characters, 28 bytes in all.
  ASSERT_EQ(qv::encodePKIUserValue(text, sizeof(text), &textLength, value.data(), 12, 4), 0);
  ASSERT_EQ(qv::createSharedPremasterSecret(out.data(), 128, &length, text, textLength, nullptr,
                                            0, true),
            0);
  Bytes expected = {0, 12};
  expected.insert(expected.end(), 12, 0);
  expected.insert(expected.end(), {0, 12});
  expected.insert(expected.end(), value.begin(), value.end());
  EXPECT_EQ(Bytes(out.begin(), out.begin() + length), expected);
  // Too small a buffer leaves nothing behind.
  EXPECT_NE(qv::createSharedPremasterSecret(out.data(), 10, &length, psk.data(), 4, nullptr, 0,
                                            false),
            0);
  // The result needs 12 bytes and is offered 10. The buffer still held the previous premaster,
  // whose second byte is 12, so ten zeros mean that it was cleared and not just left alone.
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 10), Bytes(10, 0));
}

// The group is made without parameters from the caller, first with no key to go by and then with
// an RSA key. The first half doesn't use openssl, so it runs even where that is missing.
TEST_F(TlsHsKeys, KeylessDiffieHellmanUsesA2048BitGroup) {
  int32_t context = -1;
  ASSERT_EQ(qv::initDHcontextSSL(&context, nullptr, 0, QUIL_UNUSED, 0, false), 0);
  int32_t size = 0;
  EXPECT_EQ(qv::krnlSendMessage(context, qv::internalMessage(qv::MSG_GET_ATTRIBUTE), &size,
                                QUIL_ATTR_CTX_KEYSIZE),
            0);
  // The size is in bytes: 256 x 8 = 2048 bits.
  EXPECT_EQ(size, 256);
  (void)qv::krnlSendNotifier(context, qv::internalMessage(qv::MSG_DEC_REFCOUNT));
  if (!needOpenssl()) return;
  const int key = rsaKey();
  ASSERT_EQ(qv::initDHcontextSSL(&context, nullptr, 0, key, 0, false), 0);
  EXPECT_EQ(qv::krnlSendMessage(context, qv::internalMessage(qv::MSG_GET_ATTRIBUTE), &size,
                                QUIL_ATTR_CTX_KEYSIZE),
            0);
  EXPECT_EQ(size, 256);
  (void)qv::krnlSendNotifier(context, qv::internalMessage(qv::MSG_DEC_REFCOUNT));
}

// Bad padding, a misplaced separator, a short payload and wrong version bytes all look like a
// sound block: success, version bytes 3 and the offered version, and a premaster that will
// simply fail at Finished.
TEST_F(TlsHsKeys, RsaPremasterNeverTellsABadBlock) {
  if (!needOpenssl()) return;
  SessionInfo* record = openClient();
  // Has to be the private half of the key that openssl encrypts with below, or even the sound
  // block would come out as noise.
  record->privateKey = rsaKey();
  const Bytes payload = [] {
    Bytes p = pattern(48, 0x61);
    p[0] = 3;
    p[1] = 3;
    return p;
  }();
  // Lays out 256 bytes as a zero, the block type, filler, a zero separator and the data at the
  // very end. The filler 0x5B isn't zero, so the first zero after the type is the one put at
  // separatorAt.
  const auto block = [&](const Bytes& data, size_t separatorAt, uint8_t type) {
    Bytes b(256, 0x5B);
    b[0] = 0;
    b[1] = type;
    b[separatorAt] = 0;
    std::copy(data.begin(), data.end(), b.end() - static_cast<long>(data.size()));
    return b;
  };
  Bytes oldVersion = payload;
  oldVersion[1] = 2;
  struct Case {
    const char* name;
    Bytes block;
    bool sound;  // the premaster is the payload (its version bytes mended)
  };
  // A 48-byte payload starts at 208, so its separator belongs at 256 - 49 = 207. At 256 - 60 = 196
  // eleven filler bytes come between the two, and what follows the separator is 59 bytes long. The
  // 47-byte payload has its separator in the right place, at 208, and is wrong in length alone.
  const Case cases[] = {
      {"sound", block(payload, 256 - 49, 2), true},
      {"version 3.2 in a 3.3 hello", block(oldVersion, 256 - 49, 2), true},
      {"block type 1", block(payload, 256 - 49, 1), false},
      {"separator misplaced", block(pattern(48, 0x61), 256 - 60, 2), false},
      {"47-byte payload", block(Bytes(payload.begin(), payload.begin() + 47), 256 - 48, 2), false},
      {"random block", pattern(256, 0x07), false},
  };
  const std::string dir = pki().dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes raw = c.block;
    // A leading zero keeps the number below the modulus, which raw RSA requires. The block is then
    // wrong from its second byte on, 0x07 + 13 = 0x14 instead of 2.
    if (std::string(c.name) == "random block") raw[0] = 0;
    std::ofstream(dir + "/block.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(raw.data()), static_cast<std::streamsize>(raw.size()));
    // The command encrypts with no padding mode, so the block goes through as it was built; with
    // one, openssl would add padding of its own and the bad cases couldn't be made.
    int status = -1;
    (void)runCommand("openssl pkeyutl -encrypt -inkey " + dir + "/leaf.key -pkeyopt "
                     "rsa_padding_mode:none -in " + dir + "/block.bin -out " + dir + "/wrapped.bin",
                     &status);
    ASSERT_EQ(status, 0);
    std::ifstream in(dir + "/wrapped.bin", std::ios::binary);
    // The extra parentheses keep this from being read as the declaration of a function.
    const Bytes wrapped((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SSLHandshakeInfo handshake;
    qv::initHandshakeInfo(&handshake);
    // The second version byte is taken from here, not from the block, which is why the 3.2 payload
    // comes out as 3.3.
    handshake.clientOfferedVersion = 3;
    ASSERT_EQ(qv::unwrapPremasterSecret(record, &handshake, wrapped.data(),
                                        static_cast<int32_t>(wrapped.size())),
              0);
    EXPECT_EQ(handshake.premasterSecretSize, 48);
    const Bytes got(handshake.premasterSecret, handshake.premasterSecret + 48);
    EXPECT_EQ(got[0], 3);
    EXPECT_EQ(got[1], 3);
    if (c.sound) {
      EXPECT_EQ(Bytes(got.begin() + 2, got.end()), Bytes(payload.begin() + 2, payload.end()));
    } else {
      // The first two bytes are left out because they are 3 and 3 in each case. The other 46 must
      // not be the payload, even where the block did contain it.
      EXPECT_NE(Bytes(got.begin() + 2, got.end()), Bytes(payload.begin() + 2, payload.end()));
    }
    // An error text would tell the cases apart as plainly as a status, so none may be recorded.
    EXPECT_EQ(record->errorInfo.errorStringLength, 0);
  }
}

}  // namespace
}  // namespace tlstest
