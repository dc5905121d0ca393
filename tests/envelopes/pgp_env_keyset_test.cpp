// Keys for OpenPGP de-enveloping from gpg's exported key rings: the signature-check key found
// by the signature's key ID in a public ring, and a private key from a secret ring opened with
// its password when the message names it.
#include "tests/envelopes/pgp_env_support.h"

namespace qv::pgpenvtest {
namespace {

using envtest::pattern;

// Tests only open rings; closing is left to TearDown, so an assertion that ends a test early still
// closes them.
class PgpEnvKeyset : public PgpEnvTest {
 protected:
  int openRing(const std::string& path) {
    int keyset = -1;
    // A failed open is recorded but does not stop the test, which runs on with whatever handle
    // came back.
    EXPECT_EQ(
        quilKeysetOpen(&keyset, QUIL_UNUSED, QUIL_KEYSET_FILE, path.c_str(), QUIL_KEYOPT_READONLY),
        QUIL_OK);
    rings_.push_back(keyset);
    return keyset;
  }
  void TearDown() override {
    // Rings close after the test body has destroyed its envelope and before the base fixture
    // cleans up.
    for (const int keyset : rings_) (void)quilKeysetClose(keyset);
    PgpEnvTest::TearDown();
  }
  std::vector<int> rings_;
};

TEST_F(PgpEnvKeyset, SignatureCheckKeyComesFromAPublicRing) {
  REQUIRE_GPG_KEYS();
  int status = -1;
  (void)gpgOut("--yes -o '" + tempPath("pub.gpg") + "' --export " + gpgKeys().email, &status);
  ASSERT_EQ(status, 0);
  const Bytes data = pattern(2500, 81);
  const Bytes message = gpgMessage(data, "-z 0 -s");
  const int ring = openRing(tempPath("pub.gpg"));
  int handle = envelope(QUIL_FORMAT_AUTO);
  // No signature key is set on the handle, so the ring is the only key source, and it has to be
  // attached before the signature packets are pushed.
  ASSERT_EQ(quilSetAttribute(handle, QUIL_ATTR_ENV_KEYSET_SIGCHECK, ring), 0);
  const envtest::RunResult out = envtest::pushPopAll(handle, message, 65536, 65536);
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.output, data);
  // Starts at a nonzero value, so a call that wrote nothing could not pass for a good signature.
  int result = 1;
  EXPECT_EQ(quilGetAttribute(handle, QUIL_ATTR_ENV_SIGNATURE_RESULT, &result), 0);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(quilDestroyEnvelope(handle), 0);
}

TEST_F(PgpEnvKeyset, PrivateKeyComesFromASecretRingWithItsPassword) {
  REQUIRE_GPG_KEYS();
  int status = -1;
  (void)gpgKeys().home->gpg(
      "ring pw", "--quick-gen-key 'Ring <ring@example.org>' rsa2048 encr never", &status);
  ASSERT_EQ(status, 0);
  (void)gpgKeys().home->gpg(
      "ring pw", "--yes -o '" + tempPath("sec.gpg") + "' --export-secret-keys ring@example.org",
      &status);
  ASSERT_EQ(status, 0);
  const Bytes data = pattern(1500, 83);
  const Bytes message = gpgMessage(data, "-z 0 -e -r ring@example.org");
  const int ring = openRing(tempPath("sec.gpg"));
  int handle = envelope(QUIL_FORMAT_AUTO);
  ASSERT_EQ(quilSetAttribute(handle, QUIL_ATTR_ENV_KEYSET_DECRYPT, ring), 0);
  int copied = 0;
  // The whole message goes in with one push, which stops because the ring's matching private key
  // is still locked by its password.
  EXPECT_EQ(quilPushData(handle, message.data(), static_cast<int>(message.size()), &copied),
            QUIL_ENVELOPE_RESOURCE);
  // The wrong password, then the right one.
  EXPECT_EQ(quilSetAttributeString(handle, QUIL_ATTR_ENV_PASSWORD, "not it", 6),
            QUIL_ERROR_WRONGKEY);
  // The refused password leaves the envelope waiting, so a second try on the same handle works and
  // nothing is pushed again; 7 is the length of "ring pw" without its terminator.
  EXPECT_EQ(quilSetAttributeString(handle, QUIL_ATTR_ENV_PASSWORD, "ring pw", 7), 0);
  EXPECT_EQ(quilFlushData(handle), 0);
  Bytes output;
  EXPECT_EQ(envtest::popAll(handle, 65536, &output), 0);
  EXPECT_EQ(output, data);
  EXPECT_EQ(quilDestroyEnvelope(handle), 0);
}

}  // namespace
}  // namespace qv::pgpenvtest
