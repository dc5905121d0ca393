// The start-up self-test lists. Start-up refuses to go into service when any entry fails.
#include "bignum/bignum.h"
#include "contexts/context.h"
#include "core/kernel/kernel.h"
#include "core/kernel/selftest_walk.h"
#include "core/services/object_stream.h"
#include "core/services/services.h"

namespace qv {
namespace {

int32_t runSafetyMechanismsTest() { return testSafetyMechanisms() ? QUIL_OK : QUIL_ERROR_FAILED; }
int32_t runBignumTest() { return testIntBN() ? QUIL_OK : QUIL_ERROR_FAILED; }

// Run right after the kernel has started, in id order; each subsystem adds its row here.
constexpr SelfTestInfo selfTestList[] = {
    {SELFTEST_SAFETY_MECHANISMS, "safety mechanisms", runSafetyMechanismsTest},
    {SELFTEST_MD5, "MD5", selfTestMD5},
    {SELFTEST_SHA1, "SHA-1", selfTestSHA1},
    {SELFTEST_SHA2, "SHA-2", selfTestSHA2},
    {SELFTEST_3DES, "3DES", selfTest3DES},
    {SELFTEST_AES, "AES", selfTestAES},
    {SELFTEST_INT_API, "internal services", testIntAPI},
    {SELFTEST_INT_STRING, "string functions", testIntString},
    {SELFTEST_INT_TIME, "time and timers", testIntTime},
    {SELFTEST_INT_BN, "bignum", runBignumTest},
    {SELFTEST_NONE, nullptr, nullptr},
};

// Run last, once the modules are up: requests with known outcomes sent through the kernel's
// checks to real objects.
constexpr SelfTestInfo kernelTestList[] = {
    {KERNELTEST_CONTEXT, "context access checks", testKernelContext},
    {KERNELTEST_CERTIFICATE, "certificate access checks", testKernelCertificate},
    {KERNELTEST_NONE, nullptr, nullptr},
};

[[nodiscard]] int32_t runList(const SelfTestInfo* list, int32_t maxRows) noexcept {
  for (int32_t i = 0; i < maxRows; i++) {
    if (list[i].id == SELFTEST_NONE) return QUIL_OK;
    if (list[i].testFunction == nullptr || list[i].testFunction() != QUIL_OK) {
      return QUIL_ERROR_INTERNAL;
    }
  }
  return QUIL_ERROR_INTERNAL;
}

}  // namespace

const SelfTestInfo* getSelfTestList() noexcept { return selfTestList; }
const SelfTestInfo* getKernelTestList() noexcept { return kernelTestList; }

int32_t testFunctionality() noexcept { return runList(selfTestList, SELFTEST_LAST); }
int32_t testKernel() noexcept { return runList(kernelTestList, KERNELTEST_LAST); }

}  // namespace qv
