// Private keys stored in the older forms still open: an independent script rewrites a key the
// library stored into the form whose MAC covers only the encrypted bytes and into the form with
// no MAC at all; the keys that come back sign what openssl accepts, damaged ones are refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/keysets/p15certs_rsa_sign.h"
#include "tests/keysets/p15certs_support.h"

namespace qv::kstest {
namespace {

class P15CertsLegacy : public CertStoreTest {
 protected:
  // A signature by the key over a fixed digest, checked by openssl with the original key.
  std::string opensslVerifies(int key) {
    Bytes digest(32);
    for (size_t i = 0; i < digest.size(); i++) digest[i] = static_cast<uint8_t>(i * 11 + 3);
    const Bytes block = signDigest(key, digest, 256);
    writeFile(path("digest.bin"), digest);
    writeFile(path("sig.bin"), block);
    int rc = -1;
    const std::string out = runCommand("openssl pkeyutl -verify -inkey " + certFile("leaf.key") +
                                           " -pkeyopt digest:sha256 -in " + path("digest.bin") +
                                           " -sigfile " + path("sig.bin") + " 2>&1",
                                       &rc);
    return rc == 0 ? "" : out;
  }
};

TEST_F(P15CertsLegacy, OlderProtectionFormsOpen) {
  KS_REQUIRE_PEER("/usr/bin/python3 -c 'import cryptography'", "python3-cryptography");
  int keyset = storeLeafKey("stored.p15");
  ASSERT_EQ(quilKeysetClose(keyset), 0);
  int rc = -1;
  const std::string out = runCommand("/usr/bin/python3 " + dataPath("../p15certs_legacy.py") +
                                         " " + path("stored.p15") + " '" + kCertPassword + "' " +
                                         dir + " 2>&1",
                                     &rc);
  ASSERT_EQ(rc, 0) << out;
  const struct {
    const char* file;
    int status;
  } rows[] = {
      {"legacy_mac.p15", 0},
      {"form2.p15", 0},
      // One encrypted byte flipped under the old MAC: the integrity check catches it.
      {"legacy_flipped.p15", QUIL_ERROR_SIGNATURE},
      {"form2_badpad.p15", QUIL_ERROR_BADDATA},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    ASSERT_EQ(open(row.file, QUIL_KEYOPT_READONLY, &keyset), 0);
    int key = -1;
    EXPECT_EQ(quilGetPrivateKey(keyset, &key, QUIL_KEYID_NAME, "leafkey", kCertPassword),
              row.status)
        << errorText(keyset);
    if (row.status == 0) {
      EXPECT_EQ(opensslVerifies(key), "");
      EXPECT_EQ(quilDestroyContext(key), 0);
      // A wrong password is still told apart from damage.
      EXPECT_EQ(quilGetPrivateKey(keyset, &key, QUIL_KEYID_NAME, "leafkey", "wrong password"),
                QUIL_ERROR_WRONGKEY);
    }
    EXPECT_EQ(quilKeysetClose(keyset), 0);
  }
}

}  // namespace
}  // namespace qv::kstest
