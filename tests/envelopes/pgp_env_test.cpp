// OpenPGP enveloping and de-enveloping against gpg: what we write gpg reads, and what gpg
// writes we read, for literal, compressed, password- and key-encrypted, and signed messages.
#include <functional>

#include "tests/envelopes/pgp_env_support.h"

namespace qv::pgpenvtest {
namespace {

using envtest::pattern;
using mechtest::toHex;

// Builds messages with pgpEnvelope(), lets gpg decrypt or list them, and opens them again with
// pgpOpen(); in the other direction gpgMessage() produces the input. Both sides exchange messages
// as files in the shared gpg home, under fixed names that each run overwrites. The size test needs
// neither gpg nor its home and drives the calls by hand. The last test uses a small buffer and
// tiny pops, so that writing is interrupted again and again.
Bytes readBack(const std::string& path) { return rsatest::readFile(path); }
void writeOut(const std::string& path, const Bytes& data) { rsatest::writeFile(path, data); }

// gpg -d of our message: the plaintext and gpg's messages.
Bytes gpgDecrypt(const Bytes& message, const std::string& extra, std::string* log, int* status) {
  // The old ours.out is removed after this and before gpg runs, so a failed decryption can't leave
  // the plaintext of an earlier call to be compared.
  writeOut(tempPath("ours.pgp"), message);
  (void)std::remove(tempPath("ours.out").c_str());
  *log = gpgOut(
      extra + " --yes -o '" + tempPath("ours.out") + "' -d '" + tempPath("ours.pgp") + "'", status);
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
    // With nothing configured the envelope writes a bare literal packet, so its length field can
    // be checked directly.
    const envtest::RunResult out = pgpEnvelope(data, [](int) {});
    ASSERT_EQ(out.status, 0);
    // Type byte, length field, six bytes of literal header, then the payload: 8378 bytes of
    // payload make a body of 8384 and a message of 1 + 5 + 6 + 8378 = 8390.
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
  // Confirms through gpg what those six header bytes hold: binary mode, no name and a zero date.
  EXPECT_NE(listed.find("mode b (62), created 0, name=\"\""), std::string::npos) << listed;
}

TEST_F(PgpEnvTest, CompressedMessagesInflateInGpgAndHere) {
  REQUIRE_GPG_KEYS();
  const Bytes data = pattern(100000, 3);
  // A run of one byte shrinks far more than the pattern does, so the inflating side has to give
  // out much more than it takes in.
  Bytes text(200000, 'a');
  for (const Bytes& payload : {data, text}) {
    const envtest::RunResult out = pgpEnvelope(
        payload,
        [](int handle) {
          EXPECT_EQ(quilSetAttribute(handle, QUIL_ATTR_ENV_COMPRESSION, QUIL_UNUSED), 0);
        },
        4000);
    ASSERT_EQ(out.status, 0);
    // An old-format header of type 8 with indeterminate length, which lets the packet be written
    // before its compressed size is known. The next byte, 2, is the number for ZLIB.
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
  // Checked before the indexing below: one session-key packet and one encrypted-data packet.
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].tag, 3);
  EXPECT_EQ(packets[1].tag, 18);
  // In the sum above, 16 + 2 is the random block with its two repeated bytes, 1 the version, 2 the
  // literal packet's type and length bytes, and 22 the MDC packet with its 20-byte SHA-1.
  EXPECT_EQ(packets[1].packet.size() - packets[1].bodyStart, 149u);
  std::string log;
  int status = -1;
  const Bytes plain = gpgDecrypt(out.output, "--passphrase '" + password + "'", &log, &status);
  EXPECT_EQ(status, 0) << log;
  EXPECT_EQ(plain, data);
  // gpg warns about a message without integrity protection even when it decrypts it, so the exit
  // status alone wouldn't show that.
  EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;

