// A GnuPG secret key: its protected area, decrypted with the S2K key our derivePGP computes and
// unwrapped through the SHA-1 form, gives the RSA secret MPIs that match the public modulus; loaded
// through the system device into a context, it has gpg's key ID and makes signatures gpg verifies.
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <ctime>
#include <fstream>
#include <iterator>

#include "gpg_peer.h"
#include "wrap_test_support.h"

namespace qv::mechtest {
namespace {

// The fields of a v4 secret-key packet with iterated-and-salted S2K protection (RFC 4880 5.5.3).
struct SecretKeyPacket {
  Bytes publicPart;  // version, creation time, algorithm, n, e: the public-key packet's body
  Bytes n, e;
  int32_t cipherAlgo = 0, hashAlgo = 0, countByte = 0;
  Bytes salt, iv, area;
};

// A reader that fails (and stays failed) on a short input.
struct Reader {
  const Bytes& data;
  size_t at = 0;
  bool ok = true;
  uint32_t byte() {
    if (at >= data.size()) ok = false;
    return ok ? data[at++] : 0;
  }
  Bytes take(size_t n) {
    if (at + n > data.size()) ok = false;
    if (!ok) return {};
    Bytes out(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + n));
    at += n;
    return out;
  }
  Bytes mpi() {
    const uint32_t bits = (byte() << 8) | byte();
    return take((bits + 7) / 8);
  }
};

bool parseFirstSecretKey(const Bytes& file, SecretKeyPacket* key) {
  Reader r{file};
  const uint32_t ctb = r.byte();
  size_t length = 0;
  if ((ctb & 0x40) == 0) {  // old format: tag in bits 2-5, length type in bits 0-1
    if (((ctb >> 2) & 15) != 5) return false;
    const uint32_t octets = 1u << (ctb & 3);
    for (uint32_t i = 0; i < octets && i < 4; i++) length = (length << 8) | r.byte();
  } else {
    if ((ctb & 0x3F) != 5) return false;
    const uint32_t first = r.byte();
    if (first < 192) {
      length = first;
    } else if (first < 224) {
      length = ((first - 192) << 8) + r.byte() + 192;
    } else {
      for (int i = 0; i < 4; i++) length = (length << 8) | r.byte();
    }
  }
  const size_t end = r.at + length;
  const size_t bodyStart = r.at;
  if (r.byte() != 4) return false;
  (void)r.take(4);  // creation time
  if (r.byte() != 1) return false;  // RSA
  key->n = r.mpi();
  key->e = r.mpi();
  if (!r.ok) return false;
  key->publicPart.assign(file.begin() + static_cast<long>(bodyStart),
                         file.begin() + static_cast<long>(r.at));
  if (r.byte() != 254) return false;  // SHA-1 protected
  key->cipherAlgo = static_cast<int32_t>(r.byte());
  if (r.byte() != 3) return false;  // iterated and salted
  key->hashAlgo = static_cast<int32_t>(r.byte());
  key->salt = r.take(8);
  key->countByte = static_cast<int32_t>(r.byte());
  key->iv = r.take(16);
  if (!r.ok || end > file.size() || end <= r.at) return false;
  key->area = r.take(end - r.at);
  return r.ok;
}

class GnuPGSecretKey : public WrapLibrary {
 protected:
  // An RSA 2048 key made by gpg (S2K count 65536) and its exported secret-key packet.
  static bool makeKey(const GpgHome& home, SecretKeyPacket* key) {
    std::ofstream(home.path() + "/gpg-agent.conf") << "s2k-count 65536\n";
    int status = 0;
    (void)home.gpg("pw",
                   "--quick-generate-key 'Wrap Test <wrap@example.org>' rsa2048 default never",
                   &status);
    EXPECT_EQ(status, 0);
    const std::string file = home.path() + "/secret.gpg";
    (void)home.gpg("pw", "--export-secret-keys -o '" + file + "'", &status);
    EXPECT_EQ(status, 0);
    std::ifstream in(file, std::ios::binary);
    const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return status == 0 && parseFirstSecretKey(bytes, key);
  }
  // The CFB context keyed from the passphrase by our S2K, with the packet's IV.
  static int32_t protectionContext(const SecretKeyPacket& key, const std::string& passphrase) {
    const int32_t keyLength = key.cipherAlgo == 7 ? 16 : 32;
    const int32_t count = (16 + (key.countByte & 15)) << ((key.countByte >> 4) + 6);
    const int32_t hash = key.hashAlgo == 2 ? QUIL_ALGO_SHA1 : QUIL_ALGO_SHA2;
    const auto derived =
        callDerive(derivePGP, keyLength, text(passphrase), hash, 0, key.salt, count / 64);
    EXPECT_EQ(derived.status, QUIL_OK);
    return cipher(QUIL_ALGO_AES, QUIL_MODE_CFB, derived.output, key.iv);
  }
  // Derives the protection key from the passphrase and unwraps the area.
  int32_t unwrapWith(const SecretKeyPacket& key, const std::string& passphrase) {
    const int32_t context = protectionContext(key, passphrase);
    KeyStandIn::reset();
    const int32_t status = unwrapOpenPgp(target(QUIL_ALGO_RSA, context), key.area.data(),
                                         static_cast<int32_t>(key.area.size()));
    EXPECT_EQ(quilDestroyContext(context), QUIL_OK);
    return status;
  }
};

::BIGNUM* bn(const Bytes& b) { return ::BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr); }

