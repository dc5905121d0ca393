// The option table's own rules, driven directly (no kernel): defaults, the change marks and
// option 142, the self-test state of option 143, string defaults and deletion.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/user/options.h"

namespace qv {
namespace {

// Gives each test a freshly initialised option table and drives the option functions on it
// directly. The helpers pass the shared storage_ and count_ along, and TearDown ends the table
// after each test. Changes show in two places: option 142, read through configChanged(), and
// checkConfigChanged(), which looks for changes to the other options. Special statuses only come
// back to the caller here, so the tests play the part of the code that would act on them. The last
// two tests need no table and check the built-in definitions alone.
class OptionTable : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(initOptions(storage_, &count_), QUIL_OK); }
  void TearDown() override { endOptions(storage_, count_); }

  int32_t number(int32_t option) {
    // The expectation below doesn't stop the helper, so a failed read that writes nothing returns
    // -999 to the caller's comparison.
    int32_t value = -999;
    EXPECT_EQ(getOption(storage_, count_, option, &value), QUIL_OK) << option;
    return value;
  }
  std::string text(int32_t option) {
    const char* value = nullptr;
    int32_t length = 0;
    if (getOptionString(storage_, count_, option, &value, &length) != QUIL_OK) return "<none>";
    return std::string(value, static_cast<size_t>(length));
  }
  int32_t setText(int32_t option, const std::string& value) {
    // The length goes along separately and the text usually comes from a temporary, gone once the
    // call returns. A later text() therefore needs the table to have kept its own copy.
    return setOptionString(storage_, count_, option, value.data(),
                           static_cast<int32_t>(value.size()));
  }
  bool configChanged() { return number(QUIL_ATTR_OPT_CONFIGCHANGED) == TRUE_WORD; }

  OptionInfo storage_[OPTION_TABLE_ENTRIES] = {};
  int32_t count_ = 0;
};

TEST_F(OptionTable, StartsWithEveryDefault) {
  EXPECT_EQ(count_, 44);
  const BuiltinOptionInfo* rows = getBuiltinOptionTable();
  // The last of the 44 entries is left out, so this checks rows 0 to 42.
  for (int32_t i = 0; i + 1 < count_; ++i) {
    const BuiltinOptionInfo& row = rows[i];
    // The numbers must run without gaps, because an option's entry is found at its number minus
    // OPTION_FIRST, as the test of endOptions does.
    EXPECT_EQ(row.optionNumber, OPTION_FIRST + i);
    if (row.valueType == OPTION_STRING) {
      if (row.defaultString == nullptr) {
        EXPECT_EQ(text(row.optionNumber), "<none>");
      } else {
        EXPECT_EQ(text(row.optionNumber), row.defaultString);
        // Keeps the stored length in step with the text; whoever edits a default string must
        // change both.
        EXPECT_EQ(static_cast<int32_t>(std::strlen(row.defaultString)), row.defaultNumber);
      }
    } else {
      EXPECT_EQ(number(row.optionNumber), row.defaultNumber) << row.optionNumber;
    }
  }
  EXPECT_EQ(text(QUIL_ATTR_OPT_DESCRIPTION), "quilvane security toolkit");
  EXPECT_EQ(text(QUIL_ATTR_OPT_COPYRIGHT).size(), 55u);
  EXPECT_EQ(number(QUIL_ATTR_OPT_ASYNCINIT), TRUE_WORD);
  EXPECT_EQ(checkConfigChanged(storage_, count_), FALSE_WORD);
}

