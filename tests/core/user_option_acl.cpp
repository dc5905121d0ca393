// The option definitions against the kernel's option access rows: every option has a row of its
// own type, and every built-in default is a value that row accepts.
#include <gtest/gtest.h>

#include "core/kernel/acl.h"
#include "core/user/options.h"

namespace qv {
namespace {

// Checks each built-in option definition against the access row the kernel finds for the same
// option number: the row must exist, allow normal users, have the matching value type and accept
// the default. The test walks the definition table until option number 0. A numeric row can hold
// plain bounds or the extended-range marker, and for the marker the helper decides whether the
// default is an allowed value or lies within a subrange.
[[nodiscard]] bool inExtendedRange(const AttributeAcl& row, int32_t value) {
  if (row.highRange == RANGE_EXT_ANY) return true;
  if (row.highRange == RANGE_EXT_ALLOWEDVALUES) {
    const auto* values = static_cast<const int32_t*>(row.extendedInfo);
    for (int32_t i = 0; i < RANGE_EXT_MAX_ENTRIES && values[i] != -1; ++i) {
      if (values[i] == value) return true;
    }
    return false;
  }
  if (row.highRange == RANGE_EXT_SUBRANGES) {
    const auto* ranges = static_cast<const RangeSubrange*>(row.extendedInfo);
    for (int32_t i = 0; i < RANGE_EXT_MAX_ENTRIES && ranges[i].highRange != -1; ++i) {
      if (value >= ranges[i].lowRange && value <= ranges[i].highRange) return true;
    }
  }
  return false;
}

TEST(OptionAccessRows, MatchTheDefinitions) {
  const BuiltinOptionInfo* rows = getBuiltinOptionTable();
  for (int32_t i = 0; rows[i].optionNumber != 0; ++i) {
    const BuiltinOptionInfo& option = rows[i];
    const AttributeAcl* acl = findAttributeACL(option.optionNumber, true);
    // Fatal on purpose: the checks below dereference acl, so a missing row has to end the test
    // here.
    ASSERT_NE(acl, nullptr) << option.optionNumber;
    EXPECT_NE(acl->subtypeC & SUBTYPE_USER_NORMAL, 0) << option.optionNumber;
    switch (option.valueType) {
      case OPTION_STRING:
        EXPECT_EQ(acl->valueType, ACL_VALUE_STRING) << option.optionNumber;
        if (option.defaultString != nullptr) {
          // For a string, defaultNumber is the length of the default text, so the row's bounds are
          // length limits here.
          EXPECT_GE(option.defaultNumber, acl->lowRange) << option.optionNumber;
          EXPECT_LE(option.defaultNumber, acl->highRange) << option.optionNumber;
        }
        break;
      case OPTION_BOOLEAN:
        EXPECT_EQ(acl->valueType, ACL_VALUE_BOOLEAN) << option.optionNumber;
        EXPECT_TRUE(option.defaultNumber == TRUE_WORD || option.defaultNumber == FALSE_WORD);
        break;
      case OPTION_NUMERIC:
        if (option.optionNumber == QUIL_ATTR_OPT_SELFTEST) {
          // A number inside (it reads -1 during a test) behind a boolean row.
          EXPECT_EQ(acl->valueType, ACL_VALUE_BOOLEAN);
          break;
        }
        EXPECT_EQ(acl->valueType, ACL_VALUE_NUMERIC) << option.optionNumber;
        // With the marker in lowRange, highRange names the kind of extended range and is no upper
        // bound, so comparing the default with it would mean nothing.
        if (acl->lowRange == RANGE_EXT_MARKER) {
          EXPECT_TRUE(inExtendedRange(*acl, option.defaultNumber)) << option.optionNumber;
        } else {
          EXPECT_GE(option.defaultNumber, acl->lowRange) << option.optionNumber;
          EXPECT_LE(option.defaultNumber, acl->highRange) << option.optionNumber;
        }
        break;
      default:
        ADD_FAILURE() << option.optionNumber;
    }
  }
}

}  // namespace
}  // namespace qv
