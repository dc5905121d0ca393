// The capability self-tests that start-up runs, as plain functions for the kernel's list.
#include "contexts/ctx_internal.h"

namespace qv {

namespace {

[[nodiscard]] int32_t runSelfTest(const CapabilityInfo* capability) noexcept {
  if (!sanityCheckCapability(capability)) return QUIL_ERROR_FAILED;
  return capability->selfTestFunction() == QUIL_OK ? QUIL_OK : QUIL_ERROR_FAILED;
}

}  // namespace

int32_t selfTestMD5() noexcept { return runSelfTest(getMD5Capability()); }
int32_t selfTestSHA1() noexcept { return runSelfTest(getSHA1Capability()); }
int32_t selfTestSHA2() noexcept { return runSelfTest(getSHA2Capability()); }
int32_t selfTest3DES() noexcept { return runSelfTest(get3DESCapability()); }
int32_t selfTestAES() noexcept { return runSelfTest(getAESCapability()); }

}  // namespace qv