TEST_F(OptionTable, WrongTypeOrUnknownOptionIsInternal) {
  int32_t value = 0;
  const char* string = nullptr;
  int32_t length = 0;
  EXPECT_EQ(getOption(storage_, count_, QUIL_ATTR_OPT_DESCRIPTION, &value), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(getOptionString(storage_, count_, QUIL_ATTR_OPT_CERT_VALIDITY, &string, &length),
            QUIL_ERROR_INTERNAL);
  // 100 and 144 are unknown numbers, the second just past self-test option 143; both must be
  // refused and not used as an index.
  EXPECT_EQ(getOption(storage_, count_, 100, &value), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(getOption(storage_, count_, 144, &value), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(getOption(nullptr, count_, QUIL_ATTR_OPT_CERT_VALIDITY, &value), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(setOption(storage_, count_, QUIL_ATTR_OPT_DESCRIPTION, 1), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(setOption(storage_, count_, QUIL_ATTR_OPT_CERT_VALIDITY, -1), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(setText(QUIL_ATTR_OPT_CERT_VALIDITY, "abc"), QUIL_ERROR_INTERNAL);
}

// The marks record that a different value was set, not that the value now differs from its
// default. Going 365, 400, 365 ends where it began and still counts as changed, so a commit can
// drop a 400 stored in between.
TEST_F(OptionTable, NumericChangeMarksTheConfiguration) {
  // The current value changes nothing.
  EXPECT_EQ(setOption(storage_, count_, QUIL_ATTR_OPT_CERT_VALIDITY, 365), QUIL_OK);
  EXPECT_FALSE(configChanged());
  EXPECT_EQ(checkConfigChanged(storage_, count_), FALSE_WORD);

  EXPECT_EQ(setOption(storage_, count_, QUIL_ATTR_OPT_CERT_VALIDITY, 400), QUIL_OK);
  EXPECT_EQ(number(QUIL_ATTR_OPT_CERT_VALIDITY), 400);
  EXPECT_TRUE(configChanged());
  EXPECT_EQ(checkConfigChanged(storage_, count_), TRUE_WORD);
  // Back to the default: still a change since start-up.
  EXPECT_EQ(setOption(storage_, count_, QUIL_ATTR_OPT_CERT_VALIDITY, 365), QUIL_OK);
  EXPECT_EQ(checkConfigChanged(storage_, count_), TRUE_WORD);
}

TEST_F(OptionTable, BooleansAreStoredAsTheTrueWord) {
  EXPECT_EQ(setOption(storage_, count_, QUIL_ATTR_OPT_CERT_ENCODEBLOBS, 1), QUIL_OK);
  EXPECT_EQ(number(QUIL_ATTR_OPT_CERT_ENCODEBLOBS), TRUE_WORD);
  EXPECT_EQ(setOption(storage_, count_, QUIL_ATTR_OPT_CERT_ENCODEBLOBS, 0), QUIL_OK);
  EXPECT_EQ(number(QUIL_ATTR_OPT_CERT_ENCODEBLOBS), FALSE_WORD);
}

TEST_F(OptionTable, ConfigChangedAsksForACommitOnlyWhenSet) {
  // Clearing it while clear does nothing.
  EXPECT_EQ(setOption(storage_, count_, QUIL_ATTR_OPT_CONFIGCHANGED, 0), QUIL_OK);
  // Any non-zero value counts as true: 7 goes in, and configChanged() compares what comes out with
  // TRUE_WORD.
  EXPECT_EQ(setOption(storage_, count_, QUIL_ATTR_OPT_CONFIGCHANGED, 7), QUIL_OK);
  EXPECT_TRUE(configChanged());
  // Setting 142 itself is no option change.
  EXPECT_EQ(checkConfigChanged(storage_, count_), FALSE_WORD);
  // The special status tells the caller that a commit is due; the table writes nothing itself.
  EXPECT_EQ(setOption(storage_, count_, QUIL_ATTR_OPT_CONFIGCHANGED, 0), QUIL_STATUS_SPECIAL);
  EXPECT_TRUE(configChanged());  // stays set so that a later clearing commits again
  EXPECT_EQ(setOption(storage_, count_, QUIL_ATTR_OPT_CONFIGCHANGED, 0), QUIL_STATUS_SPECIAL);
}

TEST_F(OptionTable, SelfTestRunsOnceAtATime) {
  EXPECT_EQ(setOptionSpecial(storage_, count_, QUIL_ATTR_OPT_SELFTEST, TRUE_WORD),
            QUIL_ERROR_INTERNAL);  // no test running
  // Starting a test only moves the option to its running state; the caller runs the test and
  // reports the result through setOptionSpecial. Until then a second start gets a timeout error.
  EXPECT_EQ(setOption(storage_, count_, QUIL_ATTR_OPT_SELFTEST, TRUE_WORD), QUIL_STATUS_SPECIAL);
  EXPECT_EQ(number(QUIL_ATTR_OPT_SELFTEST), OPTION_SELFTEST_RUNNING);
  EXPECT_EQ(setOption(storage_, count_, QUIL_ATTR_OPT_SELFTEST, TRUE_WORD), QUIL_ERROR_TIMEOUT);
  // Only the self-test option takes a result this way. The refused call must also leave the
  // running state alone, or the valid result on the next call would fail.
  EXPECT_EQ(setOptionSpecial(storage_, count_, QUIL_ATTR_OPT_CERT_VALIDITY, TRUE_WORD),
            QUIL_ERROR_INTERNAL);
  EXPECT_EQ(setOptionSpecial(storage_, count_, QUIL_ATTR_OPT_SELFTEST, TRUE_WORD), QUIL_OK);
  EXPECT_EQ(number(QUIL_ATTR_OPT_SELFTEST), TRUE_WORD);
  EXPECT_FALSE(configChanged());
}

TEST_F(OptionTable, StringsKeepTheirDefaultUntilChanged) {
  // Setting the text the option already has is no change, as with numbers.
  EXPECT_EQ(setText(QUIL_ATTR_OPT_LDAP_FILTER, "(objectclass=*)"), QUIL_OK);
  EXPECT_FALSE(configChanged());
  const char* defaultText = nullptr;
  int32_t length = 0;
  ASSERT_EQ(getOptionString(storage_, count_, QUIL_ATTR_OPT_LDAP_FILTER, &defaultText, &length),
            QUIL_OK);

  EXPECT_EQ(setText(QUIL_ATTR_OPT_LDAP_FILTER, "(cn=x)"), QUIL_OK);
  EXPECT_EQ(text(QUIL_ATTR_OPT_LDAP_FILTER), "(cn=x)");
  EXPECT_TRUE(configChanged());
  // Setting the default text again points back at the built-in string, not a copy.
  EXPECT_EQ(setText(QUIL_ATTR_OPT_LDAP_FILTER, "(objectclass=*)"), QUIL_OK);
  const char* again = nullptr;
  ASSERT_EQ(getOptionString(storage_, count_, QUIL_ATTR_OPT_LDAP_FILTER, &again, &length),
            QUIL_OK);
  // Both sides are const char pointers, so this compares addresses and not text; an equal copy at
  // another address would fail.
  EXPECT_EQ(again, defaultText);
  // An empty string is no way to unset an option; deleteOption does that, for strings without a
  // default.
  EXPECT_EQ(setText(QUIL_ATTR_OPT_LDAP_FILTER, ""), QUIL_ERROR_INTERNAL);
}

TEST_F(OptionTable, OnlyStringsWithoutADefaultCanBeDeleted) {
  EXPECT_EQ(deleteOption(storage_, count_, QUIL_ATTR_OPT_DESCRIPTION), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(deleteOption(storage_, count_, QUIL_ATTR_OPT_CERT_VALIDITY), QUIL_ERROR_INTERNAL);
  // An option that may be deleted but has no value answers not found, which callers can tell from
  // the internal error for one that may never be deleted.
  EXPECT_EQ(deleteOption(storage_, count_, QUIL_ATTR_OPT_NET_HTTPPROXY), QUIL_ERROR_NOTFOUND);
  EXPECT_EQ(text(QUIL_ATTR_OPT_PKCS11_DRIVER1), "<none>");
  EXPECT_FALSE(configChanged());

  EXPECT_EQ(setText(QUIL_ATTR_OPT_NET_HTTPPROXY, "proxy.example:8080"), QUIL_OK);
  EXPECT_EQ(text(QUIL_ATTR_OPT_NET_HTTPPROXY), "proxy.example:8080");
  EXPECT_EQ(setText(QUIL_ATTR_OPT_NET_HTTPPROXY, "other:3128"), QUIL_OK);  // replaces the copy
  EXPECT_EQ(deleteOption(storage_, count_, QUIL_ATTR_OPT_NET_HTTPPROXY), QUIL_OK);
  EXPECT_EQ(text(QUIL_ATTR_OPT_NET_HTTPPROXY), "<none>");
  EXPECT_EQ(deleteOption(storage_, count_, QUIL_ATTR_OPT_NET_HTTPPROXY), QUIL_ERROR_NOTFOUND);
  // The option is unset again, as at the start, but setting and deleting it still count as
  // changes.
  EXPECT_EQ(checkConfigChanged(storage_, count_), TRUE_WORD);
}

TEST_F(OptionTable, EndFreesCopiesAndClears) {
  EXPECT_EQ(setText(QUIL_ATTR_OPT_PKCS11_DRIVER2, "/usr/lib/token.so"), QUIL_OK);
  // Ends the table while it holds a copied string, so that the cleared entries can be looked at
  // before TearDown.
  endOptions(storage_, count_);
  EXPECT_EQ(storage_[0].definition, nullptr);
  EXPECT_EQ(storage_[QUIL_ATTR_OPT_PKCS11_DRIVER2 - OPTION_FIRST].stringValue, nullptr);
  // TearDown ends the cleared table again, which must be harmless.
}

TEST(OptionDefinitions, PersistenceIndexLookup) {
  const BuiltinOptionInfo* row = getBuiltinOptionInfoByCode(503);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->optionNumber, QUIL_ATTR_OPT_NET_CONNECTTIMEOUT);
  EXPECT_EQ(getBuiltinOptionInfoByCode(9), nullptr);
  // Index 0 belongs to a real option, so the lookup must not take 0 for "none" or for the end of
  // the table.
  EXPECT_EQ(getBuiltinOptionInfoByCode(0)->optionNumber, QUIL_ATTR_OPT_ENCR_ALGO);
  EXPECT_EQ(getBuiltinOptionInfoByCode(-101), nullptr);  // "never stored" is no index
  EXPECT_EQ(getBuiltinOptionInfoByCode(1001), nullptr);
}

// Only options up to 141 other than the version texts are stored, each under its own index.
TEST(OptionDefinitions, StoredOptionsHaveDistinctIndexes) {
  const BuiltinOptionInfo* rows = getBuiltinOptionTable();
  for (int32_t i = 0; rows[i].optionNumber != 0; ++i) {
    const BuiltinOptionInfo& row = rows[i];
    // The comparisons rely on the order of the option numbers: the version texts come first, and
    // option 142 and those after it come last.
    if (row.optionNumber <= QUIL_ATTR_OPT_VERSION_STEPPING ||
        row.optionNumber >= QUIL_ATTR_OPT_CONFIGCHANGED) {
      EXPECT_EQ(row.storeIndex, QUIL_UNUSED) << row.optionNumber;
      continue;
    }
    ASSERT_GE(row.storeIndex, 0) << row.optionNumber;
    // Comparing row addresses also proves the indexes distinct: if two rows shared one, the lookup
    // would return the same row for both and the check would fail for the other.
    EXPECT_EQ(getBuiltinOptionInfoByCode(row.storeIndex), &row) << row.optionNumber;
  }
}

}  // namespace
}  // namespace qv
