// A gpg -e message to an RSA key gpg made: the key read from gpg's unprotected export into a
// context (its creation time set first, so it has gpg's key ID), the PKESK imported into a new
// session-key context, and that context's key matched against gpg --show-session-key by
// decrypting the first block of the encrypted-data packet with both.
#include <openssl/evp.h>

#include "key_export_support.h"
#include "pgp_key_support.h"

namespace qv::mechtest {
namespace {

constexpr int32_t kPgpPkesk = 1, kPgpSecretKey = 5, kPgpSeipd = 18;

// AES CFB with a zero IV over the first bytes, under a key gpg reported (RFC 4880 13.9).
Bytes opensslCfbDecrypt(const Bytes& key, const Bytes& data) {
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_cfb128()
                             : key.size() == 24 ? EVP_aes_192_cfb128()
                                                : EVP_aes_256_cfb128();
  const uint8_t iv[16] = {};
  Bytes out(data.size());
  int length = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EXPECT_EQ(EVP_DecryptInit_ex(ctx, cipher, nullptr, key.data(), iv), 1);
  EXPECT_EQ(EVP_DecryptUpdate(ctx, out.data(), &length, data.data(), static_cast<int>(data.size())),
            1);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

TEST_F(KeyExport, GpgEncryptedSessionKeyImportsWithTheMatchingKey) {
  GpgHome home;
  if (!home.usable()) GTEST_SKIP() << "gpg not available";
  int status = -1;
  (void)home.gpg("", "--quick-gen-key 'Pkesk Test <pkesk@example.org>' rsa2048 encr never",
                 &status);
  ASSERT_EQ(status, 0);
  const std::string secretPath = home.path() + "/secret.gpg";
  (void)home.gpg("", "--export-secret-keys -o '" + secretPath + "'", &status);
  ASSERT_EQ(status, 0);
  const std::vector<PgpPacket> secret = pgpPackets(rsatest::readFile(secretPath));
  ASSERT_FALSE(secret.empty());
  ASSERT_EQ(secret[0].tag, kPgpSecretKey);
  GpgRsaKey key;
  ASSERT_TRUE(readUnprotectedRsaKey(
      Bytes(secret[0].packet.begin() + static_cast<long>(secret[0].bodyStart),
            secret[0].packet.end()),
      &key));

  const std::string plainPath = home.path() + "/plain.txt", messagePath = home.path() + "/m.gpg";
  rsatest::writeFile(plainPath, text("to the key gpg made\n"));
  (void)home.gpg("", "--trust-model always -e -r pkesk@example.org -o '" + messagePath + "' '" +
                         plainPath + "'",
                 &status);
  ASSERT_EQ(status, 0);
  const std::vector<PgpPacket> message = pgpPackets(rsatest::readFile(messagePath));
  ASSERT_EQ(message.size(), 2u) << home.gpg("", "--list-packets '" + messagePath + "'");
  ASSERT_EQ(message[0].tag, kPgpPkesk);
  ASSERT_EQ(message[1].tag, kPgpSeipd);
  const std::string shown =
      home.gpg("", "--show-session-key -o /dev/null --decrypt '" + messagePath + "'");
  const std::string sessionText = fieldAfter(shown, "session key: '");
  const size_t colon = sessionText.find(':');
  ASSERT_NE(colon, std::string::npos) << shown;
  const std::string pgpAlgo = sessionText.substr(0, colon);
  ASSERT_TRUE(pgpAlgo == "7" || pgpAlgo == "8" || pgpAlgo == "9") << shown;  // AES
  const Bytes sessionKey = fromHex(sessionText.substr(colon + 1));

  // Without the creation time the same numbers have another key ID: the packet names another key.
  const int32_t undated = rsaContextCreatedAt(key.components, 0, "undated gpg recipient");
  created_.push_back(undated);
  int created = -1;
  const Bytes& pkesk = message[0].packet;
  EXPECT_EQ(quilImportKeyEx(pkesk.data(), static_cast<int>(pkesk.size()), undated, QUIL_UNUSED,
                            &created),
            QUIL_ERROR_WRONGKEY);

  const int32_t recipient = rsaContextCreatedAt(key.components, key.created, "gpg recipient");
  created_.push_back(recipient);
  const std::string fingerprint =
      fieldAfter(home.gpg("", "--with-colons --fingerprint"), "fpr:::::::::", ":");
  ASSERT_EQ(fingerprint.size(), 40u);
  EXPECT_EQ(openPgpKeyID(recipient), fingerprint.substr(24));
  ASSERT_NO_FATAL_FAILURE(expectCreatedContext(pkesk, recipient, QUIL_ALGO_AES, sessionKey));
  created = created_.back();  // the CFB context the import made

  // The encrypted-data packet: version 1, then the 16-byte random prefix whose last two bytes
  // repeat (RFC 4880 5.13), all under CFB with a zero IV.
  const PgpPacket& seipd = message[1];
  ASSERT_GE(seipd.packet.size(), seipd.bodyStart + 1 + 32);
  ASSERT_EQ(seipd.packet[seipd.bodyStart], 1);
  const auto first = seipd.packet.begin() + static_cast<long>(seipd.bodyStart + 1);
  const Bytes encrypted(first, first + 32);
  Bytes ours = encrypted;
  const Bytes zeroIV(16, 0);
  ASSERT_EQ(quilSetAttributeString(created, QUIL_ATTR_CTX_IV, zeroIV.data(), 16), QUIL_OK);
  ASSERT_EQ(quilDecrypt(created, ours.data(), static_cast<int>(ours.size())), QUIL_OK);
  EXPECT_EQ(toHex(ours), toHex(opensslCfbDecrypt(sessionKey, encrypted)));
  EXPECT_EQ(ours[14], ours[16]);
  EXPECT_EQ(ours[15], ours[17]);
}

}  // namespace
}  // namespace qv::mechtest
