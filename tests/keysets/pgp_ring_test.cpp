// GnuPG's own exports opened as key rings: lookups on the public ring by name, e-mail, key IDs
// and usage, the secret ring's keys unwrapped under gpg's passphrase, and a signature made with
// a key from the secret ring checked with the same key from the public ring.
#include "tests/keysets/pgp_test_support.h"

namespace qv::kstest {
namespace {

class PgpRing : public KeysetTest {
 protected:
  // The GnuPG home is built once for the suite. If gpg is missing this returns early with home
  // still null, and SetUp skips each test before it would use it.
  static void SetUpTestSuite() {
    KeysetTest::SetUpTestSuite();
    if (!havePeer("gpg --version")) return;
    home = new GpgRingHome();
    // A failed gpg command is recorded with its output but doesn't stop the setup; SetUp then
    // checks that the keys needed are there.
    const auto run = [](const std::string& args) {
      int status = -1;
      const std::string out = home->gpg(args, &status);
      if (status != 0) ADD_FAILURE() << args << ": " << out;
    };
    // Carol's key is one the reader skips, and it is made first, so lookups of the later keys also
    // have to get past it.
    run("--quick-gen-key 'Carol <carol@example.org>' future-default default never");
    run("--quick-gen-key 'Alice <alice@example.org>' rsa2048 sign,cert never");
    ids = home->keyIDs();
    // This gives Alice an Elgamal subkey for encryption beside her RSA signing key, which is what
    // lets the usage flags choose between two keys under one name.
    run("--quick-add-key " + fingerprintOf("alice@example.org") + " elg2048 encr never");
    run("--quick-gen-key 'Dave <dave@example.org>' dsa2048 sign,cert never");
    // Read again because the subkey and Dave's key are newer than the first list. The exports
    // follow, so both files hold all the keys.
    ids = home->keyIDs();
    run("--export -o '" + home->path() + "/pub.gpg'");
    run("--export-secret-keys -o '" + home->path() + "/sec.gpg'");
  }
  static void TearDownTestSuite() {
    // Deleting null does nothing, so this also holds when gpg was missing.
    delete home;
    home = nullptr;
    KeysetTest::TearDownTestSuite();
  }
  // The searched text is 12 characters long, "fpr" and nine colons, and the 40 hex digits follow
  // it. The first match is taken, which is the primary key's since gpg lists it before its
  // subkeys. With no match the result is empty.
  static std::string fingerprintOf(const std::string& email) {
    const std::string out = home->gpg("--with-colons --fingerprint '" + email + "'");
    const size_t at = out.find("fpr:::::::::");
    return at == std::string::npos ? "" : out.substr(at + 12, 40);
  }
  void SetUp() override {
    KeysetTest::SetUp();
    KS_REQUIRE_PEER("gpg --version", "GnuPG");
    ASSERT_NE(home, nullptr);
    // Tests index ids with [0] and [1], so the counts are checked first: primary and subkey for
    // Alice, a primary for Dave. An address gpg didn't list gives an empty vector here and fails
    // the check.
    ASSERT_EQ(ids["alice@example.org"].size(), 2u);
    ASSERT_EQ(ids["dave@example.org"].size(), 1u);
  }
  int openRing(const std::string& name, int* keyset) const {
    return quilKeysetOpen(keyset, QUIL_UNUSED, QUIL_KEYSET_FILE, (home->path() + "/" + name).c_str(),
                          QUIL_KEYOPT_READONLY);
  }
  static GpgRingHome* home;
  static std::map<std::string, std::vector<std::string>> ids;
};
GpgRingHome* PgpRing::home = nullptr;
std::map<std::string, std::vector<std::string>> PgpRing::ids;

TEST_F(PgpRing, PublicLookups) {
  int keyset = -1;
  ASSERT_EQ(openRing("pub.gpg", &keyset), QUIL_OK);
  const std::string alice = ids["alice@example.org"][0], aliceSub = ids["alice@example.org"][1];
  const std::string dave = ids["dave@example.org"][0];
  // keyId is what is searched for, keyID what must be found. Names match on any part and without
  // regard to case, so "lic" finds Alice. A leading "0x" makes the text a key ID: "0xZZ" fails as
  // bad hex, while "0X" is taken as an ordinary name and isn't found. The flags choose between
  // primary and subkey.
  struct Row {
    int keyIdType;
    std::string keyId;
    int flags;
    int status;
    std::string keyID;  // the found key's OpenPGP key ID
    int algorithm;
  } rows[] = {
      {QUIL_KEYID_NAME, "lic", 0, QUIL_OK, alice, QUIL_ALGO_RSA},
      {QUIL_KEYID_NAME, "DAVE@example.ORG", 0, QUIL_OK, dave, QUIL_ALGO_DSA},
      {QUIL_KEYID_URI, "alice@example.org", 0, QUIL_OK, alice, QUIL_ALGO_RSA},
      {QUIL_KEYID_NAME, "0x" + alice, 0, QUIL_OK, alice, QUIL_ALGO_RSA},
      {QUIL_KEYID_NAME, "0x" + aliceSub, 0, QUIL_OK, aliceSub, QUIL_ALGO_ELGAMAL},
      {QUIL_KEYID_NAME, "0x" + dave, 0, QUIL_OK, dave, QUIL_ALGO_DSA},
      {QUIL_KEYID_NAME, "0X" + alice, 0, QUIL_ERROR_NOTFOUND, "", 0},
      {QUIL_KEYID_NAME, "0xZZ" + alice.substr(2), 0, QUIL_ERROR_FAILED, "", 0},
      {QUIL_KEYID_NAME, "[None]", 0, QUIL_OK, alice, QUIL_ALGO_RSA},
      {QUIL_KEYID_NAME, "alice", KEYMGMT_FLAG_ENCRUSAGE, QUIL_OK, aliceSub, QUIL_ALGO_ELGAMAL},
      {QUIL_KEYID_NAME, "alice", KEYMGMT_FLAG_SIGNUSAGE, QUIL_OK, alice, QUIL_ALGO_RSA},
      {QUIL_KEYID_NAME, "dave", KEYMGMT_FLAG_ENCRUSAGE, QUIL_ERROR_NOTFOUND, "", 0},
      {QUIL_KEYID_NAME, "carol", 0, QUIL_ERROR_NOTFOUND, "", 0},  // ed25519: skipped
      {QUIL_KEYID_NAME, "mallory", 0, QUIL_ERROR_NOTFOUND, "", 0},
  };
  for (const Row& row : rows) {
    int context = -1;
    EXPECT_EQ(getKey(keyset, KEYMGMT_ITEM_PUBLICKEY, row.keyIdType, textBytes(row.keyId), &context,
                     "", row.flags),
              row.status)
        << row.keyId << " " << errorText(keyset);
    if (row.status != QUIL_OK) {
      // A failed lookup must leave the handle alone, and there is then nothing to release.
      EXPECT_EQ(context, -1);
      continue;
    }
    EXPECT_EQ(openPgpKeyID(context), row.keyID) << row.keyId;
    EXPECT_EQ(algorithmOf(context), row.algorithm) << row.keyId;
    EXPECT_EQ(releaseKey(context), QUIL_OK);
  }
  // The public API takes the same names.
  int context = -1;
  EXPECT_EQ(quilGetPublicKey(keyset, &context, QUIL_KEYID_NAME, "Dave <"), QUIL_OK);
  EXPECT_EQ(openPgpKeyID(context), dave);
  EXPECT_EQ(quilDestroyContext(context), QUIL_OK);
  EXPECT_EQ(quilKeysetClose(keyset), QUIL_OK);
}

// The library's 20-byte key ID of a key finds it, and 8-byte key IDs through the internal type.
TEST_F(PgpRing, LookupsByBinaryKeyIDs) {
  int keyset = -1;
  ASSERT_EQ(openRing("pub.gpg", &keyset), QUIL_OK);
  // This context stays open through the test, because both binary IDs are read from it.
  int dave = -1;
  ASSERT_EQ(quilGetPublicKey(keyset, &dave, QUIL_KEYID_NAME, "dave"), QUIL_OK);
  Bytes keyID(20);
  MessageData msgData{keyID.data(), 20};
  ASSERT_EQ(krnlSendMessage(dave, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                            QUIL_IATTR_KEYID),
            QUIL_OK);
  int found = -1;
  ASSERT_EQ(getKey(keyset, KEYMGMT_ITEM_PUBLICKEY, QUIL_IKEYID_KEYID, keyID, &found), QUIL_OK);
  EXPECT_EQ(openPgpKeyID(found), ids["dave@example.org"][0]);
  EXPECT_EQ(releaseKey(found), QUIL_OK);
  // One changed bit in the first byte must be enough to miss the key, so the match can't rest on
  // the tail of the ID.
  keyID[0] ^= 1;
  EXPECT_EQ(getKey(keyset, KEYMGMT_ITEM_PUBLICKEY, QUIL_IKEYID_KEYID, keyID, &found),
            QUIL_ERROR_NOTFOUND);
  Bytes pgpID(8);
  // Set up afresh because both the buffer and its size differ from the first query.
  msgData = MessageData{pgpID.data(), 8};
  ASSERT_EQ(krnlSendMessage(dave, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                            QUIL_IATTR_KEYID_OPENPGP),
            QUIL_OK);
  ASSERT_EQ(getKey(keyset, KEYMGMT_ITEM_PUBLICKEY, QUIL_IKEYID_PGPKEYID, pgpID, &found), QUIL_OK);
  EXPECT_EQ(releaseKey(found), QUIL_OK);
  // Label and existence queries give no context.
  char label[64] = {};
  KeyMgmtInfo info{-1, QUIL_KEYID_NAME, "dave", 4, label, 10, KEYMGMT_FLAG_LABELONLY};
  ASSERT_EQ(krnlSendMessage(keyset, internalMessage(MSG_KEY_GET_KEY), &info,
                            KEYMGMT_ITEM_PUBLICKEY),
            QUIL_OK);
  EXPECT_EQ(info.objectHandle, -1);
  EXPECT_EQ(std::string(label, static_cast<size_t>(info.auxInfoLength)), "Dave <dave");
  EXPECT_EQ(quilDestroyContext(dave), QUIL_OK);
  EXPECT_EQ(quilKeysetClose(keyset), QUIL_OK);
}

TEST_F(PgpRing, SecretRingUnwrapsEveryKey) {
  int keyset = -1;
  ASSERT_EQ(openRing("sec.gpg", &keyset), QUIL_OK) << errorText(keyset);
  for (const std::string name : {"alice", "dave"}) {
    int key = -1;
    // Wrong and missing passwords give the same status. Both are tried before the right one, so
    // the last fetch also shows that failed attempts don't spoil the entry.
    EXPECT_EQ(quilGetPrivateKey(keyset, &key, QUIL_KEYID_NAME, name.c_str(), "wrong-pass"),
              QUIL_ERROR_WRONGKEY)
        << name;
    EXPECT_EQ(errorText(keyset), "Couldn't unwrap private key");
    EXPECT_EQ(quilGetPrivateKey(keyset, &key, QUIL_KEYID_NAME, name.c_str(), nullptr),
              QUIL_ERROR_WRONGKEY);
    ASSERT_EQ(quilGetPrivateKey(keyset, &key, QUIL_KEYID_NAME, name.c_str(), kGpgPassword),
              QUIL_OK)
        << name << ": " << errorText(keyset);
    EXPECT_EQ(openPgpKeyID(key), ids[name + "@example.org"][0]);
    char label[80] = {};
    int length = 0;
    EXPECT_EQ(quilGetAttributeString(key, QUIL_ATTR_CTX_LABEL, label, &length), QUIL_OK);
    // The label is compared up to the opening bracket: five letters and two more make the 7
    // characters of "Alice <", and for Dave it is 6. The returned length is used, as no
    // terminating NUL is relied on.
    EXPECT_EQ(std::string(label, static_cast<size_t>(length)).substr(0, name.size() + 2),
              (name == "alice" ? "Alice <" : "Dave <"));
    EXPECT_EQ(quilDestroyContext(key), QUIL_OK);
  }
  int key = -1;
  // Same name as in the loop, but the encryption flag must lead to the subkey, the second ID in
  // Alice's list.
  ASSERT_EQ(getKey(keyset, KEYMGMT_ITEM_PRIVATEKEY, QUIL_KEYID_NAME, textBytes("alice"), &key,
                   kGpgPassword, KEYMGMT_FLAG_ENCRUSAGE),
            QUIL_OK)
      << errorText(keyset);
  EXPECT_EQ(openPgpKeyID(key), ids["alice@example.org"][1]);
  EXPECT_EQ(algorithmOf(key), QUIL_ALGO_ELGAMAL);
  EXPECT_EQ(releaseKey(key), QUIL_OK);
  EXPECT_EQ(quilKeysetClose(keyset), QUIL_OK);
}

TEST_F(PgpRing, SecretRingSignatureChecksWithPublicRingKey) {
  int secret = -1, pub = -1, signKey = -1, checkKey = -1;
  ASSERT_EQ(openRing("sec.gpg", &secret), QUIL_OK);
  ASSERT_EQ(openRing("pub.gpg", &pub), QUIL_OK);
  // No usage is asked for, so both lookups give Alice's primary RSA key, the private half here and
  // the public half from the other file.
  ASSERT_EQ(quilGetPrivateKey(secret, &signKey, QUIL_KEYID_NAME, "alice", kGpgPassword), QUIL_OK);
  ASSERT_EQ(quilGetPublicKey(pub, &checkKey, QUIL_KEYID_NAME, "alice"), QUIL_OK);
  int hash = -1;
  ASSERT_EQ(quilCreateContext(&hash, QUIL_UNUSED, QUIL_ALGO_SHA2), QUIL_OK);
  Bytes data = textBytes("signed with a key from a GnuPG secret ring");
  ASSERT_EQ(quilEncrypt(hash, data.data(), static_cast<int>(data.size())), QUIL_OK);
  // The zero-length call finishes the hash. One finished context then serves for signing and for
  // both checks, so it must live until after them.
  ASSERT_EQ(quilEncrypt(hash, data.data(), 0), QUIL_OK);
  Bytes signature(1024);
  int length = 0;
  ASSERT_EQ(quilCreateSignature(signature.data(), 1024, &length, signKey, hash), QUIL_OK);
  EXPECT_EQ(quilCheckSignature(signature.data(), length, checkKey, hash), QUIL_OK);
  // One bit in the middle of the record is flipped, byte 150 for a length of 300. Which error
  // follows depends on the field it hits, so the check just asks for something other than success.
  signature[length / 2] ^= 1;
  EXPECT_NE(quilCheckSignature(signature.data(), length, checkKey, hash), QUIL_OK);
  for (int handle : {hash, signKey, checkKey}) EXPECT_EQ(quilDestroyContext(handle), QUIL_OK);
  EXPECT_EQ(quilKeysetClose(secret), QUIL_OK);
  EXPECT_EQ(quilKeysetClose(pub), QUIL_OK);
}

}  // namespace
}  // namespace qv::kstest
