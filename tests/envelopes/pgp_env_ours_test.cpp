// Our OpenPGP messages read by gpg: signatures of other hashes and DSA, detached signatures,
// two recipients, a signed message inside an encrypted one, and nested content checked
// against its declared type.
#include "tests/envelopes/pgp_env_support.h"
#include "tests/mechanisms/pgp_dsa_key_support.h"

namespace qv::pgpenvtest {
namespace {

using envtest::pattern;

// gpg -d (or --verify with a data file) of our output: gpg's status and messages.
std::string gpgRead(const Bytes& message, const std::string& args, int* status) {
  // Each call overwrites the same file. Its path is appended after args, so args has to end with
  // the operation, such as -d.
  rsatest::writeFile(tempPath("ours.pgp"), message);
  return gpgOut("--yes " + args + " '" + tempPath("ours.pgp") + "'", status);
}

class PgpEnvOurs : public PgpEnvTest {
 protected:
  // A dsa1024 signing key gpg made, as a context with gpg's key ID.
  int dsaKey() {
    int status = -1;
    (void)gpgOut("--quick-gen-key 'Dsa <dsa@example.org>' dsa1024 sign never", &status);
    EXPECT_EQ(status, 0);
    const std::string path = tempPath("dsa.gpg");
    (void)gpgOut("--yes --export-secret-keys -o '" + path + "' dsa@example.org", &status);
    // In an exported secret key the primary key's packet comes first, so packets[0] holds the DSA
    // key.
    const std::vector<mechtest::PgpPacket> packets = mechtest::pgpPackets(rsatest::readFile(path));
    if (packets.empty()) return -1;
    int64_t created = 0;
    dlptest::Components key;
    // Skips the packet header, because the parser below takes only the body.
    const Bytes body(packets[0].packet.begin() + static_cast<long>(packets[0].bodyStart),
                     packets[0].packet.end());
    EXPECT_TRUE(mechtest::readUnprotectedDsaKey(body, &created, &key));
    // The creation time is hashed into an OpenPGP key ID along with the key material. With another
    // time the signature would name a key gpg does not have.
    return keep(mechtest::dsaContextCreatedAt(key, created, "dsa signer"));
  }
};

TEST_F(PgpEnvOurs, OnePassSignaturesOfEachHashVerifyInGpg) {
  REQUIRE_GPG_KEYS();
  const Bytes data = pattern(4000, 51);
  const int rsa = signKey();
  // The hash comes from the owner's option; SHA-512 is the SHA-2 hash action made wider.
  const struct {
    const char* name;
    int key;
    int algorithm;
    // Hash size in bytes: 0 keeps the algorithm's default, 64 gives the 512 bits of SHA-512.
    int size;
    // OpenPGP's own number for the hash, as it appears in the one-pass packet.
    int pgpHash;
  } rows[] = {
      {"SHA-256", rsa, QUIL_ALGO_SHA2, 0, 8},
      {"SHA-512", rsa, QUIL_ALGO_SHA2, 64, 10},
      {"DSA SHA-1", dsaKey(), QUIL_ALGO_SHA1, 0, 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Set on QUIL_UNUSED, not on an envelope, so it outlasts this row and has to be in place
    // before pgpEnvelope runs.
    ASSERT_EQ(quilSetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_HASH_ALGO, row.algorithm), 0);
    const envtest::RunResult out = pgpEnvelope(data, [&](int handle) {
      EXPECT_EQ(quilSetAttribute(handle, QUIL_ATTR_ENV_SIGNATURE, row.key), 0);
      if (row.size == 0) return;
      // Runs after the signature key is set, when the action list must already hold the hash
      // action; the internal record is needed to reach that action's context.
      envtest::withRecord(handle, [&](EnvelopeInfo* env) {
        ActionList* action = env->actionList.get();
        ASSERT_NE(action, nullptr);
        // The message takes a pointer to a writable int, and row is const.
        int size = row.size;
        EXPECT_EQ(krnlSendMessage(action->iActionContext, internalMessage(MSG_SET_ATTRIBUTE), &size,
                                  QUIL_ATTR_CTX_BLOCKSIZE),
                  0);
      });
    });
    ASSERT_EQ(out.status, 0);
    // A one-pass packet is 2 header bytes and a 13-byte body, 15 in all, so more than 15 means
    // something follows it; it also keeps the indexing below in range.
    ASSERT_GT(out.output.size(), 15u);
    EXPECT_EQ(out.output[0], 0xC4);  // the one-pass packet first, naming the hash
    // Byte 0 is the tag, 1 the length, 2 the version, 3 the signature type and 4 the hash, so the
    // SHA-512 row expects 10 here.
    EXPECT_EQ(out.output[4], row.pgpHash);
    int status = -1;
    const std::string log = gpgRead(out.output, "-o /dev/null -d", &status);
    EXPECT_EQ(status, 0) << log;
    EXPECT_NE(log.find("Good signature"), std::string::npos) << log;
    OpenOptions options;
    options.sigKey = row.key;
    const OpenResult back = pgpOpen(out.output, options);
    EXPECT_EQ(back.output, data);
    EXPECT_EQ(back.sigResult, 0);
  }
  // Puts the option back to SHA-2, since the last row left it at SHA-1 and later tests would
  // inherit that.
  ASSERT_EQ(quilSetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_HASH_ALGO, QUIL_ALGO_SHA2), 0);
}

TEST_F(PgpEnvOurs, DetachedSignatureIsTheOnlyPacket) {
  REQUIRE_GPG_KEYS();
  const Bytes data = pattern(7000, 53);
  const int key = signKey();
  const envtest::RunResult out = pgpEnvelope(data, [&](int handle) {
    // Marked as detached before the key is added and before any data goes in.
    EXPECT_EQ(quilSetAttribute(handle, QUIL_ATTR_ENV_DETACHEDSIGNATURE, 1), 0);
    EXPECT_EQ(quilSetAttribute(handle, QUIL_ATTR_ENV_SIGNATURE, key), 0);
  });
  ASSERT_EQ(out.status, 0);
  const std::vector<mechtest::PgpPacket> packets = mechtest::pgpPackets(out.output);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].tag, 2);
  // The single packet spans the whole output, so neither the data nor stray bytes travel with the
  // signature.
  EXPECT_EQ(packets[0].packet.size(), out.output.size());
  rsatest::writeFile(tempPath("detached.bin"), data);
  rsatest::writeFile(tempPath("detached.sig"), out.output);
  int status = -1;
  // gpg takes the signature file first and the signed data second.
  const std::string log = gpgOut(
      "--verify '" + tempPath("detached.sig") + "' '" + tempPath("detached.bin") + "'", &status);
  EXPECT_EQ(status, 0) << log;
  EXPECT_NE(log.find("Good signature"), std::string::npos) << log;
}

