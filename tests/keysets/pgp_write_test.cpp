// Storing keys in a new public ring: an encryption key first, then the signing key that writes
// the ring, and every refusal of the store rules. gpg checks the written ring.
#include "tests/keysets/pgp_test_support.h"

namespace qv::kstest {
namespace {

// Sends the raw store message, so a test can pair an item type with a password, or leave the
// password out, in ways the public calls don't offer, and see the keyset's own status. An empty
// password goes in as a null pointer with length 0. The key ID fields stay empty because the key
// is given by its handle.
int storeKey(int keyset, int context, int itemType = KEYMGMT_ITEM_PUBLICKEY,
             const std::string& password = "") {
  KeyMgmtInfo info{context,
                   0,
                   nullptr,
                   0,
                   password.empty() ? nullptr : const_cast<char*>(password.data()),
                   static_cast<int32_t>(password.size()),
                   0};
  return krnlSendMessage(keyset, internalMessage(MSG_KEY_SET_KEY), &info, itemType);
}

// Each step uses EXPECT because ASSERT needs a function that returns void, so after a failed step
// the caller still gets a handle, -1 if none was made. The label is more than a name here: the
// signer's label comes back as the ring's user ID. The caller destroys the context.
int generate(int algorithm, int keySize, const std::string& label) {
  int context = -1;
  EXPECT_EQ(quilCreateContext(&context, QUIL_UNUSED, algorithm), QUIL_OK);
  EXPECT_EQ(quilSetAttributeString(context, QUIL_ATTR_CTX_LABEL, label.data(),
                                   static_cast<int>(label.size())),
            QUIL_OK);
  EXPECT_EQ(quilSetAttribute(context, QUIL_ATTR_CTX_KEYSIZE, keySize), QUIL_OK);
  EXPECT_EQ(quilGenerateKey(context), QUIL_OK);
  return context;
}

// The public half of a key alone, as an internal context loaded from its OpenPGP form.
int publicOnly(int context, int algorithm) {
  // The 2048 is room only; the message puts the real length into msgData.length.
  Bytes body(2048);
  MessageData msgData{body.data(), 2048};
  EXPECT_EQ(krnlSendMessage(context, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                            QUIL_IATTR_KEY_PGP),
            QUIL_OK);
  // The object is made by an internal message to the system device, so it is given back with
  // releaseKey and not with quilDestroyContext.
  CreateObjectInfo create;
  setMessageCreateObjectInfo(&create, algorithm);
  EXPECT_EQ(krnlSendMessage(SYSTEM_DEVICE_HANDLE, internalMessage(MSG_DEV_CREATE_OBJECT), &create,
                            OBJTYPE_CONTEXT),
            QUIL_OK);
  // Only the pointer is set again, so that the load starts at the buffer's first byte; the length
  // is still the one the read left behind.
  msgData.data = body.data();
  EXPECT_EQ(krnlSendMessage(create.objectHandle, internalMessage(MSG_SET_ATTRIBUTE_STRING), &msgData,
                            QUIL_IATTR_KEY_PGP),
            QUIL_OK);
  return create.objectHandle;
}

// The two keys are generated once for the whole suite and shared by its tests, which store them in
// several rings. A test must therefore neither change nor destroy them; keys it needs beyond these
// it generates and destroys itself.
class PgpWrite : public KeysetTest {
 protected:
  static void SetUpTestSuite() {
    KeysetTest::SetUpTestSuite();
    elgamal = generate(QUIL_ALGO_ELGAMAL, 128, "Elgamal subkey");
    rsa = generate(QUIL_ALGO_RSA, 256, "Signer <signer@example.org>");
  }
  static void TearDownTestSuite() {
    (void)quilDestroyContext(elgamal);
    (void)quilDestroyContext(rsa);
    // The base class goes last, the reverse of the setup, because the contexts must be gone before
    // its own teardown runs.
    KeysetTest::TearDownTestSuite();
  }
  static int elgamal, rsa;
};
int PgpWrite::elgamal = -1;
int PgpWrite::rsa = -1;

// The refusals come first, while the ring is still empty, so none of them can be a side effect of
// a key already stored. The Elgamal steps then build on each other.
TEST_F(PgpWrite, StoreRules) {
  int keyset = -1;
  ASSERT_EQ(open("new.pgp", QUIL_KEYOPT_CREATE, &keyset), QUIL_OK);
  int aes = -1;
  ASSERT_EQ(quilCreateContext(&aes, QUIL_UNUSED, QUIL_ALGO_AES), QUIL_OK);
  EXPECT_EQ(storeKey(keyset, aes), QUIL_ARGERROR_NUM1);
  EXPECT_EQ(quilDestroyContext(aes), QUIL_OK);

  // This context has no private part. As a public key item it fails because nothing could sign the
  // ring data, and the keyset explains that in its error text; as a private key item the same
  // context is a bad argument instead.
  const int rsaPublic = publicOnly(rsa, QUIL_ALGO_RSA);
  EXPECT_EQ(storeKey(keyset, rsaPublic), QUIL_ERROR_FAILED);
  EXPECT_EQ(errorText(keyset), "Key must be a private key in order to sign public keyring data");
  EXPECT_EQ(storeKey(keyset, rsaPublic, KEYMGMT_ITEM_PRIVATEKEY, "store-pass"),
            QUIL_ARGERROR_NUM1);
  EXPECT_EQ(releaseKey(rsaPublic), QUIL_OK);
  EXPECT_EQ(quilAddPrivateKey(keyset, rsa, "store-pass"), QUIL_ERROR_NOTAVAIL);
  EXPECT_EQ(errorText(keyset), "Storing private keys in PGP format isn't supported");
  // Same key and item type as the refused call above but without a password: the missing password
  // is reported before the missing support for private keys.
  EXPECT_EQ(storeKey(keyset, rsa, KEYMGMT_ITEM_PRIVATEKEY), QUIL_ARGERROR_STR1);

  // An encryption key is accepted before there is a signing key, since it has to wait for the one
  // that writes the ring.
  EXPECT_EQ(quilAddPublicKey(keyset, elgamal), QUIL_OK) << errorText(keyset);
  EXPECT_EQ(quilAddPublicKey(keyset, elgamal), QUIL_ERROR_DUPLICATE);
  const int otherElgamal = generate(QUIL_ALGO_ELGAMAL, 128, "Another subkey");
  // A different key gets the same status as a repeated one: the ring has one place for an
  // encryption key, whichever key fills it.
  EXPECT_EQ(quilAddPublicKey(keyset, otherElgamal), QUIL_ERROR_DUPLICATE);
  EXPECT_EQ(errorText(keyset), "This entry already contains an encryption key");
  EXPECT_EQ(quilDestroyContext(otherElgamal), QUIL_OK);
  // Closing succeeds although the ring was never completed.
  EXPECT_EQ(quilKeysetClose(keyset), QUIL_OK);
  // A subkey without the key that would carry it is no ring: nothing is left.
  EXPECT_FALSE(fileExists(path("new.pgp")));
}

TEST_F(PgpWrite, ExistingRingIsReadOnly) {
  KS_REQUIRE_PEER("/usr/bin/python3 -c 'import cryptography'", "python3-cryptography");
  int status = -1;
  (void)runCommand("/usr/bin/python3 -W ignore " + fixtureScript() + " rsa768 " + path("old.pgp"),
                   &status);
  ASSERT_EQ(status, 0);
  // The bytes are kept to show at the end that neither the refused store nor the refused open
  // touched the file.
  const Bytes before = readFile(path("old.pgp"));
  int keyset = -1;
  ASSERT_EQ(open("old.pgp", QUIL_KEYOPT_READONLY, &keyset), QUIL_OK);
  EXPECT_EQ(quilAddPublicKey(keyset, elgamal), QUIL_ERROR_PERMISSION);
  EXPECT_EQ(quilKeysetClose(keyset), QUIL_OK);
  // Without the read-only option an existing ring doesn't even open, so there is no handle to
  // close here.
  EXPECT_EQ(open("old.pgp", QUIL_KEYOPT_NONE, &keyset), QUIL_ERROR_PARAM5);
  EXPECT_EQ(readFile(path("old.pgp")), before);
}

// The ring for an Elgamal subkey and an RSA signing key, as gpg reads it.
TEST_F(PgpWrite, GpgImportsTheWrittenRing) {
  int keyset = -1;
  ASSERT_EQ(open("new.pgp", QUIL_KEYOPT_CREATE, &keyset), QUIL_OK);
  ASSERT_EQ(quilAddPublicKey(keyset, elgamal), QUIL_OK);
  // The order matters: the signing key completes the ring, taking in the subkey stored before it.
  // After that even a usable key is turned away, as the next store shows.
  ASSERT_EQ(quilAddPublicKey(keyset, rsa), QUIL_OK) << errorText(keyset);
  const int second = generate(QUIL_ALGO_RSA, 128, "Second");
  EXPECT_EQ(quilAddPublicKey(keyset, second), QUIL_ERROR_COMPLETE);
  EXPECT_EQ(quilDestroyContext(second), QUIL_OK);
  EXPECT_EQ(quilKeysetClose(keyset), QUIL_OK);
  // gpg is asked for only after the ring is written and closed, so the store checks above run on
  // machines without it too.
  KS_REQUIRE_PEER("gpg --version", "GnuPG");
  GpgRingHome home;
  int rc = -1;
  const std::string imported = home.gpg("--import '" + path("new.pgp") + "'", &rc);
  EXPECT_EQ(rc, 0) << imported;
  // In this listing gpg marks a signature it has verified with "sig!".
  const std::string sigs = home.gpg("--check-sigs signer");
  EXPECT_NE(sigs.find("sig!"), std::string::npos) << sigs;
  const std::string packets = home.gpg("--list-packets '" + path("new.pgp") + "'");
  EXPECT_NE(packets.find(":user ID packet: \"Signer <signer@example.org>\""), std::string::npos);
  // Class 0x10 is the certification of the user ID, 0x18 the binding of the subkey to the primary
  // key.
  EXPECT_NE(packets.find("sigclass 0x10"), std::string::npos) << packets;
  EXPECT_NE(packets.find("sigclass 0x18"), std::string::npos) << packets;
  // gpg prints the preferences as OpenPGP algorithm numbers in order of preference: 7 9 2 is
  // AES-128, AES-256, triple DES; 8 2 is SHA-256, SHA-1; 2 1 is ZLIB, ZIP.
  for (const char* subpacket : {"(pref-sym-algos: 7 9 2)", "(pref-hash-algos: 8 2)",
                                "(pref-zip-algos: 2 1)", "(primary user ID)", "subpkt 30 len"}) {
    EXPECT_NE(packets.find(subpacket), std::string::npos) << subpacket << "\n" << packets;
  }
  // Encryption to the imported key picks our subkey.
  const std::string keys = home.gpg("--with-colons --list-keys signer");
  // The fresh home gives the imported key no trust, and batch mode can't ask, hence the trust
  // model. The input is empty because only the packet naming the recipient key matters.
  const std::string encrypted = home.gpg("--trust-model always -e -r signer -o '" +
                                             path("message.gpg") + "' /dev/null",
                                         &rc);
  EXPECT_EQ(rc, 0) << encrypted;
  const std::string message = home.gpg("--list-packets '" + path("message.gpg") + "'");
  const size_t subkeyLine = keys.find("\nsub:");
  // Without this stop a missing line would make the position wrap to 0 below, and the ID would be
  // cut from the wrong line.
  ASSERT_NE(subkeyLine, std::string::npos) << keys;
  // The subkey's ID is the fifth field of its "sub" line.
  std::string field = keys.substr(subkeyLine + 1);
  // Each round drops one field and its colon: "sub:a:b:c:ID:d" becomes "ID:d" after four.
  for (int i = 0; i < 4; i++) field = field.substr(field.find(':') + 1);
  const std::string subkeyID = field.substr(0, field.find(':'));
  EXPECT_NE(message.find("keyid " + subkeyID), std::string::npos) << subkeyID << "\n" << message;
}

// RSA alone: key, user ID and its certification, nothing else.
TEST_F(PgpWrite, AnRsaKeyAloneGivesThreePackets) {
  int keyset = -1;
  ASSERT_EQ(open("alone.pgp", QUIL_KEYOPT_CREATE, &keyset), QUIL_OK);
  ASSERT_EQ(quilAddPublicKey(keyset, rsa), QUIL_OK) << errorText(keyset);
  EXPECT_EQ(quilKeysetClose(keyset), QUIL_OK);
  KS_REQUIRE_PEER("gpg --version", "GnuPG");
  GpgRingHome home;
  const std::string packets = home.gpg("--list-packets '" + path("alone.pgp") + "'");
  int count = 0;
  // Packet lines start with a colon in the first column, while their details are indented.
  // Searching for the newline as well keeps colons inside a line out of the count.
  for (size_t at = packets.find("\n:"); at != std::string::npos; at = packets.find("\n:", at + 1)) {
    count++;
  }
  // A packet on the very first line has no newline before it, so the loop missed it.
  if (packets.rfind(":", 0) == 0) count++;
  EXPECT_EQ(count, 3) << packets;
  EXPECT_NE(packets.find(":user ID packet: \"Signer <signer@example.org>\""), std::string::npos)
      << packets;
}

}  // namespace
}  // namespace qv::kstest
