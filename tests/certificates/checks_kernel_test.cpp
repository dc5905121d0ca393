// Start-up's kernel walks: they pass on the library's own tables, and an access row changed in
// one property they exercise (a readable key) stops quilInit with -16.
#include <gtest/gtest.h>

#include <atomic>

#include "core/kernel/acl.h"
#include "core/kernel/kernel.h"
#include "core/kernel/selftest_walk.h"
#include "core/services/test_hooks.h"
#include "quilvane.h"

namespace {

std::atomic<int32_t> changedAttribute{0};
qv::AttributeAcl changedRow{};

}  // namespace

namespace qv::testhooks {
const AttributeAcl* changedAccessRowHook(int32_t attribute) noexcept {
  return (attribute != 0 && attribute == changedAttribute.load()) ? &changedRow : nullptr;
}
}  // namespace qv::testhooks

namespace {

TEST(ChecksKernelWalk, WalksPassOnTheLibraryTables) {
  ASSERT_EQ(quilInit(), 0);
  EXPECT_EQ(qv::testKernelContext(), 0);
  EXPECT_EQ(qv::testKernel(), 0);
  EXPECT_EQ(quilEnd(), 0);  // nothing the walks made is left alive
}

TEST(ChecksKernelWalk, AChangedAccessRowStopsStartUp) {
  const qv::AttributeAcl* keyRow = qv::findAttributeACL(QUIL_ATTR_CTX_KEY, false);
  ASSERT_NE(keyRow, nullptr);
  changedRow = *keyRow;
  // The key readable by internal senders in both states.
  changedRow.access |= qv::mkAccess(0, 0, qv::ACCESS_R, qv::ACCESS_R);
  changedAttribute.store(QUIL_ATTR_CTX_KEY);
  EXPECT_EQ(quilInit(), QUIL_ERROR_INTERNAL);
  changedAttribute.store(0);
  ASSERT_EQ(quilInit(), 0);
  EXPECT_EQ(quilEnd(), 0);
}

}  // namespace

namespace {

// The certificate walk needs certificate objects; it runs at start-up once they exist.
TEST(ChecksKernelWalk, CertificateWalk) {
  ASSERT_EQ(quilInit(), 0);
  int certificate = -1;
  const int status = quilCreateCert(&certificate, QUIL_UNUSED, QUIL_CERTTYPE_CERTIFICATE);
  if (status == 0) (void)quilDestroyCert(certificate);
  if (status != 0) {
    EXPECT_EQ(quilEnd(), 0);
    GTEST_SKIP() << "certificate objects aren't available yet: " << status;
  }
  EXPECT_EQ(qv::testKernelCertificate(), 0);
  EXPECT_EQ(quilEnd(), 0);
}

}  // namespace
