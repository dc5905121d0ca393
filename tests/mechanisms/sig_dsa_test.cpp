// DSA signatures through the exported functions against openssl: the length query is a bound
// that the real call accepts, also when q is longer than the hash, our values verify with
// openssl, and openssl's check through the raw record.
#include <openssl/evp.h>

#include "mechanisms/sig_record.h"
#include "tests/contexts/dlp_test_support.h"
#include "tests/mechanisms/sign_test_support.h"

namespace signtest {
namespace {

// QV_TEST_DATA, when set, replaces the directory. The fallback is a relative path, so it resolves
// only when the test runs from the directory that holds tests/.
std::string dsaPath(const std::string& name) {
  const char* dir = std::getenv("QV_TEST_DATA");
  return std::string(dir != nullptr ? dir : "tests/mechanisms/data") + "/sign_dsa_" + name + ".pem";
}

class SigDsa : public LibraryTest {
 protected:
  // Loads one key file as a private or a public context. The label contains the handle, so the two
  // contexts made from the same file get different labels. The checks are EXPECT because ASSERT
  // cannot be used in a function that returns a value; after a failure the handle is still
  // returned.
  int dsaKey(const std::string& name, bool isPublic) {
    int handle = -1;
    EXPECT_EQ(quilCreateContext(&handle, QUIL_UNUSED, QUIL_ALGO_DSA), 0);
    track(handle);
    const std::string label = "dsa " + std::to_string(handle);
    EXPECT_EQ(quilSetAttributeString(handle, QUIL_ATTR_CTX_LABEL, label.data(),
                                     static_cast<int>(label.size())),
              0);
    const DlpKeyComponents record =
        dlptest::makeRecord(dlptest::readKeyFile(dsaPath(name)), isPublic);
    EXPECT_EQ(quilSetAttributeString(handle, QUIL_ATTR_CTX_KEY_COMPONENTS, &record,
                                     sizeof(record)),
              0);
    return handle;
  }
};

const Bytes kMessage = {'d', 's', 'a', ' ', 'm', 'e', 's', 's', 'a', 'g', 'e'};

TEST_F(SigDsa, BoundsAndOpenssl) {
  const struct {
    const char* key;
    const char* digest;
    int algorithm;
  } rows[] = {{"1024_160", "sha1", QUIL_ALGO_SHA1},
              {"2048_256", "sha256", QUIL_ALGO_SHA2},
              {"2048_256", "sha1", QUIL_ALGO_SHA1}};  // q longer than the hash
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.key) + " " + row.digest);
    const int key = dsaKey(row.key, false);
    const int checkKey = dsaKey(row.key, true);
    // The DER length of r and s depends on their values, so repeated signatures can come out at
    // different lengths below the same bound.
    for (int round = 0; round < 4; round++) {
      const int hash = hashOf(row.algorithm, kMessage);
      int bound = -1;
      // A null buffer of length 0 asks only for the size, which then sizes the real buffer.
      ASSERT_EQ(quilCreateSignature(nullptr, 0, &bound, key, hash), 0);
      Bytes record(static_cast<size_t>(bound));
      int length = -1;
      ASSERT_EQ(quilCreateSignature(record.data(), bound, &length, key, hash), 0);
      EXPECT_LE(length, bound);
      record.resize(static_cast<size_t>(length));
      EXPECT_EQ(quilCheckSignature(record.data(), length, checkKey, hash), 0);
      // The openssl comparison below runs once for each row; the later rounds only sign and check.
      if (round != 0) continue;

      // The value inside the record is the DER pair openssl checks.
      qv::Stream stream;
      qv::sMemConnect(&stream, record.data(), length);
      qv::QueryInfo info{};
      ASSERT_EQ(qv::readQuilvaneSignature(&stream, &info), 0);
      (void)qv::sMemDisconnect(&stream);
      // dataStart counts from the first byte of the record, because the stream was connected
      // there.
      const Bytes value(record.begin() + info.dataStart,
                        record.begin() + info.dataStart + info.dataLength);
      Bytes digest(EVP_MAX_MD_SIZE);
      unsigned int digestLength = 0;
      EVP_Digest(kMessage.data(), kMessage.size(), digest.data(), &digestLength,
                 EVP_get_digestbyname(row.digest), nullptr);
      // pkeyutl works on the digest itself, so the buffer is cut to its real size: 20 bytes for
      // sha1, 32 for sha256.
      digest.resize(digestLength);
      const std::string publicPem = tempPath("sig_dsa_pub.pem");
      run("openssl pkey -in " + dsaPath(row.key) + " -pubout -out " + publicPem);
      int verified = -1;
      pkeyutl("-verify -pubin -inkey " + publicPem, digest, &verified, &value);
      EXPECT_EQ(verified, 0) << "openssl refused our DSA value";

      // openssl's value checks as a raw record.
      const Bytes theirs = pkeyutl("-sign -inkey " + dsaPath(row.key), digest);
      ASSERT_FALSE(theirs.empty());
      // A BIT STRING header: tag, length, then the count of unused bits, which the length
      // includes. One length byte is enough: with a 256-bit q the DER pair takes at most 2 + 35 +
      // 35 = 72 bytes, giving 73, below the limit of 127.
      Bytes raw = {0x03, static_cast<uint8_t>(theirs.size() + 1), 0x00};
      raw.insert(raw.end(), theirs.begin(), theirs.end());
      EXPECT_EQ(qv::checkRawSignature(raw.data(), static_cast<int32_t>(raw.size()), checkKey,
                                      hash),
                0);
      // The last byte belongs to s, so this changes the number but leaves all the DER lengths
      // intact. The refusal therefore comes from the signature check and not from parsing.
      raw.back() ^= 0x01;
      EXPECT_NE(qv::checkRawSignature(raw.data(), static_cast<int32_t>(raw.size()), checkKey,
                                      hash),
                0);
      std::remove(publicPem.c_str());
    }
  }
}

}  // namespace
}  // namespace signtest
