// Key identifiers against the peers: the key ID is SHA-1 of the SubjectPublicKeyInfo exactly as
// openssl re-encodes it, the PGP 2 ID is the low 8 bytes of n, the OpenPGP ID is what gpg prints.
#include "contexts/ctx_internal.h"
#include "encodings/algoid.h"
#include "tests/contexts/key_format_support.h"

namespace keytest {
namespace {

// The tests put a key into a PkcContext and compare the identifiers in its record with values
// worked out separately from an encoding of the same key. Where a fixture or packet is loaded, the
// IDs are read straight after the load; where components or an encoded copy are put in by hand,
// calculateKeyID has to run first. The expected SHA-1 comes from sha1 over the
// SubjectPublicKeyInfo, and the expected OpenPGP ID from gpg, which needs the bare body framed as
// a packet by framePublicKeyPacket.
TEST(KeyID, RsaIdentifiersMatchThePeers) {
  for (const char* fixture : {"rsa_openssl_1024.pem", "rsa_openssl_2048.pem"}) {
    SCOPED_TRACE(fixture);
    PkcContext key(QUIL_ALGO_RSA);
    ASSERT_EQ(loadRsaFixture(key, fixture), 0);
    const Bytes spki = key.write(qv::KEYFORMAT_X509);
    // openssl parses the DER and writes it again, so equal bytes show that the hash below covers
    // the same encoding a peer would hash.
    EXPECT_EQ(peer("openssl pkey -pubin -inform DER -outform DER", spki), spki);
    EXPECT_EQ(Bytes(key.pkc()->keyID, key.pkc()->keyID + 20), sha1(spki));

    const Bytes n = bignumBytes(key.component(qv::RSA_N));
    // The number is big-endian, so its low 8 bytes are the last ones: for a 1024-bit n of 128
    // bytes, bytes 120 to 127.
    EXPECT_EQ(Bytes(key.pkc()->pgp2KeyID, key.pkc()->pgp2KeyID + 8), Bytes(n.end() - 8, n.end()));
    EXPECT_TRUE(key.pkc()->flags.value & qv::PKCINFO_FLAG_PGPKEYID);

    const Bytes body = key.write(qv::KEYFORMAT_PGP);
    EXPECT_EQ(gpgKeyID(framePublicKeyPacket(body)),
              upperHex(Bytes(key.pkc()->openPgpKeyID, key.pkc()->openPgpKeyID + 8)));
  }
}

TEST(KeyID, GpgExportKeepsGpgsKeyID) {
  const struct {
    const char* file;
    int32_t algo;
    size_t skip;  // 0 the primary key, 1 its first subkey
    int packetType;
  } cases[] = {{"key_gpg_rsa2020.pgp", QUIL_ALGO_RSA, 0, 6},
               {"key_gpg_dsaelg.pgp", QUIL_ALGO_DSA, 0, 6},
               {"key_gpg_dsaelg.pgp", QUIL_ALGO_ELGAMAL, 0, 14}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + std::to_string(c.algo));
    const Bytes body = pgpPacketBody(readFile(dataPath(c.file)), c.packetType, c.skip);
    // An empty body would mean the packet was not found, and the comparison further down would
    // then say nothing about key IDs.
    ASSERT_FALSE(body.empty());
    PkcContext key(c.algo);
    ASSERT_EQ(key.loadPublic(body, qv::KEYFORMAT_PGP), 0);
    // A version 4 key ID depends on the packet body and not on its tag, so the ElGamal subkey body
    // (type 14) can be framed as a primary key and still give the same ID.
    EXPECT_EQ(upperHex(Bytes(key.pkc()->openPgpKeyID, key.pkc()->openPgpKeyID + 8)),
              gpgKeyID(framePublicKeyPacket(body)));
  }
}

TEST(KeyID, DhWithoutQGetsKeyIDOverIntegerZero) {
  PkcContext key(QUIL_ALGO_DH);
  // The size is in bytes here but in bits for getDHGroup below: 256 * 8 = 2048, the same group.
  ASSERT_EQ(qv::loadDHparams(key.get(), 256), 0);
  ASSERT_NE(qv::BN_set_word(key.component(qv::DLP_Y), 0x12345), 0);
  // The public value was written straight into the component, past any key load, so the ID has to
  // be asked for explicitly.
  ASSERT_EQ(qv::calculateKeyID(key.get()), 0);
  EXPECT_FALSE(key.pkc()->flags.value & qv::PKCINFO_FLAG_OPENPGPKEYID);
  // The same encoding built by hand: SEQUENCE { p, INTEGER 0, g } as parameters.
  const Bytes p = bignumBytes(&qv::getDHGroup(2048)->p);
  uint8_t buffer[1024];
  int32_t length = 0;
  const uint8_t zero[1] = {0}, two[1] = {2}, y[3] = {0x01, 0x23, 0x45};
  qv::Stream stream;
  qv::sMemOpen(&stream, buffer, sizeof(buffer));
  // The content length of the parameter SEQUENCE. The top bit of p is set, so DER puts a zero byte
  // in front: 257 bytes of content and 261 with the header. INTEGER 0 and INTEGER 2 take 3 bytes
  // each, which gives 267.
  const int32_t params = qv::sizeofObject(p.size() + 1) + 3 + 3;
  const int32_t algoID = qv::sizeofAlgoIDparam(QUIL_ALGO_DH, qv::sizeofObject(params));
  // The second term is the BIT STRING around y: INTEGER y is 5 bytes, the unused-bits byte makes
  // 6, and the header makes 8.
  ASSERT_EQ(qv::writeSequence(&stream, algoID + qv::sizeofObject(qv::sizeofObject(3) + 1)), 0);
  ASSERT_EQ(qv::writeAlgoIDparam(&stream, QUIL_ALGO_DH, qv::sizeofObject(params)), 0);
  ASSERT_EQ(qv::writeSequence(&stream, params), 0);
  ASSERT_EQ(qv::writeInteger(&stream, p.data(), static_cast<int32_t>(p.size()), qv::TAG_DEFAULT), 0);
  ASSERT_EQ(qv::writeInteger(&stream, zero, 1, qv::TAG_DEFAULT), 0);
  ASSERT_EQ(qv::writeInteger(&stream, two, 1, qv::TAG_DEFAULT), 0);
  // Only the header and the unused-bits byte are written here; the INTEGER on the next line
  // becomes the content, so the two calls must stay together.
  ASSERT_EQ(qv::writeBitStringHole(&stream, qv::sizeofObject(3), qv::TAG_DEFAULT), 0);
  ASSERT_EQ(qv::writeInteger(&stream, y, 3, qv::TAG_DEFAULT), 0);
  length = qv::stell(&stream);
  (void)qv::sMemDisconnect(&stream);
  EXPECT_EQ(Bytes(key.pkc()->keyID, key.pkc()->keyID + 20), sha1(Bytes(buffer, buffer + length)));
  // No X.509 form of its own: its parameters are the built-in group's.
  Bytes out;
  EXPECT_EQ(key.write(qv::KEYFORMAT_X509, &out), QUIL_ERROR_NOTAVAIL);
}

// A device-held key: only its encoding is kept, read through a scratch context of the built-in
// capability.
TEST(KeyID, FromEncodedKeyOfDeviceContext) {
  PkcContext rsa(QUIL_ALGO_RSA);
  ASSERT_EQ(loadRsaFixture(rsa, "rsa_openssl_1024.pem"), 0);
  PkcContext dsa(QUIL_ALGO_DSA);
  ASSERT_EQ(dsa.loadPublic(readFile(dataPath("key_dsa_spki.der")), qv::KEYFORMAT_X509), 0);
  for (PkcContext* source : {&rsa, &dsa}) {
    const int32_t algo = qv::contextCapability(source->get())->algo;
    SCOPED_TRACE(algo);
    const Bytes spki = source->write(qv::KEYFORMAT_X509);
    PkcContext device(algo);
    qv::setContextFlag(device.get(), qv::CTXFLAG_DEVICE_KEY);
    device.pkc()->encodedKey = std::malloc(spki.size());
    std::memcpy(device.pkc()->encodedKey, spki.data(), spki.size());
    device.pkc()->encodedKeyLength = static_cast<int32_t>(spki.size());
    // The device context holds no components of its own, so the IDs, and the key size compared
    // below, can only come from parsing encodedKey.
    ASSERT_EQ(qv::calculateKeyID(device.get()), 0);
    EXPECT_EQ(Bytes(device.pkc()->keyID, device.pkc()->keyID + 20), sha1(spki));
    EXPECT_EQ(0, std::memcmp(device.pkc()->keyID, source->pkc()->keyID, 20));
    EXPECT_EQ(0, std::memcmp(device.pkc()->openPgpKeyID, source->pkc()->openPgpKeyID, 8));
    EXPECT_EQ(device.pkc()->keySize, source->pkc()->keySize);
  }
}

// The OpenPGP key ID hashes the creation time: set after the key is loaded, the time takes the ID
// with it (gpg reads the packet with the new time to the same ID). An ID given from elsewhere stays.
TEST(KeyID, OpenPgpKeyIDFollowsALateCreationTime) {
  const auto setTime = [](PkcContext& key, int64_t time) {
    return qv::setContextAttributeS(key.get(), &time, sizeof(time), qv::QUIL_IATTR_PGP_CREATIONTIME);
  };
  const auto openPgpID = [](PkcContext& key) {
    return upperHex(Bytes(key.pkc()->openPgpKeyID, key.pkc()->openPgpKeyID + 8));
  };
  constexpr int64_t kLateTime = 0x5F5E1000;
  const struct {
    const char* what;
    int32_t algo;
    bool fromPacket;
  } cases[] = {{"RSA from components", QUIL_ALGO_RSA, false},
               {"RSA from a gpg packet", QUIL_ALGO_RSA, true},
               {"DSA from a gpg packet", QUIL_ALGO_DSA, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PkcContext key(c.algo);
    if (c.fromPacket) {
      const char* file = c.algo == QUIL_ALGO_RSA ? "key_gpg_rsa2020.pgp" : "key_gpg_dsaelg.pgp";
      ASSERT_EQ(key.loadPublic(pgpPacketBody(readFile(dataPath(file)), 6, 0), qv::KEYFORMAT_PGP), 0);
    } else {
      ASSERT_EQ(loadRsaFixture(key, "rsa_openssl_2048.pem"), 0);
    }
    // The flag is set by hand so that the creation time arrives at a context that already counts
    // as keyed, which is the late case under test.
    qv::setContextFlag(key.get(), qv::CTXFLAG_KEY_SET);
    const std::string before = openPgpID(key);
    const int64_t loadTime = key.pkc()->pgpCreationTime;
    // Setting the time the key already has must give the same ID again.
    ASSERT_EQ(setTime(key, loadTime), 0);
    EXPECT_EQ(openPgpID(key), before);

    ASSERT_EQ(setTime(key, kLateTime), 0);
    const Bytes body = key.write(qv::KEYFORMAT_PGP);
    // The slice below reads bytes 1 to 4, the big-endian time after the version byte, so a shorter
    // body must stop the test first.
    ASSERT_GT(body.size(), 5u);
    EXPECT_EQ(Bytes(body.begin() + 1, body.begin() + 5), rsatest::fromHex("5f5e1000"));
    EXPECT_EQ(openPgpID(key), gpgKeyID(framePublicKeyPacket(body)));
    EXPECT_NE(openPgpID(key), before);
  }

  PkcContext given(QUIL_ALGO_RSA);
  ASSERT_EQ(loadRsaFixture(given, "rsa_openssl_2048.pem"), 0);
  qv::setContextFlag(given.get(), qv::CTXFLAG_KEY_SET);
  const Bytes storedID = rsatest::fromHex("0123456789abcdef");
  // An ID set through the attribute is not derived from the key, so the later time change must
  // leave it alone.
  ASSERT_EQ(qv::setContextAttributeS(given.get(), storedID.data(), 8, qv::QUIL_IATTR_KEYID_OPENPGP), 0);
  ASSERT_EQ(setTime(given, kLateTime), 0);
  EXPECT_EQ(openPgpID(given), "0123456789ABCDEF");
}

}  // namespace
}  // namespace keytest