TEST_F(GnuPGSecretKey, AreaUnwrapsToTheKeysSecretNumbers) {
  GpgHome home;
  if (!home.usable()) GTEST_SKIP() << "gpg not available";
  SecretKeyPacket key;
  ASSERT_TRUE(makeKey(home, &key));
  ASSERT_TRUE(key.cipherAlgo == 7 || key.cipherAlgo == 9) << key.cipherAlgo;
  ASSERT_EQ(key.countByte, 96);  // 65536 from gpg-agent.conf

  ASSERT_EQ(unwrapWith(key, "pw"), QUIL_OK);
  ASSERT_EQ(KeyStandIn::loadCalls, 1);
  // d, p, q, u: p * q must be the public n, and u * p = 1 mod q (RFC 4880 5.5.3).
  Bytes secret = KeyStandIn::lastLoaded;
  Reader r{secret};
  const Bytes d = r.mpi(), p = r.mpi(), q = r.mpi(), u = r.mpi();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.at, secret.size());
  ::BN_CTX* ctx = ::BN_CTX_new();
  ::BIGNUM *bp = bn(p), *bq = bn(q), *bu = bn(u), *bn_ = bn(key.n), *product = ::BN_new();
  ASSERT_EQ(::BN_mul(product, bp, bq, ctx), 1);
  EXPECT_EQ(::BN_cmp(product, bn_), 0);
  ASSERT_EQ(::BN_mod_mul(product, bu, bp, bq, ctx), 1);
  EXPECT_TRUE(::BN_is_one(product));
  for (::BIGNUM* x : {bp, bq, bu, bn_, product}) ::BN_clear_free(x);
  ::BN_CTX_free(ctx);

  EXPECT_EQ(unwrapWith(key, "px"), QUIL_ERROR_WRONGKEY);
  EXPECT_EQ(KeyStandIn::loadCalls, 0);
}

void appendBe(Bytes* out, uint32_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; i--) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}
void append(Bytes* out, const Bytes& more) { out->insert(out->end(), more.begin(), more.end()); }

// A v4 binary-document signature packet (RFC 4880 5.2.3) whose RSA value comes from the sign
// mechanism over our SHA-256 of document || hashed part || trailer: hashed creation time and
// issuer fingerprint, unhashed issuer key ID.
Bytes signaturePacket(int32_t signKey, const Bytes& document, const Bytes& fingerprint,
                      uint32_t created) {
  Bytes subpackets = {0x05, 0x02};
  appendBe(&subpackets, created, 4);
  subpackets.insert(subpackets.end(), {0x16, 0x21, 0x04});
  append(&subpackets, fingerprint);
  Bytes hashed = {0x04, 0x00, 0x01, 0x08};  // version 4, binary document, RSA, SHA-256
  appendBe(&hashed, static_cast<uint32_t>(subpackets.size()), 2);
  append(&hashed, subpackets);
  Bytes signedData = document;
  append(&signedData, hashed);
  signedData.insert(signedData.end(), {0x04, 0xFF});
  appendBe(&signedData, static_cast<uint32_t>(hashed.size()), 4);

  int hash = -1;
  EXPECT_EQ(quilCreateContext(&hash, QUIL_UNUSED, QUIL_ALGO_SHA2), QUIL_OK);
  Bytes copy = signedData;
  EXPECT_EQ(quilEncrypt(hash, copy.data(), static_cast<int>(copy.size())), QUIL_OK);
  EXPECT_EQ(quilEncrypt(hash, copy.data(), 0), QUIL_OK);
  Bytes value(512);
  MechanismSignInfo info{value.data(), static_cast<int32_t>(value.size()), hash, QUIL_UNUSED,
                         signKey};
  EXPECT_EQ(krnlSendMessage(signKey, internalMessage(MSG_DEV_SIGN), &info, MECHANISM_SIG_PKCS1),
            QUIL_OK);
  EXPECT_EQ(quilDestroyContext(hash), QUIL_OK);
  value.resize(static_cast<size_t>(info.signatureLength));
  Bytes digest(EVP_MAX_MD_SIZE);
  unsigned int digestLength = 0;
  EVP_Digest(signedData.data(), signedData.size(), digest.data(), &digestLength, EVP_sha256(),
             nullptr);

  Bytes body = hashed;
  const Bytes issuer(fingerprint.end() - 8, fingerprint.end());
  body.insert(body.end(), {0x00, 0x0A, 0x09, 0x10});
  append(&body, issuer);
  body.insert(body.end(), {digest[0], digest[1]});
  size_t skip = 0;
  while (skip < value.size() && value[skip] == 0) skip++;
  uint32_t bits = static_cast<uint32_t>(value.size() - skip) * 8;
  for (uint8_t top = skip < value.size() ? value[skip] : 0x80; (top & 0x80) == 0; top <<= 1) bits--;
  appendBe(&body, bits, 2);
  body.insert(body.end(), value.begin() + static_cast<long>(skip), value.end());
  Bytes packet = {0xC2, static_cast<uint8_t>(((body.size() - 192) >> 8) + 192),
                  static_cast<uint8_t>((body.size() - 192) & 0xFF)};
  append(&packet, body);
  return packet;
}

