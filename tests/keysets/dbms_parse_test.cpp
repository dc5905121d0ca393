// The database name parser and the query condition parser, as tables of inputs and what each
// must give: the parts of a name, and the statement text with its bound literals.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "keysets/dbms.h"

namespace qv {
namespace {

// Each row goes through dbmsParseName() with an explicit length, and a row that parses has its
// four parts compared with the table. The same structure is then wiped and its password field read
// back, so the one loop covers both splitting a name and clearing the secret it carried.
TEST(DbmsParseName, PartsOfNames) {
  // These straddle the 64-character limit. A data source name of 64 is taken and one of 65 is
  // refused, while a 65-character user is accepted and cut to its first 64.
  const std::string user65(65, 'u'), dsn64(64, 'd'), dsn65(65, 'd');
  const std::string user64(64, 'u');
  struct Case {
    std::string name;
    int32_t status;
    // Some rows point into dsn64 and user64 through c_str(), so those strings must outlive the
    // table and stay unchanged.
    const char *user, *password, *server, *dsn;
  } cases[] = {
      {"certs", 0, "", "", "", "certs"},
      {"alice:secret@certs", 0, "alice", "secret", "", "certs"},
      {"alice@certs", 0, "alice", "", "", "certs"},
      {"alice:secret@db.example/certs", 0, "alice", "secret", "db.example", "certs"},
      {"alice@db.example/certs", 0, "alice", "", "db.example", "certs"},
      {"alice:secret", 0, "alice", "secret", "", ""},
      {"alice@db/", 0, "alice", "", "db", ""},
      {":secret@certs", QUIL_ERROR_OPEN, "", "", "", ""},
      {"@certs", QUIL_ERROR_OPEN, "", "", "", ""},
      {"alice:@certs", QUIL_ERROR_OPEN, "", "", "", ""},
      {"alice@/certs", QUIL_ERROR_OPEN, "", "", "", ""},
      {"alice@", QUIL_ERROR_OPEN, "", "", "", ""},
      {dsn64, 0, "", "", "", dsn64.c_str()},
      {dsn65, QUIL_ERROR_OPEN, "", "", "", ""},
      {"alice@" + dsn65, QUIL_ERROR_OPEN, "", "", "", ""},
      {user65 + "@certs", 0, user64.c_str(), "", "", "certs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DbmsNameInfo info;
    const int32_t status = dbmsParseName(&info, c.name.data(), static_cast<int32_t>(c.name.size()));
    ASSERT_EQ(status, c.status);
    // A refused name is checked by its status alone; the empty parts in those rows are
    // placeholders that are never compared.
    if (status != 0) continue;
    // Building each string from the reported length makes a wrong length fail even when the right
    // characters are in the buffer.
    EXPECT_EQ(std::string(info.user, static_cast<size_t>(info.userLength)), c.user);
    EXPECT_EQ(std::string(info.password, static_cast<size_t>(info.passwordLength)), c.password);
    EXPECT_EQ(std::string(info.server, static_cast<size_t>(info.serverLength)), c.server);
    EXPECT_EQ(std::string(info.name, static_cast<size_t>(info.nameLength)), c.dsn);
    dbmsWipeName(&info);
    EXPECT_EQ(info.passwordLength, 0);
    // The whole array is read, not just the first passwordLength bytes, which would be none now
    // that the length is zero.
    for (const char ch : info.password) EXPECT_EQ(ch, 0);
  }
  DbmsNameInfo info;
  // A one-character name gives the internal error, not the open error that malformed names in the
  // table get.
  EXPECT_EQ(dbmsParseName(&info, "x", 1), QUIL_ERROR_INTERNAL);
}

// What format() hands back: the rebuilt text and the literals in the order they were bound. Both
// stay empty when the status isn't zero.
struct Formatted {
  int32_t status;
  std::string text;
  std::vector<std::string> literals;  // "T<seconds>" for a time
};

// Runs dbmsFormatQuery() on a buffer of exactly outputSize bytes and copies the results out. It
// returns a value, so it can only use EXPECT checks; gtest's ASSERT macros need a void function.
Formatted format(const std::string& input, int32_t outputSize = 200) {
  std::vector<char> output(static_cast<size_t>(outputSize));
  // Starting at -1 shows up a call that fails without setting the length, since a failure must
  // leave it at zero.
  int32_t length = -1;
  DbmsQueryValues values;
  Formatted result;
  result.status = dbmsFormatQuery(output.data(), outputSize, &length, input.data(),
                                  static_cast<int32_t>(input.size()), &values);
  // A failure must leave nothing usable behind: zero length, empty text and no first bound value.
  // Every refused input below passes through these checks as well.
  if (result.status != 0) {
    EXPECT_EQ(length, 0);
    EXPECT_EQ(output[0], '\0');
    EXPECT_EQ(values.bound[0].type, BOUND_DATA_NONE);
    return result;
  }
  result.text.assign(output.data(), static_cast<size_t>(length));
  EXPECT_EQ(output[static_cast<size_t>(length)], '\0');
  for (const DbmsBoundData& bound : values.bound) {
    // The bound values form a list that ends at the first BOUND_DATA_NONE entry.
    if (bound.type == BOUND_DATA_NONE) break;
    if (bound.type == BOUND_DATA_TIME) {
      int64_t seconds;
      // The data pointer is untyped, so the 64-bit seconds are copied out rather than read through
      // a cast. The T prefix keeps a time apart from a string literal with the same digits.
      std::memcpy(&seconds, bound.data, sizeof(seconds));
      result.literals.push_back("T" + std::to_string(seconds));
    } else {
      // An empty literal still gets an entry, so $CN='' yields one empty string rather than an
      // empty list.
      result.literals.emplace_back(static_cast<const char*>(bound.data),
                                   static_cast<size_t>(bound.dataLength));
    }
  }
  return result;
}

TEST(DbmsFormatQuery, ConditionsBecomeFixedTextAndBoundLiterals) {
  struct Case {
    const char* input;
    const char* text;
    // Dates become seconds since the start of 1970. For '1970-01-02 00:00:01' that is 86400 + 1,
    // written T86401.
    std::vector<std::string> literals;
  } cases[] = {
      {"$CN='Leaf One'", "CN = ?", {"Leaf One"}},
      {"$cn = 'x'", "CN = ?", {"x"}},
      {"$email='a@b'", "email = ?", {"a@b"}},
      {"$uri='http://x/'", "email = ?", {"http://x/"}},
      {"$date > '2030-01-01'", "validTo > ?", {"T1893456000"}},
      {"$DATE<='1970-01-02 00:00:01'", "validTo <= ?", {"T86401"}},
      {"$CN='O''Brien'", "CN = ?", {"O'Brien"}},
      {"$email LIKE '%@example.com' AND NOT $O='X'", "email LIKE ? AND NOT O = ?",
       {"%@example.com", "X"}},
      {"$O != 'A' OR ($OU <> 'B' and $L not like 'C%')", "O <> ? OR (OU <> ? AND L NOT LIKE ?)",
       {"A", "B", "C%"}},
      {"$C IS NULL or $SP is not null", "C IS NULL OR SP IS NOT NULL", {}},
      {"NOT ($C='NZ')", "NOT (C = ?)", {"NZ"}},
      // The literal carries what looks like SQL; it stays a value.
      {"$CN='a'' OR ''1''=''1'", "CN = ?", {"a' OR '1'='1"}},
      {"$CN='x; DROP TABLE certificates --'", "CN = ?", {"x; DROP TABLE certificates --"}},
      {"$CN=''", "CN = ?", {""}},
      // Control characters and braces are dropped before parsing.
      {"$C\x01N='a{b}'", "CN = ?", {"ab"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const Formatted result = format(c.input);
    ASSERT_EQ(result.status, 0);
    EXPECT_EQ(result.text, c.text);
    EXPECT_EQ(result.literals, c.literals);
  }
}

TEST(DbmsFormatQuery, RefusesAnythingButACondition) {
  // The parentheses balance and the inner condition is valid, so the twelve levels of nesting are
  // all that can get this refused.
  const std::string deep = std::string(12, '(') + "$C='a'" + std::string(12, ')');
  std::string manyLiterals = "$C='0'";
  // One literal is there already and the loop adds sixteen, making seventeen, one more than the
  // sixteen accepted at the end of this test.
  for (int i = 1; i < 17; i++) manyLiterals += " OR $C='" + std::to_string(i) + "'";
  const std::string cases[] = {
      "$CN='x' UNION SELECT certData FROM pkiUsers",
      "$CN='x' OR 1=1",
      "$CN='x'; DELETE FROM certificates",
      "$CN='x' -- comment",
      "$CN='x' /* comment */",
      "$CN='x",
      "$CN=x",
      "$cname='x'",
      "$abcdef='x'",
      "$zz='x'",
      "$='x'",
      "$CN='x' $",
      "CN='x'",
      "$CN",
      "$CN IS 'x'",
      "$CN NOT = 'x'",
      "$date = 'tomorrow'",
      "$date = '2030-02-30'",
      "$date = '1969-12-31'",
      "$date LIKE '2030%'",
      "($CN='x'",
      "$CN='x')",
      "$CN='x' AND",
      "OR $CN='x'",
      "$CN='x' AND \\",
      deep,
      manyLiterals,
      "",
  };
  for (const std::string& input : cases) {
    SCOPED_TRACE(input);
    // Empty input has a status of its own, so it is checked here and skips the BADDATA check
    // below.
    if (input.empty()) {
      char output[16];
      int32_t length = 0;
      DbmsQueryValues values;
      EXPECT_EQ(dbmsFormatQuery(output, 16, &length, "", 0, &values), QUIL_ERROR_INTERNAL);
      continue;
    }
    EXPECT_EQ(format(input).status, QUIL_ERROR_BADDATA);
  }
  // Sixteen literals fit; a rebuilt text longer than the buffer overflows.
  std::string sixteen = "$C='0'";
  for (int i = 1; i < 16; i++) sixteen += " OR $C='" + std::to_string(i) + "'";
  EXPECT_EQ(format(sixteen).status, 0);
  // The text would be "email = ? AND email = ?", which is 23 characters and can't fit in 20.
  EXPECT_EQ(format("$email='a' AND $email='b'", 20).status, QUIL_ERROR_OVERFLOW);
}

}  // namespace
}  // namespace qv
