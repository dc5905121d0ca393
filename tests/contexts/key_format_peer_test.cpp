// Public keys exchanged with the peers on this machine: openssl's SubjectPublicKeyInfos,
// ssh-keygen's blobs and gpg's key packets read in; ours read back by them.
#include <sstream>

#include "tests/contexts/key_format_support.h"

namespace keytest {
namespace {

// Runs fixture keys made by openssl, ssh-keygen and gpg through the key readers and writers. Most
// tests load the peer's encoding with loadPublic, compare components with a second source, then
// require the writer to return the input bytes. Our own output also goes back through the
// command-line tools, and their text is searched for expected values. Each test builds fresh
// PkcContext objects, so no key state passes between cases. The tools must be on the machine,
// since most expected values are computed while the tests run.
Bytes opensslSpki(const std::string& pem) {
  return peer("openssl pkey -pubout -outform DER -in " + dataPath(pem), {});
}

TEST(KeyFormatPeer, OpensslRsaSpkiGivesItsNumbers) {
  for (const char* pem : {"rsa_openssl_1024.pem", "rsa_openssl_2048.pem", "rsa_openssl_4096.pem"}) {
    SCOPED_TRACE(pem);
    const rsatest::Components components = rsatest::readKeyFile(dataPath(pem));
    const Bytes spki = opensslSpki(pem);
    PkcContext key(QUIL_ALGO_RSA);
    ASSERT_EQ(key.loadPublic(spki, qv::KEYFORMAT_X509), 0);
    EXPECT_EQ(rsatest::toHex(bignumBytes(key.component(qv::RSA_N))), components.at("n"));
    // An e of 65537 is 10001 in hex but 010001 when printed from whole bytes, so leading zeros are
    // dropped before comparing.
    EXPECT_EQ(rsatest::stripZeros(rsatest::toHex(bignumBytes(key.component(qv::RSA_E)))),
              components.at("e"));
    // DER allows one encoding per value, so the whole structure can be compared byte for byte.
    EXPECT_EQ(key.write(qv::KEYFORMAT_X509), spki);
  }
}

TEST(KeyFormatPeer, OpensslDsaAndX942SpkiRoundTrip) {
  const struct {
    const char* file;
    int32_t algo;
    const char* textField;  // a number openssl's text output shows
    int32_t slot;
  } cases[] = {{"key_dsa_spki.der", QUIL_ALGO_DSA, "Q:", qv::DLP_Q},
               {"key_dhx_spki.der", QUIL_ALGO_DH, "Q:", qv::DLP_Q}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Bytes spki = readFile(dataPath(c.file));
    PkcContext key(c.algo);
    ASSERT_EQ(key.loadPublic(spki, qv::KEYFORMAT_X509), 0);
    EXPECT_EQ(key.write(qv::KEYFORMAT_X509), spki);
    // openssl prints the same q (hex with colons).
    std::string text = peerText("openssl pkey -pubin -inform DER -noout -text", spki);
    // The search is case-sensitive and finds the label; the value follows on indented lines of its
    // own.
    const size_t at = text.find(c.textField);
    ASSERT_NE(at, std::string::npos);
    std::string hex;
    std::istringstream lines(text.substr(at + 2));
    std::string line;
    // Drops the remainder of the label line, so the loop starts at the first line of digits.
    std::getline(lines, line);
    // An indented line continues the number; the next label starts in the first column and ends
    // it.
    while (std::getline(lines, line) && !line.empty() && line[0] == ' ') {
      for (char ch : line) {
        if (std::isxdigit(static_cast<unsigned char>(ch))) hex += ch;
      }
    }
    // openssl prints a leading 00 when the top bit is set, which the bignum export does not have,
    // so both sides are stripped.
    EXPECT_EQ(rsatest::stripZeros(hex),
              rsatest::stripZeros(rsatest::toHex(bignumBytes(key.component(c.slot)))));
  }
}

TEST(KeyFormatPeer, OurRsaSpkiReadByOpenssl) {
  PkcContext key(QUIL_ALGO_RSA);
  ASSERT_EQ(loadRsaFixture(key, "rsa_openssl_2048.pem"), 0);
  const Bytes spki = key.write(qv::KEYFORMAT_X509);
  const std::string text = peerText("openssl pkey -pubin -inform DER -noout -text", spki);
  EXPECT_NE(text.find("Public-Key: (2048 bit)"), std::string::npos) << text;
  EXPECT_NE(text.find("Exponent: 65537"), std::string::npos);
  const std::string parse = peerText("openssl asn1parse -inform DER", spki);
  EXPECT_NE(parse.find("rsaEncryption"), std::string::npos);
  // The RSAPublicKey inside the BIT STRING (after its tag, length and unused-bits byte).
  const Bytes inner(spki.begin() + 24, spki.end());
  // The 24 skipped bytes are 4 for the outer SEQUENCE header, 15 for the AlgorithmIdentifier and 5
  // for the BIT STRING header with its unused-bits byte. This holds for a 2048-bit key with
  // two-byte lengths.
  const std::string rsa =
      peerText("openssl rsa -pubin -RSAPublicKey_in -inform DER -noout -modulus", inner);
  EXPECT_EQ(rsa, "Modulus=" + upperHex(bignumBytes(key.component(qv::RSA_N))) + "\n");
}

Bytes sshBlobOf(const std::string& pubFile) {
  const std::string raw = run("cut -d' ' -f2 " + dataPath(pubFile) + " | base64 -d");
  Bytes blob(raw.begin(), raw.end());
  const uint32_t length = static_cast<uint32_t>(blob.size());
  // The .pub file holds the bare blob, but the SSH reader expects a big-endian length in front. A
  // blob of 279 bytes gets 00 00 01 17.
  blob.insert(blob.begin(), {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                             static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
  return blob;
}

TEST(KeyFormatPeer, SshKeysLoadAndGoBack) {
  const struct {
    const char* file;
    int32_t algo;
    const char* name;
  } cases[] = {{"key_ssh_rsa.pub", QUIL_ALGO_RSA, "ssh-rsa"},
               {"key_ssh_dsa.pub", QUIL_ALGO_DSA, "ssh-dss"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Bytes blob = sshBlobOf(c.file);
    PkcContext key(c.algo);
    ASSERT_EQ(key.loadPublic(blob, qv::KEYFORMAT_SSH), 0);
    const Bytes ours = key.write(qv::KEYFORMAT_SSH);
    EXPECT_EQ(ours, blob);
    // ssh-keygen's fingerprint of our blob equals the original's.
    const std::string b64 = peerText("base64 -w0", Bytes(ours.begin() + 4, ours.end()));
    const std::string pub = tempPath("ours.pub");
    writeFile(pub, rsatest::textBytes(std::string(c.name) + " " + b64 + "\n"));
    const std::string ourPrint = run("ssh-keygen -l -f " + pub);
    EXPECT_FALSE(ourPrint.empty());
    // Searching from index 6 passes the space after a four-digit bit count and stops at the one
    // after the fingerprint. The comment and file name that follow are not compared.
    EXPECT_EQ(ourPrint.substr(0, ourPrint.find(' ', 6)),
              run("ssh-keygen -l -f " + dataPath(c.file)).substr(0, ourPrint.find(' ', 6)));
    // ...and its PKCS #8 export is our SubjectPublicKeyInfo.
    if (c.algo == QUIL_ALGO_RSA) {
      const std::string pem = run("ssh-keygen -e -m PKCS8 -f " + pub);
      const Bytes der = peer("openssl pkey -pubin -outform DER", rsatest::textBytes(pem));
      EXPECT_EQ(der, key.write(qv::KEYFORMAT_X509));
    }
    std::remove(pub.c_str());
  }
}

TEST(KeyFormatPeer, GpgBodiesLoadAndOursReadByGpg) {
  const struct {
    const char* file;
    int32_t algo;
    // Tag 6 is a primary public key and 14 a subkey, so one export supplies both the DSA key and
    // its Elgamal subkey.
    int packetType;
    const char* algoText;
  } cases[] = {{"key_gpg_rsa2020.pgp", QUIL_ALGO_RSA, 6, "algo 1,"},
               {"key_gpg_rsa1726444800.pgp", QUIL_ALGO_RSA, 6, "algo 1,"},
               {"key_gpg_dsaelg.pgp", QUIL_ALGO_DSA, 6, "algo 17,"},
               {"key_gpg_dsaelg.pgp", QUIL_ALGO_ELGAMAL, 14, "algo 16,"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.algoText);
    const Bytes body = pgpPacketBody(readFile(dataPath(c.file)), c.packetType);
    PkcContext key(c.algo);
    ASSERT_EQ(key.loadPublic(body, qv::KEYFORMAT_PGP), 0);
    // Written back unchanged, older creation times included.
    EXPECT_EQ(key.write(qv::KEYFORMAT_PGP), body);
    // A throwaway home keeps gpg away from the user's keyring; mode 700 avoids its warning about
    // loose permissions.
    const std::string home = tempPath("gnupg2");
    run("mkdir -p -m 700 " + home);
    const std::string text =
        peerText("GNUPGHOME=" + home + " gpg --list-packets", framePublicKeyPacket(body));
    run("rm -rf " + home);
    // For RSA with a creation time of 1726444800 the text sought is "version 4, algo 1, created
    // 1726444800".
    EXPECT_NE(text.find("version 4, " + std::string(c.algoText) + " created " +
                        std::to_string(key.pkc()->pgpCreationTime)),
              std::string::npos)
        << text;
  }
}

TEST(KeyFormatPeer, Version3RsaBodyLoads) {
  PkcContext source(QUIL_ALGO_RSA);
  ASSERT_EQ(loadRsaFixture(source, "rsa_openssl_1024.pem"), 0);
  const Bytes v4 = source.write(qv::KEYFORMAT_PGP);
  // version 3, time, 16-bit validity, algorithm, then the same MPIs
  Bytes v3 = {3, 0x30, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
  // Six bytes of the version 4 body are skipped: version, four of time, and algorithm. The version
  // 3 header above replaces them with eight.
  v3.insert(v3.end(), v4.begin() + 6, v4.end());
  PkcContext key(QUIL_ALGO_RSA);
  ASSERT_EQ(key.loadPublic(v3, qv::KEYFORMAT_PGP), 0);
  EXPECT_EQ(key.pkc()->pgpCreationTime, 0x30000000);
  // A version 3 key's OpenPGP ID is the low 64 bits of n.
  EXPECT_EQ(0, std::memcmp(key.pkc()->openPgpKeyID, source.pkc()->pgp2KeyID, 8));
}

}  // namespace
}  // namespace keytest
