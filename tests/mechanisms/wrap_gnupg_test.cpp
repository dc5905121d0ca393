// A GnuPG secret key: its protected area, decrypted with the S2K key our derivePGP computes and
// unwrapped through the SHA-1 form, gives the RSA secret MPIs that match the public modulus.
#include <openssl/bn.h>

#include <fstream>
#include <iterator>

#include "gpg_peer.h"
#include "wrap_test_support.h"

namespace qv::mechtest {
namespace {

// The fields of a v4 secret-key packet with iterated-and-salted S2K protection (RFC 4880 5.5.3).
struct SecretKeyPacket {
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
  if (r.byte() != 4) return false;
  (void)r.take(4);  // creation time
  if (r.byte() != 1) return false;  // RSA
  key->n = r.mpi();
  key->e = r.mpi();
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
  // Derives the protection key from the passphrase and unwraps the area.
  int32_t unwrapWith(const SecretKeyPacket& key, const std::string& passphrase) {
    const int32_t keyLength = key.cipherAlgo == 7 ? 16 : 32;
    const int32_t count = (16 + (key.countByte & 15)) << ((key.countByte >> 4) + 6);
    const int32_t hash = key.hashAlgo == 2 ? QUIL_ALGO_SHA1 : QUIL_ALGO_SHA2;
    const auto derived =
        callDerive(derivePGP, keyLength, text(passphrase), hash, 0, key.salt, count / 64);
    EXPECT_EQ(derived.status, QUIL_OK);
    const int32_t context = cipher(QUIL_ALGO_AES, QUIL_MODE_CFB, derived.output, key.iv);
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
  {
    std::ofstream(home.path() + "/gpg-agent.conf") << "s2k-count 65536\n";
  }
  int status = 0;
  (void)home.gpg("pw", "--quick-generate-key 'Wrap Test <wrap@example.org>' rsa2048 default never",
                 &status);
  ASSERT_EQ(status, 0);
  const std::string file = home.path() + "/secret.gpg";
  (void)home.gpg("pw", "--export-secret-keys -o '" + file + "'", &status);
  ASSERT_EQ(status, 0);
  std::ifstream in(file, std::ios::binary);
  const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  SecretKeyPacket key;
  ASSERT_TRUE(parseFirstSecretKey(bytes, &key));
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

}  // namespace
}  // namespace qv::mechtest