// Mechanism 19 through the system device, into a context that holds only the key's public part
// (as a keyring's public packet is read first): a wrong passphrase loads nothing, the right one
// gives a key with gpg's key ID whose signatures gpg accepts.
TEST_F(GnuPGSecretKey, LoadsThroughTheMechanismAndSignsForGpg) {
  GpgHome home;
  if (!home.usable()) GTEST_SKIP() << "gpg not available";
  SecretKeyPacket key;
  ASSERT_TRUE(makeKey(home, &key));
  const std::string fingerprintHex =
      fieldAfter(home.gpg("", "--with-colons --fingerprint"), "fpr:::::::::", ":");
  ASSERT_EQ(fingerprintHex.size(), 40u);
  const Bytes fingerprint = fromHex(fingerprintHex);

  int fresh = -1;
  ASSERT_EQ(quilCreateContext(&fresh, QUIL_UNUSED, QUIL_ALGO_RSA), QUIL_OK);
  ASSERT_EQ(quilSetAttributeString(fresh, QUIL_ATTR_CTX_LABEL, "gpg key", 7), QUIL_OK);
  Bytes publicPart = key.publicPart;
  MessageData msgData;
  setMessageData(&msgData, publicPart.data(), static_cast<int32_t>(publicPart.size()));
  ASSERT_EQ(krnlSendMessage(fresh, internalMessage(MSG_SET_ATTRIBUTE_STRING), &msgData,
                            QUIL_IATTR_KEY_PGP_DATAONLY),
            QUIL_OK);
  const auto import = [&](const std::string& passphrase) {
    Bytes area = key.area;
    const int32_t context = protectionContext(key, passphrase);
    MechanismWrapInfo info{area.data(), static_cast<int32_t>(area.size()), nullptr, 0, fresh,
                           context, QUIL_UNUSED, QUIL_UNUSED};
    const int32_t status = krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_IMPORT),
                                           &info, MECHANISM_PRIVATEKEYWRAP_OPENPGP);
    EXPECT_EQ(quilDestroyContext(context), QUIL_OK);
    return status;
  };
  EXPECT_EQ(import("px"), QUIL_ERROR_WRONGKEY);
  ASSERT_EQ(import("pw"), QUIL_OK);

  uint8_t keyID[8] = {};
  setMessageData(&msgData, keyID, sizeof(keyID));
  ASSERT_EQ(krnlSendMessage(fresh, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                            QUIL_IATTR_KEYID_OPENPGP),
            QUIL_OK);
  EXPECT_EQ(toHex(keyID, 8), toHex(Bytes(fingerprint.end() - 8, fingerprint.end())));

  const Bytes document = text("signed with a key unwrapped from a GnuPG keyring\n");
  const std::string documentPath = home.path() + "/document.txt";
  const std::string signaturePath = home.path() + "/document.sig";
  const Bytes packet = signaturePacket(fresh, document, fingerprint,
                                       static_cast<uint32_t>(std::time(nullptr)));
  std::ofstream(documentPath, std::ios::binary)
      .write(reinterpret_cast<const char*>(document.data()),
             static_cast<std::streamsize>(document.size()));
  std::ofstream(signaturePath, std::ios::binary)
      .write(reinterpret_cast<const char*>(packet.data()),
             static_cast<std::streamsize>(packet.size()));
  int status = -1;
  const std::string verdict =
      home.gpg("", "--verify '" + signaturePath + "' '" + documentPath + "'", &status);
  EXPECT_EQ(status, 0) << verdict;
  EXPECT_NE(verdict.find("Good signature"), std::string::npos) << verdict;
  EXPECT_EQ(quilDestroyContext(fresh), QUIL_OK);
}

}  // namespace
}  // namespace qv::mechtest
