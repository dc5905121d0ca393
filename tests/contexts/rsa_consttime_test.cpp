// Timing harness of the private operation: under valgrind's memcheck d, p, q, u, e1, e2, the
// Montgomery values of p and q and the blinding pair are marked undefined, so any branch or
// address that depends on them is reported. Outside valgrind these tests skip. Valgrind offers
// no AVX-512, so this checks the portable kernel; the IFMA one is branch-free by construction
// and checked for its results only (rsa_ct_kernels_test.cpp). Run as
//   valgrind --error-exitcode=0 ./test_contexts --gtest_filter='RsaConstTime*'
#include <valgrind/memcheck.h>
#include <valgrind/valgrind.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "rsa_test_support.h"
#include "tests/bignum/host_adx.h"

namespace {

void mark(qv::Bignum* a, bool secret) {
  const size_t bytes = sizeof(a->words);
  if (secret) {
    (void)VALGRIND_MAKE_MEM_UNDEFINED(a->words, bytes);
  } else {
    (void)VALGRIND_MAKE_MEM_DEFINED(a->words, bytes);
  }
}

void markSecrets(qv::PkcInfo* pkc, bool secret) {
  for (int32_t slot : {qv::RSA_D, qv::RSA_P, qv::RSA_Q, qv::RSA_U, qv::RSA_E1, qv::RSA_E2}) {
    mark(&pkc->components[slot], secret);
  }
  for (int32_t i : {1, 2}) {
    mark(&pkc->montgomery[i].n, secret);
    mark(&pkc->montgomery[i].rr, secret);
  }
  mark(&pkc->blind, secret);
  mark(&pkc->unblind, secret);
}

long errorCount() { return static_cast<long>(VALGRIND_COUNT_ERRORS); }

using hostcpu::assumeHostAdx;

// Each kernel the processor (or the host, for BMI2/ADX) has, forced through the kernel switch.
struct Kernel {
  const char* name;
  const char* mask;
  uint32_t needs;
};
constexpr Kernel kKernels[] = {
    {"portable", "all", 0}, {"adx", "ifma", qv::BN_CPU_ADX}, {"ifma", "", qv::BN_CPU_IFMA}};

TEST(RsaConstTime, PrivateOperationIsClean) {
  if (!RUNNING_ON_VALGRIND) GTEST_SKIP() << "needs valgrind's memcheck";
  assumeHostAdx();
  for (const Kernel& k : kKernels) {
    if ((qv::bnCpuFeaturesDetected() & k.needs) != k.needs) {
      std::printf("the processor lacks the %s kernel: skipped\n", k.name);
      continue;
    }
    ASSERT_TRUE(qv::bnCpuMaskSet(k.mask));
    for (const bool blinding : {false, true}) {
      SCOPED_TRACE(std::string(k.name) + (blinding ? ", blinding on" : ", blinding off"));
      if (blinding && !rsatest::systemRandomAvailable()) continue;
      rsatest::RsaContext ctx(blinding);
      ASSERT_EQ(ctx.openStatus, 0);
      ASSERT_EQ(ctx.load(rsatest::readKeyFile(rsatest::dataPath("rsa_openssl_1024.pem"))), 0);
      rsatest::Bytes block(128, 0x5D);
      block[0] = 0;
      rsatest::Bytes expected = block;
      ASSERT_EQ(ctx.privateOp(expected), 0);
      markSecrets(ctx.pkc(), true);
      const long before = errorCount();
      ASSERT_EQ(ctx.privateOp(block), 0);
      EXPECT_EQ(errorCount(), before);
      markSecrets(ctx.pkc(), false);
      EXPECT_EQ(block, expected);
    }
  }
  ASSERT_TRUE(qv::bnCpuMaskSet(nullptr));
}

}  // namespace

namespace {

// The harness sees a secret-dependent branch: d through the sliding-window exponentiation.
TEST(RsaConstTime, PlainExponentiationWithDIsCaught) {
  if (!RUNNING_ON_VALGRIND) GTEST_SKIP() << "needs valgrind's memcheck";
  rsatest::RsaContext ctx;
  ASSERT_EQ(ctx.load(rsatest::readKeyFile(rsatest::dataPath("rsa_openssl_1024.pem"))), 0);
  qv::PkcInfo* pkc = ctx.pkc();
  qv::Bignum* x = &pkc->temporaries[0];
  ASSERT_TRUE(qv::bnOK(qv::BN_set_word(x, 12345)));
  markSecrets(pkc, true);
  const long before = errorCount();
  (void)qv::BN_mod_exp_mont(&pkc->temporaries[1], x, &pkc->components[qv::RSA_D],
                            &pkc->components[qv::RSA_N], &pkc->bnCtx, &pkc->montgomery[0]);
  EXPECT_GT(errorCount(), before);
  markSecrets(pkc, false);
}

}  // namespace
