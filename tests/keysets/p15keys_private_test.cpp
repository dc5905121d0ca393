// Private keys stored under a password in a file keyset and fetched back: keys made by openssl,
// signatures by the fetched key checked by openssl, the stored protection read by an independent
// reader, and the refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/contexts/rsa_key_text.h"
#include "tests/keysets/keyset_test_support.h"
#include "tests/keysets/p15certs_rsa_sign.h"
#include "tests/keysets/p15more_key_store.h"

namespace qv::kstest {
namespace {

// Stores RSA keys made by the openssl tool in a key file under a password, fetches them back and
// checks the result from outside the library. opensslRsaKey leaves the key's PEM file in place and
// loads the same key into a context, so that file is the reference: openssl verifies a fetched
// key's signature against it, and the components the Python reader recovers are compared with it.
// The refusals cover a wrong password, an unknown label and duplicates.
constexpr char kPassword[] = "correct horse battery";

class P15KeysPrivate : public PrivateKeyStoreTest {
 protected:
  // An RSA key of the size made by openssl, loaded into a new context with the label.
  int opensslRsaKey(int bits, const std::string& label, std::string* pemPath) {
    *pemPath = path("rsa" + std::to_string(bits) + ".pem");
    int rc = 0;
    (void)rsatest::run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" +
                           std::to_string(bits) + " -out " + *pemPath + " 2>/dev/null",
                       &rc);
    // A helper that returns a value can't use ASSERT, so a failed openssl run marks the test as
    // failed and the code goes on.
    EXPECT_EQ(rc, 0);
    int handle = -1;
    EXPECT_EQ(quilCreateContext(&handle, QUIL_UNUSED, QUIL_ALGO_RSA), 0);
    EXPECT_EQ(quilSetAttributeString(handle, QUIL_ATTR_CTX_LABEL, label.data(),
                                     static_cast<int>(label.size())),
              0);
    const RsaKeyComponents record = rsatest::makeRecord(rsatest::readKeyFile(*pemPath), false);
    EXPECT_EQ(quilSetAttributeString(handle, QUIL_ATTR_CTX_KEY_COMPONENTS, &record,
                                     sizeof(record)),
              0);
    // The caller owns the handle and has to destroy it.
    return handle;
  }
};

// Storing, fetching, signing and an outside check in one run, for two key sizes. A fetched key
// that differed from the PEM file would make a signature openssl rejects.
TEST_F(P15KeysPrivate, OpensslKeysComeBackAndSign) {
  for (const int bits : {2048, 4096}) {
    SCOPED_TRACE(bits);
    std::string pem;
    const int key = opensslRsaKey(bits, "my key", &pem);
    const std::string file = "keys" + std::to_string(bits) + ".p15";
    ASSERT_EQ(storeKey(file, key, kPassword), 0);
    // The loaded context goes away before the fetch, so the later signature can only come from
    // what the file holds.
    EXPECT_EQ(quilDestroyContext(key), 0);
    int fetched = -1;
    ASSERT_EQ(fetchKey(file, "my key", kPassword, &fetched), 0);
    Bytes digest(32);
    // The cast keeps the low byte. Both sizes are multiples of 256 and add nothing to it, so the
    // digest is 0, 7, 14 and so on up to 217 for each key.
    for (size_t i = 0; i < digest.size(); i++) digest[i] = static_cast<uint8_t>(i * 7 + bits);
    // An RSA signature is as long as the modulus: 256 bytes for 2048 bits, 512 for 4096.
    const Bytes signature = signDigest(fetched, digest, bits / 8);
    writeFile(path("digest.bin"), digest);
    writeFile(path("sig.bin"), signature);
    int rc = 0;
    const std::string out = rsatest::run("openssl pkeyutl -verify -inkey " + pem +
                                             " -pkeyopt digest:sha256 -in " + path("digest.bin") +
                                             " -sigfile " + path("sig.bin") + " 2>&1",
                                         &rc);
    EXPECT_EQ(rc, 0) << out;
    char label[64] = {};
    int labelLength = 0;
    EXPECT_EQ(quilGetAttributeString(fetched, QUIL_ATTR_CTX_LABEL, label, &labelLength), 0);
    EXPECT_EQ(std::string(label, static_cast<size_t>(labelLength)), "my key");
    EXPECT_EQ(quilDestroyContext(fetched), 0);
  }
}

TEST_F(P15KeysPrivate, Refusals) {
  std::string pem;
  const int key = opensslRsaKey(2048, "only key", &pem);
  ASSERT_EQ(storeKey("k.p15", key, kPassword), 0);
  int fetched = -1;
  const int wrong = fetchKey("k.p15", "only key", "wrong password", &fetched);
  EXPECT_TRUE(wrong == QUIL_ERROR_WRONGKEY || wrong == QUIL_ERROR_SIGNATURE) << wrong;
  // A refused fetch must leave the caller's handle untouched.
  EXPECT_EQ(fetched, -1);
  EXPECT_EQ(fetchKey("k.p15", "other key", kPassword, &fetched), QUIL_ERROR_NOTFOUND);
  // "[none]" finds the only private key.
  ASSERT_EQ(fetchKey("k.p15", "[none]", kPassword, &fetched), 0);
  EXPECT_EQ(quilDestroyContext(fetched), 0);

  int keyset = -1;
  ASSERT_EQ(open("k.p15", QUIL_KEYOPT_NONE, &keyset), 0);
  // The context is still alive here, so this offers the very key the file already holds.
  EXPECT_EQ(quilAddPrivateKey(keyset, key, kPassword), QUIL_ERROR_DUPLICATE);
  std::string pem2;
  const int second = opensslRsaKey(2048, "only key", &pem2);
  // A different key under the same label is refused too: a label match alone is enough.
  EXPECT_EQ(quilAddPrivateKey(keyset, second, kPassword), QUIL_ERROR_DUPLICATE);
  char message[256] = {};
  int messageLength = 0;
  EXPECT_EQ(quilGetAttributeString(keyset, QUIL_ATTR_GEN_ERRORMESSAGE, message, &messageLength), 0);
  // The text belongs to the keyset, not the key, and names the label that clashed.
  EXPECT_EQ(std::string(message, static_cast<size_t>(messageLength)),
            "Item with label 'only key' is already present");
  EXPECT_EQ(quilKeysetClose(keyset), 0);
  EXPECT_EQ(quilDestroyContext(key), 0);
  EXPECT_EQ(quilDestroyContext(second), 0);
}

}  // namespace
}  // namespace qv::kstest

