// OpenPGP enveloping and de-enveloping against gpg: what we write gpg reads, and what gpg
// writes we read, for literal, compressed, password- and key-encrypted, and signed messages.
#include "tests/envelopes/pgp_env_support.h"

namespace qv::pgpenvtest {
namespace {

using envtest::pattern;
using mechtest::toHex;

Bytes readBack(const std::string& path) { return rsatest::readFile(path); }
void writeOut(const std::string& path, const Bytes& data) { rsatest::writeFile(path, data); }

// gpg -d of our message: the plaintext and gpg's messages.
Bytes gpgDecrypt(const Bytes& message, const std::string& extra, std::string* log,
                 int* status) {
  writeOut(tempPath("ours.pgp"), message);
  (void)std::remove(tempPath("ours.out").c_str());
  *log = gpgOut(extra + " --yes -o '" + tempPath("ours.out") + "' -d '" + tempPath("ours.pgp") + "'",
                status);
  return readBack(tempPath("ours.out"));
}

TEST_F(PgpEnvTest, LiteralMessagesCarryTheLengthFieldTheirSizeNeeds) {
  REQUIRE_GPG_KEYS();
  // 191 and 192 bytes of literal body are the one/two-byte boundary, 8383/8384 the two/five.
  const struct {
    size_t payload;
    size_t lengthBytes;
  } rows[] = {{185, 1}, {186, 2}, {8377, 2}, {8378, 5}, {0, 1}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.payload);
    const Bytes data = pattern(row.payload, 7);
    const envtest::RunResult out = pgpEnvelope(data, [](int) {});
    ASSERT_EQ(out.status, 0);
    ASSERT_EQ(out.output.size(), 1 + row.lengthBytes + 6 + row.payload);
    EXPECT_EQ(out.output[0], 0xCB);
    std::string log;
    int status = -1;
    const Bytes plain = gpgDecrypt(out.output, "", &log, &status);
    EXPECT_EQ(status, 0) << log;
    EXPECT_EQ(plain, data);
    const OpenResult back = pgpOpen(out.output, {});
    EXPECT_EQ(back.status, 0);
    EXPECT_EQ(back.output, data);
  }
  const envtest::RunResult out = pgpEnvelope(pattern(50), [](int) {});
  writeOut(tempPath("lit.pgp"), out.output);
  const std::string listed = gpgOut("--list-packets '" + tempPath("lit.pgp") + "'");
  EXPECT_NE(listed.find("mode b (62), created 0, name=\"\""), std::string::npos) << listed;
}

TEST_F(PgpEnvTest, CompressedMessagesInflateInGpgAndHere) {
  REQUIRE_GPG_KEYS();
  const Bytes data = pattern(100000, 3);
  Bytes text(200000, 'a');
  for (const Bytes& payload : {data, text}) {
    const envtest::RunResult out = pgpEnvelope(
        payload, [](int handle) { EXPECT_EQ(quilSetAttribute(handle, QUIL_ATTR_ENV_COMPRESSION, QUIL_UNUSED), 0); },
        4000);
    ASSERT_EQ(out.status, 0);
    EXPECT_EQ(out.output[0], 0xA3);
    EXPECT_EQ(out.output[1], 2);
    std::string log;
    int status = -1;
    EXPECT_EQ(gpgDecrypt(out.output, "", &log, &status), payload);
    EXPECT_EQ(status, 0) << log;
    // Compressed data opens to its literal packet's data.
    const OpenResult back = pgpOpen(out.output, {});
    EXPECT_EQ(back.status, 0);
    EXPECT_EQ(back.output, payload);
  }
}

TEST_F(PgpEnvTest, PasswordMessagesDecryptInGpgWithoutWarning) {
  REQUIRE_GPG_KEYS();
  const Bytes data = pattern(100, 5);
  const std::string password = "correct horse";
  const envtest::RunResult out = pgpEnvelope(data, [&](int handle) {
    EXPECT_EQ(quilSetAttributeString(handle, QUIL_ATTR_ENV_PASSWORD, password.data(),
                                     static_cast<int>(password.size())),
              0);
  });
  ASSERT_EQ(out.status, 0);
  // The SKESK, then tag 18 of 16 + 2 + 1 + (2 + 6 + 100) + 22 = 149 bytes.
  const std::vector<mechtest::PgpPacket> packets = mechtest::pgpPackets(out.output);
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].tag, 3);
  EXPECT_EQ(packets[1].tag, 18);
  EXPECT_EQ(packets[1].packet.size() - packets[1].bodyStart, 149u);
  std::string log;
  int status = -1;
  const Bytes plain = gpgDecrypt(out.output, "--passphrase '" + password + "'", &log, &status);
  EXPECT_EQ(status, 0) << log;
  EXPECT_EQ(plain, data);
  EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;

  OpenOptions options;
  options.password = password;
  const OpenResult back = pgpOpen(out.output, options);
  EXPECT_EQ(back.status, 0);
  EXPECT_EQ(back.output, data);
  EXPECT_EQ(back.integrity, 2);
  options.password = "wrong horse";
  EXPECT_EQ(pgpOpen(out.output, options).status, QUIL_ERROR_WRONGKEY);
}

