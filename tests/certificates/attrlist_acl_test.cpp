// The kernel's access rows against the definition rows.
#include <algorithm>
#include <vector>

#include "core/kernel/kernel.h"
#include "include/quilvane.h"
#include "tests/certificates/attrlist_test_support.h"

namespace qv {
namespace {

// The status is dropped because a mismatch is itself reported as an error. The count is capped at
// the array size before it is used as an end pointer, so the vector never reads past the 400
// slots.
std::vector<int32_t> mismatchesOf(AttributeAccessQuery query) {
  int32_t numbers[400];
  int32_t count = 0;
  (void)checkAttributeAclAgreement(query, numbers, 400, &count);
  return std::vector<int32_t>(numbers, numbers + std::min(count, 400));
}

TEST(AttrListAcl, KernelRowsAgreeWithTheDefinitions) {
  // Starts at -1 so that the 0 expected below has to be written by the checker. Passing no array
  // with room for 0 asks for the count alone.
  int32_t count = -1;
  EXPECT_EQ(checkAttributeAclAgreement(getAttributeAccessInfo, nullptr, 0, &count), QUIL_OK);
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(mismatchesOf(getAttributeAccessInfo).empty());
}

// The rows as they stood before the corrections: access to numbers nothing defines, and a key
// entry answered as a boolean.
int32_t legacyRows(int32_t attribute, int32_t* access, int32_t* valueKind) noexcept {
  const int32_t readDelete = 0x4545;  // RD/R outside and inside
  // 2217 and 2222 answer as booleans, 2218 to 2221 as strings and 2223 to 2225 as numbers.
  if (attribute >= 2217 && attribute <= 2225) {
    *access = readDelete;
    *valueKind = (attribute == 2217 || attribute == 2222) ? ATTRKIND_BOOLEAN
                 : (attribute <= 2221)                    ? ATTRKIND_STRING
                                                          : ATTRKIND_NUMERIC;
    return QUIL_OK;
  }
  // Only the kind is changed here; the access still comes from the kernel's row. This number is
  // therefore named for its kind alone.
  if (attribute == 2228) {
    const int32_t status = getAttributeAccessInfo(attribute, access, valueKind);
    *valueKind = ATTRKIND_BOOLEAN;
    return status;
  }
  if (attribute == 2286 || attribute == 2360) {
    *access = readDelete;
    *valueKind = ATTRKIND_NUMERIC;
    return QUIL_OK;
  }
  // Every other number gets the kernel's own answer, so nothing beyond the twelve changed rows can
  // be reported.
  return getAttributeAccessInfo(attribute, access, valueKind);
}

TEST(AttrListAcl, LegacyRowsAreNamed) {
  // The vectors are compared in order, so the numbers must be reported in ascending order: nine
  // from the range 2217 to 2225, then three single ones, 12 in all.
  std::vector<int32_t> expected;
  for (int32_t n = 2217; n <= 2225; n++) expected.push_back(n);
  expected.push_back(2228);
  expected.push_back(2286);
  expected.push_back(2360);
  EXPECT_EQ(mismatchesOf(legacyRows), expected);
  int32_t count = 0;
  EXPECT_EQ(checkAttributeAclAgreement(legacyRows, nullptr, 0, &count), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(count, 12);
}

// A kind that doesn't fit the definition is named too.
int32_t wrongKind(int32_t attribute, int32_t* access, int32_t* valueKind) noexcept {
  // The access is left as the kernel gives it, so the two altered kinds are the only difference.
  const int32_t status = getAttributeAccessInfo(attribute, access, valueKind);
  if (attribute == QUIL_ATTR_EXT_SUBJECTKEYIDENTIFIER) *valueKind = ATTRKIND_NUMERIC;
  if (attribute == QUIL_ATTR_CMS_SIGNINGTIME) *valueKind = ATTRKIND_STRING;
  return status;
}

TEST(AttrListAcl, KindMismatchIsNamed) {
  EXPECT_EQ(mismatchesOf(wrongKind),
            (std::vector<int32_t>{QUIL_ATTR_EXT_SUBJECTKEYIDENTIFIER, QUIL_ATTR_CMS_SIGNINGTIME}));
}

TEST(AttrListAcl, CorrectedRowsGrantNothing) {
  // A row that grants nothing still answers QUIL_OK, with access 0. That differs from 2390 at the
  // end of this test, which gives QUIL_ERROR_NOTFOUND.
  for (const int32_t number : {2217, 2218, 2225, 2286, 2360, 2209}) {
    int32_t access = -1;
    int32_t kind = -1;
    ASSERT_EQ(getAttributeAccessInfo(number, &access, &kind), QUIL_OK) << number;
    EXPECT_EQ(access, 0) << number;
  }
  int32_t access = 0;
  int32_t kind = 0;
  ASSERT_EQ(getAttributeAccessInfo(QUIL_ATTR_EXT_OCSP_ACCEPTABLERESPONSES_BASIC, &access, &kind),
            QUIL_OK);
  EXPECT_EQ(kind, ATTRKIND_NUMERIC);
  EXPECT_NE(access, 0);
  EXPECT_EQ(getAttributeAccessInfo(2390, &access, &kind), QUIL_ERROR_NOTFOUND);
}

// From outside, a corrected number answers exactly as a number that was never defined.
TEST(AttrListAcl, CorrectedNumberAnswersAsUndefined) {
  // Another part of this program may have started the library already.
  const int32_t init = quilInit();
  ASSERT_TRUE(init == QUIL_OK || init == QUIL_ERROR_INITED) << init;
  int32_t context = -1;
  ASSERT_EQ(quilCreateContext(&context, QUIL_UNUSED, QUIL_ALGO_SHA2), QUIL_OK);
  const char value[] = "ab";
  // 2209 is the reference, and the statuses are compared with each other, not with a fixed code.
  // 2218 was a string row and 2223 a numeric one in legacyRows, so each is tried through the call
  // that fits its former kind.
  const int32_t undefined = quilSetAttributeString(context, 2209, value, 2);
  const int32_t corrected = quilSetAttributeString(context, 2218, value, 2);
  EXPECT_EQ(corrected, undefined);
  EXPECT_NE(corrected, QUIL_OK);
  int32_t readValue = 0;
  EXPECT_EQ(quilGetAttribute(context, 2223, &readValue), quilGetAttribute(context, 2209, &readValue));
  EXPECT_EQ(quilDestroyContext(context), QUIL_OK);
  // Only the test that started the library ends it. After QUIL_ERROR_INITED someone else still
  // relies on it.
  if (init == QUIL_OK) {
    EXPECT_EQ(quilEnd(), QUIL_OK);
  }
}

}  // namespace
}  // namespace qv
