// Messages gpg writes, read here: public-key and password encryption (also both at once),
// signatures one-pass and detached, compression, the old encrypted-data packet, and nested
// layers opened with a second de-envelope.
#include "tests/envelopes/pgp_env_support.h"

namespace qv::pgpenvtest {
namespace {

using envtest::pattern;

class PgpEnvGpg : public PgpEnvTest {
 protected:
  OpenOptions withKey() { return keyOptions(decryptKey()); }
};

TEST_F(PgpEnvGpg, PublicKeyMessagesOpen) {
  REQUIRE_GPG_KEYS();
  const Bytes data = pattern(30000, 21);
  const std::string to = "-r " + gpgKeys().email;
  const struct {
    std::string args;
    bool compressed;
  } rows[] = {
      {"-z 0 -e " + to, false},
      {"-z 0 --throw-keyids -e " + to, false},
      {"-e " + to, true},  // gpg's default: compressed inside encryption
      {"--compress-algo zlib -e " + to, true},
      {"--compress-algo zip -e " + to, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args);
    const OpenResult back = pgpOpen(gpgMessage(data, row.args), withKey());
    ASSERT_EQ(back.status, 0);
    EXPECT_EQ(back.integrity, 2);
    if (!row.compressed) {
      EXPECT_EQ(back.output, data);
      continue;
    }
    EXPECT_EQ(back.contentType, 7);
    const OpenResult inner = pgpOpen(back.output, {});
    EXPECT_EQ(inner.status, 0);
    EXPECT_EQ(inner.output, data);
  }
}

TEST_F(PgpEnvGpg, SecondRecipientAndPasswordBesideKeyOpen) {
  REQUIRE_GPG_KEYS();
  int status = -1;
  (void)gpgOut("--quick-gen-key 'Other <other@example.org>' rsa2048 encr never", &status);
  ASSERT_EQ(status, 0);
  const Bytes data = pattern(4000, 23);
  // Our key is the second recipient: found without a cursor, by its key ID.
  const Bytes two = gpgMessage(data, "-z 0 -e -r other@example.org -r " + gpgKeys().email);
  const OpenResult back = pgpOpen(two, withKey());
  EXPECT_EQ(back.status, 0);
  EXPECT_EQ(back.output, data);

  // A password packet that carries an encrypted session key opens with the password, and the
  // same message with the key.
  const Bytes both = gpgMessage(data, "-z 0 -c -e -r " + gpgKeys().email);
  OpenOptions password;
  password.password = "pw123";
  const OpenResult byPassword = pgpOpen(both, password);
  EXPECT_EQ(byPassword.status, 0);
  EXPECT_EQ(byPassword.output, data);
  const OpenResult byKey = pgpOpen(both, withKey());
  EXPECT_EQ(byKey.status, 0);
  EXPECT_EQ(byKey.output, data);
}

TEST_F(PgpEnvGpg, OldEncryptedDataReadsWithoutIntegrity) {
  REQUIRE_GPG_KEYS();
  const Bytes data = pattern(3000, 25);
  const Bytes message = gpgMessage(data, "--rfc2440 --cipher-algo CAST5 -z 0 -c");
  ASSERT_FALSE(message.empty());
  OpenOptions options;
  options.password = "pw123";
  const OpenResult back = pgpOpen(message, options);
  EXPECT_EQ(back.status, 0);
  EXPECT_EQ(back.output, data);
  EXPECT_EQ(back.integrity, 0);
}

TEST_F(PgpEnvGpg, SignedMessagesCheck) {
  REQUIRE_GPG_KEYS();
  const Bytes data = pattern(10000, 27);
  const int key = signKey();
  OpenOptions check;
  check.sigKey = key;
  for (const std::string digest : {"SHA256", "SHA512", "SHA1"}) {
    SCOPED_TRACE(digest);
    const OpenResult back =
        pgpOpen(gpgMessage(data, "--digest-algo " + digest + " -z 0 -s"), check);
    EXPECT_EQ(back.status, 0);
    EXPECT_EQ(back.output, data);
    EXPECT_EQ(back.sigResult, 0);
  }
  // Compressed: the one-pass packet, data and signature come out for a second envelope.
  const OpenResult outer = pgpOpen(gpgMessage(data, "-s"), {});
  ASSERT_EQ(outer.status, 0);
  EXPECT_EQ(outer.contentType, 2);
  const OpenResult inner = pgpOpen(outer.output, check);
  EXPECT_EQ(inner.status, 0);
  EXPECT_EQ(inner.output, data);
  EXPECT_EQ(inner.sigResult, 0);

  // Signed and encrypted: decryption, decompression, then the signed message.
  const OpenResult layer1 =
      pgpOpen(gpgMessage(data, "--sign --encrypt -r " + gpgKeys().email), withKey());
  ASSERT_EQ(layer1.status, 0);
  EXPECT_EQ(layer1.contentType, 7);
  const OpenResult layer2 = pgpOpen(layer1.output, {});
  ASSERT_EQ(layer2.status, 0);
  EXPECT_EQ(layer2.contentType, 2);
  const OpenResult layer3 = pgpOpen(layer2.output, check);
  EXPECT_EQ(layer3.status, 0);
  EXPECT_EQ(layer3.output, data);
  EXPECT_EQ(layer3.sigResult, 0);
}

TEST_F(PgpEnvGpg, SignatureFaultsAreReported) {
  REQUIRE_GPG_KEYS();
  const Bytes data = pattern(2000, 29);
  const Bytes message = gpgMessage(data, "-z 0 -s");
  // Another key: wrong key. A changed literal byte: a bad signature.
  const int other = keep(mechtest::rsaContextCreatedAt(gpgKeys().subkey.components,
                                                       gpgKeys().subkey.created, "other"));
  OpenOptions options;
  options.sigKey = other;
  EXPECT_EQ(pgpOpen(message, options).sigResult, QUIL_ERROR_WRONGKEY);
  Bytes changed = message;
  const std::vector<mechtest::PgpPacket> packets = mechtest::pgpPackets(message);
  ASSERT_GE(packets.size(), 3u);
  ASSERT_EQ(packets[1].tag, 11);
  changed[packets[0].packet.size() + packets[1].packet.size() - 10] ^= 1;
  options.sigKey = signKey();
  const OpenResult back = pgpOpen(changed, options);
  EXPECT_EQ(back.status, 0);
  EXPECT_EQ(back.sigResult, QUIL_ERROR_SIGNATURE);
}

TEST_F(PgpEnvGpg, DetachedSignaturesCheckASuppliedHash) {
  REQUIRE_GPG_KEYS();
  const Bytes data = pattern(5000, 31);
  const Bytes signature = gpgMessage(data, "--digest-algo SHA256 --detach-sign");
  int hash = -1;
  ASSERT_EQ(quilCreateContext(&hash, QUIL_UNUSED, QUIL_ALGO_SHA2), 0);
  keep(hash);
  ASSERT_EQ(quilEncrypt(hash, const_cast<uint8_t*>(data.data()), static_cast<int>(data.size())), 0);
  OpenOptions options;
  options.hash = hash;
  options.sigKey = signKey();
  const OpenResult back = pgpOpen(signature, options);
  EXPECT_EQ(back.status, 0);
  EXPECT_TRUE(back.output.empty());
  EXPECT_EQ(back.sigResult, 0);

  // The signature in front of a literal packet of the data: a signature-first message.
  Bytes signatureFirst = signature;
  const Bytes literalHeader = {0xCB,
                               0xFF,
                               0,
                               0,
                               static_cast<uint8_t>((data.size() + 6) >> 8),
                               static_cast<uint8_t>(data.size() + 6),
                               'b',
                               0,
                               0,
                               0,
                               0,
                               0};
  signatureFirst.insert(signatureFirst.end(), literalHeader.begin(), literalHeader.end());
  signatureFirst.insert(signatureFirst.end(), data.begin(), data.end());
  OpenOptions inFront;
  inFront.sigKey = options.sigKey;
  const OpenResult first = pgpOpen(signatureFirst, inFront);
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.output, data);
  EXPECT_EQ(first.sigResult, 0);

  // The data after the signature instead of a hash.
  OpenOptions pushed;
  pushed.detached = true;
  pushed.detachedData = data;
  pushed.sigKey = options.sigKey;
  EXPECT_EQ(pgpOpen(signature, pushed).sigResult, 0);
  pushed.detachedData[17] ^= 1;
  EXPECT_EQ(pgpOpen(signature, pushed).sigResult, QUIL_ERROR_SIGNATURE);
}

}  // namespace
}  // namespace qv::pgpenvtest
