// Timing harness of DSA signing and DH agreement: under valgrind's memcheck x and k are marked
// undefined, so any branch or address that depends on them is reported. Outside valgrind these
// tests skip. Run as
//   valgrind --error-exitcode=0 ./test_contexts --gtest_filter='DlpConstTime*'
#include <valgrind/memcheck.h>
#include <valgrind/valgrind.h>

#include <cstring>
#include <initializer_list>

#include "dlp_test_support.h"

namespace {

// Changes only memcheck's view of the words, never their values, so a marked number still computes
// the same result. The flags beside the words stay defined, so a branch on BN_FLAG_CONSTTIME is
// not reported.
void mark(qv::Bignum* a, bool secret) {
  if (secret) {
    (void)VALGRIND_MAKE_MEM_UNDEFINED(a->words, sizeof(a->words));
  } else {
    (void)VALGRIND_MAKE_MEM_DEFINED(a->words, sizeof(a->words));
  }
}

// Counts the errors of the whole run so far, so callers take the difference around one call.
long errorCount() { return static_cast<long>(VALGRIND_COUNT_ERRORS); }

TEST(DlpConstTime, DsaSigningIsClean) {
  if (!RUNNING_ON_VALGRIND) GTEST_SKIP() << "needs valgrind's memcheck";
  dlptest::DlpContext ctx(qv::getDSACapability());
  ASSERT_EQ(ctx.load(dlptest::readKeyFile(dlptest::dataPath("dlp_dsa_2048_256.pem"))), 0);
  qv::PkcInfo* pkc = ctx.pkc();
  const dlptest::Bytes hash(32, 0x3C);
  qv::DlpParams params;
  qv::setDlpParams(params, hash.data(), 32, nullptr, 0, QUIL_FORMAT_QUILVANE);
  qv::Bignum k, r, s, expectedR, expectedS;
  for (qv::Bignum* n : {&k, &r, &s, &expectedR, &expectedS}) qv::BN_init(n);
  const dlptest::Bytes kBytes(40, 0xA5);  // 8 |q| + 64 bits, as drawn
  // Reloads the same 40 bytes before each run, so whatever the first signing leaves in k cannot
  // change the second result.
  const auto setK = [&] {
    ASSERT_NE(qv::BN_bin2bn(kBytes.data(), 40, &k), nullptr);
  };
  setK();
  // The reference run works on unmarked values. It shows later that marking left r and s
  // unchanged.
  ASSERT_EQ(qv::dsaSignValues(pkc, &params, &k, &expectedR, &expectedS), 0);
  setK();
  mark(&k, true);
  mark(&pkc->components[qv::DLP_X], true);
  // Read after loading and marking, so reports from the setup are not charged to the signing.
  const long before = errorCount();
  ASSERT_EQ(qv::dsaSignValues(pkc, &params, &k, &r, &s), 0);
  // Compared before BN_ucmp runs below, since its branches on values derived from k and x could
  // add reports of their own.
  EXPECT_EQ(errorCount(), before);
  mark(&pkc->components[qv::DLP_X], false);
  mark(&k, false);
  EXPECT_EQ(qv::BN_ucmp(&r, &expectedR), 0);
  EXPECT_EQ(qv::BN_ucmp(&s, &expectedS), 0);
}

TEST(DlpConstTime, DhAgreementIsClean) {
  if (!RUNNING_ON_VALGRIND) GTEST_SKIP() << "needs valgrind's memcheck";
  dlptest::DlpContext ctx(qv::getDHCapability());
  ASSERT_EQ(ctx.load(dlptest::readKeyFile(dlptest::dataPath("dlp_dhx_2048_a.pem"))), 0);
  const dlptest::Bytes peer =
      rsatest::fromHex(dlptest::readKeyFile(dlptest::dataPath("dlp_dhx_2048_b.pem")).at("y"));
  // Starts from a cleared record each time, so both runs get the same input and no output of the
  // first can pass for the second's.
  const auto agree = [&](qv::KeyAgreeParams* params) {
    *params = qv::KeyAgreeParams{};
    std::copy(peer.begin(), peer.end(), params->publicValue);
    params->publicValueLength = static_cast<int32_t>(peer.size());
    return qv::dhDecrypt(ctx.context(), params, sizeof(*params));
  };
  qv::KeyAgreeParams expected, params;
  ASSERT_EQ(agree(&expected), 0);
  // Only x is marked, in the context where dhDecrypt finds it. The peer's value is public and may
  // steer branches.
  mark(&ctx.pkc()->components[qv::DLP_X], true);
  const long before = errorCount();
  ASSERT_EQ(agree(&params), 0);
  EXPECT_EQ(errorCount(), before);
  mark(&ctx.pkc()->components[qv::DLP_X], false);
  EXPECT_EQ(params.agreedValueLength, expected.agreedValueLength);
  // 256 bytes is the full length of a 2048-bit p.
  EXPECT_EQ(std::memcmp(params.agreedValue, expected.agreedValue, 256), 0);
}

}  // namespace

namespace {

// The harness sees a secret-dependent path: x without its mark takes the sliding window.
TEST(DlpConstTime, UnmarkedExponentIsCaught) {
  if (!RUNNING_ON_VALGRIND) GTEST_SKIP() << "needs valgrind's memcheck";
  dlptest::DlpContext ctx(qv::getDHCapability());
  ASSERT_EQ(ctx.load(dlptest::readKeyFile(dlptest::dataPath("dlp_dhx_2048_a.pem"))), 0);
  qv::PkcInfo* pkc = ctx.pkc();
  qv::Bignum x;
  qv::BN_init(&x);
  ASSERT_NE(qv::BN_copy(&x, &pkc->components[qv::DLP_X]), nullptr);
  // Cleared on a copy, so the key in the context keeps its flag.
  x.flags &= ~qv::BN_FLAG_CONSTTIME;
  mark(&x, true);
  const long before = errorCount();
  (void)qv::BN_mod_exp_mont(&pkc->temporaries[0], &pkc->components[qv::DLP_G], &x,
                            &pkc->components[qv::DLP_P], &pkc->bnCtx, &pkc->montgomery[0]);
  // If this count did not rise, the equal counts in the two tests above would prove nothing.
  EXPECT_GT(errorCount(), before);
  mark(&x, false);
}

}  // namespace
