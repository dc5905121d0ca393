// System variables, pointer helpers and the yield.
#include <gtest/gtest.h>

#include "core/services/services.h"

namespace qv {
namespace {

TEST(SystemVariables, PageSizeAfterInit) {
  ASSERT_EQ(initSysVars(), QUIL_OK);
  const int32_t page = getSysVar(SYSVAR_PAGESIZE);
  EXPECT_GE(page, 4096);
  // A power of two shares no bit with its predecessor, as in 4096 & 4095 == 0.
  EXPECT_EQ(page & (page - 1), 0);
  EXPECT_EQ(getSysVar(SYSVAR_HWFEATURES), 0);
  EXPECT_EQ(getSysVar(SYSVAR_NONE), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(getSysVar(static_cast<SystemVariable>(3)), QUIL_ERROR_INTERNAL);
}

TEST(PointerHelpers, AlignAndDistance) {
  const auto at = [](uintptr_t value) { return reinterpret_cast<const void*>(value); };
  // 0x1001 rounds up to the next multiple of 16; an address already on a boundary stays put.
  EXPECT_EQ(ptr_align(at(0x1001), 16), at(0x1010));
  EXPECT_EQ(ptr_align(at(0x1000), 16), at(0x1000));
  EXPECT_EQ(ptr_align(at(0x1001), 1), at(0x1001));
  EXPECT_EQ(ptr_diff(at(0x1000), at(0x1010)), 16);
  // The distance is absolute, so swapping the arguments still gives 16.
  EXPECT_EQ(ptr_diff(at(0x1010), at(0x1000)), 16);
  EXPECT_EQ(ptr_diff(at(0x10000000), at(0x10000000 + 0x80000000ULL)), -1);  // 2 GiB apart
  // 0x7FEFFFFE is the largest distance reported; one byte more gives -1.
  EXPECT_EQ(ptr_diff(at(0), at(0x7FEFFFFE)), 0x7FEFFFFE);
  EXPECT_EQ(ptr_diff(at(0), at(0x7FEFFFFF)), -1);
}

TEST(ThreadYield, Returns) { threadYield(); }

}  // namespace
}  // namespace qv