TEST_F(PgpEnvTest, PublicKeyMessagesDecryptInGpg) {
  REQUIRE_GPG_KEYS();
  const int key = decryptKey();
  const Bytes data = pattern(5000, 9);
  const envtest::RunResult out = pgpEnvelope(data, [&](int handle) {
    EXPECT_EQ(quilSetAttribute(handle, QUIL_ATTR_ENV_PUBLICKEY, key), 0);
  });
  ASSERT_EQ(out.status, 0);
  std::string log;
  int status = -1;
  EXPECT_EQ(gpgDecrypt(out.output, "", &log, &status), data);
  EXPECT_EQ(status, 0) << log;
  EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;

  OpenOptions options;
  options.resourceAttribute = QUIL_ATTR_ENV_PRIVATEKEY;
  options.resourceValue = key;
  for (const size_t pushSize : {size_t{65536}, size_t{7}}) {
    options.pushSize = pushSize;
    const OpenResult back = pgpOpen(out.output, options);
    EXPECT_EQ(back.status, 0);
    EXPECT_EQ(back.output, data);
  }
}

TEST_F(PgpEnvTest, OnePassSignedMessagesVerifyInGpg) {
  REQUIRE_GPG_KEYS();
  const int key = signKey();
  const Bytes data = pattern(3000, 11);
  const envtest::RunResult out = pgpEnvelope(data, [&](int handle) {
    EXPECT_EQ(quilSetAttribute(handle, QUIL_ATTR_ENV_SIGNATURE, key), 0);
  });
  ASSERT_EQ(out.status, 0);
  std::string log;
  int status = -1;
  EXPECT_EQ(gpgDecrypt(out.output, "", &log, &status), data);
  EXPECT_EQ(status, 0) << log;
  EXPECT_NE(log.find("Good signature"), std::string::npos) << log;

  OpenOptions options;
  options.sigKey = key;
  const OpenResult back = pgpOpen(out.output, options);
  EXPECT_EQ(back.status, 0);
  EXPECT_EQ(back.output, data);
  EXPECT_EQ(back.sigResult, 0);
}

TEST_F(PgpEnvTest, GpgPasswordMessagesOpen) {
  REQUIRE_GPG_KEYS();
  const Bytes data = pattern(20000, 13);
  writeOut(tempPath("plain.bin"), data);
  const struct {
    const char* args;
    bool fromPipe;
  } rows[] = {
      {"--cipher-algo AES -z 0", false},
      {"--cipher-algo AES256 --s2k-digest-algo SHA256 -z 0", false},
      {"--cipher-algo CAST5 --s2k-count 65536 -z 0", false},
      {"--cipher-algo 3DES --s2k-digest-algo SHA1 -z 0", false},
      {"--cipher-algo AES -z 0", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args);
    int status = -1;
    const std::string input = row.fromPipe ? "< '" + tempPath("plain.bin") + "'"
                                           : "'" + tempPath("plain.bin") + "'";
    const std::string log = gpgOut(std::string("--passphrase pw123 --yes ") + row.args + " -o '" +
                                       tempPath("gpg.pgp") + "' -c " + input,
                                   &status);
    ASSERT_EQ(status, 0) << log;
    OpenOptions options;
    options.password = "pw123";
    const OpenResult back = pgpOpen(readBack(tempPath("gpg.pgp")), options);
    EXPECT_EQ(back.status, 0);
    if (!row.fromPipe) {
      EXPECT_EQ(back.output, data);
      continue;
    }
    // Partial lengths outside: the literal packet comes out whole, for a second envelope.
    EXPECT_EQ(back.contentType, 7);
    const OpenResult inner = pgpOpen(back.output, {});
    EXPECT_EQ(inner.status, 0);
    EXPECT_EQ(inner.output, data);
  }
}

}  // namespace
}  // namespace qv::pgpenvtest
