// Discrete-log private keys stored under a password and fetched back: a DSA key made by openssl
// whose fetched copy signs a digest openssl accepts, and DH and Elgamal keys generated here that
// come back with the same public key (a load checks g^x = y, so this covers x as well).
#include <gtest/gtest.h>

#include <string>

#include "mechanisms/sig_record.h"
#include "tests/contexts/dlp_test_support.h"
#include "tests/keysets/keyset_test_support.h"
#include "tests/keysets/p15more_key_store.h"

namespace qv::kstest {
namespace {

constexpr char kPassword[] = "discrete log secret";

class P15MoreDlpKeys : public PrivateKeyStoreTest {};

Bytes publicKeyOf(int context) {
  Bytes spki(4096);
  MessageData msgData{spki.data(), static_cast<int32_t>(spki.size())};
  EXPECT_EQ(krnlSendMessage(context, internalMessage(MSG_GET_ATTRIBUTE_STRING), &msgData,
                            QUIL_IATTR_KEY_SPKI),
            0);
  spki.resize(static_cast<size_t>(msgData.length > 0 ? msgData.length : 0));
  return spki;
}

// The label is what fetchKey searches for, so it has to be on the context before storeKey runs and
// must match the name given at the fetch. The length is passed without a terminating NUL.
void setLabel(int context, const std::string& label) {
  EXPECT_EQ(quilSetAttributeString(context, QUIL_ATTR_CTX_LABEL, label.data(),
                                   static_cast<int>(label.size())),
            0);
}

TEST_F(P15MoreDlpKeys, OpensslDsaKeyComesBackAndSigns) {
  KS_REQUIRE_PEER("openssl version", "openssl");
  const std::string params = path("dsa.param"), pem = path("dsa.pem"), pub = path("dsa.pub");
  // The three openssl steps (parameters, key, public half) are joined with &&, so rc is 0 just
  // when all of them worked. Their error output is thrown away, which leaves rc as the one sign of
  // failure.
  int rc = 0;
  (void)runCommand("openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:2048 "
                   "-out " + params + " 2>/dev/null && openssl genpkey -paramfile " + params +
                       " -out " + pem + " 2>/dev/null && openssl pkey -in " + pem +
                       " -pubout -out " + pub + " 2>/dev/null",
                   &rc);
  ASSERT_EQ(rc, 0);
  int key = -1;
  ASSERT_EQ(quilCreateContext(&key, QUIL_UNUSED, QUIL_ALGO_DSA), 0);
  setLabel(key, "dsa key");
  const DlpKeyComponents record = dlptest::makeRecord(dlptest::readKeyFile(pem), false);
  ASSERT_EQ(quilSetAttributeString(key, QUIL_ATTR_CTX_KEY_COMPONENTS, &record, sizeof(record)), 0);
  // Taken before the context is destroyed, since this is the value the fetched copy is compared
  // with.
  const Bytes original = publicKeyOf(key);
  ASSERT_EQ(storeKey("dsa.p15", key, kPassword), 0);
  // With the first context gone, the key fetched below can come from nowhere but the file.
  EXPECT_EQ(quilDestroyContext(key), 0);

  int fetched = -1;
  ASSERT_EQ(fetchKey("dsa.p15", "dsa key", kPassword, &fetched), 0);
  EXPECT_EQ(publicKeyOf(fetched), original);
  int algorithm = 0;
  EXPECT_EQ(quilGetAttribute(fetched, QUIL_ATTR_CTX_ALGO, &algorithm), 0);
  EXPECT_EQ(algorithm, QUIL_ALGO_DSA);

  const Bytes message = {'s', 't', 'o', 'r', 'e', 'd', ' ', 'd', 's', 'a'};
  int hash = -1;
  ASSERT_EQ(quilCreateContext(&hash, QUIL_UNUSED, QUIL_ALGO_SHA2), 0);
  EXPECT_EQ(quilEncrypt(hash, const_cast<uint8_t*>(message.data()),
                        static_cast<int>(message.size())),
            0);
  // A call with zero length ends the hash. Until then there is no final value to read or to sign.
  EXPECT_EQ(quilEncrypt(hash, const_cast<uint8_t*>(message.data()), 0), 0);
  // 64 bytes is the longest SHA-2 output. The vector is then cut to digestLength, because pkeyutl
  // takes the digest file as it stands and padding would make the check fail.
  Bytes digest(64);
  int digestLength = 0;
  ASSERT_EQ(quilGetAttributeString(hash, QUIL_ATTR_CTX_HASHVALUE, digest.data(), &digestLength), 0);
  digest.resize(static_cast<size_t>(digestLength));
  Bytes signature(1024);
  int length = 0;
  ASSERT_EQ(quilCreateSignature(signature.data(), static_cast<int>(signature.size()), &length,
                                fetched, hash),
            0);
  EXPECT_EQ(quilDestroyContext(hash), 0);
  EXPECT_EQ(quilDestroyContext(fetched), 0);

  // The DER pair inside our record is what openssl checks.
  Stream stream;
  // The stream covers the length bytes that were written, not the whole 1024-byte buffer.
  sMemConnect(&stream, signature.data(), length);
  QueryInfo info{};
  ASSERT_EQ(readQuilvaneSignature(&stream, &info), 0);
  (void)sMemDisconnect(&stream);
  // dataStart counts from the first byte of the record, so a start of 60 with a length of 70 would
  // copy bytes 60 to 129.
  const Bytes value(signature.begin() + info.dataStart,
                    signature.begin() + info.dataStart + info.dataLength);
  writeFile(path("digest.bin"), digest);
  writeFile(path("sig.bin"), value);
  // The public key file was written by openssl from the original key, so a good result ties the
  // fetched private key to that key. With 2>&1 openssl's message ends up in out and is shown on
  // failure.
  const std::string out = runCommand("openssl pkeyutl -verify -pubin -inkey " + pub + " -in " +
                                         path("digest.bin") + " -sigfile " + path("sig.bin") +
                                         " 2>&1",
                                     &rc);
  EXPECT_EQ(rc, 0) << out;
}

TEST_F(P15MoreDlpKeys, GeneratedDhAndElgamalKeysComeBack) {
  const struct {
    int algorithm;
    const char* label;
  } rows[] = {{QUIL_ALGO_DH, "dh key"}, {QUIL_ALGO_ELGAMAL, "elgamal key"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    int key = -1;
    ASSERT_EQ(quilCreateContext(&key, QUIL_UNUSED, row.algorithm), 0);
    setLabel(key, row.label);
    // The key size attribute is in bytes: 2048 / 8 = 256.
    ASSERT_EQ(quilSetAttribute(key, QUIL_ATTR_CTX_KEYSIZE, 2048 / 8), 0);
    ASSERT_EQ(quilGenerateKey(key), 0);
    const Bytes original = publicKeyOf(key);
    // Without this, two empty results would compare equal below and the test would pass on
    // nothing.
    ASSERT_FALSE(original.empty());
    // Two letters of the label name the file, "dh.p15" and "el.p15". A further row needs a
    // different first pair, or it would create its keyset over an earlier one.
    const std::string file = std::string(row.label).substr(0, 2) + ".p15";
    ASSERT_EQ(storeKey(file, key, kPassword), 0);
    EXPECT_EQ(quilDestroyContext(key), 0);

    int fetched = -1;
    // The wrong password goes first, while fetched is still -1, so the check after it shows that a
    // refused fetch hands out no handle. Either error is accepted.
    const int wrong = fetchKey(file, row.label, "not the password", &fetched);
    EXPECT_TRUE(wrong == QUIL_ERROR_WRONGKEY || wrong == QUIL_ERROR_SIGNATURE) << wrong;
    EXPECT_EQ(fetched, -1);
    ASSERT_EQ(fetchKey(file, row.label, kPassword, &fetched), 0);
    EXPECT_EQ(publicKeyOf(fetched), original);
    int algorithm = 0;
    EXPECT_EQ(quilGetAttribute(fetched, QUIL_ATTR_CTX_ALGO, &algorithm), 0);
    EXPECT_EQ(algorithm, row.algorithm);
    EXPECT_EQ(quilDestroyContext(fetched), 0);
  }
}

}  // namespace
}  // namespace qv::kstest