TEST_F(PgpEnvOurs, TwoRecipientsEachDecrypt) {
  REQUIRE_GPG_KEYS();
  const Bytes data = pattern(3000, 55);
  const int first = decryptKey(), second = secondKey();
  const envtest::RunResult out = pgpEnvelope(data, [&](int handle) {
    EXPECT_EQ(quilSetAttribute(handle, QUIL_ATTR_ENV_PUBLICKEY, first), 0);
    EXPECT_EQ(quilSetAttribute(handle, QUIL_ATTR_ENV_PUBLICKEY, second), 0);
  });
  ASSERT_EQ(out.status, 0);
  const std::vector<mechtest::PgpPacket> packets = mechtest::pgpPackets(out.output);
  // One session-key packet (tag 1) for each recipient, then the encrypted data.
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(packets[0].tag, 1);
  EXPECT_EQ(packets[1].tag, 1);
  int status = -1;
  const std::string log = gpgRead(out.output, "-o '" + tempPath("two.out") + "' -d", &status);
  EXPECT_EQ(status, 0) << log;
  // gpg can exit with 0 and still warn, for instance about a message without integrity protection,
  // so the log is checked as well as the status.
  EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;
  EXPECT_EQ(rsatest::readFile(tempPath("two.out")), data);
  // Each private key is tried alone in a fresh envelope, which proves both session-key packets; a
  // gpg run succeeds with just one of them.
  for (const int key : {first, second}) {
    const OpenResult back = pgpOpen(out.output, keyOptions(key));
    EXPECT_EQ(back.status, 0);
    EXPECT_EQ(back.output, data);
  }
}

