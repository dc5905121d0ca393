// DSA against openssl: openssl's keys of every FIPS size loaded from their components; our DER
// signatures verify at openssl and openssl's at us, for hashes of 20..64 bytes (leftmost bits),
// zero-led and all-zero hashes included; wrong hashes and malformed signatures are refused.
#include "dlp_test_support.h"

namespace {

using dlptest::Bytes;

// pBits is compared with the loaded key size. qBits decides how much of a hash the signature
// covers, and both form the test's name.
struct KeyCase {
  const char* file;
  int32_t pBits, qBits;
};
constexpr KeyCase kKeys[] = {{"dlp_dsa_1024_160.pem", 1024, 160},
                             {"dlp_dsa_2048_224.pem", 2048, 224},
                             {"dlp_dsa_2048_256.pem", 2048, 256},
                             {"dlp_dsa_3072_256.pem", 3072, 256}};

// A repeatable byte pattern, not a digest of anything, which allows lengths no hash has.
// hashOf(20, 9) begins 64, 77, 90, since 9 * 7 + 1 = 64 and each step adds 13 modulo 256.
Bytes hashOf(size_t length, uint8_t seed) {
  Bytes hash(length);
  for (size_t i = 0; i < length; i++) hash[i] = static_cast<uint8_t>(seed * 7 + 13 * i + 1);
  return hash;
}

// Offers 256 bytes and trims to the length reported. A DER pair for a 256-bit q needs at most 72:
// two integers of up to 2 + 33 bytes and a 2-byte header. On failure the signature comes back
// empty.
int32_t sign(dlptest::DlpContext& ctx, const Bytes& hash, Bytes* signature,
             int32_t format = QUIL_FORMAT_QUILVANE) {
  signature->assign(256, 0);
  qv::DlpParams params;
  qv::setDlpParams(params, hash.data(), static_cast<int32_t>(hash.size()), signature->data(),
                   static_cast<int32_t>(signature->size()), format);
  const int32_t status = qv::dsaSign(ctx.context(), &params, sizeof(params));
  signature->resize(status == 0 ? static_cast<size_t>(params.outputLength) : 0);
  return status;
}

// The hash goes in as the first input and the signature as the second. No output buffer is given
// because the status is the whole answer.
int32_t check(dlptest::DlpContext& ctx, const Bytes& hash, const Bytes& signature,
              int32_t format = QUIL_FORMAT_QUILVANE) {
  qv::DlpParams params;
  qv::setDlpParams(params, hash.data(), static_cast<int32_t>(hash.size()), nullptr, 0, format);
  params.input2 = signature.data();
  params.input2Length = static_cast<int32_t>(signature.size());
  return qv::dsaSigCheck(ctx.context(), &params, sizeof(params));
}

// The exit status starts at -1, so a run that sets none counts as a failed verification. The
// signature file is removed whatever the outcome.
bool opensslVerifies(const std::string& publicPem, const Bytes& hash, const Bytes& signature) {
  const std::string sig = dlptest::tempPath("sig.der");
  rsatest::writeFile(sig, signature);
  int exitStatus = -1;
  (void)dlptest::pkeyutl("-verify -pubin -inkey " + publicPem + " -sigfile " + sig, hash,
                         &exitStatus);
  std::remove(sig.c_str());
  return exitStatus == 0;
}

class DsaAgainstOpenssl : public ::testing::TestWithParam<KeyCase> {};

TEST_P(DsaAgainstOpenssl, SignaturesCrossBothWays) {
  if (!dlptest::systemRandomAvailable()) GTEST_SKIP() << "no random data";
  const KeyCase& key = GetParam();
  const std::string file = dlptest::dataPath(key.file);
  const dlptest::Components components = dlptest::readKeyFile(file);
  // A DSA private key has five numbers: p, q, g, y and x.
  ASSERT_EQ(components.size(), 5u);
  dlptest::DlpContext ctx(qv::getDSACapability());
  ASSERT_EQ(ctx.load(components), 0);
  EXPECT_EQ(ctx.pkc()->keySize, key.pBits);
  const std::string publicPem =
      dlptest::writePublicPem(components, dlptest::PublicKind::Dsa, key.file);

  std::vector<Bytes> hashes;
  for (size_t length : {20, 32, 48, 64}) hashes.push_back(hashOf(length, static_cast<uint8_t>(length)));
  // Leading zero bytes make the hash a shorter number, which catches code that loses its position
  // when converting it.
  Bytes zeroLed = hashOf(32, 3);
  zeroLed[0] = zeroLed[1] = zeroLed[2] = 0;
  hashes.push_back(zeroLed);
  hashes.push_back(Bytes(20, 0));
  for (const Bytes& hash : hashes) {
    SCOPED_TRACE(rsatest::toHex(hash));
    Bytes ours;
    ASSERT_EQ(sign(ctx, hash, &ours), 0);
    EXPECT_EQ(check(ctx, hash, ours), 0);
    EXPECT_TRUE(opensslVerifies(publicPem, hash, ours));
    // pkeyutl signs the bytes it is given without hashing them, so both sides work on the same
    // value.
    const Bytes theirs = dlptest::pkeyutl("-sign -inkey " + file, hash);
    ASSERT_FALSE(theirs.empty());
    EXPECT_EQ(check(ctx, hash, theirs), 0);
    Bytes other = hash;
    other[other.size() - 1] ^= 1;
    // A longer hash is cut to its leftmost qBits, so its last bit may not count. With a 160-bit q
    // a 32-byte hash loses 96 bits and the changed one is among them; with a 256-bit q all 256
    // bits count and the check must fail.
    if (8 * other.size() <= static_cast<size_t>(key.qBits)) {
      EXPECT_EQ(check(ctx, other, theirs), QUIL_ERROR_SIGNATURE);
    }
  }
  std::remove(publicPem.c_str());
}

INSTANTIATE_TEST_SUITE_P(FipsSizes, DsaAgainstOpenssl, ::testing::ValuesIn(kKeys),
                         [](const auto& info) {
                           return std::to_string(info.param.pBits) + "_" +
                                  std::to_string(info.param.qBits);
                         });

TEST(DsaSignatureRules, RefusalsAndTheSshForm) {
  if (!dlptest::systemRandomAvailable()) GTEST_SKIP() << "no random data";
  dlptest::DlpContext ctx(qv::getDSACapability());
  ASSERT_EQ(ctx.load(dlptest::readKeyFile(dlptest::dataPath("dlp_dsa_1024_160.pem"))), 0);
  // 20 bytes are exactly the 160 bits of this key's q, so nothing is cut off.
  const Bytes hash = hashOf(20, 9);
  Bytes ssh;
  ASSERT_EQ(sign(ctx, hash, &ssh, qv::QUIL_IFORMAT_SSH), 0);
  // Two values of 20 bytes each, r then s, with no header.
  ASSERT_EQ(ssh.size(), 40u);
  EXPECT_EQ(check(ctx, hash, ssh, qv::QUIL_IFORMAT_SSH), 0);
  // A fixed length the check insists on, then values outside (0, q).
  Bytes longer = ssh;
  longer.push_back(0);
  EXPECT_EQ(check(ctx, hash, longer, qv::QUIL_IFORMAT_SSH), QUIL_ERROR_INTERNAL);
  Bytes zeroR = ssh;
  // Clears r and leaves s and the length intact, so only the range rule can refuse it. The status
  // is BADDATA here, but INTERNAL for the wrong length above.
  std::fill(zeroR.begin(), zeroR.begin() + 20, 0);
  EXPECT_EQ(check(ctx, hash, zeroR, qv::QUIL_IFORMAT_SSH), QUIL_ERROR_BADDATA);
  Bytes der;
  ASSERT_EQ(sign(ctx, hash, &der), 0);
  Bytes broken = der;
  // A DER pair starts with the SEQUENCE tag 0x30; 0x31 is the tag of a SET.
  broken[0] = 0x31;
  EXPECT_EQ(check(ctx, hash, broken), QUIL_ERROR_BADDATA);
  Bytes pgp;
  ASSERT_EQ(sign(ctx, hash, &pgp, QUIL_FORMAT_PGP), 0);
  EXPECT_EQ(check(ctx, hash, pgp, QUIL_FORMAT_PGP), 0);
  // Hashes outside 20..64 bytes are the caller's fault.
  Bytes out;
  // 19 and 65 lie one byte outside each end of the accepted range.
  EXPECT_EQ(sign(ctx, hashOf(19, 1), &out), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(sign(ctx, hashOf(65, 1), &out), QUIL_ERROR_INTERNAL);
}

}  // namespace