  OpenOptions options;
  options.password = password;
  const OpenResult back = pgpOpen(out.output, options);
  EXPECT_EQ(back.status, 0);
  EXPECT_EQ(back.output, data);
  // The same value is expected for gpg's own messages in GpgPasswordMessagesOpen; pgpOpen starts
  // the field at -1.
  EXPECT_EQ(back.integrity, 2);
  options.password = "wrong horse";
  // A wrong password must be reported as a wrong key, not as damaged data.
  EXPECT_EQ(pgpOpen(out.output, options).status, QUIL_ERROR_WRONGKEY);
}

TEST_F(PgpEnvTest, PublicKeyMessagesDecryptInGpg) {
  REQUIRE_GPG_KEYS();
  // The context carries the key ID of gpg's encryption subkey, by which gpg finds the secret key
  // in its home. The fixture destroys it in TearDown, so the test doesn't.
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

  // pgpOpen hands over the private key when the envelope stops to ask for it.
  OpenOptions options = keyOptions(key);
  // Pieces of 7 bytes spread the packet headers and the encrypted session key over several pushes.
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
  // The key is set after all the data has gone through, and setting it runs the check. Nothing is
  // supplied beforehand, so a resource stop while reading would fail the test.
  options.sigKey = key;
  const OpenResult back = pgpOpen(out.output, options);
  EXPECT_EQ(back.status, 0);
  EXPECT_EQ(back.output, data);
  EXPECT_EQ(back.sigResult, 0);

  // The trailing packet must be the one the one-pass packet announced: its hash and key ID.
  for (const size_t at : {size_t{4}, size_t{9}}) {
    SCOPED_TRACE(at);
    Bytes changed = out.output;
    // Sets the hash to 10, the number of SHA-512, or flips one bit of the key ID. Either way the
    // one-pass packet no longer agrees with the trailing signature.
    changed[at] = at == 4 ? 10 : changed[at] ^ 1;
    // No signature key is given, so the mismatch has to be found while reading the packets, before
    // any signature check.
    const OpenResult refused = pgpOpen(changed, {});
    EXPECT_EQ(refused.status, QUIL_ERROR_BADDATA);
    EXPECT_NE(refused.errorText.find("Invalid PGP signature packet"), std::string::npos)
        << refused.errorText;
  }
}

TEST_F(PgpEnvTest, GpgPasswordMessagesOpen) {
  REQUIRE_GPG_KEYS();
  const Bytes data = pattern(20000, 13);
  // Partial lengths outside (from a pipe) and compression inside each come out whole, for
  // another envelope: a partial literal inside compression inside encryption takes three.
  const struct {
    const char* args;
    bool fromPipe;
    // How many envelopes it takes: one for the encryption, plus one for each layer that comes out
    // as nested content.
    int layers;
  } rows[] = {
      {"--cipher-algo AES -z 0", false, 1},
      {"--cipher-algo AES256 --s2k-digest-algo SHA256 -z 0", false, 1},
      {"--cipher-algo CAST5 --s2k-count 65536 -z 0", false, 1},
      {"--cipher-algo 3DES --s2k-digest-algo SHA1 -z 0", false, 1},
      {"--cipher-algo AES -z 0", true, 2},
      {"--cipher-algo AES", false, 2},
      {"--cipher-algo AES256", true, 3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args);
    OpenOptions options;
    options.password = "pw123";
    const Bytes message = gpgMessage(data, std::string(row.args) + " -c", row.fromPipe);
    // Opened once on its own because pgpOpenNested returns the last layer's result, and with more
    // than one layer that isn't the encrypted one.
    EXPECT_EQ(pgpOpen(message, options).integrity, 2);
    int layers = 0;
    const OpenResult back = pgpOpenNested(message, options, &layers);
    EXPECT_EQ(back.status, 0);
    EXPECT_EQ(back.output, data);
    EXPECT_EQ(layers, row.layers);
  }
}

}  // namespace
}  // namespace qv::pgpenvtest

namespace qv::pgpenvtest {
namespace {

// The declared size holds with an MDC too: a byte more isn't taken, a short payload waits for
// the rest at the flush, and without a size nothing is taken at all.
TEST_F(PgpEnvTest, DeclaredSizeIsTheSizeTaken) {
  const Bytes data = envtest::pattern(300, 17);
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted);
    const int handle = envelope(QUIL_FORMAT_PGP);
    int copied = -1;
    // Without a declared size the push is refused. copied starts at -1, so the zero below shows
    // that the call writes the count even then. The envelope can still be configured afterwards.
    EXPECT_EQ(quilPushData(handle, data.data(), 10, &copied), QUIL_ERROR_NOTINITED);
    EXPECT_EQ(copied, 0);
    // One byte less than the data that is pushed next.
    ASSERT_EQ(quilSetAttribute(handle, QUIL_ATTR_ENV_DATASIZE, 299), 0);
    if (encrypted) {
      ASSERT_EQ(quilSetAttributeString(handle, QUIL_ATTR_ENV_PASSWORD, "size pw", 7), 0);
    }
    // All or nothing: 299 of the 300 bytes would fit the declared size, yet none is taken.
    EXPECT_EQ(quilPushData(handle, data.data(), 300, &copied), QUIL_ERROR_OVERFLOW);
    EXPECT_EQ(copied, 0);
    EXPECT_EQ(quilPushData(handle, data.data(), 200, &copied), 0);
    // The flush reports the 99 missing bytes, but the envelope isn't spoiled: the next push goes
    // on where the first one stopped.
    EXPECT_EQ(quilFlushData(handle), QUIL_ERROR_UNDERFLOW);
    // 200 + 99 reaches the declared 299 exactly, so the flush below can succeed.
    EXPECT_EQ(quilPushData(handle, data.data() + 200, 99, &copied), 0);
    EXPECT_EQ(quilFlushData(handle), 0);
    Bytes output;
    EXPECT_EQ(envtest::popAll(handle, 4096, &output), 0);
    EXPECT_EQ(quilDestroyEnvelope(handle), 0);
    OpenOptions options;
    if (encrypted) options.password = "size pw";
    const OpenResult back = pgpOpen(output, options);
    EXPECT_EQ(back.status, 0);
    // The 300th byte, part of the refused push, must not appear in the message.
    EXPECT_EQ(back.output, Bytes(data.begin(), data.begin() + 299));
  }
}

}  // namespace
}  // namespace qv::pgpenvtest

