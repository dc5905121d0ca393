// OpenPGP S2K and the CFB start against gpg --symmetric messages, and the encrypting direction
// against libcrypto's own CFB.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>

#include "core/kernel/kernel.h"
#include "encodings/algoid.h"
#include "encodings/algoid_internal.h"
#include "algoid_test_util.h"

namespace qvtest {
namespace {

// One packet of an OpenPGP message (old or new format, definite lengths).
struct Packet {
  int32_t tag;
  Bytes body;
};

// Splits a message into packets in order, stopping after eight. Each header byte selects its own
// length encoding, and the position then moves past the whole body, so one misread length would
// shift every packet after it.
std::vector<Packet> packets(const Bytes& data) {
  std::vector<Packet> out;
  size_t pos = 0;
  while (pos < data.size() && out.size() < 8) {
    const uint8_t ctb = data[pos++];
    size_t length = 0;
    int32_t tag = 0;
    // Bit 0x40 marks the new format, with the tag in the low six bits: 0xD2 gives tag 18. In the
    // old format the tag sits in bits 2 to 5 and the low two bits give the size of the length
    // field: 0x8C gives tag 3 with a one-byte length.
    if ((ctb & 0x40) != 0) {
      tag = ctb & 0x3F;
      const uint8_t first = data[pos++];
      if (first < 192) {
        length = first;
      } else if (first < 224) {
        // Two-byte lengths carry on where one byte ends: C0 00 is 192, and C1 08 is 256 + 8 + 192
        // = 456.
        length = ((first - 192) << 8) + data[pos++] + 192;
      } else {
        // A first length byte of 224 or more discards the packets collected so far as well, and
        // the size checks in the test then fail on the empty fields.
        return {};  // partial lengths: not made for messages this small
      }
    } else {
      tag = (ctb >> 2) & 0x0F;
      const int lengthType = ctb & 3;
      const int bytes = lengthType == 0 ? 1 : lengthType == 1 ? 2 : 4;
      for (int i = 0; i < bytes; i++) length = (length << 8) | data[pos++];
    }
    out.push_back({tag, Bytes(data.begin() + static_cast<long>(pos),
                              data.begin() + static_cast<long>(pos + length))});
    pos += length;
  }
  return out;
}

// What one gpg run yields. A field stays empty when its step fails or its packet is not found, so
// tests have to check sizes before indexing.
struct GpgMessage {
  Bytes skesk;       // symmetric-key session key packet body
  Bytes encrypted;   // integrity-protected data packet body (after its version byte)
  Bytes sessionKey;
  std::string listing;
};

class GpgSymmetric : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveTool("gpg")) GTEST_SKIP() << "no gpg";
    ASSERT_EQ(quilInit(), qv::QUIL_OK);
    ASSERT_TRUE(run("chmod 700 " + dir.file("")));
    writeFile(dir.file("msg"), message.data(), message.size());
  }
  void TearDown() override {
    // gtest calls TearDown even after a skip in SetUp. The same tool check keeps quilEnd paired
    // with a quilInit that was actually reached.
    if (haveTool("gpg")) {
      EXPECT_EQ(quilEnd(), qv::QUIL_OK);
    }
  }

  // Encrypts the message file with gpg and gathers the packets, the packet listing and the session
  // key gpg reports. The scratch folder serves as gpg's home, so the user's own settings and keys
  // stay out of it, and loopback mode takes the passphrase from the command line without a prompt.
  GpgMessage encrypt(const std::string& options) {
    const std::string gpg = "GNUPGHOME=" + dir.file("") +
                            " gpg --batch --yes --pinentry-mode loopback --passphrase " +
                            password + " ";
    GpgMessage m;
    // Without compression the message text appears unchanged in the decrypted data, which the
    // test's search for it depends on.
    if (!run(gpg + "--symmetric --compress-algo none " + options + " -o " + dir.file("m.gpg") +
             " " + dir.file("msg") + " >/dev/null 2>&1")) {
      return m;
    }
    m.listing = capture(gpg + "--list-packets " + dir.file("m.gpg"));
    const std::string shown =
        capture(gpg + "--show-session-key -d -o /dev/null " + dir.file("m.gpg") + " 2>&1", true);
    // The key is shown as a cipher number, a colon and hex digits between quotes. The label is 14
    // characters long with its own colon at offset 11, so searching from offset 13, the opening
    // quote, finds the colon after the cipher number. A failed search passes npos along, and the
    // key stays empty.
    const size_t at = shown.find("session key: '");
    const size_t colon = at == std::string::npos ? at : shown.find(':', at + 13);
    const size_t end = colon == std::string::npos ? colon : shown.find('\'', colon);
    if (end != std::string::npos) m.sessionKey = hex(shown.substr(colon + 1, end - colon - 1));
    for (const Packet& p : packets(readFile(dir.file("m.gpg")))) {
      if (p.tag == 3) m.skesk = p.body;
      // The version byte is dropped so that the field starts at the encrypted prefix.
      if (p.tag == 18 && !p.body.empty()) m.encrypted = Bytes(p.body.begin() + 1, p.body.end());
    }
    return m;
  }

  // Creates an AES context in CFB mode with the key size set but no key loaded. The caller owns
  // the handle and has to release it.
  static int32_t aesContext(int32_t keySize) {
    int32_t context = -1;
    EXPECT_EQ(qv::createSystemContext(QUIL_ALGO_AES, &context), qv::QUIL_OK);
    EXPECT_EQ(qv::setContextNumeric(context, QUIL_ATTR_CTX_MODE, QUIL_MODE_CFB), qv::QUIL_OK);
    EXPECT_EQ(qv::setContextNumeric(context, QUIL_ATTR_CTX_KEYSIZE, keySize), qv::QUIL_OK);
    return context;
  }
  // Returns an empty vector when the context gives no IV.
  static Bytes ivOf(int32_t context) {
    uint8_t iv[32];
    int32_t length = 0;
    if (qv::getContextString(context, QUIL_ATTR_CTX_IV, iv, sizeof(iv), &length) != qv::QUIL_OK) {
      return {};
    }
    return Bytes(iv, iv + length);
  }

  TempDir dir;
  const std::string password = "correct-horse";
  const std::string message = "A message for the S2K and CFB start-up checks.\n";
};

