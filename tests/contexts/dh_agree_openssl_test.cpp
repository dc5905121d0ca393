// Diffie-Hellman against openssl: X9.42 keys loaded from their components agree with openssl's
// pkeyutl -derive both ways; in the built-in 2048-bit group our value meets an openssl key of
// group modp_2048; peer values outside [2, p - 2] are refused before any exponentiation.
#include "dlp_test_support.h"

namespace {

using dlptest::Bytes;
using dlptest::Components;

Bytes agree(dlptest::DlpContext& ctx, const Bytes& peer, int32_t* status) {
  qv::KeyAgreeParams params{};
  std::copy(peer.begin(), peer.end(), params.publicValue);
  params.publicValueLength = static_cast<int32_t>(peer.size());
  *status = qv::dhDecrypt(ctx.context(), &params, sizeof(params));
  return Bytes(params.agreedValue, params.agreedValue + params.agreedValueLength);
}

Bytes ownPublicValue(dlptest::DlpContext& ctx) {
  qv::KeyAgreeParams params{};
  EXPECT_EQ(qv::dhEncrypt(ctx.context(), &params, sizeof(params)), 0);
  return Bytes(params.publicValue, params.publicValue + params.publicValueLength);
}

std::string stripped(const Bytes& value) { return rsatest::stripZeros(rsatest::toHex(value)); }

// openssl's side: its private key with our public value as the peer.
std::string opensslDerive(const std::string& privateFile, const Components& ourPublic,
                          dlptest::PublicKind kind) {
  const std::string peer = dlptest::writePublicPem(ourPublic, kind, "dhpeer");
  const std::string out = dlptest::tempPath("z.bin");
  rsatest::run("openssl pkeyutl -derive -inkey " + privateFile + " -peerkey " + peer + " -out " +
               out);
  const Bytes z = rsatest::readFile(out);
  std::remove(peer.c_str());
  std::remove(out.c_str());
  return stripped(z);
}

TEST(DhAgainstOpenssl, X942KeysAgreeBothWays) {
  if (!dlptest::systemRandomAvailable()) GTEST_SKIP() << "no random data";
  const Components a = dlptest::readKeyFile(dlptest::dataPath("dlp_dhx_2048_a.pem"));
  const Components b = dlptest::readKeyFile(dlptest::dataPath("dlp_dhx_2048_b.pem"));
  ASSERT_EQ(a.size(), 5u);
  // Our context holds a; openssl holds b.
  dlptest::DlpContext ours(qv::getDHCapability());
  ASSERT_EQ(ours.load(a), 0);
  EXPECT_EQ(ours.pkc()->keySize, 2048);
  int32_t status = -1;
  const Bytes z = agree(ours, rsatest::fromHex(b.at("y")), &status);
  ASSERT_EQ(status, 0);
  Components ourPublic = a;
  ourPublic["y"] = stripped(ownPublicValue(ours));
  EXPECT_EQ(ourPublic["y"], a.at("y"));
  EXPECT_EQ(stripped(z), opensslDerive(dlptest::dataPath("dlp_dhx_2048_b.pem"), ourPublic,
                                       dlptest::PublicKind::Dhx));
  // Domain parameters alone: we make the key pair, openssl's b agrees with it.
  const Components params = dlptest::readKeyFile(dlptest::dataPath("dlp_dhx_2048_params.pem"), true);
  dlptest::DlpContext fresh(qv::getDHCapability());
  ASSERT_EQ(fresh.load(params, true), 0);
  EXPECT_FALSE(qv::hasContextFlag(fresh.context(), qv::CTXFLAG_PUBLIC_ONLY));
  EXPECT_FALSE(qv::BN_is_zero(&fresh.pkc()->components[qv::DLP_X]));
  Components freshPublic = params;
  freshPublic["y"] = stripped(ownPublicValue(fresh));
  const Bytes z2 = agree(fresh, rsatest::fromHex(b.at("y")), &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(stripped(z2), opensslDerive(dlptest::dataPath("dlp_dhx_2048_b.pem"), freshPublic,
                                        dlptest::PublicKind::Dhx));
}

TEST(DhAgainstOpenssl, BuiltInGroupMeetsModp2048) {
  if (!dlptest::systemRandomAvailable()) GTEST_SKIP() << "no random data";
  const std::string peerFile = dlptest::dataPath("dlp_modp2048_peer.pem");
  const Components peer = dlptest::readKeyFile(peerFile);
  const qv::DhDomainParams* group = qv::getDHGroup(2048);
  ASSERT_NE(group, nullptr);
  // p and g of the group without q: the context takes the built-in record.
  const Components params = {{"p", dlptest::hexOf(&group->p)}, {"g", "2"}};
  dlptest::DlpContext ours(qv::getDHCapability());
  ASSERT_EQ(ours.load(params, true), 0);
  EXPECT_EQ(ours.pkc()->domainParams, group);
  EXPECT_EQ(qv::BN_num_bits(&ours.pkc()->components[qv::DLP_X]), 225);
  int32_t status = -1;
  const Bytes z = agree(ours, rsatest::fromHex(peer.at("y")), &status);
  ASSERT_EQ(status, 0);
  Components ourPublic = params;
  ourPublic["y"] = stripped(ownPublicValue(ours));
  EXPECT_EQ(stripped(z), opensslDerive(peerFile, ourPublic, dlptest::PublicKind::Pkcs3Dh));
}

TEST(DhPeerValueRules, RefusedBeforeAnyExponentiation) {
  if (!dlptest::systemRandomAvailable()) GTEST_SKIP() << "no random data";
  dlptest::DlpContext ctx(qv::getDHCapability());
  ASSERT_EQ(ctx.load(dlptest::readKeyFile(dlptest::dataPath("dlp_dhx_2048_a.pem"))), 0);
  const Bytes p = rsatest::fromHex(dlptest::hexOf(&ctx.pkc()->components[qv::DLP_P]));
  Bytes pMinusOne = p;
  pMinusOne.back() -= 1;  // p is odd
  Bytes one(256, 0);
  one.back() = 1;
  Bytes two(256, 0);
  two.back() = 2;
  const struct {
    const char* name;
    Bytes value;
    int32_t expected;
  } cases[] = {
      {"100 bytes", Bytes(100, 0x55), QUIL_ERROR_INTERNAL},
      {"p", p, QUIL_ERROR_BADDATA},
      {"p - 1", pMinusOne, QUIL_ERROR_BADDATA},
      {"1", one, QUIL_ERROR_BADDATA},
      // 2 lies in the range but not above the 125-byte floor of a peer value.
      {"2", two, QUIL_ERROR_BADDATA},
  };
  for (const auto& c : cases) {
    int32_t status = 0;
    const Bytes z = agree(ctx, c.value, &status);
    EXPECT_EQ(status, c.expected) << c.name;
    EXPECT_TRUE(z.empty()) << c.name;
  }
  // A refused value leaves the key usable.
  int32_t status = -1;
  (void)agree(ctx, rsatest::fromHex(dlptest::readKeyFile(dlptest::dataPath("dlp_dhx_2048_b.pem")).at("y")),
              &status);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(qv::checksumContextData(ctx.pkc(), QUIL_ALGO_DH, true) == 0);
}

}  // namespace