TEST_F(PgpEnvOurs, SignedThenEncryptedDecryptsAndVerifiesInGpg) {
  REQUIRE_GPG_KEYS();
  const Bytes data = pattern(6000, 57);
  const int signer = signKey(), recipient = decryptKey();
  const envtest::RunResult signedMessage = pgpEnvelope(data, [&](int handle) {
    EXPECT_EQ(quilSetAttribute(handle, QUIL_ATTR_ENV_SIGNATURE, signer), 0);
  });
  ASSERT_EQ(signedMessage.status, 0);
  const envtest::RunResult out = pgpEnvelope(signedMessage.output, [&](int handle) {
    // Type 2 declares the pushed bytes to be a signed OpenPGP message instead of plain data, which
    // lets gpg go on to verify the signature after decrypting.
    EXPECT_EQ(quilSetAttribute(handle, QUIL_ATTR_ENV_CONTENTTYPE, 2), 0);
    EXPECT_EQ(quilSetAttribute(handle, QUIL_ATTR_ENV_PUBLICKEY, recipient), 0);
  });
  ASSERT_EQ(out.status, 0);
  int status = -1;
  const std::string log = gpgRead(out.output, "-o '" + tempPath("se.out") + "' -d", &status);
  // One gpg run peels both layers: the status and file show the decryption, the log line the inner
  // signature.
  EXPECT_EQ(status, 0) << log;
  EXPECT_NE(log.find("Good signature"), std::string::npos) << log;
  EXPECT_EQ(rsatest::readFile(tempPath("se.out")), data);

  // Here: the encrypted layer gives the signed message, which opens in a second envelope.
  const OpenResult outer = pgpOpen(out.output, keyOptions(recipient));
  ASSERT_EQ(outer.status, 0);
  EXPECT_EQ(outer.contentType, 2);
  // Byte-for-byte equality shows that the encrypting layer neither rewrapped nor altered the
  // nested message.
  EXPECT_EQ(outer.output, signedMessage.output);
}

TEST_F(PgpEnvOurs, NestedContentMustBeWhatItsTypeSays) {
  const std::string password = "nested pw";
  // Every run declares type 2 and differs only in its content, so the status depends on whether
  // the leading bytes fit that type.
  const auto run = [&](const Bytes& content) {
    return pgpEnvelope(content, [&](int handle) {
      EXPECT_EQ(quilSetAttribute(handle, QUIL_ATTR_ENV_CONTENTTYPE, 2), 0);
      EXPECT_EQ(quilSetAttributeString(handle, QUIL_ATTR_ENV_PASSWORD, password.data(),
                                       static_cast<int>(password.size())),
                0);
    });
  };
  Bytes onePass(40, 0);
  // 0x90 is binary 10 0100 00: old format, tag 4, one length byte. The 13 after it is the body
  // size, and the zeros that fill up the 40 bytes do not cause a refusal.
  onePass[0] = 0x90;  // old-format one-pass signature packet
  onePass[1] = 13;
  EXPECT_EQ(run(onePass).status, 0);
  Bytes compressed(40, 0);
  // 0xA3 is binary 10 1000 11: old format, tag 8, indeterminate length. It is a well-formed packet
  // start, refused because its type is not the declared one.
  compressed[0] = 0xA3;  // compressed data: content type 7
  compressed[1] = 2;
  EXPECT_EQ(run(compressed).status, QUIL_ERROR_BADDATA);
  // 0x30 has its top bit clear, while every OpenPGP packet header has it set, so this cannot start
  // a packet of any type.
  Bytes notPgp(40, 0x30);
  EXPECT_EQ(run(notPgp).status, QUIL_ERROR_BADDATA);
}

}  // namespace
}  // namespace qv::pgpenvtest