TEST_F(GpgSymmetric, S2KKeyAndPrefixMatchGpg) {
  struct Case {
    const char* options;
    int32_t type, hashAlgorithm, keySize;
    const char* countText;  // what --list-packets prints, or null
  };
  const Case cases[] = {
      {"--s2k-mode 0 --s2k-digest-algo SHA1 --cipher-algo AES128", 0, QUIL_ALGO_SHA1, 16, nullptr},
      {"--s2k-mode 0 --s2k-digest-algo SHA1 --cipher-algo AES256", 0, QUIL_ALGO_SHA1, 32, nullptr},
      {"--s2k-mode 0 --s2k-digest-algo SHA256 --cipher-algo AES256", 0, QUIL_ALGO_SHA2, 32, nullptr},
      {"--s2k-mode 1 --s2k-digest-algo SHA256 --cipher-algo AES128", 1, QUIL_ALGO_SHA2, 16, nullptr},
      {"--s2k-mode 3 --s2k-count 65536 --s2k-digest-algo SHA1 --cipher-algo AES256", 3,
       QUIL_ALGO_SHA1, 32, "count 65536"},
      {"--s2k-mode 3 --s2k-digest-algo SHA256 --cipher-algo AES128", 3, QUIL_ALGO_SHA2, 16,
       "count"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const GpgMessage m = encrypt(c.options);
    ASSERT_GE(m.skesk.size(), 4u);
    ASSERT_EQ(static_cast<int32_t>(m.sessionKey.size()), c.keySize);
    // The encrypted prefix takes 18 bytes, one 16-byte AES block and two check bytes, and there
    // must be data beyond it.
    ASSERT_GT(m.encrypted.size(), 18u);
    // SKESK v4: version, cipher, S2K specifier.
    EXPECT_EQ(m.skesk[0], 4);
    int32_t algorithm = 0, keySize = 0;
    // Starts past the version byte, so the cipher number is the first thing read and the S2K
    // specifier follows in the same stream.
    ReadStream in(Bytes(m.skesk.begin() + 1, m.skesk.end()));
    ASSERT_EQ(qv::readPgpAlgo(in.get(), &algorithm, &keySize, qv::PGP_CLASS_KEYED_CIPHER),
              qv::QUIL_OK);
    EXPECT_EQ(algorithm, QUIL_ALGO_AES);
    EXPECT_EQ(keySize, c.keySize);
    uint8_t salt[16];
    int32_t hashAlgorithm = 0, hashParameter = 0, saltLength = 0, iterations = 0;
    ASSERT_EQ(qv::readPgpS2K(in.get(), &hashAlgorithm, &hashParameter, salt, sizeof(salt),
                             &saltLength, &iterations),
              qv::QUIL_OK);
    // Nothing may follow the specifier. An encrypted session key would stand here, and without one
    // the key derived from the password is the session key itself.
    EXPECT_EQ(qv::sMemDataLeft(in.get()), 0);
    EXPECT_EQ(hashAlgorithm, c.hashAlgorithm);
    EXPECT_NE(m.listing.find("s2k " + std::to_string(c.type)), std::string::npos);
    if (c.type != 0) {
      EXPECT_EQ(saltLength, 8);
      EXPECT_NE(m.listing.find("salt " + hexText(Bytes(salt, salt + 8))), std::string::npos);
    }
    if (c.countText != nullptr) {
      // gpg prints the count in bytes; we keep it divided by 64.
      const size_t at = m.listing.find("count ");
      ASSERT_NE(at, std::string::npos);
      // For example, gpg's count of 65536 must come back as 1024 iterations.
      EXPECT_EQ(static_cast<int64_t>(iterations) * 64, std::stoll(m.listing.substr(at + 6)));
      EXPECT_NE(m.listing.find(c.countText), std::string::npos);
    }

    const int32_t context = aesContext(c.keySize);
    // The values read from the packet are passed straight on, so a misread hash, salt or count
    // shows up as a wrong key. Simple S2K has no salt, and it is then passed as null with length
    // 0.
    const int32_t status =
        qv::pgpPasswordToKey(context, keySize, password.data(), static_cast<int32_t>(password.size()),
                             hashAlgorithm, hashParameter, saltLength > 0 ? salt : nullptr,
                             saltLength, iterations);
    // Salted and iterated S2K runs in the system device's derivation mechanism: the prefix and
    // MDC checks below prove its key is gpg's.
    ASSERT_EQ(status, qv::QUIL_OK);
    // Giving pgpProcessIV a hash context puts the decrypted prefix into the hash and lets the CFB
    // stream run on without resynchronising, as integrity-protected packets need.
    int32_t sha1 = -1;
    ASSERT_EQ(qv::createSystemContext(QUIL_ALGO_SHA1, &sha1), qv::QUIL_OK);
    Bytes prefix(m.encrypted.begin(), m.encrypted.begin() + 18);
    ASSERT_EQ(qv::pgpProcessIV(context, prefix.data(), 18, 16, sha1, qv::FALSE_WORD), qv::QUIL_OK);
    // The key is gpg's: the rest decrypts, and the MDC over prefix and data matches.
    Bytes rest(m.encrypted.begin() + 18, m.encrypted.end());
    // This has to follow pgpProcessIV on the same context, because the CFB state left after the 18
    // prefix bytes is where the rest begins.
    ASSERT_EQ(qv::krnlSendMessage(context, qv::internalMessage(qv::MSG_CTX_DECRYPT), rest.data(),
                                  static_cast<int32_t>(rest.size())),
              qv::QUIL_OK);
    const std::string text(rest.begin(), rest.end());
    EXPECT_NE(text.find(message), std::string::npos);
    ASSERT_GE(rest.size(), 22u);
    // The data ends with a 22-byte MDC packet, a two-byte header and a 20-byte SHA-1 digest. The
    // header is hashed too, so only the last 20 bytes are held back.
    ASSERT_EQ(qv::krnlSendMessage(sha1, qv::internalMessage(qv::MSG_CTX_HASH), rest.data(),
                                  static_cast<int32_t>(rest.size()) - 20),
              qv::QUIL_OK);
    uint8_t dummy[1];
    // A zero-length hash message ends the hashing; the digest is read after it.
    ASSERT_EQ(qv::krnlSendMessage(sha1, qv::internalMessage(qv::MSG_CTX_HASH), dummy, 0), qv::QUIL_OK);
    uint8_t mdc[64];
    int32_t mdcLength = 0;
    ASSERT_EQ(qv::getContextString(sha1, QUIL_ATTR_CTX_HASHVALUE, mdc, sizeof(mdc), &mdcLength),
              qv::QUIL_OK);
    EXPECT_EQ(Bytes(mdc, mdc + mdcLength), Bytes(rest.end() - 20, rest.end()));
    qv::releaseContext(sha1);
    qv::releaseContext(context);

    // Another password: the check bytes catch it, and nothing is resynchronised.
    if (c.type == 0) {
      const int32_t wrong = aesContext(c.keySize);
      // Deriving a key from the wrong password succeeds, as nothing at this stage can tell; the
      // mismatch surfaces only in the prefix check below.
      ASSERT_EQ(qv::pgpPasswordToKey(wrong, keySize, "wrong", 5, hashAlgorithm, hashParameter,
                                     nullptr, 0, 0),
                qv::QUIL_OK);
      Bytes again(m.encrypted.begin(), m.encrypted.begin() + 18);
      EXPECT_EQ(qv::pgpProcessIV(wrong, again.data(), 18, 16, QUIL_UNUSED, qv::FALSE_WORD),
                QUIL_ERROR_WRONGKEY);
      // Resynchronising would have loaded encrypted prefix bytes 2 to 17 as the IV, so the IV must
      // differ from them.
      EXPECT_NE(ivOf(wrong), Bytes(again.begin() + 2, again.end()));
      qv::releaseContext(wrong);
    }
  }
}

// libcrypto's AES-CFB128, as an independent reference.
Bytes opensslCfb(const Bytes& key, const Bytes& iv, const Bytes& data, bool encrypt) {
  const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_cfb128() : EVP_aes_256_cfb128();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(data.size());
  int length = 0;
  EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0);
  EVP_CipherUpdate(ctx, out.data(), &length, data.data(), static_cast<int>(data.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

TEST_F(GpgSymmetric, EncryptingDirection) {
  const Bytes key = hex("000102030405060708090A0B0C0D0E0F");
  const Bytes zero(16, 0);
  for (const bool withHash : {false, true}) {
    SCOPED_TRACE(withHash ? "with hash" : "without hash");
    const int32_t context = aesContext(16);
    ASSERT_EQ(qv::setContextString(context, QUIL_ATTR_CTX_KEY, key.data(), 16), qv::QUIL_OK);
    int32_t sha1 = -1;
    if (withHash) {
      ASSERT_EQ(qv::createSystemContext(QUIL_ALGO_SHA1, &sha1), qv::QUIL_OK);
    }
    Bytes prefix(18, 0);
    ASSERT_EQ(qv::pgpProcessIV(context, prefix.data(), 18, 16, withHash ? sha1 : QUIL_UNUSED,
                               qv::TRUE_WORD),
              qv::QUIL_OK);
    // Decrypting with a zero IV recovers the plain prefix, whose last two bytes must repeat bytes
    // 14 and 15.
    const Bytes plainPrefix = opensslCfb(key, zero, prefix, false);
    EXPECT_EQ(plainPrefix[16], plainPrefix[14]);
    EXPECT_EQ(plainPrefix[17], plainPrefix[15]);
    // Forty bytes are two and a half AES blocks, so the comparison also covers a partial last
    // block.
    const Bytes data(40, 0x61);
    Bytes encrypted = data;
    ASSERT_EQ(qv::krnlSendMessage(context, qv::internalMessage(qv::MSG_CTX_ENCRYPT),
                                  encrypted.data(), 40),
              qv::QUIL_OK);
    if (withHash) {
      // One CFB stream over prefix and data, and the plain prefix in the hash.
      const Bytes whole = opensslCfb(key, zero, [&] {
        Bytes all = plainPrefix;
        all.insert(all.end(), data.begin(), data.end());
        return all;
      }(), true);
      EXPECT_EQ(encrypted, Bytes(whole.begin() + 18, whole.end()));
      uint8_t dummy[1];
      // The data went only to the AES context, so closing the hash here must give the digest of
      // the 18-byte plain prefix alone.
      ASSERT_EQ(qv::krnlSendMessage(sha1, qv::internalMessage(qv::MSG_CTX_HASH), dummy, 0),
                qv::QUIL_OK);
      uint8_t digest[64];
      int32_t length = 0;
      ASSERT_EQ(qv::getContextString(sha1, QUIL_ATTR_CTX_HASHVALUE, digest, sizeof(digest), &length),
                qv::QUIL_OK);
      uint8_t expected[20];
      SHA1(plainPrefix.data(), plainPrefix.size(), expected);
      EXPECT_EQ(Bytes(digest, digest + length), Bytes(expected, expected + 20));
      qv::releaseContext(sha1);
    } else {
      // Resynchronised on encrypted prefix bytes 2..17.
      EXPECT_EQ(encrypted, opensslCfb(key, Bytes(prefix.begin() + 2, prefix.end()), data, true));
    }
    qv::releaseContext(context);
  }
}

// Each call changes one argument from a usable set: a prefix one byte short, a flag of 1 instead
// of TRUE_WORD, a handle that is not a cipher context, a 7-byte key size, an empty password, a
// cipher in place of the hash, and a salt pointer with length 0.
TEST_F(GpgSymmetric, ArgumentFaults) {
  const int32_t context = aesContext(16);
  Bytes prefix(18, 0);
  EXPECT_EQ(qv::pgpProcessIV(context, prefix.data(), 17, 16, QUIL_UNUSED, qv::TRUE_WORD), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(qv::pgpProcessIV(context, prefix.data(), 18, 16, QUIL_UNUSED, 1), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(qv::pgpProcessIV(1, prefix.data(), 18, 16, QUIL_UNUSED, qv::TRUE_WORD), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(qv::pgpPasswordToKey(context, 7, "pw", 2, QUIL_ALGO_SHA1, 0, nullptr, 0, 0), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(qv::pgpPasswordToKey(context, 16, "pw", 0, QUIL_ALGO_SHA1, 0, nullptr, 0, 0), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(qv::pgpPasswordToKey(context, 16, "pw", 2, QUIL_ALGO_AES, 0, nullptr, 0, 0), QUIL_ERROR_INTERNAL);
  const uint8_t salt[8] = {};
  EXPECT_EQ(qv::pgpPasswordToKey(context, 16, "pw", 2, QUIL_ALGO_SHA1, 0, salt, 0, 0), QUIL_ERROR_INTERNAL);
  qv::releaseContext(context);
}

}  // namespace
}  // namespace qvtest
