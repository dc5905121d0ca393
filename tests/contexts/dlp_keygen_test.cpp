// Discrete-log key sizes and generation: the private-value size table, the FIPS 186-4 sizes of
// generated DSA keys (checked and used at openssl), and Lim-Lee keys for DH and Elgamal.
#include <initializer_list>

#include "dlp_test_support.h"

namespace {

using dlptest::Bytes;

TEST(DlpKeySizes, ExponentSizeTable) {
  // The rows pin both ends of the accepted range and the points where the result changes. Sizes do
  // not grow steadily: 1280 bits give 184 but 1281 give 183, so a replacement formula must keep
  // that step.
  const struct {
    int32_t bits, expected;
  } rows[] = {{1008, 160}, {1024, 160}, {1028, 160}, {1029, 168}, {1280, 184},
              {1281, 183}, {1536, 198}, {2048, 225}, {2560, 249}, {3072, 270},
              {3840, 297}, {3841, 297}, {4096, 305}, {1007, QUIL_ERROR_INTERNAL},
              {4097, QUIL_ERROR_INTERNAL}, {0, QUIL_ERROR_INTERNAL}};
  for (const auto& row : rows) EXPECT_EQ(qv::getDLPexpSize(row.bits), row.expected) << row.bits;
}

TEST(DlpKeySizes, DsaRequestsTakeTheLargestFipsSizeNotAbove) {
  // Requests from 1008 to 1023 are raised to 1024, the smallest size. Above that they are rounded
  // down: 2047 gives 1024 and 3071 gives 2048. The q size depends only on the chosen p.
  const struct {
    int32_t bits, pBits, qBits;
  } rows[] = {{1008, 1024, 160}, {1023, 1024, 160}, {1030, 1024, 160}, {2047, 1024, 160},
              {2048, 2048, 256}, {3071, 2048, 256}, {3072, 3072, 256}, {4096, 3072, 256}};
  for (const auto& row : rows) {
    int32_t pBits = 0, qBits = 0;
    ASSERT_EQ(qv::getDSAdomainSizes(row.bits, &pBits, &qBits), 0) << row.bits;
    EXPECT_EQ(pBits, row.pBits) << row.bits;
    EXPECT_EQ(qBits, row.qBits) << row.bits;
  }
  int32_t pBits = 0, qBits = 0;
  // One bit outside the range at each end must be refused, not moved to the nearest size.
  EXPECT_EQ(qv::getDSAdomainSizes(1007, &pBits, &qBits), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(qv::getDSAdomainSizes(4097, &pBits, &qBits), QUIL_ERROR_INTERNAL);
}

// g^q mod p == 1 and q | p - 1, computed here with the library's plain arithmetic.
void expectSubgroup(dlptest::DlpContext& ctx) {
  qv::PkcInfo* pkc = ctx.pkc();
  qv::Bignum t, remainder, pMinusOne;
  for (qv::Bignum* n : {&t, &remainder, &pMinusOne}) qv::BN_init(n);
  const qv::Bignum* p = &pkc->components[qv::DLP_P];
  const qv::Bignum* q = &pkc->components[qv::DLP_Q];
  // Uses the Montgomery data kept in the key's context, so the key must be complete before this is
  // called. A result of 1 means that the order of g divides q.
  ASSERT_TRUE(qv::bnOK(qv::BN_mod_exp_mont(&t, &pkc->components[qv::DLP_G], q, p, &pkc->bnCtx,
                                           &pkc->montgomery[0])));
  EXPECT_EQ(qv::BN_cmp_word(&t, 1), 0);
  ASSERT_NE(qv::BN_copy(&pMinusOne, p), nullptr);
  ASSERT_TRUE(qv::bnOK(qv::BN_sub_word(&pMinusOne, 1)));
  // The quotient overwrites t, whose earlier value has been checked by now. Only the remainder
  // matters: zero means q divides p - 1. The subtraction was done on a copy to leave the key's p
  // unchanged.
  ASSERT_TRUE(qv::bnOK(qv::BN_div(&t, &remainder, &pMinusOne, q, &pkc->bnCtx)));
  EXPECT_TRUE(qv::BN_is_zero(&remainder));
}

// The parameters are the requested size, then the expected bits of p and of q.
class DsaGeneration : public ::testing::TestWithParam<std::tuple<int32_t, int32_t, int32_t>> {};

TEST_P(DsaGeneration, FipsSizedKeysVerifyAtOpenssl) {
  if (!dlptest::systemRandomAvailable()) GTEST_SKIP() << "no random data";
  const auto [request, pBits, qBits] = GetParam();
  dlptest::DlpContext ctx(qv::getDSACapability());
  ASSERT_EQ(ctx.generate(request), 0);
  // keySize must report the size generated, not the one requested: a request for 1030 gives 1024.
  EXPECT_EQ(ctx.pkc()->keySize, pBits);
  EXPECT_EQ(qv::BN_num_bits(&ctx.pkc()->components[qv::DLP_P]), pBits);
  EXPECT_EQ(qv::BN_num_bits(&ctx.pkc()->components[qv::DLP_Q]), qBits);
  expectSubgroup(ctx);
  // A 32-byte hash is longer than a 160-bit q, so for the smaller keys both sides must shorten it
  // in the same way or the signature will not verify.
  const Bytes hash(32, 0xA7);
  Bytes signature(128, 0);
  qv::DlpParams params;
  qv::setDlpParams(params, hash.data(), 32, signature.data(), 128, QUIL_FORMAT_QUILVANE);
  ASSERT_EQ(qv::dsaSign(ctx.context(), &params, sizeof(params)), 0);
  // The DER length varies with the values of r and s, so the buffer is cut to what was written.
  // For a 256-bit q that is at most 72 bytes.
  signature.resize(static_cast<size_t>(params.outputLength));
  const std::string pem =
      dlptest::writePublicPem(ctx.components(), dlptest::PublicKind::Dsa, "gen");
  const std::string sig = dlptest::tempPath("gensig");
  rsatest::writeFile(sig, signature);
  // Starts at -1 so that a command that never ran cannot look like a successful verification.
  int exitStatus = -1;
  (void)dlptest::pkeyutl("-verify -pubin -inkey " + pem + " -sigfile " + sig, hash, &exitStatus);
  EXPECT_EQ(exitStatus, 0);
  std::remove(pem.c_str());
  std::remove(sig.c_str());
}

// 1008 and 1030 reach the same 1024-bit size from below and from above. The other two ask for
// exact sizes.
INSTANTIATE_TEST_SUITE_P(Sizes, DsaGeneration,
                         ::testing::Values(std::make_tuple(1008, 1024, 160),
                                           std::make_tuple(1030, 1024, 160),
                                           std::make_tuple(2048, 2048, 256),
                                           std::make_tuple(3072, 3072, 256)));

TEST(LimLeeGeneration, DhAndElgamalKeepTheirSizes) {
  if (!dlptest::systemRandomAvailable()) GTEST_SKIP() << "no random data";
  for (const qv::CapabilityInfo* capability : {qv::getDHCapability(), qv::getElgamalCapability()}) {
    SCOPED_TRACE(capability->algoName);
    dlptest::DlpContext ctx(capability);
    ASSERT_EQ(ctx.generate(1024), 0);
    // The prime comes out a few bits under the request, so a range is checked, and keySize must
    // follow the actual p. The q of 160 bits matches the exponent table's entry for 1024.
    const int32_t bits = qv::BN_num_bits(&ctx.pkc()->components[qv::DLP_P]);
    EXPECT_GE(bits, 1017);
    EXPECT_LE(bits, 1019);
    EXPECT_EQ(ctx.pkc()->keySize, bits);
    EXPECT_EQ(qv::BN_num_bits(&ctx.pkc()->components[qv::DLP_Q]), 160);
    expectSubgroup(ctx);
    if (capability->algo == QUIL_ALGO_ELGAMAL) {
      EXPECT_TRUE(qv::elgamalPairwiseTest(ctx.context(), true));
    }
    // p would have at most 1007 bits: below the smallest key.
    dlptest::DlpContext small(capability);
    // 1008 is a valid size elsewhere, but the same loss of bits would take p under the minimum.
    // The failed generation must leave no key size behind.
    EXPECT_NE(small.generate(1008), 0);
    EXPECT_EQ(small.pkc()->keySize, 0);
  }
}

}  // namespace
