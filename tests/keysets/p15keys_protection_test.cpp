// The protection of a stored private key: the library options pick strong algorithms only, the
// password key never gets fewer than 50000 iterations, and tampering is caught.
#include <gtest/gtest.h>

#include <string>

#include "tests/contexts/rsa_key_text.h"
#include "tests/keysets/keyset_test_support.h"

namespace qv::kstest {
namespace {

// Checks how a stored private key is protected by changing library-wide options and storing one
// generated key under them. store and fetch go through the library, while openssl's parser and the
// Python reader look at the same file k.p15 from outside. The options outlive a test, so SetUp
// saves them before any change and TearDown puts them back.
constexpr char kPassword[] = "protection test";

class P15KeysProtection : public KeysetTest {
 protected:
  void SetUp() override {
    KeysetTest::SetUp();
    ASSERT_EQ(quilGetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_ENCR_ALGO, &savedAlgo), 0);
    ASSERT_EQ(quilGetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_KEYING_ITERATIONS, &savedIterations), 0);
    ASSERT_EQ(quilCreateContext(&key, QUIL_UNUSED, QUIL_ALGO_RSA), 0);
    ASSERT_EQ(quilSetAttributeString(key, QUIL_ATTR_CTX_LABEL, "protected", 9), 0);
    // The size is in bytes: 128 is a 1024-bit key. Label and size are set before the key is
    // generated.
    ASSERT_EQ(quilSetAttribute(key, QUIL_ATTR_CTX_KEYSIZE, 128), 0);
    ASSERT_EQ(quilGenerateKey(key), 0);
  }
  void TearDown() override {
    EXPECT_EQ(quilSetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_ENCR_ALGO, savedAlgo), 0);
    EXPECT_EQ(quilSetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_KEYING_ITERATIONS, savedIterations), 0);
    EXPECT_EQ(quilDestroyContext(key), 0);
    KeysetTest::TearDown();
  }
  // Returns the result of adding the key; the keyset is closed either way. The key context stays
  // open, so a test can store it repeatedly.
  int store() {
    int keyset = -1;
    EXPECT_EQ(open("k.p15", QUIL_KEYOPT_CREATE, &keyset), 0);
    const int status = quilAddPrivateKey(keyset, key, kPassword);
    EXPECT_EQ(quilKeysetClose(keyset), 0);
    return status;
  }
  int fetch(const char* password) {
    int keyset = -1, fetched = -1;
    EXPECT_EQ(open("k.p15", QUIL_KEYOPT_READONLY, &keyset), 0);
    const int status = quilGetPrivateKey(keyset, &fetched, QUIL_KEYID_NAME, "protected", password);
    if (status == 0) {
      // Only a successful fetch yields a context to destroy.
      EXPECT_EQ(quilDestroyContext(fetched), 0);
    }
    EXPECT_EQ(quilKeysetClose(keyset), 0);
    return status;
  }
  // Lists the file's ASN.1 structure, with object identifiers shown by name after a colon.
  std::string parsed() {
    return rsatest::run("openssl asn1parse -inform DER -in " + path("k.p15"));
  }
  int key = -1, savedAlgo = 0, savedIterations = 0;
};

TEST_F(P15KeysProtection, OptionsGiveStrongAlgorithmsOnly) {
  struct Row {
    int option;
    const char* cipher;  // as openssl names the key's content cipher
  };
  // The option itself accepts only 3DES and AES; weaker ciphers never get that far.
  for (const int weak : {QUIL_ALGO_DES, QUIL_ALGO_RC2, QUIL_ALGO_RC4}) {
    EXPECT_NE(quilSetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_ENCR_ALGO, weak), 0);
  }
  const Row rows[] = {{QUIL_ALGO_3DES, ":des-ede3-cbc"}, {QUIL_ALGO_AES, ":aes-128-cbc"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.option);
    ASSERT_EQ(quilSetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_ENCR_ALGO, row.option), 0);
    ASSERT_EQ(store(), 0);
    const std::string text = parsed();
    EXPECT_NE(text.find(row.cipher), std::string::npos) << text;
    // The colon and full name keep this from matching ":des-ede3-cbc", which the 3DES row expects.
    EXPECT_EQ(text.find(":des-cbc"), std::string::npos);
    EXPECT_EQ(text.find(":rc2"), std::string::npos);
    EXPECT_EQ(text.find(":rc4"), std::string::npos);
    EXPECT_EQ(fetch(kPassword), 0);
    // The next option starts without a file, so its parse can't find this one's cipher.
    std::filesystem::remove(path("k.p15"));
  }
}

TEST_F(P15KeysProtection, FewIterationsAreRaised) {
  // The option accepts 1000; the minimum takes effect when the key is stored.
  ASSERT_EQ(quilSetAttribute(QUIL_UNUSED, QUIL_ATTR_OPT_KEYING_ITERATIONS, 1000), 0);
  ASSERT_EQ(store(), 0);
  int rc = 0;
  const std::string out = rsatest::run("/usr/bin/python3 " + dataPath("../p15keys_reader.py") +
                                           " " + path("k.p15") + " '" + kPassword + "' 2>&1",
                                       &rc);
  EXPECT_EQ(rc, 0) << out;
  // rfind from position 0 tests whether the output starts with this line.
  EXPECT_EQ(out.rfind("iterations 50000\n", 0), 0u) << out;
}

TEST_F(P15KeysProtection, TamperingIsCaught) {
  ASSERT_EQ(store(), 0);
  // The untouched file opens first, so the later failures come from the password or the changed
  // byte.
  EXPECT_EQ(fetch(kPassword), 0);
  const int wrong = fetch("not the password");
  EXPECT_TRUE(wrong == QUIL_ERROR_WRONGKEY || wrong == QUIL_ERROR_SIGNATURE) << wrong;
  // The private key's MAC (an OCTET STRING of 32 bytes) ends its object, which the public-key
  // collection [1] follows; the byte before the MAC is encrypted key data.
  Bytes file = readFile(path("k.p15"));
  size_t mac = 0;
  // Tag, length and 32 bytes of MAC take 34 bytes: with the tag at 100, the MAC fills 102 to 133
  // and 0xA1 sits at 134. The bound keeps that last read inside the file, and the last match wins.
  for (size_t i = 0; i + 34 < file.size(); i++) {
    if (file[i] == 0x04 && file[i + 1] == 0x20 && file[i + 34] == 0xA1) mac = i;
  }
  // Zero means no match, and would also put mac - 1 below the start of the file.
  ASSERT_NE(mac, 0u);
  file[mac - 1] ^= 0x01;
  writeFile(path("k.p15"), file);
  // One exact code is expected here, unlike for the wrong password: the password is right, so only
  // the MAC check can object.
  EXPECT_EQ(fetch(kPassword), QUIL_ERROR_SIGNATURE);
}

}  // namespace
}  // namespace qv::kstest