namespace qv::pgpenvtest {
namespace {

// The smallest buffer and small pops: header, data and trailer stop and resume where they
// must, and the message is the same kind gpg reads.
TEST_F(PgpEnvTest, SmallBufferAndPopsResumeEverywhere) {
  REQUIRE_GPG_KEYS();
  const Bytes data = envtest::pattern(50000, 19);
  const int signer = signKey(), recipient = decryptKey(), second = secondKey();
  const struct {
    const char* name;
    // Adds what the row needs to the envelope after the buffer size and data size are set.
    std::function<void(int)> configure;
    // What pgpOpen needs to read the row's message back; the signed and compressed rows need
    // nothing.
    OpenOptions open;
  } rows[] = {
      {"password",
       [](int handle) {
         EXPECT_EQ(quilSetAttributeString(handle, QUIL_ATTR_ENV_PASSWORD, "pw123", 5), 0);
       },
       [] {
         OpenOptions options;
         options.password = "pw123";
         return options;
       }()},
      {"two recipients",
       [&](int handle) {
         EXPECT_EQ(quilSetAttribute(handle, QUIL_ATTR_ENV_PUBLICKEY, recipient), 0);
         // A second recipient adds another session-key packet to the header. The message is opened
         // here with the first recipient's key.
         EXPECT_EQ(quilSetAttribute(handle, QUIL_ATTR_ENV_PUBLICKEY, second), 0);
       },
       keyOptions(recipient)},
      {"signed",
       [&](int handle) { EXPECT_EQ(quilSetAttribute(handle, QUIL_ATTR_ENV_SIGNATURE, signer), 0); },
       OpenOptions{}},
      {"compressed",
       [](int handle) {
         EXPECT_EQ(quilSetAttribute(handle, QUIL_ATTR_ENV_COMPRESSION, QUIL_UNUSED), 0);
       },
       OpenOptions{}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    int handle = envelope(QUIL_FORMAT_PGP);
    // The attributes are set before any data; 8192 bytes is far less than the 50000 of the
    // message, so it can't be held at once.
    ASSERT_EQ(quilSetAttribute(handle, QUIL_ATTR_GEN_BUFFERSIZE, 8192), 0);
    ASSERT_EQ(quilSetAttribute(handle, QUIL_ATTR_ENV_DATASIZE, static_cast<int>(data.size())), 0);
    row.configure(handle);
    // Each push offers 20000 bytes, more than the buffer holds, and pops take 37 at a time, so
    // packet boundaries fall at many different places within a pop.
    const envtest::RunResult out = envtest::pushPopAll(handle, data, 20000, 37);
    EXPECT_EQ(out.status, 0);
    // Proves that the buffer did fill up; without an overflow the row wouldn't have tested
    // resuming at all.
    EXPECT_GT(out.overflows, 0);
    EXPECT_EQ(quilDestroyEnvelope(handle), 0);
    const OpenResult back = pgpOpen(out.output, row.open);
    EXPECT_EQ(back.status, 0);
    EXPECT_EQ(back.output, data);
    rsatest::writeFile(tempPath("small.pgp"), out.output);
    int status = -1;
    // The plaintext was compared above, so gpg's output is dropped and its exit status is what
    // counts. The passphrase is given for each row, though the password row alone depends on it.
    const std::string log =
        gpgOut("--passphrase pw123 -o /dev/null -d '" + tempPath("small.pgp") + "'", &status);
    EXPECT_EQ(status, 0) << log;
  }
}

}  // namespace
}  // namespace qv::pgpenvtest