namespace qv::kstest {
namespace {

// The Python reader recovers openssl's components from the file, through the password alone.
TEST_F(P15KeysPrivate, IndependentReaderRecoversTheKey) {
  std::string pem;
  const int key = opensslRsaKey(2048, "read me", &pem);
  ASSERT_EQ(storeKey("k.p15", key, kPassword), 0);
  EXPECT_EQ(quilDestroyContext(key), 0);
  int rc = 0;
  const std::string out =
      rsatest::run("/usr/bin/python3 " + dataPath("../p15keys_reader.py") + " " + path("k.p15") +
                       " '" + kPassword + "' 2>&1",
                   &rc);
  ASSERT_EQ(rc, 0) << out;
  // The newline ends the number, so 500000 would not match.
  EXPECT_NE(out.find("iterations 50000\n"), std::string::npos) << out;
  // openssl's CRT components are among the recovered ones (the modulus is in the public key).
  const rsatest::Components components = rsatest::readKeyFile(pem);
  for (const char* name : {"p", "q", "e1", "e2", "u"}) {
    std::string value = components.at(name);
    for (char& ch : value) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // Brings openssl's hex to the form the search expects, lower case without leading zeros:
    // "00C3" becomes "c3".
    value.erase(0, value.find_first_not_of('0'));
    // The newlines on both sides make the value match a whole line, not a stretch of a longer
    // number.
    EXPECT_NE(out.find("\n" + value + "\n"), std::string::npos) << name << "\n" << out;
  }
  const std::string wrong =
      rsatest::run("/usr/bin/python3 " + dataPath("../p15keys_reader.py") + " " + path("k.p15") +
                       " 'not it' 2>&1",
                   &rc);
  // The script has to fail without the right password, which shows that the values above were not
  // readable without it.
  EXPECT_NE(rc, 0);
}

}  // namespace
}  // namespace qv::kstest
