// RSA against openssl: its keys loaded from their components give the raw operations openssl
// gives, both ways, on each Montgomery kernel; signatures cross in both directions; keys we
// generate pass openssl's check.
#include <openssl/sha.h>

#include "contexts/rsa_ct_arith.h"
#include "rsa_test_support.h"

namespace {

// Masks that force the portable and the BMI2/ADX kernels; without BMI2/ADX the second runs the
// portable products too.
constexpr const char* kForcedKernels[] = {"all", "ifma"};

using rsatest::Bytes;
using rsatest::Components;

// PKCS #1 v1.5 signature block of SHA-256 over data, k bytes long.
Bytes pkcs1Sha256Block(const Bytes& data, size_t k, Bytes* digest) {
  static const uint8_t kPrefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                    0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  digest->assign(32, 0);
  SHA256(data.data(), data.size(), digest->data());
  Bytes block(k, 0xFF);
  block[0] = 0x00;
  block[1] = 0x01;
  const size_t tail = sizeof(kPrefix) + 32;
  block[k - tail - 1] = 0x00;
  std::copy(std::begin(kPrefix), std::end(kPrefix), block.begin() + static_cast<long>(k - tail));
  std::copy(digest->begin(), digest->end(), block.end() - 32);
  return block;
}

// A block below n with the top byte clear.
Bytes testBlock(size_t k, uint8_t seed) {
  Bytes block(k);
  for (size_t i = 0; i < k; i++) block[i] = static_cast<uint8_t>(seed + 31 * i);
  block[0] = 0x00;
  block[1] |= 0x80;
  return block;
}

class RsaAgainstOpenssl : public ::testing::TestWithParam<int> {};

TEST_P(RsaAgainstOpenssl, RawAndSignedOperationsAgree) {
  const int bits = GetParam();
  const std::string file = rsatest::dataPath("rsa_openssl_" + std::to_string(bits) + ".pem");
  const Components key = rsatest::readKeyFile(file);
  ASSERT_EQ(key.size(), 8u);
  const bool haveNonce = rsatest::systemRandomAvailable();
  for (const bool blinding : {false, true}) {
    SCOPED_TRACE(blinding ? "blinding on" : "blinding off");
    if (blinding && !haveNonce) GTEST_SKIP() << "the system device gives no nonces yet";
    rsatest::RsaContext ctx(blinding);
    ASSERT_EQ(ctx.openStatus, 0);
    ASSERT_EQ(ctx.load(key), 0);
    ASSERT_EQ(ctx.blockSize(), bits / 8);
    const size_t k = static_cast<size_t>(bits / 8);

    // Our private operation equals openssl's raw decryption of the same block.
    const Bytes input = testBlock(k, static_cast<uint8_t>(bits));
    Bytes ours = input;
    ASSERT_EQ(ctx.privateOp(ours), 0);
    const Bytes theirs =
        rsatest::pkeyutl("-decrypt -inkey " + file + " -pkeyopt rsa_padding_mode:none", input);
    EXPECT_EQ(rsatest::toHex(ours), rsatest::toHex(theirs));
    Bytes again = input;
    ASSERT_EQ(ctx.privateOp(again), 0);
    EXPECT_EQ(again, ours) << "the renewed blinding gives the same result";
    // Each kernel forced in turn (portable, BMI2/ADX) gives the same bytes.
    for (const char* mask : kForcedKernels) {
      Bytes forced = input;
      ASSERT_TRUE(qv::bnCpuMaskSet(mask));
      EXPECT_EQ(ctx.privateOp(forced), 0);
      ASSERT_TRUE(qv::bnCpuMaskSet(nullptr));
      EXPECT_EQ(rsatest::toHex(forced), rsatest::toHex(theirs)) << "mask " << mask;
    }

    // openssl's raw decryption undoes our public operation.
    Bytes encrypted = input;
    ASSERT_EQ(ctx.publicOp(encrypted), 0);
    for (const char* mask : kForcedKernels) {
      Bytes forced = input;
      ASSERT_TRUE(qv::bnCpuMaskSet(mask));
      EXPECT_EQ(ctx.publicOp(forced), 0);
      ASSERT_TRUE(qv::bnCpuMaskSet(nullptr));
      EXPECT_EQ(forced, encrypted) << "mask " << mask;
    }
    EXPECT_EQ(rsatest::pkeyutl("-decrypt -inkey " + file + " -pkeyopt rsa_padding_mode:none",
                               encrypted),
              input);

    // A PKCS #1 SHA-256 block through our private operation verifies with openssl.
    Bytes digest;
    Bytes signature = pkcs1Sha256Block(rsatest::textBytes("message"), k, &digest);
    const Bytes block = signature;
    ASSERT_EQ(ctx.privateOp(signature), 0);
    for (const char* mask : kForcedKernels) {
      Bytes forced = block;
      ASSERT_TRUE(qv::bnCpuMaskSet(mask));
      EXPECT_EQ(ctx.privateOp(forced), 0);
      ASSERT_TRUE(qv::bnCpuMaskSet(nullptr));
      EXPECT_EQ(forced, signature) << "mask " << mask;
    }
    const std::string sigFile = rsatest::tempPath("sig.bin");
    rsatest::writeFile(sigFile, signature);
    int status = -1;
    const Bytes verdict = rsatest::pkeyutl(
        "-verify -inkey " + file + " -pkeyopt digest:sha256 -sigfile " + sigFile, digest, &status);
    EXPECT_EQ(status, 0) << "openssl refused our signature";
    std::remove(sigFile.c_str());

    // openssl's signature gives the block back through our public operation.
    Bytes opensslSignature =
        rsatest::pkeyutl("-sign -inkey " + file + " -pkeyopt digest:sha256", digest);
    ASSERT_EQ(opensslSignature.size(), k);
    ASSERT_EQ(ctx.publicOp(opensslSignature), 0);
    EXPECT_EQ(opensslSignature, block);
  }
}

INSTANTIATE_TEST_SUITE_P(KeySizes, RsaAgainstOpenssl, ::testing::Values(1024, 2048, 3072, 4096));
// n of 33 words, p and q of 17: the fixed-length arithmetic's R is 2^32 above the library's; n of
// 34 words with p and q of 17.
INSTANTIATE_TEST_SUITE_P(RsaOddWordKeys, RsaAgainstOpenssl, ::testing::Values(1056, 1072));

class RsaGeneratedKeys : public ::testing::TestWithParam<int> {};

TEST_P(RsaGeneratedKeys, PassOpensslCheckAndSignaturesVerify) {
  const int bits = GetParam();
  if (!rsatest::systemRandomAvailable()) {
    rsatest::RsaContext ctx(true);
    EXPECT_NE(qv::getRSACapability()->generateKeyFunction(ctx.context(), bits), 0);
    GTEST_SKIP() << "the system device gives no random data yet";
  }
  rsatest::RsaContext ctx(true);
  ASSERT_EQ(ctx.openStatus, 0);
  ASSERT_EQ(qv::getRSACapability()->generateKeyFunction(ctx.context(), bits), 0);
  EXPECT_EQ(ctx.pkc()->keySize, bits);
  const Components key = ctx.components();
  EXPECT_EQ(rsatest::bitLength(key.at("n")), bits);
  EXPECT_EQ(rsatest::bitLength(key.at("p")), (bits + 1) / 2);
  EXPECT_EQ(rsatest::bitLength(key.at("q")), bits / 2);
  EXPECT_EQ(key.at("e"), "10001");
  const std::string der = rsatest::writeDer(key, "gen" + std::to_string(bits), false);
  EXPECT_NE(rsatest::run("openssl rsa -inform DER -in " + der + " -check -noout")
                .find("RSA key ok"),
            std::string::npos);
  std::remove(der.c_str());
  const rsatest::PeerKey peer(key, "gen" + std::to_string(bits));
  const size_t k = static_cast<size_t>((bits + 7) / 8);
  Bytes digest;
  Bytes signature = pkcs1Sha256Block(rsatest::textBytes("generated"), k, &digest);
  ASSERT_EQ(ctx.privateOp(signature), 0);
  const std::string sigFile = rsatest::tempPath("gsig.bin");
  rsatest::writeFile(sigFile, signature);
  int status = -1;
  rsatest::pkeyutl("-verify -pubin -inkey " + peer.publicPem +
                       " -pkeyopt digest:sha256 -sigfile " + sigFile,
                   digest, &status);
  EXPECT_EQ(status, 0);
  std::remove(sigFile.c_str());
}

INSTANTIATE_TEST_SUITE_P(KeySizes, RsaGeneratedKeys, ::testing::Values(1008, 1009, 1024, 2048, 4096));

}  // namespace
