// The exported interface's status translation and argument rules.
#include <gtest/gtest.h>

#include <string>

#include "core/api/arg_checks.h"
#include "core/api/error_map.h"
#include "core/api/error_maps.h"

namespace qv {
namespace {

// Entry i describes parameter i + 1, so position is what turns a status into a parameter number.
// Here the object entry sits at index 1 and QUIL_ARGERROR_OBJECT becomes QUIL_ERROR_PARAM2.
// ARGKIND_NONE holds the place of a parameter no argument status can name; leaving it out would
// shift every later parameter down by one.
constexpr int8_t kCreateContextMap[] = {ARGKIND_NONE, ARGKIND_OBJECT, ARGKIND_NUMERIC,
                                        ARGKIND_NUMERIC, ARGKIND_END, ARGKIND_END};
// Two string entries in one map are told apart by order: the first, at index 1, answers
// QUIL_ARGERROR_STR1 and the second, at index 2, answers QUIL_ARGERROR_STR2.
constexpr int8_t kLoginMap[] = {ARGKIND_NONE, ARGKIND_STRING, ARGKIND_STRING, ARGKIND_END,
                                ARGKIND_END};
constexpr int8_t kOneStringMap[] = {ARGKIND_OBJECT, ARGKIND_VALUE, ARGKIND_STRING,
                                    ARGKIND_NUMERIC, ARGKIND_END, ARGKIND_END};

struct MapCase {
  const int8_t* map;
  int32_t status;
  int32_t expected;
};

// Checks hand-picked statuses against the three local maps. A status whose kind, or second
// occurrence of a kind, is missing from the map becomes QUIL_ERROR_INTERNAL, because no parameter
// of the caller can be blamed for it.
TEST(ApiErrorMap, ArgumentStatusesNameTheirParameter) {
  const MapCase cases[] = {
      {kCreateContextMap, QUIL_ARGERROR_OBJECT, QUIL_ERROR_PARAM2},
      {kCreateContextMap, QUIL_ARGERROR_NUM1, QUIL_ERROR_PARAM3},
      {kCreateContextMap, QUIL_ARGERROR_NUM2, QUIL_ERROR_PARAM4},
      {kCreateContextMap, QUIL_ARGERROR_VALUE, QUIL_ERROR_INTERNAL},  // no value parameter
      {kCreateContextMap, QUIL_ARGERROR_STR1, QUIL_ERROR_INTERNAL},
      {kLoginMap, QUIL_ARGERROR_STR1, QUIL_ERROR_PARAM2},
      {kLoginMap, QUIL_ARGERROR_STR2, QUIL_ERROR_PARAM3},
      {kLoginMap, QUIL_ARGERROR_NUM1, QUIL_ERROR_INTERNAL},
      {kOneStringMap, QUIL_ARGERROR_OBJECT, QUIL_ERROR_PARAM1},
      {kOneStringMap, QUIL_ARGERROR_VALUE, QUIL_ERROR_PARAM2},
      {kOneStringMap, QUIL_ARGERROR_STR1, QUIL_ERROR_PARAM3},
      {kOneStringMap, QUIL_ARGERROR_STR2, QUIL_ERROR_INTERNAL},  // only one string parameter
      {kOneStringMap, QUIL_ARGERROR_NUM1, QUIL_ERROR_PARAM4},
      {kOneStringMap, QUIL_ARGERROR_NUM2, QUIL_ERROR_INTERNAL},
  };
  for (const MapCase& c : cases) {
    EXPECT_EQ(mapError(c.map, c.status), c.expected) << c.status;
  }
}

// Every export's map written out by hand (O object, V value, N numeric, S string, - none),
// run against all six argument statuses.
TEST(ApiErrorMap, EveryExportMapAgainstEveryArgumentStatus) {
  struct PartMap {
    const char* name;
    const char* letters;
  };
  const PartMap partMaps[] = {
      {"createContext", "-ONN"},   {"deviceCreateContext", "O-NN"}, {"createObject", "-ON"},
      {"deviceOpen", "-ONS"},      {"keysetOpen", "-ONSN"},         {"login", "-SS"},
      {"getAttribute", "OVS"},     {"attributeString", "OVSN"},     {"setAttribute", "OVN"},
      {"objectValue", "OV"},       {"crypt", "OSN"},                {"importCert", "SNNO"},
      {"exportCert", "S-NVO"},     {"objectNumber", "ON"},          {"caGetItem", "O-NNS"},
      {"objectNumberString", "ONS"}, {"caCertManagement", "-VONN"}, {"getPublicKey", "O-NS"},
      {"getPrivateKey", "O-NSS"},  {"pushData", "OSNN"},            {"popData", "OSNS"},
      {"queryCapability", "NNS"},  {"deviceQueryCapability", "ONNS"},
  };
  // The loop below indexes both tables with the same m, so unequal sizes must end the test here
  // before it reads past the shorter one.
  ASSERT_EQ(std::size(partMaps), std::size(kAllErrorMaps));
  // Status -100 - k names the (occurrence+1)-th parameter of its letter.
  const struct {
    int32_t status;
    char letter;
    int occurrence;
  } kinds[] = {{QUIL_ARGERROR_OBJECT, 'O', 0}, {QUIL_ARGERROR_VALUE, 'V', 0},
               {QUIL_ARGERROR_STR1, 'S', 0},   {QUIL_ARGERROR_STR2, 'S', 1},
               {QUIL_ARGERROR_NUM1, 'N', 0},   {QUIL_ARGERROR_NUM2, 'N', 1}};
  for (size_t m = 0; m < std::size(partMaps); ++m) {
    // Rows are paired by position, so a new export has to be added at the same place in both
    // tables. A fatal check keeps one export's letters from being compared with another's map.
    ASSERT_STREQ(partMaps[m].name, kAllErrorMaps[m].name);
    const std::string letters = partMaps[m].letters;
    for (const auto& kind : kinds) {
      // This stays the answer when the letter occurs too seldom, as for QUIL_ARGERROR_STR2 with
      // "OSN", which has one S.
      int32_t expected = QUIL_ERROR_INTERNAL;
      int seen = 0;
      for (size_t i = 0; i < letters.size(); ++i) {
        if (letters[i] != kind.letter) continue;
        // The increment comes after the comparison, so seen counts the earlier matches only. For
        // "-SS" and QUIL_ARGERROR_STR2 the S at index 1 compares 0 with 1 and is passed over, the
        // S at index 2 compares 1 with 1, and the result is -(2 + 1) = -3, the third parameter.
        if (seen++ == kind.occurrence) {
          expected = -static_cast<int32_t>(i + 1);
          break;
        }
      }
      EXPECT_EQ(mapError(kAllErrorMaps[m].map, kind.status), expected)
          << partMaps[m].name << " " << kind.status;
    }
  }
  // -103 with a single S entry, and the three-entry map of the four-parameter CA deletion.
  EXPECT_EQ(mapError(maps::kCryptMap, QUIL_ARGERROR_STR2), QUIL_ERROR_INTERNAL);
  EXPECT_EQ(mapError(maps::kObjectNumberStringMap, QUIL_ARGERROR_STR1), QUIL_ERROR_PARAM3);
}

// The values -99 and -106 lie just outside the argument statuses, which run from -100 to -105, so
// both ends of the translated range are pinned. Parameter errors that are already translated also
// pass, which makes a second translation harmless.
TEST(ApiErrorMap, OtherStatusesPassUnchanged) {
  for (int32_t status : {0, 1, QUIL_ERROR_PARAM1, QUIL_ERROR_NOTINITED, QUIL_ERROR_INTERNAL,
                         QUIL_ENVELOPE_RESOURCE, -99, -106, QUIL_STATUS_SPECIAL}) {
    EXPECT_EQ(mapError(kLoginMap, status), status);
    EXPECT_EQ(mapErrorShort(status), status);
  }
  // Without a map an argument status can't be placed, so it counts as an internal error.
  EXPECT_EQ(mapError(nullptr, QUIL_ARGERROR_OBJECT), QUIL_ERROR_INTERNAL);
}

TEST(ApiErrorMap, ShortFormNamesOnlyTheObject) {
  EXPECT_EQ(mapErrorShort(QUIL_ARGERROR_OBJECT), QUIL_ERROR_PARAM1);
  // The statuses are negative and descend from VALUE to NUM2, hence the decrement and the >= test.
  // The loop covers -101 to -105.
  for (int32_t status = QUIL_ARGERROR_VALUE; status >= QUIL_ARGERROR_NUM2; --status) {
    EXPECT_EQ(mapErrorShort(status), QUIL_ERROR_INTERNAL) << status;
  }
}

TEST(ApiArgChecks, InputStrings) {
  // The upper limit is inclusive and leaves out the terminator: 1023 characters pass, 1024 don't.
  const std::string longest(1023, 'k');
  const std::string tooLong(1024, 'k');
  EXPECT_EQ(checkInputString("ab", 2, 1023), StringCheck::ok);
  EXPECT_EQ(checkInputString(longest.c_str(), 2, 1023), StringCheck::ok);
  EXPECT_EQ(checkInputString(tooLong.c_str(), 2, 1023), StringCheck::badString);
  EXPECT_EQ(checkInputString("a", 2, 1023), StringCheck::badString);
  EXPECT_EQ(checkInputString(nullptr, 2, 1023), StringCheck::badString);
  // A pointer that isn't null but holds a very low address has to be refused as well, without a
  // crash from reading it.
  EXPECT_EQ(checkInputString(reinterpret_cast<const char*>(0x8000), 2, 1023),
            StringCheck::badString);

  const char* trimmed = nullptr;
  int32_t length = 0;
  EXPECT_EQ(trimInputString("  name\t ", &trimmed, &length), StringCheck::ok);
  EXPECT_EQ(std::string(trimmed, static_cast<size_t>(length)), "name");
  // The previous call left trimmed pointing at text, so the null check below shows that a blank
  // string clears the output pointer.
  EXPECT_EQ(trimInputString(" \t  ", &trimmed, &length), StringCheck::blank);
  EXPECT_EQ(trimmed, nullptr);
  EXPECT_EQ(trimInputString("in side", &trimmed, &length), StringCheck::ok);
  // Only the ends are trimmed. The inner space counts, giving 2 + 1 + 4 = 7.
  EXPECT_EQ(length, 7);
}

TEST(ApiArgChecks, Pointers) {
  int value = 5;
  // A successful check also stores the second argument in the target, so the 5 is overwritten with
  // -1.
  EXPECT_TRUE(checkOutputPointer(&value, -1));
  EXPECT_EQ(value, -1);
  EXPECT_FALSE(checkOutputPointer(nullptr, -1));
  EXPECT_FALSE(checkOutputPointer(reinterpret_cast<int*>(0xFFF0), -1));
  static const char kConstant[] = "read only";
  EXPECT_TRUE(isReadableBuffer(kConstant, sizeof(kConstant)));
  // A length of zero is refused here even though the address is readable, unlike isReadPtrValid,
  // which accepts an empty range.
  EXPECT_FALSE(isReadableBuffer(kConstant, 0));
  // The cast only satisfies the parameter type. The array is constant data, so the write check has
  // to fail.
  EXPECT_FALSE(isWritableBuffer(const_cast<char*>(kConstant), sizeof(kConstant)));
  EXPECT_TRUE(isAttributeStringLength(QUIL_ATTR_OPT_NET_HTTPPROXY, 1023));
  EXPECT_FALSE(isAttributeStringLength(QUIL_ATTR_OPT_NET_HTTPPROXY, 1024));
  // These lengths exceed the 1023 allowed for the proxy string, and 100 is refused below although
  // it is shorter, so the rule depends on the attribute.
  for (int32_t length : {4132, 2584, 768}) {
    EXPECT_TRUE(isAttributeStringLength(QUIL_ATTR_CTX_KEY_COMPONENTS, length));
  }
  EXPECT_FALSE(isAttributeStringLength(QUIL_ATTR_CTX_KEY_COMPONENTS, 100));
}

}  // namespace
}  // namespace qv
